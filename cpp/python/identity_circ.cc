// Python class `IdentityCirc`: a circuit checked to act as the identity. Instances carry an attribute
// dictionary so that Python code can annotate identities.
#include "identity/identity_circ.h"

#include "circuit/encoding.h"
#include "python/circ_protocol.h"
#include "python/plain_data.h"
#include "python/py.h"

namespace varnok::py {
namespace {

// Every method below reads the identity through this const reference, so none of the Python-facing
// calls can change an existing instance.
const IdentityCirc& self_id(PyObject* self) { return value_of<IdentityCirc>(self); }

// Exactly one argument, `circuit`, is accepted and required. The instance is built through
// `IdentityCirc::unchecked`, unlike `from_python`, which goes through `IdentityCirc::trusted`.
PyObject* identity_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "IdentityCirc", {"circuit"}, 1, a);
    return wrap(IdentityCirc::unchecked(arg<Circ>(a[0], "circuit")));
  });
}

// Exposed as the read-only `inner` property. It wraps the circuit that indexing, iteration and
// membership below also read.
PyObject* get_inner(PyObject* self, void*) {
  return guard([&] { return wrap(self_id(self).inner()); });
}

PyObject* nqubits(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "nqubits", {}, 0, nullptr);
    return to_py(self_id(self).nqubits());
  });
}

// Widens the gate indices to `std::uint64_t`, so the Python conversion always sees a fixed-width
// element type whatever `size_t` is. For example, {3, 7} becomes {3, 7} as `uint64_t`.
std::vector<std::uint64_t> as_u64(const std::vector<std::size_t>& v) { return {v.begin(), v.end()}; }

// Returns one gate index per argument of `gate_id`, widened by `as_u64`. Converting `gate_id`
// failure is reported by `arg` under the name "gate_id".
PyObject* qargs_forward(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "qargs_forward", {"gate_id"}, 1, a);
    return to_py(as_u64(self_id(self).qargs_forward(arg<std::uint64_t>(a[0], "gate_id"))));
  });
}

// Mirror of `qargs_forward`, reading the preceding gates instead of the following ones.
PyObject* qargs_backward(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "qargs_backward", {"gate_id"}, 1, a);
    return to_py(as_u64(self_id(self).qargs_backward(arg<std::uint64_t>(a[0], "gate_id"))));
  });
}

// The C function is named `check_identity`, but the name given to `unpack` is "check", matching
// the Python method, so argument errors name `check`.
PyObject* check_identity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "check", {}, 0, nullptr);
    return to_py(self_id(self).check());
  });
}

PyObject* hash_value(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "hash_value", {}, 0, nullptr);
    return to_py(self_id(self).hash_value());
  });
}

// Serialises the inner circuit as its instruction list and permutation. `from_python` reads that
// same pair back.
PyObject* pythonize(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "pythonize", {}, 0, nullptr);
    const Circ& c = self_id(self).inner();
    return plain::instrs_perm_to_py(c.instrs, c.perm);
  });
}

// Static method, so the first parameter is unused. The parsed pair becomes a circuit with
// `Circ::unchecked` and then an identity with `IdentityCirc::trusted`, but only after
// `qubits_fault` reports nothing.
PyObject* from_python(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "from_python", {"obj"}, 1, a);
    auto [instrs, perm] = plain::instrs_perm_from_py(a[0]);
    // Not re-verified as an identity, but its qubits must fit the permutation: later operations
    // index states and tables of that size with them.
    if (auto fault = qubits_fault(instrs, perm)) {
      // The text returned by `qubits_fault` becomes the message of the `ValueError`.
      raise(PyExc_ValueError, *fault);
    }
    return wrap(IdentityCirc::trusted(Circ::unchecked(std::move(instrs), perm)));
  });
}

// Registered for both the sequence and the mapping length slots, so `len()` reaches the same count
// through either protocol.
Py_ssize_t identity_length(PyObject* self) { return static_cast<Py_ssize_t>(self_id(self).len()); }

// Any key object is forwarded to `circ_item`, the circuit protocol helper, applied to the inner
// circuit, so subscripting an identity behaves like subscripting its `inner`.
PyObject* identity_subscript(PyObject* self, PyObject* key) {
  return guard([&] { return circ_item(self_id(self).inner(), key); });
}

// The sequence-protocol entry with an integer index. When reached through `PySequence_GetItem`,
// CPython has already added `len()` to a negative index before calling this.
PyObject* identity_item(PyObject* self, Py_ssize_t idx) {
  return guard([&] { return circ_sq_item(self_id(self).inner(), idx); });
}

PyObject* identity_iter(PyObject* self) {
  return guard([&] { return circ_iter(self_id(self).inner()); });
}

// Must return 1, 0 or -1 for the slot. `guard` turns a C++ exception into the error result.
int identity_contains(PyObject* self, PyObject* item) {
  return guard([&] { return circ_contains(self_id(self).inner(), item); });
}

// `reduce_hash` folds the 64-bit `hash_value()` into a `Py_hash_t`, so Python's `hash(x)` is
// derived from the same value the `hash_value` method returns.
Py_hash_t identity_hash(PyObject* self) {
  return guard([&] { return reduce_hash(self_id(self).hash_value()); });
}

// `str()` uses `to_string()` while `repr()` below uses `debug()`, so the two can differ.
PyObject* identity_str(PyObject* self) {
  return guard([&] { return to_py(self_id(self).to_string()); });
}

PyObject* identity_repr(PyObject* self) {
  return guard([&] { return to_py(self_id(self).debug()); });
}

}  // namespace

// `has_dict` gives each instance an attribute dictionary. `is_sequence` together with the sequence
// slots lets `for g in ident`, `ident[i]` and `x in ident` go through the helpers above. Ordering
// comparisons come from `richcompare_ord<IdentityCirc>`.
template <>
PyTypeObject* build_type<IdentityCirc>() {
  return make_type(ClassSpec{
      .name = "IdentityCirc",
      .doc = "IdentityCirc(circuit)\n--\n\nCanonical identity circuit (a circuit proven equivalent to identity).",
      .basicsize = sizeof(Object<IdentityCirc>),
      .dealloc = dealloc<IdentityCirc>,
      .constructor = identity_new,
      .methods =
          {
              method("nqubits", nqubits, "nqubits($self)\n--\n\nReturns number of qubits."),
              method("qargs_forward", qargs_forward,
                     "qargs_forward($self, gate_id)\n--\n\nFor each argument of gate `gate_id`, returns next gate "
                     "index using that qubit."),
              method("qargs_backward", qargs_backward,
                     "qargs_backward($self, gate_id)\n--\n\nFor each argument of gate `gate_id`, returns previous "
                     "gate index using that qubit."),
              method("check", check_identity,
                     "check($self)\n--\n\nRandomized semantic check that this circuit is identity."),
              method("hash_value", hash_value,
                     "hash_value($self)\n--\n\nStable hash of the canonical identity representation."),
              method("pythonize", pythonize,
                     "pythonize($self)\n--\n\nConverts this identity to a Python-serializable form."),
              method("from_python", from_python, "from_python(obj)\n--\n\nParses a Python-serialized identity object.",
                     METH_STATIC),
          },
      .properties =
          {
              property("inner", get_inner, "Underlying circuit representation."),
          },
      .slots =
          {
              {Py_sq_length, reinterpret_cast<void*>(identity_length)},
              {Py_mp_length, reinterpret_cast<void*>(identity_length)},
              {Py_mp_subscript, reinterpret_cast<void*>(identity_subscript)},
              {Py_sq_item, reinterpret_cast<void*>(identity_item)},
              {Py_sq_contains, reinterpret_cast<void*>(identity_contains)},
              {Py_tp_iter, reinterpret_cast<void*>(identity_iter)},
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_ord<IdentityCirc>)},
              {Py_tp_hash, reinterpret_cast<void*>(identity_hash)},
              {Py_tp_str, reinterpret_cast<void*>(identity_str)},
              {Py_tp_repr, reinterpret_cast<void*>(identity_repr)},
          },
      .is_sequence = true,
      .has_dict = true,
  });
}

}  // namespace varnok::py
