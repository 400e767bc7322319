// Python class `Evaluator`: random states fixed at construction that turn circuits into hash keys.
#include "state/evaluator.h"

#include "python/py.h"

namespace varnok::py {
namespace {

const Evaluator& self_ev(PyObject* self) { return value_of<Evaluator>(self); }

PyObject* evaluator_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "Evaluator", {"nqubits"}, 1, a);
    return wrap(Evaluator::random(arg<unsigned>(a[0], "nqubits")));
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
    return to_py(self_ev(self).initial_key());
  });
}

}  // namespace

template <>
PyTypeObject* build_type<Evaluator>() {
  return make_type(ClassSpec{
      .name = "Evaluator",
      .doc = "Evaluator(nqubits)\n--\n\nRandomized evaluator used to hash circuits and recover permutation metadata.",
      .basicsize = sizeof(Object<Evaluator>),
      .dealloc = dealloc<Evaluator>,
      .constructor = evaluator_new,
      .methods =
          {
              method("nqubits", nqubits, "nqubits($self)\n--\n\nReturns evaluator qubit count."),
              method("evaluate", evaluate, "evaluate($self, instrs)\n--\n\nPython wrapper for circuit evaluation."),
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
