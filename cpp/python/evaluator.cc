// Python class `Evaluator`: random states fixed at construction that turn circuits into hash keys.
#include "state/evaluator.h"

#include "python/py.h"

#include <algorithm>
#include <cmath>

namespace varnok::py {
namespace {

const Evaluator& self_ev(PyObject* self) { return value_of<Evaluator>(self); }

PyObject* evaluator_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Both slots start as null, so an omitted `symbol_values` reads as null below.
    PyObject* a[2] = {nullptr, nullptr};
    // Only `nqubits` is required.
    unpack(args, kwargs, "Evaluator", {"nqubits", "symbol_values"}, 1, a);
    const auto nqubits = arg<unsigned>(a[0], "nqubits");
    const auto given = optional_arg<std::vector<double>>(a[1], "symbol_values");
    if (given) {
      // Too many values are refused before any evaluator is drawn.
      if (given->size() > MAX_SYMBOLS) {
        refuse("symbol_values holds at most " + std::to_string(MAX_SYMBOLS) + " values (p0 to p7), got " +
               std::to_string(given->size()));
      }
      for (const double v : *given) {
        // NaN and both infinities are refused.
        if (!std::isfinite(v)) {
          refuse("symbol_values must be finite");
        }
      }
    }
    // All symbol values are drawn first and then partly overwritten: given [0.5, 1.0], p0 and p1
    // take those values while p2 onward keep their drawn ones.
    Evaluator ev = Evaluator::random(nqubits);
    if (given) {
      // The values given replace the first ones drawn; the others stay drawn.
      SymbolBinding::Values values = ev.symbols().values();
      // Stays within `values` because the size check above caps `given` at MAX_SYMBOLS.
      std::copy(given->begin(), given->end(), values.begin());
      // `with_symbol_values` returns a new evaluator, which replaces the drawn one.
      ev = ev.with_symbol_values(values);
    }
    return wrap(std::move(ev));
  });
}

PyObject* symbol_values(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "symbol_values", {}, 0, nullptr);
    const SymbolBinding::Values& v = self_ev(self).symbols().values();
    // The values are copied into a vector so that `to_py` returns a list of floats.
    return to_py(std::vector<double>(v.begin(), v.end()));
  });
}

PyObject* nqubits(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "nqubits", {}, 0, nullptr);
    return to_py(self_ev(self).nqubits());
  });
}

PyObject* evaluate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "evaluate", {"instrs"}, 1, a);
    const auto instrs = arg<std::vector<Instr32>>(a[0], "instrs");
    // The tuple order is (key, front, back, forward); `key` and `forward` are moved into new
    // wrapped objects.
    SingleEvaluation r = self_ev(self).evaluate(instrs);
    Ref key = Ref::check(wrap(std::move(r.key)));
    Ref front = Ref::check(to_py(r.front));
    Ref back = Ref::check(to_py(r.back));
    Ref forward = Ref::check(wrap(std::move(r.forward)));
    return Ref::check(PyTuple_Pack(4, key.get(), front.get(), back.get(), forward.get())).release();
  });
}

PyObject* initial_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "initial_key", {}, 0, nullptr);
    // The key of the empty circuit under this evaluator's fixed states.
    return to_py(self_ev(self).initial_key());
  });
}

}  // namespace

template <>
PyTypeObject* build_type<Evaluator>() {
  return make_type(ClassSpec{
      .name = "Evaluator",
      .doc = "Evaluator(nqubits, symbol_values=None)\n--\n\nRandomized evaluator used to hash circuits and recover "
             "permutation metadata.\n\nIt also draws the values of the symbols p0 ... p7 of symbolic gates; "
             "`symbol_values` fixes the first ones instead.",
      .basicsize = sizeof(Object<Evaluator>),
      .dealloc = dealloc<Evaluator>,
      .constructor = evaluator_new,
      .methods =
          {
              method("nqubits", nqubits, "nqubits($self)\n--\n\nReturns evaluator qubit count."),
              method("evaluate", evaluate, "evaluate($self, instrs)\n--\n\nPython wrapper for circuit evaluation."),
              method("symbol_values", symbol_values,
                     "symbol_values($self)\n--\n\nThe values this evaluator gives the symbols p0 ... p7."),
              method("initial_key", initial_key,
                     "initial_key($self)\n--\n\nHash key for the empty circuit under this evaluator."),
          },
      .slots =
          {
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Evaluator>)},
          },
  });
}

}  // namespace varnok::py
