// Python class `Circ`: instructions followed by an explicit trailing qubit permutation.
#include "identity/circ.h"

#include "identity/identity_circ.h"
#include "python/circ_protocol.h"
#include "python/py.h"

namespace varnok::py {

// The key is converted to int64 first, and at_cyclic then reduces it modulo the length, so any
// integer indexes: with three instructions, index 4 gives the one at 1.
PyObject* circ_item(const Circ& c, PyObject* key) { return wrap(c.at_cyclic(arg<std::int64_t>(key, "idx"))); }

// This is the same lookup for the sequence slot, where Python has already made the index a
// Py_ssize_t.
PyObject* circ_sq_item(const Circ& c, Py_ssize_t idx) { return wrap(c.at_cyclic(idx)); }

PyObject* circ_iter(const Circ& c) {
  // Converts all instructions to a new Python list and returns that list's iterator, which keeps
  // the list alive after `list` drops its reference; the loop ends after len items instead of
  // wrapping around.
  Ref list = Ref::check(Convert<std::vector<Instr32>>::to_py(c.instrs));
  return PyObject_GetIter(list.get());
}

int circ_contains(const Circ& c, PyObject* item) {
  // Only an exact Instr passes the type check, so any other object is reported as not contained
  // rather than raising; a linear scan then compares by value.
  if (Py_TYPE(item) != type_of<Instr32>()) {
    return 0;
  }
  const Instr32& x = value_of<Instr32>(item);
  for (const Instr32& instr : c.instrs) {
    if (instr == x) {
      return 1;
    }
  }
  return 0;
}

namespace {

const Circ& self_circ(PyObject* self) { return value_of<Circ>(self); }

PyObject* circ_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    // Only instrs is required; perm may be left out, and without it the circuit is built by
    // create_no_perm.
    unpack(args, kwargs, "Circ", {"instrs", "perm"}, 1, a);
    auto instrs = arg<std::vector<Instr32>>(a[0], "instrs");
    const std::optional<Permut32> perm = optional_arg<Permut32>(a[1], "perm");
    return wrap(perm ? Circ::create(std::move(instrs), *perm) : Circ::create_no_perm(std::move(instrs)));
  });
}

PyObject* get_instrs(PyObject* self, void*) {
  return guard([&] { return to_py(self_circ(self).instrs); });
}

PyObject* get_perm(PyObject* self, void*) {
  return guard([&] { return to_py(self_circ(self).perm); });
}

/// A method without parameters: checks that none were passed, then runs `body` on the circuit.
template <class F>
PyObject* no_arg(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, F&& body) {
  // unpack with no names and zero required rejects any argument that is passed, before the body
  // runs on the circuit.
  return guard([&]() -> PyObject* {
    unpack(args, kwargs, name, {}, 0, nullptr);
    return body(self_circ(self));
  });
}

PyObject* nqubits(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_arg(self, args, kwargs, "nqubits", [](const Circ& c) { return to_py(c.nqubits()); });
}
PyObject* rotate_representative(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_arg(self, args, kwargs, "rotate_representative",
                [](const Circ& c) { return wrap(c.rotate_representative()); });
}
PyObject* representative(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_arg(self, args, kwargs, "representative", [](const Circ& c) { return wrap(c.representative()); });
}
PyObject* representative_with_perm(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The docstring's result is a pair, so it goes through to_py rather than wrap, which the methods
  // returning a single circuit use.
  return no_arg(self, args, kwargs, "representative_with_perm",
                [](const Circ& c) { return to_py(c.representative_with_perm()); });
}
PyObject* remove_swaps(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_arg(self, args, kwargs, "remove_swaps", [](const Circ& c) { return wrap(c.remove_swaps()); });
}
PyObject* inverse(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_arg(self, args, kwargs, "inverse", [](const Circ& c) { return wrap(c.inverse()); });
}
PyObject* len_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The length is cast to uint64 so that it converts as an unsigned Python integer.
  return no_arg(self, args, kwargs, "len", [](const Circ& c) { return to_py(static_cast<std::uint64_t>(c.len())); });
}
PyObject* is_empty(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_arg(self, args, kwargs, "is_empty", [](const Circ& c) { return to_py(c.is_empty()); });
}
PyObject* instrs_with_swaps(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_arg(self, args, kwargs, "instrs_with_swaps", [](const Circ& c) { return to_py(c.instrs_with_swaps()); });
}

PyObject* permut(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "permut", {"perm"}, 1, a);
    // self_circ gives only a const reference, so permut leaves self unchanged and the permuted
    // circuit is a new object.
    return wrap(self_circ(self).permut(arg<Permut32>(a[0], "perm")));
  });
}

PyObject* rotate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "rotate", {"n"}, 1, a);
    // n is taken as a signed int64, so a negative count reaches rotate.
    return wrap(self_circ(self).rotate(arg<std::int64_t>(a[0], "n")));
  });
}

// Serves both the sequence and the mapping length slots, so len(c) works through either protocol;
// unlike the other slots, it runs outside guard.
Py_ssize_t circ_length(PyObject* self) { return static_cast<Py_ssize_t>(self_circ(self).len()); }

PyObject* circ_subscript(PyObject* self, PyObject* key) {
  // Subscripting uses the same int64 conversion and cyclic lookup as circ_item, so c[k] and the
  // sequence slot agree.
  return guard([&] { return circ_item(self_circ(self), key); });
}

PyObject* circ_item_slot(PyObject* self, Py_ssize_t idx) {
  return guard([&] { return circ_sq_item(self_circ(self), idx); });
}

PyObject* circ_tp_iter(PyObject* self) {
  return guard([&] { return circ_iter(self_circ(self)); });
}

int circ_sq_contains(PyObject* self, PyObject* item) {
  return guard([&] { return circ_contains(self_circ(self), item); });
}

PyObject* circ_add(PyObject* a, PyObject* b) {
  // For any operand that is not exactly a Circ, this returns NotImplemented, which lets Python try
  // the other operand's __radd__ before it raises TypeError.
  if (Py_TYPE(a) != type_of<Circ>() || Py_TYPE(b) != type_of<Circ>()) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return guard([&] { return wrap(value_of<Circ>(a) + value_of<Circ>(b)); });
}

Py_hash_t circ_hash(PyObject* self) {
  // Circ::hash_value goes through reduce_hash, the same reduction that Argument's SipHash result
  // goes through.
  return guard([&] { return reduce_hash(self_circ(self).hash_value()); });
}

PyObject* circ_str(PyObject* self) {
  return guard([&] { return to_py(self_circ(self).to_string()); });
}

PyObject* circ_repr(PyObject* self) {
  return guard([&] { return to_py(self_circ(self).debug()); });
}

}  // namespace

template <>
PyTypeObject* build_type<Circ>() {
  // Both length slots and both item slots are set, together with is_sequence, so Circ works as a
  // Python sequence and as a subscriptable mapping. The properties have no setters, so instrs and
  // perm are read-only. Comparison goes through richcompare_ord rather than the equality-only
  // richcompare_eq that Argument uses.
  return make_type(ClassSpec{
      .name = "Circ",
      .doc = "Circ(instrs, perm=None)\n--\n\nCircuit with an explicit trailing qubit permutation.",
      .basicsize = sizeof(Object<Circ>),
      .dealloc = dealloc<Circ>,
      .constructor = circ_new,
      .methods =
          {
              method("nqubits", nqubits, "nqubits($self)\n--\n\nNumber of qubits tracked by the permutation."),
              method("rotate_representative", rotate_representative,
                     "rotate_representative($self)\n--\n\nReturns canonical identity representative across "
                     "rotations/permutations."),
              method("representative", representative,
                     "representative($self)\n--\n\nReturns canonical circuit representative."),
              method("representative_with_perm", representative_with_perm,
                     "representative_with_perm($self)\n--\n\nReturns `(representative, applied_perm)` used in "
                     "canonicalization."),
              method("permut", permut, "permut($self, perm)\n--\n\nApplies a qubit permutation to this circuit."),
              method("remove_swaps", remove_swaps,
                     "remove_swaps($self)\n--\n\nRemoves explicit swap gates into the stored trailing permutation."),
              method("inverse", inverse, "inverse($self)\n--\n\nReturns inverse circuit."),
              method("rotate", rotate, "rotate($self, n)\n--\n\nCircularly rotates instruction order by `n`."),
              method("len", len_method, "len($self)\n--\n\nNumber of instructions."),
              method("is_empty", is_empty, "is_empty($self)\n--\n\nReturns whether the circuit is empty."),
              method("instrs_with_swaps", instrs_with_swaps,
                     "instrs_with_swaps($self)\n--\n\nReturns instructions plus swaps needed for stored permutation."),
          },
      .properties =
          {
              property("instrs", get_instrs, nullptr),
              property("perm", get_perm, nullptr),
          },
      .slots =
          {
              {Py_sq_length, reinterpret_cast<void*>(circ_length)},
              {Py_mp_length, reinterpret_cast<void*>(circ_length)},
              {Py_mp_subscript, reinterpret_cast<void*>(circ_subscript)},
              {Py_sq_item, reinterpret_cast<void*>(circ_item_slot)},
              {Py_sq_contains, reinterpret_cast<void*>(circ_sq_contains)},
              {Py_tp_iter, reinterpret_cast<void*>(circ_tp_iter)},
              {Py_nb_add, reinterpret_cast<void*>(circ_add)},
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_ord<Circ>)},
              {Py_tp_hash, reinterpret_cast<void*>(circ_hash)},
              {Py_tp_str, reinterpret_cast<void*>(circ_str)},
              {Py_tp_repr, reinterpret_cast<void*>(circ_repr)},
          },
      .is_sequence = true,
  });
}

}  // namespace varnok::py
