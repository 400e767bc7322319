// Python class `ECC`: one finished equivalence class. Instances come only from other methods.
#include "search/eccs.h"

#include "python/py.h"

namespace varnok::py {
namespace {

PyObject* circuits(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "circuits", {}, 0, nullptr);
    return to_py(value_of<ECC>(self).circuits());
  });
}

PyObject* ecc_str(PyObject* self) {
  return guard([&] { return to_py(value_of<ECC>(self).to_string()); });
}

}  // namespace

template <>
PyTypeObject* build_type<ECC>() {
  return make_type(ClassSpec{
      .name = "ECC",
      .doc = "One equivalence class of circuits.",
      .basicsize = sizeof(Object<ECC>),
      .dealloc = dealloc<ECC>,
      .methods =
          {
              method("circuits", circuits,
                     "circuits($self)\n--\n\nReturns all circuits in this class with swap instructions materialized."),
          },
      .slots =
          {
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<ECC>)},
              {Py_tp_str, reinterpret_cast<void*>(ecc_str)},
          },
  });
}

}  // namespace varnok::py
