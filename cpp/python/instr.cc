// Python class `Instr`: a compact instruction, a gate on up to two qubit indices.
#include "circuit/instr.h"
#include "python/py.h"

namespace varnok::py {
namespace {

// Const access: every method returns a new value and leaves the wrapped instruction unchanged.
const Instr32& self_instr(PyObject* self) { return value_of<Instr32>(self); }

// Both arguments are required. `qargs` converts to a list of `uint8_t`, so each qubit index must
// fit in 0 to 255 before `Instr32::create` sees it.
PyObject* instr_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "Instr", {"gate", "qargs"}, 2, a);
    const auto gate = arg<Gate16>(a[0], "gate");
    const auto qargs = arg<std::vector<std::uint8_t>>(a[1], "qargs");
    return wrap(Instr32::create(gate, qargs));
  });
}

PyObject* get_gate(PyObject* self, void*) {
  return guard([&] { return wrap(self_instr(self).gate); });
}

// Returns `bytes` of length `len()` taken from the slots array, one byte per qubit. For example,
// an instruction built with `qargs=[0, 3]` reads back as `b'\x00\x03'`, not as a list.
PyObject* get_qargs(PyObject* self, void*) {
  return guard([&] {
    const QArgs16& q = self_instr(self).qargs;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(q.slots), q.len());
  });
}

// Shared body of `apply_permutation` and its alias. `func` only changes the name shown in argument
// errors. The permuted instruction is a new object.
PyObject* apply_permutation_named(PyObject* self, PyObject* args, PyObject* kwargs, const char* func) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, func, {"perm"}, 1, a);
    return wrap(self_instr(self).apply_permutation(arg<Permut32>(a[0], "perm")));
  });
}
PyObject* apply_permutation(PyObject* self, PyObject* args, PyObject* kwargs) {
  return apply_permutation_named(self, args, kwargs, "apply_permutation");
}
// Alias kept under the Python name `permut`; identical to `apply_permutation` except for the name
// in error messages.
PyObject* permut(PyObject* self, PyObject* args, PyObject* kwargs) {
  return apply_permutation_named(self, args, kwargs, "permut");
}

PyObject* arg_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "arg_mask", {}, 0, nullptr);
    return to_py(self_instr(self).arg_mask());
  });
}

// `mask` converts to `uint8_t`, so it must be in 0 to 255. The updated mask is returned, not
// stored.
PyObject* pass_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "pass_mask", {"mask"}, 1, a);
    return to_py(self_instr(self).pass_mask(arg<std::uint8_t>(a[0], "mask")));
  });
}

PyObject* largest_qubit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "largest_qubit", {}, 0, nullptr);
    return to_py(self_instr(self).largest_qubit());
  });
}

// `other` must convert to an `Instr`; the result is a Python bool.
PyObject* disjoint(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "disjoint", {"other"}, 1, a);
    return to_py(self_instr(self).disjoint(arg<Instr32>(a[0], "other")));
  });
}

// Returns a new instruction; the receiver keeps its gate.
PyObject* adjoint(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "adjoint", {}, 0, nullptr);
    return wrap(self_instr(self).adjoint());
  });
}

// `qubit` converts to `uint8_t`. Per the docstring, the result is empty when the qubit is not an
// argument.
PyObject* position_of_qubit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "position_of_qubit", {"qubit"}, 1, a);
    return to_py(self_instr(self).position_of_qubit(arg<std::uint8_t>(a[0], "qubit")));
  });
}

// Registered for both `str()` and `repr()`, so the two print the same text.
PyObject* instr_str(PyObject* self) {
  return guard([&] { return to_py(self_instr(self).to_string()); });
}

// A fresh `SipHasher13` is fed by `Instr32::hash` on each call. The 64-bit result is folded into a
// `Py_hash_t` by `reduce_hash`.
Py_hash_t instr_hash(PyObject* self) {
  return guard([&] {
    SipHasher13 h;
    self_instr(self).hash(h);
    return reduce_hash(h.finish());
  });
}

}  // namespace

template <>
PyTypeObject* build_type<Instr32>() {
  return make_type(ClassSpec{
      .name = "Instr",
      .doc = "Instr(gate, qargs)\n--\n\nA compact, index-only quantum instruction used internally by the "
             "search/prover.",
      .basicsize = sizeof(Object<Instr32>),
      .dealloc = dealloc<Instr32>,
      .constructor = instr_new,
      .methods =
          {
              method("apply_permutation", apply_permutation,
                     "apply_permutation($self, perm)\n--\n\nApplies a qubit permutation."),
              method("permut", permut, "permut($self, perm)\n--\n\nAlias of `apply_permutation`."),
              method("arg_mask", arg_mask, "arg_mask($self)\n--\n\nBitmask of qubits touched by this instruction."),
              method("pass_mask", pass_mask,
                     "pass_mask($self, mask)\n--\n\nUpdates a frontier mask for left-to-right scheduling checks."),
              method("largest_qubit", largest_qubit,
                     "largest_qubit($self)\n--\n\nLargest qubit index touched by this instruction."),
              method("disjoint", disjoint,
                     "disjoint($self, other)\n--\n\nReturns `true` when this and `other` touch disjoint qubits."),
              method("adjoint", adjoint, "adjoint($self)\n--\n\nReturns the adjoint instruction."),
              method("position_of_qubit", position_of_qubit,
                     "position_of_qubit($self, qubit)\n--\n\nReturns position of `qubit` in argument list, if "
                     "present."),
          },
      .properties =
          {
              property("gate", get_gate, "Underlying gate."),
              property("qargs", get_qargs, "Qubit arguments as dense integer indices."),
          },
      .slots =
          {
              {Py_tp_str, reinterpret_cast<void*>(instr_str)},
              {Py_tp_repr, reinterpret_cast<void*>(instr_str)},
              {Py_tp_hash, reinterpret_cast<void*>(instr_hash)},
          },
  });
}

}  // namespace varnok::py
