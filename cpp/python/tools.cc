// The private module `varnok._tools`: exact verification, class keys, Quartz-ready rule files and
// Quartz sets read back, for the package's `quartz` and `verification` modules and the command line.
//
// It lives in the same shared library as `varnok.varnok` (the package loads it from that file under
// its own name), so it shares the gate table and the class objects: the `ECCs` it takes and returns
// are the very class of the main module, which keeps exactly its own classes.
#include <functional>
#include <optional>

#include "formats/ecc_files.h"
#include "formats/quartz_rules.h"
#include "python/cluster.h"
#include "python/optimize.h"
#include "python/py.h"
#include "search/verify.h"
#include "util/thread_pool.h"

namespace varnok::py {
namespace {

// Reads the `filepath` argument (the name used in errors, even where the Python parameter is
// `binary` or `json`) as a string, and refuses one holding a NUL byte with ValueError before any
// reader or writer is handed it.
std::string path_arg(PyObject* obj) {
  std::string path = arg<std::string>(obj, "filepath");
  if (path.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, "argument 'filepath': embedded null character");
  }
  return path;
}

/// The set itself, not a copy: these calls only read it and hold the interpreter lock throughout.
const ECCs& eccs_arg(PyObject* obj) {
  // Accepts only the exact ECCs type of the main module, so subclasses and other objects raise a
  // TypeError naming that class; the check runs inside convert_arg under the argument name `eccs`.
  return convert_arg("eccs", [obj]() -> const ECCs& {
    if (Py_TYPE(obj) != type_of<ECCs>()) {
      type_error_expected(obj, type_of<ECCs>()->tp_name);
    }
    return value_of<ECCs>(obj);
  });
}

PyObject* verify_eccs(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "verify_eccs", {"eccs"}, 1, a);
    const ECCs& eccs = eccs_arg(a[0]);
    // Each unsound class becomes a tuple of its index in the set, the positions of the members
    // that differ, and that class as its own ECC object; no unsound classes gives an empty list.
    const std::vector<UnsoundClass> bad = varnok::verify_eccs(eccs);
    // The list is made at its final size and filled with PyList_SET_ITEM, which takes over the
    // tuple's reference, so each tuple is released from its Ref into its slot and never
    // decremented here.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(bad.size())));
    for (std::size_t i = 0; i < bad.size(); ++i) {
      Ref index = Ref::check(to_py(static_cast<std::uint64_t>(bad[i].index)));
      // Widened to uint64, the element type to_py turns into a list of ints.
      std::vector<std::uint64_t> members(bad[i].members.begin(), bad[i].members.end());
      Ref which = Ref::check(to_py(members));
      Ref ecc = Ref::check(wrap(eccs.at(bad[i].index)));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      Ref::check(PyTuple_Pack(3, index.get(), which.get(), ecc.get())).release());
    }
    return list.release();
  });
}

PyObject* class_keys(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[3];
    unpack(args, kwargs, "class_keys", {"eccs", "evaluator", "min_members"}, 3, a);
    // `copies` is declared before the reference and lives to the end of the call, so `eccs` stays
    // valid whether every_copy returns the caller's set or renamed copies built into `copies`, as
    // the docstring describes for sets with symbols.
    std::optional<ECCs> copies;
    const ECCs& eccs = every_copy(eccs_arg(a[0]), copies);
    const Evaluator evaluator = arg<Evaluator>(a[1], "evaluator");
    // min_members arrives as a 64-bit integer and is narrowed to size_t, the type class sizes are
    // compared in.
    const auto min_members = static_cast<std::size_t>(arg<std::uint64_t>(a[2], "min_members"));
    std::vector<std::pair<std::size_t, std::uint64_t>> near;
    // `near` receives (position in `keys`, other key) pairs for the boundary classes, filled by
    // the same call.
    const std::vector<std::uint64_t> keys = varnok::class_keys(eccs, evaluator, min_members, &near);
    // Paired with the member counts of the same classes (those `class_keys` selects).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(keys.size());
    // Walks the classes in the order class_keys did and keeps the same ones, so the next unused
    // key belongs to this class: for sizes 3, 1, 0, 2 with min_members 2, keys has two entries and
    // out becomes (keys[0], 3), (keys[1], 2). Empty classes are skipped even when min_members is
    // 0.
    for (const EccView ecc : eccs) {
      if (!ecc.empty() && ecc.size() >= min_members) {
        out.emplace_back(keys[out.size()], ecc.size());
      }
    }
    // The few classes at a grid boundary: (their key, a key their state may also round to).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> others;
    // `at` indexes keys, not the set, so keys[at] is the main key of the class whose state may
    // also round to `k`.
    for (const auto& [at, k] : near) {
      others.emplace_back(keys[at], k);
    }
    Ref pairs = Ref::check(to_py(out));
    Ref boundary = Ref::check(to_py(others));
    // Returns (list of (key, member count), list of (key, other key)); PyTuple_Pack adds its own
    // references, and the two Refs drop theirs on return.
    return Ref::check(PyTuple_Pack(2, pairs.get(), boundary.get())).release();
  });
}

}  // namespace

// Turns a write summary into a dict of ints and three lists of pairs; it has external linkage,
// unlike the helpers around it, so other translation units can call it.
PyObject* summary_to_py(const QuartzReadySummary& s) {
  Ref dict = Ref::check(PyDict_New());
  // Each value is owned by a Ref, so it is released after insertion whether or not insertion
  // succeeds, since PyDict_SetItemString adds its own reference instead of taking this one; a
  // failed insertion throws with the Python error left set.
  const auto set = [&](const char* key, PyObject* value) {
    Ref v = Ref::check(value);
    if (PyDict_SetItemString(dict.get(), key, v.get()) < 0) {
      throw ErrorAlreadySet{};
    }
  };
  set("entries", to_py(static_cast<std::uint64_t>(s.entries)));
  set("circuits", to_py(static_cast<std::uint64_t>(s.circuits)));
  set("classes", to_py(static_cast<std::uint64_t>(s.classes)));
  set("swap_entries", to_py(static_cast<std::uint64_t>(s.swap_entries)));
  set("skipped_classes", to_py(static_cast<std::uint64_t>(s.skipped_classes)));
  set("swap_only_classes", to_py(static_cast<std::uint64_t>(s.swap_only_classes)));
  set("sum_only_entries", to_py(static_cast<std::uint64_t>(s.sum_only_entries)));
  set("renamed_duplicate_entries", to_py(static_cast<std::uint64_t>(s.renamed_duplicate_entries)));
  set("mixed_slot_entries", to_py(static_cast<std::uint64_t>(s.mixed_slot_entries)));
  set("skipped_members", to_py(static_cast<std::uint64_t>(s.skipped_members)));
  // (name, classes) in order, (name, members) likewise, and (family, gates) for the symbolic
  // families among them
  std::vector<std::pair<std::string, std::uint64_t>> unsupported, members, families;
  // One pass keeps the lists aligned by gate name; `families` gets only the symbolic entries, so
  // it can be shorter than the other two, and with no unsupported gates all three are empty.
  for (const QuartzReadySummary::Unsupported& u : s.unsupported) {
    unsupported.emplace_back(u.name, u.classes);
    members.emplace_back(u.name, u.members);
    if (u.symbolic) {
      families.emplace_back(u.name, u.gates);
    }
  }
  set("unsupported", to_py(unsupported));
  set("unsupported_members", to_py(members));
  set("unsupported_families", to_py(families));
  return dict.release();
}

namespace {

PyObject* write_quartz_ready(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[4];
    unpack(args, kwargs, "write_quartz_ready", {"eccs", "filepath", "swap_rules", "strict"}, 4, a);
    const ECCs& eccs = eccs_arg(a[0]);
    const std::string path = path_arg(a[1]);
    // Aggregate initialisation fills fields in declaration order, so swap_rules must stay first
    // and strict second here and in the other two writers.
    const QuartzReadyOptions options{arg<bool>(a[2], "swap_rules"), arg<bool>(a[3], "strict")};
    // dump_quartz_ready writes the file, and the summary it returns becomes the Python dict.
    return summary_to_py(dump_quartz_ready(eccs, path, options));
  });
}

PyObject* write_side_by_side(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[6];
    unpack(args, kwargs, "write_side_by_side", {"eccs", "binary", "json", "json_exact", "swap_rules", "strict"}, 6, a);
    const ECCs& eccs = eccs_arg(a[0]);
    const std::string binary = path_arg(a[1]);
    const std::string json = path_arg(a[2]);
    // json_exact picks the JSON form: exact Quartz output, or the Quartz-ready rules, which alone
    // produce a summary.
    const bool exact = arg<bool>(a[3], "json_exact");
    const QuartzReadyOptions options{arg<bool>(a[4], "swap_rules"), arg<bool>(a[5], "strict")};
    // Both writers only read the set, which the caller keeps alive: it holds the interpreter lock
    // throughout, and polls for interrupts on behalf of the other thread.
    std::optional<QuartzReadySummary> summary;
    // Two independent jobs over the same read-only set, the JSON file in one and the binary ECC
    // file in the other; both capture locals by reference, and only the first writes `summary`.
    const std::function<void()> tasks[] = {
        [&] {
          if (exact) {
            dump_quartz(eccs, json);
          } else {
            summary = dump_quartz_ready(eccs, json, options);
          }
        },
        [&] { dump_postcard(eccs, binary); },
    };
    run_side_by_side(tasks);
    // An empty summary means the exact form was written, which yields None, as the docstring
    // promises.
    if (!summary) {
      Py_RETURN_NONE;
    }
    return summary_to_py(*summary);
  });
}

PyObject* quartz_ready_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[3];
    unpack(args, kwargs, "quartz_ready_text", {"eccs", "swap_rules", "strict"}, 3, a);
    const ECCs& eccs = eccs_arg(a[0]);
    const QuartzReadyOptions options{arg<bool>(a[1], "swap_rules"), arg<bool>(a[2], "strict")};
    // The same rules as write_quartz_ready, returned as a Python str instead of written to a file,
    // with no summary.
    return to_py(quartz_ready_json(eccs, options));
  });
}

PyObject* read_quartz(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "read_quartz", {"filepath"}, 1, a);
    // Reads the file at the checked path and returns the parsed set as a new ECCs object.
    return wrap(read_quartz_set(path_arg(a[0])));
  });
}

PyObject* parse_quartz(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "parse_quartz", {"data"}, 1, a);
    // PyBytes_Check accepts bytes and its subclasses only; bytearray, memoryview and str raise a
    // TypeError naming `bytes`.
    if (!PyBytes_Check(a[0])) {
      type_error_expected(a[0], "bytes");
    }
    // Views the bytes object's buffer without copying, with an explicit size so NUL bytes inside
    // are kept; the view is valid because the argument stays alive for the whole call.
    const std::string_view text(PyBytes_AS_STRING(a[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
    return wrap(parse_quartz_set(text));
  });
}

PyObject* read_ecc_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "read_ecc_file", {"filepath"}, 1, a);
    // Per the docstring, bytes after the set in the file are refused rather than ignored.
    return wrap(from_postcard_whole(path_arg(a[0])));
  });
}

PyObject* worker_count(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "worker_count", {}, 0, nullptr);
    // Starting the workers now, before any work takes memory, also gives each its thread-local
    // storage while there is room for it.
    return to_py(static_cast<std::uint64_t>(pool_workers()));
  });
}

PyObject* count_classes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "count_classes", {"eccs", "min_members"}, 2, a);
    const ECCs& eccs = eccs_arg(a[0]);
    // Narrowed to size_t, as in class_keys.
    const auto min_members = static_cast<std::size_t>(arg<std::uint64_t>(a[1], "min_members"));
    return to_py(static_cast<std::uint64_t>(eccs.count_classes(min_members)));
  });
}

// The all-null last entry marks the end of the table, as CPython requires of method tables.
PyMethodDef methods[] = {
    method("verify_eccs", verify_eccs,
           "verify_eccs(eccs)\n--\n\nClasses whose members differ from their first member by full unitary: a list "
           "of (class index, member positions, ECC)."),
    method("class_keys", class_keys,
           "class_keys(eccs, evaluator, min_members)\n--\n\n(key, member count) of each class of at least "
           "`min_members` members, in order: the evaluator's key of its first member; then (key, other key) for "
           "each other key a class's state may round to. A set with symbols is keyed with every renamed copy of "
           "its classes (ECCs.with_renamings)."),
    method("count_classes", count_classes,
           "count_classes(eccs, min_members)\n--\n\nThe number of classes of at least `min_members` members."),
    method("write_quartz_ready", write_quartz_ready,
           "write_quartz_ready(eccs, filepath, swap_rules, strict)\n--\n\nWrites a Quartz-ready rule file and "
           "returns what it wrote and left out."),
    method("write_side_by_side", write_side_by_side,
           "write_side_by_side(eccs, binary, json, json_exact, swap_rules, strict)\n--\n\nWrites the binary ECC "
           "file and the Quartz JSON file (exact or Quartz-ready) at the same time; returns the Quartz-ready "
           "summary, or None for the exact form."),
    method("quartz_ready_text", quartz_ready_text,
           "quartz_ready_text(eccs, swap_rules, strict)\n--\n\nThe Quartz-ready rule file as a string."),
    method("read_quartz", read_quartz, "read_quartz(filepath)\n--\n\nReads a Quartz ECC file into an ECCs."),
    method("parse_quartz", parse_quartz, "parse_quartz(data)\n--\n\nParses the bytes of a Quartz ECC file."),
    method("read_ecc_file", read_ecc_file,
           "read_ecc_file(filepath)\n--\n\nReads a binary ECC file, refusing bytes after the set."),
    method("worker_count", worker_count,
           "worker_count()\n--\n\nStarts the worker pool and returns its workers; ValueError for a bad "
           "VARNOK_NUM_THREADS."),
    // A search spread over processes (varnok.cluster).
    method("shard_new", shard_new,
           "shard_new(nqubits, seed, gates, max_size, fixed_wires, shard, nshards, adjoints=True)\n--\n\nOne shard of "
           "a search "
           "spread over processes, over the evaluator drawn from `seed`."),
    method("shard_frontier", shard_frontier,
           "shard_frontier(shard, every)\n--\n\n(frontier size, every `every`-th index word of the frontier)."),
    method("shard_evaluate", shard_evaluate,
           "shard_evaluate(shard, lo, hi)\n--\n\nThe candidates of the frontier words in [lo, hi): one buffer "
           "per shard, then the ambiguous ones."),
    method("shard_stage", shard_stage,
           "shard_stage(shard, buffers)\n--\n\nHolds one slice's candidates for this shard until admission."),
    method("shard_probe", shard_probe,
           "shard_probe(shard, keys)\n--\n\nWhether each key holds a class and its first staged candidate."),
    method("shard_admit", shard_admit,
           "shard_admit(shard, resolved)\n--\n\nAdmits the staged and resolved candidates in order."),
    method("shard_next_level", shard_next_level,
           "shard_next_level(shard)\n--\n\nThe creators of this level become the frontier."),
    method("shard_stats", shard_stats,
           "shard_stats(shard)\n--\n\n(level, classes, [taken, evaluated, offered], table bytes, frontier size)."),
    method("shard_finish", shard_finish,
           "shard_finish(shard)\n--\n\nThe shard's classes simplified and sorted, as an ECCs; the shard is "
           "emptied."),
    method("eccs_piece", eccs_piece,
           "eccs_piece(eccs, begin, end)\n--\n\nClasses [begin, end) of a set in the binary layout."),
    method("ambiguous_keys", ambiguous_keys,
           "ambiguous_keys(ambiguous, nshards, level)\n--\n\nThe keys to probe for a slice's ambiguous "
           "candidates, per shard."),
    method("resolve_ambiguous", resolve_ambiguous,
           "resolve_ambiguous(ambiguous, keys, probes, nshards, level)\n--\n\nThe ambiguous candidates of a "
           "slice with their keys chosen, one buffer per shard."),
    method("merge_new", merge_new,
           "merge_new(sources, classes, nqubits, binary, json, json_exact, swap_rules, strict)\n--\n\nA "
           "writer of one set's files from sorted pieces."),
    method("merge_feed", merge_feed,
           "merge_feed(merge, source, piece)\n--\n\nThe next piece of a source; empty bytes: it has no more."),
    method("merge_run", merge_run,
           "merge_run(merge)\n--\n\nWrites classes in order; the source to feed next, or -1 when done."),
    method("merge_finish", merge_finish,
           "merge_finish(merge)\n--\n\nFinishes the files; the Quartz-ready summary, if one was written."),
    // The optimiser (varnok.optimize and the optimize command).
    method("optimize_qasm", optimize_qasm,
           "optimize_qasm(text, rules, gate_set, cost, budget, seed, verify, progress, passes='all', coupling=None, "
           "stage_rules=None, stage_set=None)"
           "\n--\n\nOptimises an OpenQASM 2.0 circuit with the rules of an ECCs in a target gate set (first in "
           "stage_set with stage_rules on half the budget, when given); a dict of the result."),
    method("translate_qasm", translate_qasm,
           "translate_qasm(text, gate_set)\n--\n\nThe circuit translated into the gate set, as OpenQASM 2.0."),
    method("qasm_equal", qasm_equal,
           "qasm_equal(a, b)\n--\n\nWhether two OpenQASM 2.0 circuits are equal up to global phase, fences in "
           "place."),
    method("gate_set_info", gate_set_info,
           "gate_set_info()\n--\n\n(the named target sets with their gates, the translations into them)."),
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of 0 means the module keeps no per-module state, and the remaining hooks are left
// unset.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "varnok._tools",
    "Private helpers of the varnok package: exact verification and Quartz rule files.",
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace varnok::py

// Exported from the main module's shared library; found only by the package's own loader.
PyMODINIT_FUNC PyInit__tools() {
  // CPython finds the initialiser by `PyInit_` plus the module's last name component, `_tools`,
  // hence the double underscore; module creation runs inside guard like every other entry point
  // here.
  return varnok::py::guard([] { return PyModule_Create(&varnok::py::module_def); });
}
