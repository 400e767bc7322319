// Python class `ECC`: one finished equivalence class. Instances come only from other methods.
#include "search/eccs.h"

#include "python/py.h"

namespace varnok::py {
namespace {

PyObject* circuits(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Takes no parameters: `unpack` refuses any positional or keyword argument.
    unpack(args, kwargs, "circuits", {}, 0, nullptr);
    return to_py(value_of<ECC>(self).circuits());
  });
}

PyObject* renamings(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "renamings", {"nsymbols"}, 1, a);
    const auto n = arg<std::uint64_t>(a[0], "nsymbols");
    // `nsymbols` is capped at 64 before the cast, so 100 acts as 64 and the cast never truncates.
    return to_py(symbol_renamings(value_of<ECC>(self), static_cast<unsigned>(std::min<std::uint64_t>(n, 64))));
  });
}

// The class's `to_string` text becomes `str(ecc)`.
PyObject* ecc_str(PyObject* self) {
  return guard([&] { return to_py(value_of<ECC>(self).to_string()); });
}

}  // namespace

template <>
PyTypeObject* build_type<ECC>() {
  // The spec has no constructor, and equality comes from `richcompare_eq<ECC>` on the wrapped
  // values.
  return make_type(ClassSpec{
      .name = "ECC",
      .doc = "One equivalence class of circuits.",
      .basicsize = sizeof(Object<ECC>),
      .dealloc = dealloc<ECC>,
      .methods =
          {
              method("circuits", circuits,
                     "circuits($self)\n--\n\nReturns all circuits in this class with swap instructions materialized."),
              method("renamings", renamings,
                     "renamings($self, nsymbols)\n--\n\nThe class and its copies with symbols renamed: every "
                     "one-to-one map of its symbols\ninto p0 ... p{nsymbols-1} applied to all its circuits, the "
                     "class first and each distinct copy once.\n\nWith symbols, a search keeps one class for each "
                     "group of copies (the one whose first circuit uses\np0, p1, ... in order); this gives the "
                     "others back. A class without symbols is its only copy."),
          },
      .slots =
          {
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<ECC>)},
              {Py_tp_str, reinterpret_cast<void*>(ecc_str)},
          },
  });
}

}  // namespace varnok::py
