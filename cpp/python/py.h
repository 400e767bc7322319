// The binding layer: owned references, error translation, argument conversion and type creation.
// Every class binding goes through these helpers, so the conventions of the module hold in one place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "python/class_list.h"
#include "util/error.h"

namespace varnok::py {

/// Thrown when a Python exception is already set and the current call must return NULL.
struct ErrorAlreadySet {};

/// An owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.release()) {}
  Ref& operator=(Ref&& o) noexcept {
    Py_XSETREF(p_, o.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  /// Takes a new reference returned by the C API; NULL means an error is set.
  static Ref check(PyObject* owned) {
    if (owned == nullptr) {
      throw ErrorAlreadySet{};
    }
    return Ref(owned);
  }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  [[nodiscard]] PyObject* get() const { return p_; }
  [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

/// Sets a Python exception and throws `ErrorAlreadySet`.
[[noreturn]] void raise(PyObject* type, const std::string& message);
/// The `InternalError` class: derived directly from BaseException, created once, not exported.
PyObject* internal_error_type();
/// Turns the C++ exception being handled into the Python exception it stands for.
void set_error_from_current_exception();

/// Runs a binding body, turning any C++ exception into a Python one (and the result into NULL).
template <class F>
auto guard(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    if constexpr (std::is_pointer_v<decltype(body())>) {
      return nullptr;
    } else {
      return static_cast<decltype(body())>(-1);
    }
  }
}

/// A Python hash from a 64-bit digest: the low bits, with -1 (the error marker) replaced by -2.
inline Py_hash_t reduce_hash(std::uint64_t digest) {
  const auto h = static_cast<Py_hash_t>(digest);
  return h == -1 ? -2 : h;
}

/// Writes text straight to a file descriptor (1 or 2), after flushing Python's own stream for it
/// so earlier prints are not overtaken.
void write_progress(int fd, const std::string& text);

/// Lets long core loops stop on Ctrl-C: their interrupt polls run Python's signal handlers, and a
/// raised exception (KeyboardInterrupt) ends the loop and becomes the call's result.
void install_interrupt_checker();

// ---------------------------------------------------------------------------------------------
// Wrapped classes.

/// The instance layout of every class: the object header and one owned value.
template <class T>
struct Object {
  PyObject_HEAD T value;
};

/// Builds the type object of the class wrapping T; defined in that class's binding file.
template <class T>
PyTypeObject* build_type();

/// The type object of the class wrapping T, built on first use.
template <class T>
PyTypeObject* type_of() {
  static PyTypeObject* type = build_type<T>();
  return type;
}

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Object<T>*>(self)->value;
}

/// A new instance of T's class holding `value`.
template <class T>
PyObject* wrap(T value) {
  PyTypeObject* type = type_of<T>();
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) {
    throw ErrorAlreadySet{};
  }
  new (&value_of<T>(obj)) T(std::move(value));
  return obj;
}

/// Clears the per-instance attribute dictionary of a class declared with `has_dict` (its tp_clear).
int clear_instance_dict(PyObject* self);

template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) {
    PyObject_GC_UnTrack(self);
    clear_instance_dict(self);
  }
  value_of<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);  // heap types are referenced by their instances
}

/// What a class binding declares; `make_type` turns it into a type object.
struct ClassSpec {
  const char* name;               ///< bare Python name, also the type name
  const char* doc;                ///< class docstring, starting with the text signature when constructible
  std::size_t basicsize;          ///< sizeof(Object<T>)
  destructor dealloc;             ///< dealloc<T>
  newfunc constructor = nullptr;  ///< nullptr: calling the class raises TypeError
  std::vector<PyMethodDef> methods = {};
  std::vector<PyGetSetDef> properties = {};
  std::vector<PyType_Slot> slots = {};  ///< further slots (str, hash, richcompare, ...)
  bool is_sequence = false;
  bool has_dict = false;  ///< instances carry an attribute dictionary (and take part in GC for it)
};

/// Creates the (immutable, non-subclassable, weak-reference-free) type object.
PyTypeObject* make_type(ClassSpec spec);

/// A method entry taking positional or keyword arguments.
inline PyMethodDef method(const char* name, PyCFunctionWithKeywords fn, const char* doc, int flags = 0) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_VARARGS | METH_KEYWORDS | flags, doc};
}
inline PyGetSetDef property(const char* name, getter get, const char* doc, setter set = nullptr) {
  return PyGetSetDef{name, get, set, doc, nullptr};
}

/// Rich comparison for classes that define only == and !=: anything else gives NotImplemented.
template <class T>
PyObject* richcompare_eq(PyObject* a, PyObject* b, int op) {
  if (Py_TYPE(a) != type_of<T>() || Py_TYPE(b) != type_of<T>() || (op != Py_EQ && op != Py_NE)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool eq = value_of<T>(a) == value_of<T>(b);
  return PyBool_FromLong(eq == (op == Py_EQ));
}

/// Rich comparison for classes with a total order (`<=>`): all six operators, NotImplemented for
/// operands of another class.
template <class T>
PyObject* richcompare_ord(PyObject* a, PyObject* b, int op) {
  if (Py_TYPE(a) != type_of<T>() || Py_TYPE(b) != type_of<T>()) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const auto order = value_of<T>(a) <=> value_of<T>(b);
  bool r = false;
  switch (op) {
    case Py_LT:
      r = order < 0;
      break;
    case Py_LE:
      r = order <= 0;
      break;
    case Py_EQ:
      r = order == 0;
      break;
    case Py_NE:
      r = order != 0;
      break;
    case Py_GT:
      r = order > 0;
      break;
    case Py_GE:
      r = order >= 0;
      break;
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong(r);
}

/// A property setter refuses deletion with this message.
[[noreturn]] void refuse_delete();

/// True for the value types that have a Python class (see class_list.h).
template <class T>
inline constexpr bool IS_WRAPPED = false;
#define VARNOK_DECLARE_WRAPPED(Type, PyName) \
  template <>                                \
  inline constexpr bool IS_WRAPPED<Type> = true;
VARNOK_CLASSES(VARNOK_DECLARE_WRAPPED)
#undef VARNOK_DECLARE_WRAPPED

// ---------------------------------------------------------------------------------------------
// Argument conversion. `Convert<T>::from_py` raises (via ErrorAlreadySet or a C++ internal error);
// `to_py` returns a new reference.

template <class T, class Enable = void>
struct Convert;

/// Parses positional/keyword arguments by name into borrowed references; optional ones missing
/// from the call are left NULL.
void unpack(PyObject* args, PyObject* kwargs, const char* func, std::initializer_list<const char*> names,
            std::size_t nrequired, PyObject** out);

/// Runs a conversion of the argument `name`; a TypeError is re-raised as "argument '{name}': ..."
/// with the original as cause. For conversions that are not a plain `Convert<T>`.
template <class F>
auto convert_arg(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const ErrorAlreadySet&) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      void prefix_type_error(const char* name);
      prefix_type_error(name);
    }
    throw;
  }
}

/// Converts one argument; a TypeError is re-raised as "argument '{name}': ..." with the original as cause.
template <class T>
T arg(PyObject* obj, const char* name) {
  return convert_arg(name, [obj] { return Convert<T>::from_py(obj); });
}

/// Converts an optional argument: NULL (missing) or None give nullopt.
template <class T>
std::optional<T> optional_arg(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) {
    return std::nullopt;
  }
  return arg<T>(obj, name);
}

/// True when the Python exception that is set may be discarded by an either-or conversion:
/// conversion failures only, never KeyboardInterrupt, SystemExit or MemoryError.
bool is_conversion_failure_set();

/// Tries `Convert<A>`, then `Convert<B>`; raises TypeError naming both forms when neither converts.
template <class A, class B>
std::variant<A, B> either(PyObject* obj, const char* a_form, const char* b_form);

template <class T>
PyObject* to_py(const T& value) {
  return Convert<T>::to_py(value);
}

[[noreturn]] void type_error_expected(PyObject* obj, const char* expected);

template <>
struct Convert<bool> {
  static bool from_py(PyObject* obj);
  static PyObject* to_py(bool v) { return PyBool_FromLong(v); }
};
template <>
struct Convert<std::uint8_t> {
  static std::uint8_t from_py(PyObject* obj);
  static PyObject* to_py(std::uint8_t v) { return PyLong_FromUnsignedLong(v); }
};
template <>
struct Convert<std::uint64_t> {
  static std::uint64_t from_py(PyObject* obj);
  static PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
};
template <>
struct Convert<std::int64_t> {
  static std::int64_t from_py(PyObject* obj);
  static PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
};
template <>
struct Convert<unsigned> {
  /// A non-negative `int` below 2^32; OverflowError otherwise.
  static unsigned from_py(PyObject* obj);
  static PyObject* to_py(unsigned v) { return PyLong_FromUnsignedLong(v); }
};
template <>
struct Convert<double> {
  static double from_py(PyObject* obj);
  static PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct Convert<std::string> {
  static std::string from_py(PyObject* obj);
  static PyObject* to_py(const std::string& v);
};

/// Upper bound on the capacity reserved from a sequence's length hint.
inline constexpr Py_ssize_t MAX_RESERVE_HINT = 1 << 16;

/// Iterates a sequence argument (never a `str`), calling `item` on each element in order.
template <class F>
void for_each_item(PyObject* obj, F&& item) {
  if (PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, "Can't convert 'str' to a sequence: a string is not taken as a sequence");
  }
  if (!PySequence_Check(obj)) {
    type_error_expected(obj, "Sequence");
  }
  Ref it = Ref::check(PyObject_GetIter(obj));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref element(raw);
    item(element.get());
  }
  if (PyErr_Occurred()) {
    throw ErrorAlreadySet{};
  }
}

/// The capped length hint of a sequence, for reserving.
std::size_t capped_length_hint(PyObject* obj);

template <class T>
struct Convert<std::vector<T>> {
  static std::vector<T> from_py(PyObject* obj) {
    std::vector<T> out;
    if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
      out.reserve(capped_length_hint(obj));
    }
    for_each_item(obj, [&](PyObject* element) { out.push_back(Convert<T>::from_py(element)); });
    return out;
  }
  static PyObject* to_py(const std::vector<T>& values) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Convert<T>::to_py(values[i]));
      if (PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(i)) == nullptr) {
        throw ErrorAlreadySet{};
      }
    }
    return list.release();
  }
};

/// A pair: exactly a `tuple` of two items (a list is refused); a tuple back.
template <class A, class B>
struct Convert<std::pair<A, B>> {
  static std::pair<A, B> from_py(PyObject* obj) {
    if (!PyTuple_Check(obj)) {
      type_error_expected(obj, "tuple");
    }
    if (PyTuple_GET_SIZE(obj) != 2) {
      raise(PyExc_TypeError, "expected a tuple of 2 items, got " + std::to_string(PyTuple_GET_SIZE(obj)));
    }
    A first = Convert<A>::from_py(PyTuple_GET_ITEM(obj, 0));
    B second = Convert<B>::from_py(PyTuple_GET_ITEM(obj, 1));
    return {std::move(first), std::move(second)};
  }
  static PyObject* to_py(const std::pair<A, B>& v) {
    Ref first = Ref::check(Convert<A>::to_py(v.first));
    Ref second = Ref::check(Convert<B>::to_py(v.second));
    return Ref::check(PyTuple_Pack(2, first.get(), second.get())).release();
  }
};

template <class T>
struct Convert<std::optional<T>> {
  static PyObject* to_py(const std::optional<T>& v) {
    if (!v) {
      Py_RETURN_NONE;
    }
    return Convert<T>::to_py(*v);
  }
};

/// Wrapped classes: exactly that class, value copied out.
template <class T>
struct Convert<T, std::enable_if_t<IS_WRAPPED<T>>> {
  static T from_py(PyObject* obj) {
    PyTypeObject* type = type_of<T>();
    if (Py_TYPE(obj) != type) {
      type_error_expected(obj, type->tp_name);
    }
    return value_of<T>(obj);
  }
  static PyObject* to_py(const T& v) { return wrap<T>(v); }
};

/// A qubit permutation: a sequence (not `str`) of distinct integers below 8; a tuple back.
template <>
struct Convert<Permut32> {
  static Permut32 from_py(PyObject* obj);
  static PyObject* to_py(Permut32 p);
};

/// A complex matrix: a 2-D complex128 array after `numpy.asarray` (any strides); a new
/// Fortran-ordered complex128 array back.
template <>
struct Convert<ComplexMatrix> {
  static ComplexMatrix from_py(PyObject* obj);
  static PyObject* to_py(const ComplexMatrix& m);
};

/// Floats: a 1-D float64 buffer (a NumPy array, any stride) is copied directly; any other sequence
/// (not `str`) is read item by item as floats.
template <>
struct Convert<std::vector<double>> {
  static std::vector<double> from_py(PyObject* obj);
  static PyObject* to_py(const std::vector<double>& v);
};

template <class A, class B>
std::variant<A, B> either(PyObject* obj, const char* a_form, const char* b_form) {
  const auto attempt = [obj](auto tag) -> std::optional<std::variant<A, B>> {
    using T = typename decltype(tag)::type;
    try {
      return std::variant<A, B>(std::in_place_type<T>, Convert<T>::from_py(obj));
    } catch (const ErrorAlreadySet&) {
      if (!is_conversion_failure_set()) {
        throw;
      }
      PyErr_Clear();
    } catch (const InternalError&) {
    }
    return std::nullopt;
  };
  if (auto a = attempt(std::type_identity<A>{})) {
    return std::move(*a);
  }
  if (auto b = attempt(std::type_identity<B>{})) {
    return std::move(*b);
  }
  raise(PyExc_TypeError, std::string("expected ") + a_form + " or " + b_form + ", got '" + Py_TYPE(obj)->tp_name + "'");
}

}  // namespace varnok::py
