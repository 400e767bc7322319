// Python class `Gate`: a handle into the gate table.
#include "circuit/gate.h"
#include "circuit/instr.h"
#include "circuit/instruction.h"
#include "circuit/param_expr.h"
#include "circuit/symbol_binding.h"
#include "python/py.h"

#include <cmath>

namespace varnok::py {
namespace {

PyObject* gate_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[3];
    // All three arguments are required.
    unpack(args, kwargs, "Gate", {"name", "params", "matrix"}, 3, a);
    auto name = arg<std::string>(a[0], "name");
    auto params = arg<std::vector<std::string>>(a[1], "params");
    auto matrix = arg<ComplexMatrix>(a[2], "matrix");
    return wrap(Gate16::create(std::move(name), std::move(params), std::move(matrix)));
  });
}

// Returns the gate by value; each getter reads a fresh copy.
Gate16 self_gate(PyObject* self) { return value_of<Gate16>(self); }

PyObject* get_name(PyObject* self, void*) {
  return guard([&] { return to_py(self_gate(self).name()); });
}
PyObject* get_params(PyObject* self, void*) {
  return guard([&] { return to_py(self_gate(self).params()); });
}
PyObject* get_matrix(PyObject* self, void*) {
  return guard([&] { return to_py(self_gate(self).matrix()); });
}
PyObject* get_nqargs(PyObject* self, void*) {
  return guard([&] { return to_py(self_gate(self).nqargs()); });
}

PyObject* get_symbolic(PyObject* self, void*) {
  return guard([&] { return to_py(self_gate(self).is_symbolic()); });
}

PyObject* get_params_f(PyObject* self, void*) {
  return guard([&] {
    // A symbolic gate has no fixed numbers, so it is refused before any parameter is parsed.
    if (self_gate(self).is_symbolic()) {
      self_gate(self).refuse_symbolic("has a symbolic angle: its value is bound by each evaluator, not fixed");
    }
    const std::vector<std::string>& params = self_gate(self).params();
    std::vector<double> values;
    values.reserve(params.size());
    for (const std::string& p : params) {
      // Each parameter string is parsed with `pi` allowed. A parse failure becomes ValueError
      // carrying that error's text, so `std::get` below only runs on a number.
      Numeric<double> v = evaluate_with_pi(p);
      if (const auto* e = std::get_if<NumericError>(&v)) {
        raise(PyExc_ValueError, e->text());
      }
      values.push_back(std::get<double>(v));
    }
    return to_py(values);
  });
}

/// `g(*args)`: integers bind a compact `Instr`, `Argument`s a register-level `Instruction`.
PyObject* gate_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // A null or empty keyword dict is allowed; any keyword at all is refused.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
      raise(PyExc_TypeError, "Gate() call takes positional arguments only");
    }
    const Gate16 gate = self_gate(self);
    // The positional tuple is read either as qubit indices 0 to 255 or as `Argument` objects; the
    // two texts name the expected forms.
    auto bound = either<std::vector<std::uint8_t>, std::vector<Argument>>(args, "a list of integers from 0 to 255",
                                                                          "a list of Argument instances");
    if (const auto* qubits = std::get_if<std::vector<std::uint8_t>>(&bound)) {
      // Integers must match the gate's qubit count exactly.
      if (qubits->size() != gate.nqargs()) {
        fail("Number of arguments not match for gate " + gate.display());
      }
      // Same checks as the constructor: gate kernels rely on distinct qubits.
      return wrap(Instr32::create(gate, *qubits));
    }
    auto& arguments = std::get<std::vector<Argument>>(bound);
    const std::size_t n = gate.nqargs();
    // The `Argument` form needs at least `nqargs` items. The first `nqargs` become quantum
    // arguments and any rest classical ones: with nqargs 2 and three arguments, qargs gets two and
    // cargs one.
    if (arguments.size() < n) {
      fail("range out of bounds: gate " + gate.display() + " takes " + std::to_string(n) + " quantum arguments, got " +
           std::to_string(arguments.size()));
    }
    Instruction instruction{gate, {}, {}};
    const auto split = arguments.begin() + static_cast<std::ptrdiff_t>(n);
    // Arguments are moved, not copied, into the instruction.
    instruction.qargs.assign(std::make_move_iterator(arguments.begin()), std::make_move_iterator(split));
    instruction.cargs.assign(std::make_move_iterator(split), std::make_move_iterator(arguments.end()));
    return wrap(std::move(instruction));
  });
}

PyObject* from_name(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "from_name", {"name"}, 1, a);
    return to_py(Gate16::from_name(arg<std::string>(a[0], "name")));
  });
}

PyObject* matrix_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "matrix_at", {"values"}, 1, a);
    const auto values = arg<std::vector<double>>(a[0], "values");
    const Gate16 gate = self_gate(self);
    // Refuses more than MAX_SYMBOLS values before looking at the gate's symbols.
    if (values.size() > MAX_SYMBOLS) {
      refuse("matrix_at takes at most " + std::to_string(MAX_SYMBOLS) + " values (p0 to p7), got " +
             std::to_string(values.size()));
    }
    for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
      // Each bit k set in the gate's symbol mask needs `values[k]`: a gate using p2 with only two
      // values is refused.
      if ((gate.symbol_mask() >> k & 1) != 0 && k >= values.size()) {
        refuse("gate " + gate.display() + " uses p" + std::to_string(k) + " but only " + std::to_string(values.size()) +
               " values were given");
      }
    }
    // NaN and infinities are refused.
    for (const double v : values) {
      if (!std::isfinite(v)) {
        refuse("symbol values must be finite");
      }
    }
    return to_py(varnok::matrix_at(gate, values));
  });
}

PyObject* symbolic_gates(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "symbolic_gates", {"family", "nsymbols"}, 2, a);
    const auto name = arg<std::string>(a[0], "family");
    const auto nsymbols = arg<unsigned>(a[1], "nsymbols");
    const std::optional<SymbolicFamily> family = symbolic_family_named(name);
    // An unknown family name is refused with the list of valid families.
    if (!family) {
      refuse("'" + name + "' is not a symbolic family; the families are " + symbolic_family_list());
    }
    std::vector<Gate16> out;
    // Each symbolic gate in the pool for this family and count is registered as a `Gate16`.
    for (const SymbolicGate& g : symbolic_pool(*family, nsymbols)) {
      out.push_back(Gate16::create_symbolic(g));
    }
    return to_py(out);
  });
}

PyObject* adjoint(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "adjoint", {}, 0, nullptr);
    // `adjoint` returns a new gate, wrapped as a new object.
    return wrap(self_gate(self).adjoint());
  });
}

PyObject* gate_str(PyObject* self) {
  return guard([&] { return to_py(self_gate(self).display()); });
}

Py_hash_t gate_hash(PyObject* self) {
  return guard([&] {
    // The gate hashes itself into a SipHash-1-3 state, and `reduce_hash` narrows the 64-bit result
    // to a Py_hash_t.
    SipHasher13 h;
    self_gate(self).hash(h);
    return reduce_hash(h.finish());
  });
}

}  // namespace

template <>
PyTypeObject* build_type<Gate16>() {
  // The spec defines both hashing and equality, so gates can serve as dict keys and set members.
  return make_type(ClassSpec{
      .name = "Gate",
      .doc = "Gate(name, params, matrix)\n--\n\nParameterized quantum gate definition used by both search and "
             "Python APIs.",
      .basicsize = sizeof(Object<Gate16>),
      .dealloc = dealloc<Gate16>,
      .constructor = gate_new,
      .methods =
          {
              method("from_name", from_name, "from_name(name)\n--\n\nLooks up a built-in gate by display name.",
                     METH_STATIC),
              method("adjoint", adjoint, "adjoint($self)\n--\n\nReturns the adjoint (inverse) gate."),
              method("matrix_at", matrix_at,
                     "matrix_at($self, values)\n--\n\nDense unitary matrix with the symbols p0, p1, ... at "
                     "`values`.\n\nA fixed gate returns its own matrix."),
              method("symbolic_gates", symbolic_gates,
                     "symbolic_gates(family, nsymbols)\n--\n\nThe gates of a symbolic family (rz, rx, ry, u1, u2, u3, "
                     "rxx, ryy, rzz, cp) that a\nsearch places for `nsymbols` symbols: each angle takes every "
                     "symbol, then every sum of two\n(p_i+p_j, i <= j), and no symbol appears in two angles of "
                     "one gate.",
                     METH_STATIC),
          },
      .properties =
          {
              property("name", get_name, "Gate name."),
              property("params", get_params, "Symbolic parameter list."),
              property("matrix", get_matrix, "Dense unitary matrix."),
              property("nqargs", get_nqargs, "Number of qubit arguments required by this gate."),
              property("params_f", get_params_f, "Numeric parameters evaluated with support for `pi` expressions."),
              property("symbolic", get_symbolic,
                       "True for a gate whose angles are symbols or sums of two (e.g. rz(p0+p1), "
                       "u3(p0,p1,p2+p3))."),
          },
      .slots =
          {
              {Py_tp_str, reinterpret_cast<void*>(gate_str)},
              {Py_tp_call, reinterpret_cast<void*>(gate_call)},
              {Py_tp_hash, reinterpret_cast<void*>(gate_hash)},
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Gate16>)},
          },
  });
}

}  // namespace varnok::py
