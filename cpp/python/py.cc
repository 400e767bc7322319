#include "python/py.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "structmember.h"

#include "util/file_io.h"
#include "util/interrupt.h"
#include "util/postcard.h"

namespace varnok::py {

void raise(PyObject* type, const std::string& message) {
  // The whole text, embedded NULs included (messages may quote user input); bytes that are not
  // UTF-8 are replaced rather than turning the error into a decoding error.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw ErrorAlreadySet{};
}

PyObject* internal_error_type() {
  static PyObject* type = [] {
    // Derived from BaseException so that `except Exception` does not swallow a failed check.
    PyObject* t =
        PyErr_NewExceptionWithDoc("varnok.InternalError", "A failed internal check; the text is the check's message.",
                                  PyExc_BaseException, nullptr);
    return t;  // kept for the life of the process
  }();
  return type;
}

namespace {

/// Sets `type` with a message that may quote file paths or file contents (not always UTF-8).
void set_error_text(PyObject* type, const char* message) {
  if (PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace")) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
}

}  // namespace

void set_error_from_current_exception() {
  try {
    throw;
  } catch (const ErrorAlreadySet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
  } catch (const Interrupted&) {
    // The interrupt checker stopped the work; the exception its signal handler raised is set.
    if (!PyErr_Occurred()) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  } catch (const InternalError& e) {
    PyObject* type = internal_error_type();
    if (type != nullptr) {
      PyErr_SetString(type, e.what());
    }
  } catch (const FileError& e) {
    // The message alone (not errno and strerror), so that str() is exactly the documented text.
    set_error_text(PyExc_OSError, e.what());
  } catch (const FileWriteError& e) {
    set_error_text(PyExc_OSError, e.what());
  } catch (const FileReadError& e) {
    set_error_text(PyExc_OSError, e.what());
  } catch (const DataError& e) {
    set_error_text(PyExc_ValueError, e.what());
  } catch (const InvalidInput& e) {
    set_error_text(PyExc_ValueError, e.what());
  } catch (const PostcardError& e) {
    set_error_text(PyExc_ValueError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyObject* type = internal_error_type();
    if (type != nullptr) {
      PyErr_SetString(type, e.what());
    }
  } catch (...) {
    PyObject* type = internal_error_type();
    if (type != nullptr) {
      PyErr_SetString(type, "unknown internal error");
    }
  }
}

void write_progress(int fd, const std::string& text) {
  // A terminal that is paused (Ctrl-S) or not read must not stall the work: a line it cannot take
  // now is dropped. Pipes and files keep blocking writes, which is how they pace their reader.
  if (::isatty(fd) != 0) {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
      return;
    }
  }
  // Flush Python's buffered stream first so the line does not overtake earlier prints.
  if (PyObject* stream = PySys_GetObject(fd == 2 ? "stderr" : "stdout")) {  // borrowed
    if (stream != Py_None) {
      PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
      if (r == nullptr) {
        PyErr_Clear();  // a broken Python stream must not stop the work
      }
      Py_XDECREF(r);
    }
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // progress is best effort
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void install_interrupt_checker() {
  set_interrupt_checker([] {
    // Only the thread holding the interpreter lock may run signal handlers; elsewhere: no interrupt.
    return PyGILState_Check() != 0 && PyErr_CheckSignals() != 0;
  });
}

void refuse_delete() { raise(PyExc_AttributeError, "can't delete attribute"); }

namespace {

PyObject** instance_dict_slot(PyObject* self) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Py_TYPE(self)->tp_dictoffset);
}

int traverse_instance_dict(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // instances of heap types own a reference to their type
  Py_VISIT(*instance_dict_slot(self));
  return 0;
}

}  // namespace

int clear_instance_dict(PyObject* self) {
  Py_CLEAR(*instance_dict_slot(self));
  return 0;
}

PyTypeObject* make_type(ClassSpec spec) {
  std::vector<PyType_Slot> slots = spec.slots;
  std::size_t basicsize = spec.basicsize;
  if (spec.has_dict) {
    // The dictionary pointer follows the value. Attributes may refer back to the instance, so the
    // class takes part in garbage collection.
    const std::size_t offset = (basicsize + alignof(PyObject*) - 1) / alignof(PyObject*) * alignof(PyObject*);
    basicsize = offset + sizeof(PyObject*);
    auto* members =
        new PyMemberDef[2]{{"__dictoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offset), READONLY, nullptr}, {}};
    slots.push_back({Py_tp_members, members});
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse_instance_dict)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(clear_instance_dict)});
    spec.properties.push_back(
        PyGetSetDef{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
  }
  slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (spec.constructor != nullptr) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  }
  // Method and property tables must outlive the type: keep them for the life of the process.
  auto* methods = new std::vector<PyMethodDef>(spec.methods);
  methods->push_back({nullptr, nullptr, 0, nullptr});
  slots.push_back({Py_tp_methods, methods->data()});
  auto* properties = new std::vector<PyGetSetDef>(spec.properties);
  properties->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  slots.push_back({Py_tp_getset, properties->data()});
  slots.push_back({0, nullptr});

  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (spec.constructor == nullptr) {
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  }
  if (spec.is_sequence) {
    flags |= Py_TPFLAGS_SEQUENCE;
  }
  if (spec.has_dict) {
    flags |= Py_TPFLAGS_HAVE_GC;
  }
  // A spec name without a module makes CPython warn (DeprecationWarning) during creation, which
  // fails the import under -W error. Create the type as "varnok.Name" so __module__ is known, then
  // give it back its bare name. The qualified text stays alive: the type may still refer to it.
  const auto* qualified = new std::string(std::string("varnok.") + spec.name);
  PyType_Spec type_spec{qualified->c_str(), static_cast<int>(basicsize), 0, flags, slots.data()};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  if (type == nullptr) {
    throw ErrorAlreadySet{};
  }
  type->tp_name = spec.name;
  // The type name stays bare; __module__ points at the package so help() and pickling find it.
  Ref module_name = Ref::check(PyUnicode_FromString("varnok"));
  if (PyDict_SetItemString(type->tp_dict, "__module__", module_name.get()) < 0) {
    throw ErrorAlreadySet{};
  }
  PyType_Modified(type);
  return type;  // one reference kept for the life of the process
}

void unpack(PyObject* args, PyObject* kwargs, const char* func, std::initializer_list<const char*> names,
            std::size_t nrequired, PyObject** out) {
  std::string format(nrequired, 'O');
  if (names.size() > nrequired) {
    format += '|';
    format.append(names.size() - nrequired, 'O');
  }
  format += ':';
  format += func;
  std::vector<char*> kwlist;
  for (const char* n : names) {
    kwlist.push_back(const_cast<char*>(n));
  }
  kwlist.push_back(nullptr);
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[i] = nullptr;
  }
  PyObject* slots[12] = {};
  if (names.size() > 12) {
    raise(PyExc_SystemError, "too many parameters");
  }
  const int ok = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist.data(), &slots[0], &slots[1],
                                             &slots[2], &slots[3], &slots[4], &slots[5], &slots[6], &slots[7],
                                             &slots[8], &slots[9], &slots[10], &slots[11]);
  if (!ok) {
    throw ErrorAlreadySet{};
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[i] = slots[i];
  }
}

void prefix_type_error(const char* name) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) {
    PyException_SetTraceback(value, traceback);
  }
  Ref cause(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref text(PyObject_Str(cause.get()));
  if (!text) {
    PyErr_Clear();
    text = Ref(PyUnicode_FromString("invalid argument"));
  }
  PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text.get());
  if (message == nullptr) {
    return;
  }
  PyObject* err = PyObject_CallOneArg(PyExc_TypeError, message);
  Py_DECREF(message);
  if (err == nullptr) {
    return;
  }
  PyException_SetCause(err, cause.release());  // steals
  PyErr_SetObject(PyExc_TypeError, err);
  Py_DECREF(err);
}

bool is_conversion_failure_set() {
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

void type_error_expected(PyObject* obj, const char* expected) {
  raise(PyExc_TypeError,
        std::string("'") + Py_TYPE(obj)->tp_name + "' object cannot be converted to '" + expected + "'");
}

std::size_t capped_length_hint(PyObject* obj) {
  const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) {
    PyErr_Clear();  // the hint only sizes a reservation; iteration reports real errors
    return 0;
  }
  return static_cast<std::size_t>(std::min(hint, MAX_RESERVE_HINT));
}

bool Convert<bool>::from_py(PyObject* obj) {
  if (!PyBool_Check(obj)) {
    type_error_expected(obj, "bool");
  }
  return obj == Py_True;
}

std::uint8_t Convert<std::uint8_t>::from_py(PyObject* obj) {
  Ref index = Ref::check(PyNumber_Index(obj));
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) {
    throw ErrorAlreadySet{};
  }
  if (overflow != 0 || v < 0 || v > 255) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint8_t>(v);
}

unsigned Convert<unsigned>::from_py(PyObject* obj) {
  const std::uint64_t v = Convert<std::uint64_t>::from_py(obj);
  if (v > 0xffffffffu) {
    raise(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
  }
  return static_cast<unsigned>(v);
}

std::uint64_t Convert<std::uint64_t>::from_py(PyObject* obj) {
  Ref index = Ref::check(PyNumber_Index(obj));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    throw ErrorAlreadySet{};
  }
  return v;
}

std::int64_t Convert<std::int64_t>::from_py(PyObject* obj) {
  Ref index = Ref::check(PyNumber_Index(obj));
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) {
    throw ErrorAlreadySet{};
  }
  return v;
}

double Convert<double>::from_py(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    throw ErrorAlreadySet{};
  }
  return v;
}

std::string Convert<std::string>::from_py(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    type_error_expected(obj, "str");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    throw ErrorAlreadySet{};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

PyObject* Convert<std::string>::to_py(const std::string& v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

Permut32 Convert<Permut32>::from_py(PyObject* obj) {
  std::uint8_t values[8];
  std::size_t n = 0;
  std::uint8_t seen = 0;
  for_each_item(obj, [&](PyObject* item) {
    const std::uint8_t v = Convert<std::uint8_t>::from_py(item);
    check(v < 8, "Permutation values must be less than 8");
    check((seen >> v & 1) == 0, "Permutation values must be unique");
    seen = static_cast<std::uint8_t>(seen | 1u << v);
    values[n++] = v;  // at most 8 distinct values below 8 get here
  });
  // Distinct values below 8 can still skip one (0, 5): such a word would index past a state or a
  // relabelling table, so every value must lie below the length.
  check(seen == (1u << n) - 1, "Permutation values must be less than the permutation length");
  return Permut32::from_iter_unchecked(std::span(values, n));
}

PyObject* Convert<Permut32>::to_py(Permut32 p) {
  Ref tuple = Ref::check(PyTuple_New(p.len()));
  for (unsigned i = 0; i < p.len(); ++i) {
    PyTuple_SET_ITEM(tuple.get(), i, Ref::check(PyLong_FromLong(p.get(i))).release());
  }
  return tuple.release();
}

namespace {

PyObject* numpy_module() {
  static PyObject* numpy = nullptr;  // kept for the life of the process once imported
  if (numpy == nullptr) {
    numpy = Ref::check(PyImport_ImportModule("numpy")).release();
  }
  return numpy;
}

/// A buffer view released on scope exit.
struct BufferView {
  Py_buffer view{};
  bool held = false;
  ~BufferView() {
    if (held) {
      PyBuffer_Release(&view);
    }
  }
};

bool is_native_complex128(const Py_buffer& v) {
  if (v.itemsize != 16 || v.format == nullptr) {
    return false;
  }
  const std::string_view f = v.format;
  return f == "Zd" || f == "=Zd" || f == "@Zd" || (f == "<Zd" && std::endian::native == std::endian::little);
}

/// Replaces the ValueError that is set by a TypeError saying what `obj` should have been, with the
/// ValueError as its cause.
void value_error_to_type_error(PyObject* obj, const char* expected) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref cause(value);
  const std::string message =
      std::string("'") + Py_TYPE(obj)->tp_name + "' object cannot be converted to '" + expected + "'";
  Ref error = Ref::check(PyObject_CallFunction(PyExc_TypeError, "s", message.c_str()));
  PyException_SetCause(error.get(), cause.release());  // steals
  PyErr_SetObject(PyExc_TypeError, error.get());
}

}  // namespace

ComplexMatrix Convert<ComplexMatrix>::from_py(PyObject* obj) {
  PyObject* converted = PyObject_CallMethod(numpy_module(), "asarray", "O", obj);
  if (converted == nullptr) {
    // numpy refuses nested lists it cannot shape (ragged rows) with ValueError; to the caller that
    // is a matrix argument of the wrong kind, like any other object that is not a 2-D complex array.
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      value_error_to_type_error(obj, "numpy.ndarray[complex128] with 2 dimensions");
    }
    throw ErrorAlreadySet{};
  }
  Ref array(converted);
  BufferView buf;
  if (PyObject_GetBuffer(array.get(), &buf.view, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();
    type_error_expected(obj, "numpy.ndarray[complex128] with 2 dimensions");
  }
  buf.held = true;
  if (buf.view.ndim != 2 || !is_native_complex128(buf.view)) {
    type_error_expected(obj, "numpy.ndarray[complex128] with 2 dimensions");
  }
  const auto rows = static_cast<std::size_t>(buf.view.shape[0]);
  const auto cols = static_cast<std::size_t>(buf.view.shape[1]);
  ComplexMatrix m{rows, cols, std::vector<QComplex>(rows * cols)};
  const auto* base = static_cast<const char*>(buf.view.buf);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const char* p =
          base + static_cast<Py_ssize_t>(r) * buf.view.strides[0] + static_cast<Py_ssize_t>(c) * buf.view.strides[1];
      double parts[2];
      std::memcpy(parts, p, sizeof(parts));
      m.at(r, c) = QComplex{parts[0], parts[1]};
    }
  }
  return m;
}

std::vector<double> Convert<std::vector<double>>::from_py(PyObject* obj) {
  if (PyObject_CheckBuffer(obj) && !PyUnicode_Check(obj)) {
    BufferView buf;
    if (PyObject_GetBuffer(obj, &buf.view, PyBUF_RECORDS_RO) == 0) {
      buf.held = true;
      const std::string_view f = buf.view.format != nullptr ? buf.view.format : "";
      const bool native_f64 = buf.view.itemsize == 8 && (f == "d" || f == "=d" || f == "@d" ||
                                                         (f == "<d" && std::endian::native == std::endian::little));
      if (buf.view.ndim == 1 && native_f64) {
        const auto n = static_cast<std::size_t>(buf.view.shape[0]);
        std::vector<double> out(n);
        const auto* base = static_cast<const char*>(buf.view.buf);
        for (std::size_t i = 0; i < n; ++i) {
          std::memcpy(&out[i], base + static_cast<Py_ssize_t>(i) * buf.view.strides[0], sizeof(double));
        }
        return out;
      }
    } else {
      PyErr_Clear();  // not readable as a buffer: read it as a sequence below
    }
  }
  std::vector<double> out;
  if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
    out.reserve(capped_length_hint(obj));
  }
  for_each_item(obj, [&](PyObject* element) {
    // NumPy's complex scalars convert to float by dropping the imaginary part: refuse them.
    if (PyComplex_Check(element)) {
      type_error_expected(element, "float");
    }
    out.push_back(Convert<double>::from_py(element));
  });
  return out;
}

PyObject* Convert<std::vector<double>>::to_py(const std::vector<double>& values) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::check(PyFloat_FromDouble(values[i])).release());
  }
  return list.release();
}

PyObject* Convert<ComplexMatrix>::to_py(const ComplexMatrix& m) {
  Ref shape = Ref::check(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(m.rows), static_cast<Py_ssize_t>(m.cols)));
  Ref empty = Ref::check(PyObject_GetAttrString(numpy_module(), "empty"));
  Ref args = Ref::check(PyTuple_Pack(1, shape.get()));
  Ref kwargs = Ref::check(Py_BuildValue("{s:s,s:s}", "dtype", "complex128", "order", "F"));
  Ref array = Ref::check(PyObject_Call(empty.get(), args.get(), kwargs.get()));
  BufferView buf;
  if (PyObject_GetBuffer(array.get(), &buf.view, PyBUF_RECORDS) < 0) {
    throw ErrorAlreadySet{};
  }
  buf.held = true;
  auto* base = static_cast<char*>(buf.view.buf);
  for (std::size_t r = 0; r < m.rows; ++r) {
    for (std::size_t c = 0; c < m.cols; ++c) {
      char* p =
          base + static_cast<Py_ssize_t>(r) * buf.view.strides[0] + static_cast<Py_ssize_t>(c) * buf.view.strides[1];
      const QComplex& e = m.at(r, c);
      const double parts[2] = {e.re.v, e.im.v};
      std::memcpy(p, parts, sizeof(parts));
    }
  }
  return array.release();
}

}  // namespace varnok::py
