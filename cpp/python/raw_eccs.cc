// Python class `RawECCs`: the raw map of equivalent circuit classes and the searches that build it.
#include "search/raw_eccs.h"

#include <chrono>

#include "python/py.h"
#include "search/checked_equivalence.h"
#include "search/eccs.h"
#include "search/raw_queries.h"

namespace varnok::py {
namespace {

// Default options for the plain searches: progress lines go to stdout through `write_progress`,
// which flushes Python's own stdout first. `generate_reporting` builds its own options without
// this, so its searches print nothing.
SearchOptions python_search_options() {
  SearchOptions options;
  options.progress = [](const std::string& line) { write_progress(1, line); };
  return options;
}

/// (map, counters), and (ordinary map, its counters) after them when the search made both.
PyObject* search_result(SearchResult r) {
  // Each piece is held in a `Ref` until the tuple is packed, so if a later conversion or
  // `PyTuple_Pack` fails, the objects already made are released. `PyTuple_Pack` takes its own
  // references, and the `Ref`s drop theirs on return.
  Ref map = Ref::check(wrap(std::move(r.map)));
  // The counters are copied into a `std::vector<std::uint64_t>` so that the generic vector
  // conversion turns them into a Python list of ints.
  Ref counters = Ref::check(to_py(std::vector<std::uint64_t>(r.counters.begin(), r.counters.end())));
  // When the result carries an ordinary map as well, the tuple has 4 items (map, counters, plain
  // map, plain counters); otherwise it has 2.
  if (r.plain) {
    Ref plain = Ref::check(wrap(std::move(*r.plain)));
    Ref plain_counters =
        Ref::check(to_py(std::vector<std::uint64_t>(r.plain_counters.begin(), r.plain_counters.end())));
    return Ref::check(PyTuple_Pack(4, map.get(), counters.get(), plain.get(), plain_counters.get())).release();
  }
  return Ref::check(PyTuple_Pack(2, map.get(), counters.get())).release();
}

// The type argument is ignored: `wrap` always allocates through `type_of<RawECCs>()`. Only
// `evaluator` is accepted, and it is required.
PyObject* raw_eccs_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "RawECCs", {"evaluator"}, 1, a);
    return wrap(RawECCs::create(arg<Evaluator>(a[0], "evaluator")));
  });
}

using SearchFn = SearchResult (*)(const Evaluator&, std::span<const Instr32>, std::size_t, const SearchOptions&);
using GenerateFn = SearchResult (*)(const Evaluator&, std::span<const Gate16>, std::size_t, const SearchOptions&);

/// An optional bool argument, `absent` when missing.
bool flag_arg(PyObject* value, const char* name, bool absent) {
  // Only a missing argument takes the default. An explicit value, `None` included, goes through
  // `Convert<bool>`.
  return value == nullptr ? absent : arg<bool>(value, name);
}

// The search function is a template argument, so each Python method gets its own instantiation
// with the call fixed at compile time.
template <SearchFn F>
PyObject* run_search(const char* name, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[4];
    // The first three names are required; `renamed_copies` may be left out, and `unpack` then
    // leaves `a[3]` NULL.
    unpack(args, kwargs, name, {"evaluator", "instrs", "max_size", "renamed_copies"}, 3, a);
    // Arguments are converted in order, so the first bad one is the one reported, with its
    // TypeError prefixed "argument '<name>': ".
    const Evaluator ev = arg<Evaluator>(a[0], "evaluator");
    const auto instrs = arg<std::vector<Instr32>>(a[1], "instrs");
    const auto max_size = arg<std::uint64_t>(a[2], "max_size");
    SearchOptions options = python_search_options();
    options.renamed_copies = flag_arg(a[3], "renamed_copies", false);
    return search_result(F(ev, instrs, max_size, options));
  });
}

// `FixedWires` only sets `options.fixed_wires`; of the methods below, only `generate_fixed_wires`
// instantiates it as true.
template <GenerateFn F, bool FixedWires = false>
PyObject* run_generate(const char* name, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[4];
    unpack(args, kwargs, name, {"evaluator", "gates", "max_size", "renamed_copies"}, 3, a);
    const Evaluator ev = arg<Evaluator>(a[0], "evaluator");
    const auto gates = arg<std::vector<Gate16>>(a[1], "gates");
    const auto max_size = arg<std::uint64_t>(a[2], "max_size");
    SearchOptions options = python_search_options();
    options.fixed_wires = FixedWires;
    options.renamed_copies = flag_arg(a[3], "renamed_copies", false);
    return search_result(F(ev, gates, max_size, options));
  });
}

// Static methods: the first parameter is unused because they are registered with METH_STATIC.
PyObject* py_search_naive(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_search<search_naive>("search_naive", args, kwargs);
}
PyObject* py_search(PyObject*, PyObject* args, PyObject* kwargs) { return run_search<search>("search", args, kwargs); }
// `simplify` accepts no arguments: with an empty name list, `unpack` has nothing to bind. Self's
// map is passed as an lvalue here, whereas `_generate_eccs` moves its map into `simplify`.
PyObject* py_simplify(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "simplify", {}, 0, nullptr);
    return wrap(simplify(value_of<RawECCs>(self)));
  });
}
PyObject* py_generate(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_generate<generate>("generate", args, kwargs);
}
PyObject* py_generate_fixed_wires(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_generate<generate, true>("generate_fixed_wires", args, kwargs);
}
PyObject* py_generate_naive(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_generate<generate_naive>("generate_naive", args, kwargs);
}

// The query runs on self's map under the evaluator given. Whatever `find_equivalents` returns is
// converted by its matching `to_py`.
PyObject* py_find_equivalents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "find_equivalents", {"evaluator", "instrs"}, 2, a);
    const Evaluator ev = arg<Evaluator>(a[0], "evaluator");
    const auto instrs = arg<std::vector<Instr32>>(a[1], "instrs");
    return to_py(find_equivalents(value_of<RawECCs>(self), ev, instrs));
  });
}

// `current_key` is read as an unsigned 64-bit int and `instr` as a wrapped `Instr32`. All three
// arguments are required.
PyObject* py_compute_next_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[3];
    unpack(args, kwargs, "compute_next_key", {"evaluator", "current_key", "instr"}, 3, a);
    const Evaluator ev = arg<Evaluator>(a[0], "evaluator");
    const auto key = arg<std::uint64_t>(a[1], "current_key");
    const auto instr = arg<Instr32>(a[2], "instr");
    return to_py(compute_next_key(value_of<RawECCs>(self), ev, key, instr));
  });
}

// The result is a new `RawECCs` instance; self is passed to `switch_evaluator` and is not replaced
// by the result.
PyObject* py_switch_evaluator(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "switch_evaluator", {"new_evaluator"}, 1, a);
    const Evaluator ev = arg<Evaluator>(a[0], "new_evaluator");
    return wrap(switch_evaluator(value_of<RawECCs>(self), ev));
  });
}

// Returns None when `check_identity_subset` returns normally. Both arguments are required.
PyObject* py_check_identity_subset(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "check_identity_subset", {"ecc1", "evaluator"}, 2, a);
    // `ecc1` is read in place: the workers only read it, and the caller holds the interpreter lock
    // (and with it a reference to the object) until they are done.
    convert_arg("ecc1", [&] {
      // The check runs inside `convert_arg`, so a mismatch is reported as "argument 'ecc1': ...".
      // Like `Convert` for wrapped classes, only the exact type passes, but here no copy is made.
      if (Py_TYPE(a[0]) != type_of<RawECCs>()) {
        type_error_expected(a[0], "RawECCs");
      }
    });
    // A reference into the object borrowed from the call's arguments; it stays valid for the
    // duration of this call.
    const RawECCs& ecc1 = value_of<RawECCs>(a[0]);
    const Evaluator ev = arg<Evaluator>(a[1], "evaluator");
    check_identity_subset(value_of<RawECCs>(self), ecc1, ev);
    Py_RETURN_NONE;
  });
}

/// The command line's search: `generate` without the progress lines, calling
/// `progress(taken, queued, classes, evaluated, offered, level)` on the first circuit taken and
/// then at most once every `interval` seconds, so a live display costs the search nothing. An
/// exception raised by `progress` stops the search and is the call's result.
/// `generate` with its progress sent to a Python callable at most once per `interval` seconds;
/// `finish(result, search_seconds)` makes the Python result.
template <class Finish>
PyObject* generate_reporting(const char* name, PyObject* args, PyObject* kwargs, Finish&& finish) {
  // Nine names, of which the first five (through `interval`) are required. The four flags are
  // optional and fall back to the defaults given in `flag_arg` below.
  return guard([&] {
    PyObject* a[9];
    unpack(args, kwargs, name,
           {"evaluator", "gates", "max_size", "progress", "interval", "fixed_wires", "adjoints", "renamed_copies",
            "also_plain"},
           5, a);
    const Evaluator ev = arg<Evaluator>(a[0], "evaluator");
    const auto gates = arg<std::vector<Gate16>>(a[1], "gates");
    const auto max_size = arg<std::uint64_t>(a[2], "max_size");
    // The callable is borrowed from the arguments and is checked before the search starts, so a
    // bad `progress` fails at once.
    PyObject* callback = a[3];
    if (!PyCallable_Check(callback)) {
      raise(PyExc_TypeError, "argument 'progress': expected a callable");
    }
    // For example, an interval of 0.5 becomes 500 ms in steady-clock ticks. With 0, `due` never
    // lies ahead of `now`, so every hook call reaches the callable.
    const double interval = arg<double>(a[4], "interval");
    using Clock = std::chrono::steady_clock;
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    // Starting at the clock's minimum makes the first hook call always report.
    Clock::time_point due = Clock::time_point::min();
    SearchOptions options;
    // Unlike the searches above, adjoints default to true here, and no progress lines are printed,
    // since `options.progress` is not set.
    options.fixed_wires = flag_arg(a[5], "fixed_wires", false);
    options.adjoints = flag_arg(a[6], "adjoints", true);
    options.renamed_copies = flag_arg(a[7], "renamed_copies", false);
    options.also_plain = flag_arg(a[8], "also_plain", false);
    // The hook captures `callback`, `due` and `step` by reference; all of them outlive the
    // `generate` call below.
    options.hook = [&](const SearchProgress& p) {
      const Clock::time_point now = Clock::now();
      if (now < due) {
        return;
      }
      // The next report is scheduled from the time of this call, not from the previous due time.
      // With a 1 s interval and reports at 0 s and 2.5 s, the next is due at 3.5 s.
      due = now + step;
      // Six unsigned long longs: counters[0], queued, classes, counters[1], counters[2] and the
      // current circuit's size. If the callable raises, `Ref::check` throws `ErrorAlreadySet` out
      // of the hook; otherwise its return value is dropped at once.
      Ref result = Ref::check(PyObject_CallFunction(
          callback, "KKKKKK", static_cast<unsigned long long>(p.counters[0]), static_cast<unsigned long long>(p.queued),
          static_cast<unsigned long long>(p.classes), static_cast<unsigned long long>(p.counters[1]),
          static_cast<unsigned long long>(p.counters[2]), static_cast<unsigned long long>(p.circuit.size())));
    };
    // Only the `generate` call is timed: argument conversion and `finish` are excluded from the
    // seconds passed on.
    const Clock::time_point start = Clock::now();
    SearchResult result = generate(ev, gates, max_size, options);
    return finish(std::move(result), std::chrono::duration<double>(Clock::now() - start).count());
  });
}

// The elapsed seconds are discarded; the result is the same 2- or 4-tuple as the plain searches
// return.
PyObject* py_generate_with_progress(PyObject*, PyObject* args, PyObject* kwargs) {
  return generate_reporting("_generate_with_progress", args, kwargs,
                            [](SearchResult r, double) { return search_result(std::move(r)); });
}

PyObject* py_generate_eccs(PyObject*, PyObject* args, PyObject* kwargs) {
  return generate_reporting("_generate_eccs", args, kwargs, [](SearchResult r, double search_seconds) {
    // The map is given up to the simplification, which frees it as the set grows: the two are
    // never both whole in memory.
    Ref eccs = Ref::check(wrap(simplify(std::move(r.map))));
    // Moving `r.map` into `simplify` above leaves `r.counters` intact, so they can still be read
    // here.
    Ref counters = Ref::check(to_py(std::vector<std::uint64_t>(r.counters.begin(), r.counters.end())));
    Ref seconds = Ref::check(PyFloat_FromDouble(search_seconds));
    // When an ordinary map is present, the tuple has 5 items (fixed-wire ECCs, counters, seconds,
    // ECCs, counters); otherwise it has 3.
    if (r.plain) {
      // Both sets: the fixed-wire one first (its raw map freed as it goes), then the ordinary one.
      Ref plain = Ref::check(wrap(simplify(std::move(*r.plain))));
      Ref plain_counters =
          Ref::check(to_py(std::vector<std::uint64_t>(r.plain_counters.begin(), r.plain_counters.end())));
      return Ref::check(PyTuple_Pack(5, eccs.get(), counters.get(), seconds.get(), plain.get(), plain_counters.get()))
          .release();
    }
    return Ref::check(PyTuple_Pack(3, eccs.get(), counters.get(), seconds.get())).release();
  });
}

}  // namespace

// Called once, by `type_of<RawECCs>()` on first use. Methods without METH_STATIC receive the
// instance as `self`.
template <>
PyTypeObject* build_type<RawECCs>() {
  // No further slots and no instance dictionary are declared, so `dealloc<RawECCs>` skips the GC
  // untracking step, and instances have no comparison or hash of their own.
  return make_type(ClassSpec{
      .name = "RawECCs",
      .doc = "RawECCs(evaluator)\n--\n\nMutable ECC map keyed by evaluator hash.\n\nThis is the direct output of the "
             "search algorithm before final simplification.",
      .basicsize = sizeof(Object<RawECCs>),
      .dealloc = dealloc<RawECCs>,
      .constructor = raw_eccs_new,
      .methods =
          {
              method("search_naive", py_search_naive,
                     "search_naive(evaluator, instrs, max_size)\n--\n\nExhaustive baseline search without "
                     "permutation-based multiplicity reduction.",
                     METH_STATIC),
              method("search", py_search,
                     "search(evaluator, instrs, max_size, renamed_copies=False)\n--\n\nOptimized search using "
                     "permutation-equivalent placements per circuit."
                     "\n\nWith symbols, one class is kept for each group of classes that are copies of one another "
                     "with symbols renamed\n(the copy whose first circuit uses p0, p1, ... in order; `ECC.renamings` "
                     "gives the others), unless `renamed_copies`.",
                     METH_STATIC),
              method("simplify", py_simplify,
                     "simplify($self)\n--\n\nConverts raw buckets into sorted, normalized ECCs."),
              method("generate", py_generate,
                     "generate(evaluator, gates, max_size, renamed_copies=False)\n--\n\nGenerates ECCs from a gate set "
                     "using the optimized search.\n\nAdjoint gates are added automatically if missing."
                     "\n\nWith symbols, one class is kept for each group of classes that are copies of one another "
                     "with symbols renamed\n(the copy whose first circuit uses p0, p1, ... in order; `ECC.renamings` "
                     "gives the others), unless `renamed_copies`.",
                     METH_STATIC),
              method("generate_fixed_wires", py_generate_fixed_wires,
                     "generate_fixed_wires(evaluator, gates, max_size, renamed_copies=False)\n--\n\nGenerates classes "
                     "of circuits equal "
                     "on fixed wires.\n\nA circuit that equals others only up to a permutation of wires (such as "
                     "cx(0, 1) cx(1, 0), a CNOT and a swap)\nopens a class of its own and is extended, so the "
                     "rules through it are found: the rules that\noptimisers without a swap gate need. The map "
                     "answers no queries (find_equivalents and the like)."
                     "\n\nWith symbols, one class is kept for each group of classes that are copies of one another "
                     "with symbols renamed\n(the copy whose first circuit uses p0, p1, ... in order; `ECC.renamings` "
                     "gives the others), unless `renamed_copies`.",
                     METH_STATIC),
              method("generate_naive", py_generate_naive,
                     "generate_naive(evaluator, gates, max_size)\n--\n\nGenerates ECCs from a gate set using the naive "
                     "search.",
                     METH_STATIC),
              method("find_equivalents", py_find_equivalents,
                     "find_equivalents($self, evaluator, instrs)\n--\n\nPython wrapper returning equivalent circuits "
                     "for a candidate program."),
              method("compute_next_key", py_compute_next_key,
                     "compute_next_key($self, evaluator, current_key, instr)\n--\n\nComputes the next reachable ECC "
                     "hash after appending one instruction.\n\nReturns `None` when the resulting state was not "
                     "discovered in this map."),
              method("switch_evaluator", py_switch_evaluator,
                     "switch_evaluator($self, new_evaluator)\n--\n\nRe-evaluates all stored circuits under a new "
                     "evaluator.\n\nUseful for cross-checking evaluator-independence of discovered classes."),
              method("check_identity_subset", py_check_identity_subset,
                     "check_identity_subset($self, ecc1, evaluator)\n--\n\nChecks that every identity in `self` is "
                     "representable in `ecc1`."),
              // Private: the `varnok generate` command's live progress line.
              method("_generate_with_progress", py_generate_with_progress,
                     "_generate_with_progress(evaluator, gates, max_size, progress, interval, fixed_wires=False, "
                     "adjoints=True, renamed_copies=False, also_plain=False)\n--\n\n"
                     "generate() reporting to a callable instead of printing progress lines (used by the command "
                     "line); with also_plain (and fixed_wires), the ordinary map from the same pass after the "
                     "fixed-wire one and its counters.",
                     METH_STATIC),
              method("_generate_eccs", py_generate_eccs,
                     "_generate_eccs(evaluator, gates, max_size, progress, interval, fixed_wires=False, "
                     "adjoints=True, renamed_copies=False, also_plain=False)\n--\n\n"
                     "_generate_with_progress() then simplify(), releasing the raw map as the set is built: "
                     "(ECCs, counters, seconds of the search) (used by the command line); with also_plain (and "
                     "fixed_wires), the ordinary classes from the same pass too: (fixed-wire ECCs, counters, seconds, "
                     "ECCs, counters).",
                     METH_STATIC),
          },
  });
}

}  // namespace varnok::py
