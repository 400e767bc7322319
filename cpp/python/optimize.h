// The private functions behind `varnok.optimize` and `varnok optimize`. Listed in `varnok._tools`.
#pragma once

#include <Python.h>

namespace varnok::py {

PyObject* optimize_qasm(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* translate_qasm(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* qasm_equal(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* gate_set_info(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace varnok::py
