// Python class `StateVec`: a complex state vector used for randomized circuit evaluation.
#include "state/statevec.h"

#include "circuit/instr.h"
#include "python/py.h"

namespace varnok::py {
namespace {

// Gives the StateVec stored inside the Python object that each method and slot here receives as
// `self`.
StateVec& self_sv(PyObject* self) { return value_of<StateVec>(self); }

// Copies element by element through the range constructor, so each double becomes a Qreal in the
// same order; an empty input gives an empty vector.
std::vector<Qreal> to_qreals(const std::vector<double>& values) { return {values.begin(), values.end()}; }

PyObject* statevec_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    // Both `re` and `im` are required, by position or keyword; each is read as a vector of
    // doubles, and the two go to StateVec::create together as the real and imaginary parts of the
    // amplitudes.
    unpack(args, kwargs, "StateVec", {"re", "im"}, 2, a);
    auto re = arg<std::vector<double>>(a[0], "re");
    auto im = arg<std::vector<double>>(a[1], "im");
    return wrap(StateVec::create(to_qreals(re), to_qreals(im)));
  });
}

PyObject* hash_value(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // An empty name list with a count of 0 means any positional or keyword argument is rejected;
    // the other argument-free methods below follow the same pattern.
    unpack(args, kwargs, "hash_value", {}, 0, nullptr);
    return to_py(self_sv(self).hash_value());
  });
}

// A static method (METH_STATIC in the table), so the first parameter is unused; `num_qubits` is
// read as an unsigned integer.
PyObject* random(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "random", {"num_qubits"}, 1, a);
    return wrap(StateVec::random(arg<unsigned>(a[0], "num_qubits")));
  });
}

PyObject* random_symmetric(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "random_symmetric", {"num_qubits"}, 1, a);
    return wrap(StateVec::random_symmetric(arg<unsigned>(a[0], "num_qubits")));
  });
}

PyObject* nqubits(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "nqubits", {}, 0, nullptr);
    return to_py(self_sv(self).nqubits());
  });
}

PyObject* len(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "len", {}, 0, nullptr);
    // The length is a size_t, widened to uint64 for to_py; per the docstring it is 2^nqubits, e.g.
    // 8 for three qubits.
    return to_py(static_cast<std::uint64_t>(self_sv(self).len()));
  });
}

PyObject* normalize(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    unpack(args, kwargs, "normalize", {}, 0, nullptr);
    // Changes the vector in place and returns None, so Python code sees the same object altered
    // rather than receiving a new one.
    self_sv(self).normalize();
    Py_RETURN_NONE;
  });
}

PyObject* normalize_arg(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    unpack(args, kwargs, "normalize_arg", {}, 0, nullptr);
    self_sv(self).normalize_arg();
    Py_RETURN_NONE;
  });
}

PyObject* clone(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "clone", {}, 0, nullptr);
    return wrap(self_sv(self).clone());
  });
}

PyObject* check_norm(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The name given here is `check`, the name the method has in Python, so argument errors
    // mention that rather than this function's name.
    unpack(args, kwargs, "check", {}, 0, nullptr);
    return to_py(self_sv(self).check());
  });
}

PyObject* get_item(PyObject* self, PyObject* key) {
  return guard([&] {
    // sv[i] reads one amplitude: the key becomes a 64-bit unsigned index, and the result is a
    // Python complex built from the doubles of both parts.
    const QComplex a = self_sv(self).at(arg<std::uint64_t>(key, "index"));
    return PyComplex_FromDoubles(a.re.v, a.im.v);
  });
}

int set_item(PyObject* self, PyObject* key, PyObject* value) {
  return guard([&] {
    // Python passes a null value for `del sv[i]`; deleting amplitudes isn't supported, so that
    // raises NotImplementedError.
    if (value == nullptr) {
      raise(PyExc_NotImplementedError, "can't delete item");
    }
    const std::uint64_t index = arg<std::uint64_t>(key, "index");
    const Py_complex c = PyComplex_AsCComplex(value);
    // PyComplex_AsCComplex signals failure with a real part of -1.0, which is also a legitimate
    // value, so the pending-error check tells the two apart: storing -1+0j goes through normally.
    if (c.real == -1.0 && PyErr_Occurred()) {
      throw ErrorAlreadySet{};
    }
    self_sv(self).set(index, QComplex{c.real, c.imag});
    return 0;
  });
}

PyObject* inplace_multiply(PyObject* self, PyObject* other) {
  // Checked before guard and by exact type: `sv *= x` with anything but a StateVec on the left and
  // an Instr32 on the right returns NotImplemented, so Python falls back to its other options or
  // raises TypeError; subclasses don't match.
  if (Py_TYPE(self) != type_of<StateVec>() || Py_TYPE(other) != type_of<Instr32>()) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return guard([&] {
    const Instr32& instr = value_of<Instr32>(other);
    // The gate acts on the qubits in the first qargs.len() slots of the instruction, viewed
    // through a span without copying.
    self_sv(self).apply(std::span<const std::uint8_t>(instr.qargs.slots, instr.qargs.len()), instr.gate);
    // An in-place operator's result is what the name is rebound to; a new reference to self keeps
    // `sv` bound to the same, now changed, vector.
    return Py_NewRef(self);
  });
}

PyObject* statevec_str(PyObject* self) {
  return guard([&] { return to_py(self_sv(self).to_string()); });
}

}  // namespace

template <>
PyTypeObject* build_type<StateVec>() {
  // Builds the Python type: the method table gives the named calls, and the slots give str(),
  // comparison through richcompare_eq, sv[i] reading and assignment, and `*=` with an instruction;
  // no length slot is set, so the size comes from the `len` method, not builtin len().
  return make_type(ClassSpec{
      .name = "StateVec",
      .doc = "StateVec(re, im)\n--\n\nComplex state vector used for randomized circuit evaluation.",
      .basicsize = sizeof(Object<StateVec>),
      .dealloc = dealloc<StateVec>,
      .constructor = statevec_new,
      .methods =
          {
              method("hash_value", hash_value, "hash_value($self)\n--\n\nHashes the current normalized state."),
              method("random", random, "random(num_qubits)\n--\n\nCreates a random normalized state.", METH_STATIC),
              method("random_symmetric", random_symmetric,
                     "random_symmetric(num_qubits)\n--\n\nCreates a random state tailored for symmetry-aware "
                     "evaluator use.",
                     METH_STATIC),
              method("nqubits", nqubits, "nqubits($self)\n--\n\nReturns qubit count."),
              method("len", len, "len($self)\n--\n\nReturns vector length (`2^nqubits`)."),
              method("normalize", normalize,
                     "normalize($self)\n--\n\n"
                     "Normalizes the state vector in place.\n\n"
                     "Normalization ensures two conditions:\n"
                     "1. Amplitude Normalization: The sum of the squares of the absolute values of\n"
                     "   the complex amplitudes is 1 (i.e., `sum(|psi_i|^2) = 1`).\n"
                     "2. Phase Normalization: The first non-zero element of the state vector\n"
                     "   is made real and positive.\n\n"
                     "If the vector is effectively all zeros initially (all amplitudes are very close to zero),\n"
                     "it is normalized to the |0...0> state (i.e., the first element becomes 1.0 + 0.0i,\n"
                     "and all other elements become 0.0 + 0.0i).\n"
                     "If the vector has zero length, this function does nothing."),
              method("normalize_arg", normalize_arg,
                     "normalize_arg($self)\n--\n\nCanonicalizes global phase for stable equality/hash comparison."),
              method("clone", clone, "clone($self)\n--\n\nReturns a deep copy."),
              method("check", check_norm, "check($self)\n--\n\nChecks unit-norm invariant."),
          },
      .slots =
          {
              {Py_tp_str, reinterpret_cast<void*>(statevec_str)},
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<StateVec>)},
              {Py_mp_subscript, reinterpret_cast<void*>(get_item)},
              {Py_mp_ass_subscript, reinterpret_cast<void*>(set_item)},
              {Py_nb_inplace_multiply, reinterpret_cast<void*>(inplace_multiply)},
          },
  });
}

}  // namespace varnok::py
