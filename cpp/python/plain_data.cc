/*
 * Converts circuit values (qubit-slot pairs, instructions, permutations and the
 * instructions-plus-permutation record) between their C++ forms and trees of Python built-ins.
 * Writers build tuples, lists and dicts and return new references. Readers accept any sequence for
 * a fixed tuple and any str-keyed mapping for a record, pull fields with record_field after
 * check_record, and convert each leaf with Convert. They then run the encoding checks through
 * refuse_if, so a refused value becomes a ValueError.
 */
#include "python/plain_data.h"

#include <optional>
#include <string>

#include "circuit/encoding.h"

namespace varnok::py::plain {

namespace {

/// The items of a sequence of exactly `n` items (a `str` is never taken as a sequence).
std::vector<Ref> fixed_sequence(PyObject* obj, Py_ssize_t n) {
  // A str is a sequence of its characters, so it is refused before it can reach the length check
  // as one.
  if (PyUnicode_Check(obj)) {
    type_error_expected(obj, "Sequence");
  }
  if (!PySequence_Check(obj)) {
    type_error_expected(obj, "Sequence");
  }
  const Py_ssize_t size = PySequence_Size(obj);
  // PySequence_Size reports failure with -1 and an error already set, which is passed on
  // unchanged.
  if (size < 0) {
    throw ErrorAlreadySet{};
  }
  if (size != n) {
    raise(PyExc_ValueError, "expected sequence of length " + std::to_string(n) + ", got " + std::to_string(size));
  }
  std::vector<Ref> items;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, owned from here on by the Ref in the vector.
    items.push_back(Ref::check(PySequence_GetItem(obj, i)));
  }
  return items;
}

/// Calls `item` on each element of a variable-length list: a sequence (not `str`), a set or a
/// frozenset, in iteration order.
template <class F>
void for_each_list_item(PyObject* obj, F&& item) {
  // Sets and frozensets fail PySequence_Check, so they are admitted separately; their items arrive
  // in the set's iteration order.
  if (PyUnicode_Check(obj) || !(PySequence_Check(obj) || PyAnySet_Check(obj))) {
    type_error_expected(obj, "Sequence");
  }
  Ref it = Ref::check(PyObject_GetIter(obj));
  // PyIter_Next returns null both at the end and on error, so the check after the loop tells the
  // two apart.
  while (PyObject* raw = PyIter_Next(it.get())) {
    // Owning the item here releases it even if the callback throws.
    Ref element(raw);
    item(element.get());
  }
  if (PyErr_Occurred()) {
    throw ErrorAlreadySet{};
  }
}

void refuse_if(const std::optional<std::string>& fault) {
  if (fault) {
    raise(PyExc_ValueError, *fault);
  }
}

void check_key(PyObject* key) {
  if (!PyUnicode_Check(key)) {
    raise(PyExc_TypeError, "dict keys must have type str");
  }
}

}  // namespace

void check_record(PyObject* obj) {
  if (PyDict_Check(obj)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Only the keys are checked; values are left to whoever reads the fields.
    while (PyDict_Next(obj, &pos, &key, &value)) {
      check_key(key);
    }
    return;
  }
  // Other mappings are welcome; sequences also answer the mapping check, so they are excluded.
  if (!PyMapping_Check(obj) || PySequence_Check(obj)) {
    type_error_expected(obj, "dict");
  }
  // Other mappings have their key list built and walked with the same list walker, so each key
  // gets the same str check.
  Ref keys = Ref::check(PyMapping_Keys(obj));
  for_each_list_item(keys.get(), check_key);
}

Ref record_field(PyObject* record, const char* field) {
  Ref key = Ref::check(PyUnicode_FromString(field));
  if (PyDict_Check(record)) {
    // Null means either an absent key with no error set, or a failed lookup with an error set; the
    // two are told apart below.
    PyObject* value = PyDict_GetItemWithError(record, key.get());  // borrowed
    if (value != nullptr) {
      return Ref::borrow(value);
    }
    if (PyErr_Occurred()) {
      throw ErrorAlreadySet{};
    }
  } else {
    // A generic mapping signals an absent key with KeyError. That is cleared and reported as the
    // missing-field Exception, while any other error propagates.
    PyObject* value = PyObject_GetItem(record, key.get());
    if (value != nullptr) {
      return Ref(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
      throw ErrorAlreadySet{};
    }
    PyErr_Clear();
  }
  raise(PyExc_Exception, std::string("missing field `") + field + "`");
}

PyObject* qargs_to_py(QArgs16 qargs) {
  // Slots are 8-bit, so both fit an int; an unused slot comes out as 255.
  return Ref::check(Py_BuildValue("(ii)", int{qargs.slots[0]}, int{qargs.slots[1]})).release();
}

QArgs16 qargs_from_py(PyObject* obj) {
  const std::vector<Ref> items = fixed_sequence(obj, 2);
  QArgs16 q;
  // Each slot must be an integer in 0..255 (OverflowError otherwise).
  q.slots[0] = Convert<std::uint8_t>::from_py(items[0].get());
  q.slots[1] = Convert<std::uint8_t>::from_py(items[1].get());
  return q;
}

PyObject* instr_to_py(Instr32 instr) {
  Ref name = Ref::check(Convert<std::string>::to_py(instr.gate.display()));
  Ref qargs = Ref::check(qargs_to_py(instr.qargs));
  return Ref::check(PyTuple_Pack(2, name.get(), qargs.get())).release();
}

Instr32 instr_from_py(PyObject* obj) {
  const std::vector<Ref> items = fixed_sequence(obj, 2);
  const std::string name = Convert<std::string>::from_py(items[0].get());
  const QArgs16 qargs = qargs_from_py(items[1].get());
  // Name and slots are both converted first, so a badly shaped tuple fails before the gate name is
  // looked up.
  const Instr32 instr{gate_from_display_name(name), qargs};
  refuse_if(instr_fault(instr));
  return instr;
}

PyObject* permutation_to_py(Permut32 perm) {
  Ref raw = Ref::check(PyLong_FromUnsignedLong(perm.raw));
  Ref dict = Ref::check(PyDict_New());
  if (PyDict_SetItemString(dict.get(), "raw", raw.get()) != 0) {
    throw ErrorAlreadySet{};
  }
  return dict.release();
}

Permut32 permutation_from_py(PyObject* obj) {
  check_record(obj);
  const Ref raw = record_field(obj, "raw");
  // Convert<unsigned> refuses words above 0xffffffff with OverflowError before any permutation is
  // built.
  const Permut32 perm = Permut32::from_raw(Convert<unsigned>::from_py(raw.get()));
  refuse_if(permutation_fault(perm));
  return perm;
}

PyObject* instrs_to_py(std::span<const Instr32> instrs) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(instrs.size())));
  for (std::size_t i = 0; i < instrs.size(); ++i) {
    // PyList_SET_ITEM steals the new reference. If a conversion throws midway, the Ref drops the
    // list while its later slots are still null, which list deallocation tolerates.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), instr_to_py(instrs[i]));
  }
  return list.release();
}

std::vector<Instr32> instrs_from_py(PyObject* obj) {
  std::vector<Instr32> out;
  for_each_list_item(obj, [&](PyObject* item) { out.push_back(instr_from_py(item)); });
  return out;
}

PyObject* instrs_perm_to_py(std::span<const Instr32> instrs, Permut32 perm) {
  Ref list = Ref::check(instrs_to_py(instrs));
  Ref p = Ref::check(permutation_to_py(perm));
  Ref dict = Ref::check(PyDict_New());
  if (PyDict_SetItemString(dict.get(), "instrs", list.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "perm", p.get()) != 0) {
    throw ErrorAlreadySet{};
  }
  return dict.release();
}

std::pair<std::vector<Instr32>, Permut32> instrs_perm_from_py(PyObject* obj) {
  check_record(obj);
  const Ref instrs = record_field(obj, "instrs");
  const Ref perm = record_field(obj, "perm");
  // A braced initialiser evaluates left to right, so instruction errors are raised before
  // permutation errors.
  return {instrs_from_py(instrs.get()), permutation_from_py(perm.get())};
}

}  // namespace varnok::py::plain
