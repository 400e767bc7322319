// The extension module: created once per process, registering the classes in their fixed order.
#include "python/py.h"
#include "util/thread_pool.h"

namespace varnok::py {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "varnok",
    "Entry point of the varnok extension module.\n\n"
    "It registers the classes that the Python package of the same name re-exports and wraps.",
    0,  // no per-module state; a re-import calls the entry point again and gets the same module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* the_module = nullptr;
std::int64_t owner_interpreter = -1;

template <class T>
void add_class(PyObject* module, const char* name) {
  PyTypeObject* type = type_of<T>();
  if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    throw ErrorAlreadySet{};
  }
}

PyObject* init_module() {
  const std::int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (owner_interpreter != -1 && owner_interpreter != interp) {
    raise(PyExc_ImportError, "varnok supports only one interpreter per process; sub-interpreters are refused");
  }
  if (the_module != nullptr) {
    return Py_NewRef(the_module);
  }
  Ref module = Ref::check(PyModule_Create(&module_def));
  // Inside the package the import system names the module "varnok.varnok"; it keeps its own name.
  Ref name = Ref::check(PyUnicode_FromString("varnok"));
  if (PyObject_SetAttrString(module.get(), "__name__", name.get()) < 0) {
    throw ErrorAlreadySet{};
  }
#define VARNOK_ADD_CLASS(Type, PyName) add_class<Type>(module.get(), #PyName);
  VARNOK_CLASSES(VARNOK_ADD_CLASS)
#undef VARNOK_ADD_CLASS
  install_interrupt_checker();
  owner_interpreter = interp;
  the_module = module.release();
  return Py_NewRef(the_module);
}

}  // namespace
}  // namespace varnok::py

PyMODINIT_FUNC PyInit_varnok() {
  return varnok::py::guard([] {
    varnok::prepare_thread();  // before memory runs short: a failure then ends the process
    return varnok::py::init_module();
  });
}
