// `varnok._tools.optimize_qasm` and its helpers: the optimiser run on a worker thread while the
// calling thread keeps the interpreter responsive, reporting progress and turning Ctrl-C (or the
// command's SIGTERM) into the end of the run with the best circuit found so far.
#include "python/optimize.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "optimize/gate_set.h"
#include "optimize/optimizer.h"
#include "optimize/qasm.h"
#include "optimize/unitary.h"
#include "python/py.h"
#include "util/thread_pool.h"

namespace varnok::py {
namespace {

// The type check is exact, so subclasses of `ECCs` are refused. The reference points into the
// Python object, valid while the caller's argument is alive.
const ECCs& eccs_arg(PyObject* obj) {
  return convert_arg("rules", [obj]() -> const ECCs& {
    if (Py_TYPE(obj) != type_of<ECCs>()) {
      type_error_expected(obj, type_of<ECCs>()->tp_name);
    }
    return value_of<ECCs>(obj);
  });
}

// Each `set` takes ownership of a new reference. `PyDict_SetItemString` adds its own reference,
// and the `Ref` then drops the one passed in.
class DictBuilder {
 public:
  DictBuilder() : dict_(Ref::check(PyDict_New())) {}
  void set(const char* key, PyObject* value) {
    Ref v = Ref::check(value);
    if (PyDict_SetItemString(dict_.get(), key, v.get()) < 0) {
      throw ErrorAlreadySet{};
    }
  }
  PyObject* release() { return dict_.release(); }

 private:
  Ref dict_;
};

// `by_kind` holds a `(name, count)` pair only for operations whose count is nonzero, in operation
// index order. For example, if two kinds occur, it has two pairs.
PyObject* counts_to_py(const opt::CircuitCounts& c) {
  DictBuilder d;
  d.set("gates", to_py(static_cast<std::uint64_t>(c.gates)));
  d.set("two_qubit", to_py(static_cast<std::uint64_t>(c.two_qubit)));
  d.set("t_count", to_py(static_cast<std::uint64_t>(c.t_count)));
  d.set("cost", to_py(c.cost));
  std::vector<std::pair<std::string, std::uint64_t>> by_op;
  for (unsigned i = 0; i < opt::OP_COUNT; ++i) {
    if (c.by_op[i] != 0) {
      by_op.emplace_back(opt::op_info(static_cast<opt::Op>(i)).name, c.by_op[i]);
    }
  }
  d.set("by_kind", to_py(by_op));
  return d.release();
}

/// The circuit's operations as (name, qubits, angles, clbits) tuples; a barrier lists its qubits.
PyObject* operations_to_py(const opt::Circuit& c) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(c.gates.size())));
  for (std::size_t i = 0; i < c.gates.size(); ++i) {
    const opt::Gate& g = c.gates[i];
    const opt::OpInfo& info = opt::op_info(g.op);
    std::vector<std::uint64_t> qubits, clbits;
    std::vector<double> angles(g.angle.begin(), g.angle.begin() + info.angles);
    if (g.op == opt::Op::BARRIER) {
      for (const std::uint32_t q : c.barriers.at(g.q[0])) {
        qubits.push_back(q);
      }
    } else {
      for (unsigned k = 0; k < info.qubits; ++k) {
        qubits.push_back(g.q[k]);
      }
      if (g.op == opt::Op::MEASURE) {
        clbits.push_back(g.q[1]);
      }
    }
    Ref name = Ref::check(to_py(std::string(info.name)));
    Ref qs = Ref::check(to_py(qubits));
    Ref as = Ref::check(to_py(angles));
    Ref cs = Ref::check(to_py(clbits));
    // No reference count is taken here: the released tuple reference becomes owned by the list
    // slot.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    Ref::check(PyTuple_Pack(4, name.get(), qs.get(), as.get(), cs.get())).release());
  }
  return list.release();
}

/// The exception that is set, taken (normalised), so that it can be reported later.
Ref take_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) {
    PyException_SetTraceback(value, tb);
  }
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref(value);
}

/// What the worker thread shares with the calling thread.
struct Shared {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<opt::OptimizeProgress> progress;  // the latest, not yet reported
  std::exception_ptr error;
  opt::OptimizeResult result;
  std::atomic<bool> stop{false};
};

}  // namespace

// Twelve parameters, the first eight required. Slots 8 to 11 stay null when omitted, which is why
// each is tested before it is read.
PyObject* optimize_qasm(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    PyObject* a[12];
    unpack(args, kwargs, "optimize_qasm",
           {"text", "rules", "gate_set", "cost", "budget", "seed", "verify", "progress", "passes", "coupling",
            "stage_rules", "stage_set"},
           8, a);
    const std::string text = arg<std::string>(a[0], "text");
    const ECCs& eccs = eccs_arg(a[1]);
    const opt::GateSet set = opt::parse_gate_set(arg<std::string>(a[2], "gate_set"));
    const opt::Cost cost = opt::parse_cost(arg<std::string>(a[3], "cost"));
    opt::OptimizeOptions options;
    options.budget = arg<double>(a[4], "budget");
    options.seed = arg<std::uint64_t>(a[5], "seed");
    const bool verify = arg<bool>(a[6], "verify");
    // A `None` progress argument counts as no callback.
    PyObject* progress = a[7] == Py_None ? nullptr : a[7];
    if (a[8] != nullptr) {
      opt::parse_passes(arg<std::string>(a[8], "passes"), options);
    }
    if (a[9] != nullptr && a[9] != Py_None) {
      std::vector<std::array<std::uint32_t, 2>> pairs;
      for (const auto& [x, y] : arg<std::vector<std::pair<unsigned, unsigned>>>(a[9], "coupling")) {
        pairs.push_back({x, y});
      }
      options.coupling = opt::Coupling(pairs);
    }
    // `!(budget >= 0)` also rejects NaN, because every comparison with NaN is false. For example,
    // -1, NaN and 2e9 all raise `ValueError`, while 0 passes.
    if (!(options.budget >= 0) || options.budget > 1e9) {
      raise(PyExc_ValueError, "budget: must be a number of seconds from 0 up");
    }

    // The input is parsed and the rules are built before the worker starts, so any parse or rule
    // error is raised directly on this thread.
    const opt::Circuit input = opt::parse_qasm(text);
    opt::RuleStats stats;
    const opt::RuleIndex rules = opt::rules_for(eccs, set, &stats);
    // A first stage in another set, with its own rules (optimize_in_stages).
    std::optional<opt::RuleIndex> stage_rules;
    if (a[10] != nullptr && a[10] != Py_None) {
      // `stage_set` is read only when `stage_rules` is given. If it was omitted, `None` is passed
      // to the string conversion in its place.
      options.stage_set = opt::parse_gate_set(arg<std::string>(a[11] != nullptr ? a[11] : Py_None, "stage_set"));
      stage_rules.emplace(opt::rules_for(eccs_arg(a[10]), options.stage_set));
      options.stage_rules = &*stage_rules;
    }

    // `shared` lives on this stack frame and the worker captures it by reference. The `join`
    // further down runs before the frame is left on the normal path.
    Shared shared;
    options.set = set;
    options.stop = &shared.stop;
    // Runs on the worker. Each report overwrites the pending one, so only the newest report
    // reaches the Python callback.
    options.progress = [&shared](const opt::OptimizeProgress& p) {
      std::lock_guard lock(shared.mutex);
      shared.progress = p;
    };
    // Every exception is caught and stored, because one escaping a `std::thread` would call
    // `std::terminate`. `done` is set and waiters are notified after both the success and the
    // failure path.
    std::thread worker([&] {
      prepare_thread();
      try {
        opt::OptimizeResult r = opt::optimize_in_stages(input, rules, cost, options);
        std::lock_guard lock(shared.mutex);
        shared.result = std::move(r);
      } catch (...) {
        std::lock_guard lock(shared.mutex);
        shared.error = std::current_exception();
      }
      std::lock_guard lock(shared.mutex);
      shared.done = true;
      shared.done_cv.notify_all();
    });
    // The interpreter lock is released while waiting, so signal handlers run here between waits: a
    // pending KeyboardInterrupt (or the command's termination) ends the run, keeping what it found.
    Ref interrupt;
    // Each turn waits up to 100 ms without the interpreter lock, then checks signals and reports
    // progress while holding it.
    for (;;) {
      std::optional<opt::OptimizeProgress> report;
      bool finished = false;
      Py_BEGIN_ALLOW_THREADS;
      {
        std::unique_lock lock(shared.mutex);
        // The predicate also catches a `done` set before the wait began and ignores spurious
        // wakeups.
        shared.done_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared.done; });
        finished = shared.done;
        // Swapping takes the pending report and leaves `shared.progress` empty, so the same report
        // is not delivered twice.
        report.swap(shared.progress);
      }
      Py_END_ALLOW_THREADS;
      // Only the first interrupt is kept. Setting `stop` asks the optimiser to finish early, and
      // the loop keeps waiting for it to report `done`.
      if (!interrupt && PyErr_CheckSignals() < 0) {
        interrupt = take_error();
        shared.stop.store(true);
      }
      // The format "sLnKd" passes the phase as `str`, best cost as `long long`, best gates as
      // `Py_ssize_t`, steps as `unsigned long long` and seconds as `float`. Once an interrupt is
      // held, no further callbacks are made.
      if (report && progress != nullptr && !interrupt) {
        PyObject* r = PyObject_CallFunction(progress, "sLnKd", report->phase, static_cast<long long>(report->best_cost),
                                            static_cast<Py_ssize_t>(report->best_gates),
                                            static_cast<unsigned long long>(report->steps), report->seconds);
        // A failing callback stops the run like an interrupt, and its exception is kept in
        // `interrupt`.
        if (r == nullptr) {
          interrupt = take_error();
          shared.stop.store(true);
        }
        Py_XDECREF(r);
      }
      // `finished` and the last report are read in the same locked step, so the final progress is
      // delivered before the loop ends.
      if (finished) {
        break;
      }
    }
    worker.join();
    if (shared.error) {
      // A worker exception takes precedence over any interrupt; `guard` converts it into the
      // Python error.
      std::rethrow_exception(shared.error);
    }
    // Ctrl-C and the command's termination (BaseExceptions) end the run with its result; an error
    // of the progress callback is raised.
    if (interrupt && PyObject_IsInstance(interrupt.get(), PyExc_Exception) == 1) {
      // Re-raises the kept exception instance with its own type, so the caller sees the callback's
      // original error.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt.get())), interrupt.get());
      throw ErrorAlreadySet{};
    }
    const opt::OptimizeResult& r = shared.result;
    std::optional<bool> verified;
    if (verify) {
      verified = opt::verify_equal(input, r.circuit);
    }
    DictBuilder d;
    d.set("qasm", to_py(opt::write_qasm(r.circuit)));
    d.set("operations", operations_to_py(r.circuit));
    d.set("qubits", to_py(static_cast<std::uint64_t>(r.circuit.qubits())));
    d.set("clbits", to_py(static_cast<std::uint64_t>(r.circuit.clbits())));
    d.set("input", counts_to_py(opt::count_gates(input, cost)));
    d.set("translated", counts_to_py(r.before));
    d.set("output", counts_to_py(r.after));
    // Counts only the main rule index, not the stage rules.
    d.set("rules", to_py(static_cast<std::uint64_t>(rules.rules().size())));
    // `rewrites` adds greedy rewrites and accepted search moves, whereas `moves.rules` below also
    // includes `greedy.identities`.
    d.set("rewrites", to_py(static_cast<std::uint64_t>(r.greedy.rewrites + r.search_accepted)));
    {
      // What each kind of move contributed: rule rewrites (greedy and search), and pass rewrites.
      DictBuilder moves;
      moves.set("rules",
                to_py(static_cast<std::uint64_t>(r.greedy.rewrites + r.greedy.identities + r.search_accepted)));
      moves.set("toffoli", to_py(static_cast<std::uint64_t>(r.toffolis_negated)));
      moves.set("euler", to_py(static_cast<std::uint64_t>(r.resynthesized)));
      moves.set("rotations", to_py(static_cast<std::uint64_t>(r.rotations_merged)));
      moves.set("search_passes", to_py(static_cast<std::uint64_t>(r.search_pass_rewrites)));
      moves.set("kak", to_py(static_cast<std::uint64_t>(r.blocks_resynthesized)));
      d.set("moves", moves.release());
    }
    d.set("cpu_seconds", to_py(r.cpu_seconds));
    d.set("stopped", to_py(r.stopped));
    d.set("verified", to_py(verified));
    // Either the kept `BaseException` instance, such as a `KeyboardInterrupt`, or `None`.
    // `release` passes the reference on to the dictionary.
    d.set("interrupt", interrupt ? interrupt.release() : Py_NewRef(Py_None));
    return d.release();
  });
}

// Parses the text, converts the circuit into the named gate set and writes it back out as QASM,
// with no optimisation.
PyObject* translate_qasm(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "translate_qasm", {"text", "gate_set"}, 2, a);
    const std::string text = arg<std::string>(a[0], "text");
    const opt::GateSet set = opt::parse_gate_set(arg<std::string>(a[1], "gate_set"));
    return to_py(opt::write_qasm(opt::to_gate_set(opt::parse_qasm(text), set)));
  });
}

// Both texts are parsed; the result is `equal_up_to_phase` on the two circuits, so a global phase
// difference still counts as equal.
PyObject* qasm_equal(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "qasm_equal", {"a", "b"}, 2, a);
    const opt::Circuit x = opt::parse_qasm(arg<std::string>(a[0], "a"));
    const opt::Circuit y = opt::parse_qasm(arg<std::string>(a[1], "b"));
    return to_py(opt::equal_up_to_phase(x, y));
  });
}

// Returns `(sets, translations)`: each gate set name with its `to_string()`, and each translation
// rule as a `(gate, becomes)` pair. Each name comes from `gate_set_names()` and is dereferenced
// through `named_gate_set`.
PyObject* gate_set_info(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "gate_set_info", {}, 0, nullptr);
    std::vector<std::pair<std::string, std::string>> sets, translations;
    for (const std::string_view name : opt::gate_set_names()) {
      sets.emplace_back(std::string(name), opt::named_gate_set(name)->to_string());
    }
    for (const opt::TranslationRule& t : opt::translation_rules()) {
      translations.emplace_back(t.gate, t.becomes);
    }
    Ref s = Ref::check(to_py(sets));
    Ref t = Ref::check(to_py(translations));
    return Ref::check(PyTuple_Pack(2, s.get(), t.get())).release();
  });
}

}  // namespace varnok::py
