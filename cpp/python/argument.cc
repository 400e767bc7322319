// Python class `Argument`: a register name and a position in it.
#include "circuit/instruction.h"
#include "python/py.h"

namespace varnok::py {
namespace {

// Argument's index is a size_t but crosses into Python as a uint64 in get_index and set_index;
// equal sizes make that conversion lossless both ways.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "register indices convert as 64-bit integers");

Argument& self_arg(PyObject* self) { return value_of<Argument>(self); }

PyObject* argument_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    // The 2 after the names is how many must be given, so regid and index are both required, by
    // position or by keyword.
    unpack(args, kwargs, "Argument", {"regid", "index"}, 2, a);
    auto regid = arg<std::string>(a[0], "regid");
    const auto index = arg<std::uint64_t>(a[1], "index");
    return wrap(Argument{std::move(regid), index});
  });
}

PyObject* get_regid(PyObject* self, void*) {
  return guard([&] { return to_py(self_arg(self).regid); });
}
int set_regid(PyObject* self, PyObject* value, void*) {
  return guard([&] {
    // Python calls a setter with a null value on `del`; refuse_delete turns that away, so the
    // attribute can be replaced but not removed.
    if (value == nullptr) {
      refuse_delete();
    }
    self_arg(self).regid = Convert<std::string>::from_py(value);
    return 0;
  });
}

PyObject* get_index(PyObject* self, void*) {
  return guard([&] { return to_py(static_cast<std::uint64_t>(self_arg(self).index)); });
}
int set_index(PyObject* self, PyObject* value, void*) {
  return guard([&] {
    if (value == nullptr) {
      refuse_delete();
    }
    self_arg(self).index = Convert<std::uint64_t>::from_py(value);
    return 0;
  });
}

PyObject* argument_str(PyObject* self) {
  return guard([&] { return to_py(self_arg(self).to_string()); });
}
PyObject* argument_repr(PyObject* self) {
  return guard([&] { return to_py(self_arg(self).debug()); });
}

Py_hash_t argument_hash(PyObject* self) {
  // Argument::hash feeds the value into a SipHash-1-3 hasher, and reduce_hash fits the finished
  // hash into Py_hash_t; richcompare_eq in the slots supplies the matching equality.
  return guard([&] {
    SipHasher13 h;
    self_arg(self).hash(h);
    return reduce_hash(h.finish());
  });
}

}  // namespace

template <>
PyTypeObject* build_type<Argument>() {
  // Both properties have setters, and comparison supports equality only, through richcompare_eq.
  return make_type(ClassSpec{
      .name = "Argument",
      .doc = "Argument(regid, index)\n--\n\nA named register argument (e.g., `q[0]`, `c[2]`) used by high-level "
             "instructions.",
      .basicsize = sizeof(Object<Argument>),
      .dealloc = dealloc<Argument>,
      .constructor = argument_new,
      .properties =
          {
              property("regid", get_regid, nullptr, set_regid),
              property("index", get_index, nullptr, set_index),
          },
      .slots =
          {
              {Py_tp_str, reinterpret_cast<void*>(argument_str)},
              {Py_tp_repr, reinterpret_cast<void*>(argument_repr)},
              {Py_tp_hash, reinterpret_cast<void*>(argument_hash)},
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Argument>)},
          },
  });
}

}  // namespace varnok::py
