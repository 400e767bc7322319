/*
 * Exposes to Python the pieces of a search spread over shards and the merge of their results. Each
 * long-lived C++ object, a `ShardSearch` or a `SetMergeWriter`, is owned by a named capsule whose
 * destructor deletes it. Every entry point runs its body inside `guard`, reads positional or
 * keyword arguments with `unpack`, and gets its object back through `capsule_arg`, which checks
 * the capsule's name. A shard is built by `shard_new`, driven by the other `shard_*` calls, and
 * gives up its map in `shard_finish`. `eccs_piece` encodes a slice of an `ECCs` set as postcard
 * bytes, which `merge_feed` decodes and hands to a merge that `merge_run` and `merge_finish` then
 * drive.
 */
#include "python/cluster.h"

#include <memory>
#include <string>
#include <vector>

#include "formats/ecc_files.h"
#include "formats/set_merge.h"
#include "python/py.h"
#include "search/eccs.h"
#include "search/shard.h"
#include "state/rng.h"

namespace varnok::py {
namespace {

// Capsule names: `capsule_arg` compares them, so a shard capsule passed where a merge is expected,
// or the reverse, is refused with TypeError instead of being cast to the wrong type.
constexpr const char* SHARD_CAPSULE = "varnok.shard";
constexpr const char* MERGE_CAPSULE = "varnok.set_merge";

template <class T>
void delete_capsule(PyObject* capsule, const char* name) {
  // Runs as the capsule destructor; the name must match the one given at creation, or the pointer
  // lookup fails.
  delete static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

void delete_shard(PyObject* capsule) { delete_capsule<ShardSearch>(capsule, SHARD_CAPSULE); }
void delete_merge(PyObject* capsule) { delete_capsule<SetMergeWriter>(capsule, MERGE_CAPSULE); }

template <class T>
T& capsule_arg(PyObject* obj, const char* name, const char* what) {
  // False for a non-capsule, a capsule holding a null pointer, or a capsule with another name.
  if (!PyCapsule_IsValid(obj, name)) {
    raise(PyExc_TypeError, std::string("expected a ") + what);
  }
  // The dereference assumes `raise` above does not return.
  return *static_cast<T*>(PyCapsule_GetPointer(obj, name));
}

/// A capsule owning `value`, deleted with the capsule.
template <class T>
PyObject* capsule_of(std::unique_ptr<T> value, const char* name, PyCapsule_Destructor destructor) {
  // The capsule is made while `value` still owns the object: if `PyCapsule_New` fails, the throw
  // below unwinds and the unique_ptr deletes it. Ownership passes to the capsule only by the
  // `release` after success, so the object is deleted exactly once on either path.
  PyObject* capsule = PyCapsule_New(value.get(), name, destructor);
  if (capsule == nullptr) {
    throw ErrorAlreadySet{};
  }
  value.release();
  return capsule;
}

ShardSearch& shard_arg(PyObject* obj) { return capsule_arg<ShardSearch>(obj, SHARD_CAPSULE, "shard"); }
SetMergeWriter& merge_arg(PyObject* obj) { return capsule_arg<SetMergeWriter>(obj, MERGE_CAPSULE, "set merge"); }

PyObject* bytes_py(const std::string& s) {
  // Returns null on failure; callers pass the result through `Ref::check` or return it straight to
  // Python.
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

std::string_view bytes_arg(PyObject* obj, const char* name) {
  if (!PyBytes_Check(obj)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': expected bytes");
  }
  // A view into the bytes object's own buffer: it stays valid only while `obj` is alive, so
  // results are used within the same call.
  return {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
}

std::vector<std::string> bytes_list_arg(PyObject* obj, const char* name) {
  std::vector<std::string> out;
  // Each item is copied into its own string, so the result outlives the Python list. A non-bytes
  // item raises with the argument's name, not its index.
  for_each_item(obj, [&](PyObject* item) { out.emplace_back(bytes_arg(item, name)); });
  return out;
}

PyObject* bytes_list_py(const std::vector<std::string>& v) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    // `PyList_SET_ITEM` steals the reference that `release` hands over. If an item fails,
    // `Ref::check` throws and `list` drops the partly filled list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::check(bytes_py(v[i])).release());
  }
  return list.release();
}

unsigned count_arg(PyObject* obj, const char* name) {
  const auto n = arg<std::uint64_t>(obj, name);
  // Accepts 1 to 4096 inclusive, so 0 or 5000 raise ValueError, and the cast to unsigned below
  // never loses bits.
  if (n == 0 || n > 4096) {
    raise(PyExc_ValueError, std::string("argument '") + name + "': expected 1 to 4096");
  }
  return static_cast<unsigned>(n);
}

}  // namespace

PyObject* shard_new(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[8];
    // Eight names but seven required: only `adjoints` may be left out, and it then reads as null
    // below.
    unpack(args, kwargs, "shard_new",
           {"nqubits", "seed", "gates", "max_size", "fixed_wires", "shard", "nshards", "adjoints"}, 7, a);
    const auto nqubits = arg<std::uint64_t>(a[0], "nqubits");
    // Checked before the cast to unsigned and before any evaluator is drawn.
    if (nqubits == 0 || nqubits > Evaluator::MAX_QUBITS) {
      raise(PyExc_ValueError, "argument 'nqubits': expected 1 to 8");
    }
    Rng64 rng(arg<std::uint64_t>(a[1], "seed"));
    Evaluator ev = Evaluator::from_random(static_cast<unsigned>(nqubits), rng);
    const auto gates = arg<std::vector<Gate16>>(a[2], "gates");
    const auto max_size = arg<std::uint64_t>(a[3], "max_size");
    const bool fixed = arg<bool>(a[4], "fixed_wires");
    const auto shard = arg<std::uint64_t>(a[5], "shard");
    const unsigned nshards = count_arg(a[6], "nshards");
    // The shard index must lie in [0, nshards): with nshards 4 it may be 0 to 3. Since nshards is
    // at most 4096, the later cast to unsigned is lossless.
    if (shard >= nshards) {
      raise(PyExc_ValueError, "argument 'shard': not below nshards");
    }
    // Short-circuits, so a missing `adjoints` means true.
    const bool adjoints = a[7] == nullptr || arg<bool>(a[7], "adjoints");
    std::vector<Instr32> instrs = generate_instructions(gates, static_cast<unsigned>(nqubits), adjoints);
    // The evaluator and instruction list move into the shard, which the capsule then owns.
    return capsule_of(std::make_unique<ShardSearch>(std::move(ev), std::move(instrs), max_size, fixed,
                                                    static_cast<unsigned>(shard), nshards),
                      SHARD_CAPSULE, delete_shard);
  });
}

PyObject* shard_frontier(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "shard_frontier", {"shard", "every"}, 2, a);
    const ShardSearch& s = shard_arg(a[0]);
    // Returns the tuple (frontier size, sampled frontier entries as bytes) for the step `every`.
    Ref size = Ref::check(to_py(static_cast<std::uint64_t>(s.frontier_size())));
    Ref samples = Ref::check(bytes_list_py(s.frontier_samples(arg<std::uint64_t>(a[1], "every"))));
    // `PyTuple_Pack` takes its own references; the Refs drop theirs when the lambda returns.
    return Ref::check(PyTuple_Pack(2, size.get(), samples.get())).release();
  });
}

PyObject* shard_evaluate(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[3];
    unpack(args, kwargs, "shard_evaluate", {"shard", "lo", "hi"}, 3, a);
    ShardSearch& s = shard_arg(a[0]);
    // `lo` and `hi` are views into the argument bytes, which stay alive for the whole call.
    return bytes_list_py(s.evaluate(bytes_arg(a[1], "lo"), bytes_arg(a[2], "hi")));
  });
}

PyObject* shard_stage(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "shard_stage", {"shard", "buffers"}, 2, a);
    // The shard receives copies of the buffers, not views into the Python objects.
    shard_arg(a[0]).stage(bytes_list_arg(a[1], "buffers"));
    Py_RETURN_NONE;
  });
}

PyObject* shard_probe(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "shard_probe", {"shard", "keys"}, 2, a);
    // Keys are converted before the capsule is checked, so a bad `keys` raises before a bad
    // `shard`.
    const auto keys = arg<std::vector<std::uint64_t>>(a[1], "keys");
    return bytes_py(shard_arg(a[0]).probe(keys));
  });
}

PyObject* shard_admit(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "shard_admit", {"shard", "resolved"}, 2, a);
    shard_arg(a[0]).admit(bytes_arg(a[1], "resolved"));
    Py_RETURN_NONE;
  });
}

PyObject* shard_next_level(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "shard_next_level", {"shard"}, 1, a);
    shard_arg(a[0]).next_level();
    Py_RETURN_NONE;
  });
}

PyObject* shard_stats(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "shard_stats", {"shard"}, 1, a);
    const ShardSearch& s = shard_arg(a[0]);
    Ref level = Ref::check(to_py(static_cast<std::uint64_t>(s.level())));
    Ref classes = Ref::check(to_py(static_cast<std::uint64_t>(s.classes())));
    // The counters are copied into a vector of uint64 so that `to_py` can build a list.
    Ref counters = Ref::check(to_py(std::vector<std::uint64_t>(s.counters().begin(), s.counters().end())));
    Ref bytes = Ref::check(to_py(s.table_bytes()));
    Ref frontier = Ref::check(to_py(static_cast<std::uint64_t>(s.frontier_size())));
    // Tuple order: level, classes, counters, table bytes, frontier size.
    return Ref::check(PyTuple_Pack(5, level.get(), classes.get(), counters.get(), bytes.get(), frontier.get()))
        .release();
  });
}

PyObject* shard_finish(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "shard_finish", {"shard"}, 1, a);
    // The map returned by `take_map` is simplified and wrapped as a new Python object.
    return wrap(simplify(shard_arg(a[0]).take_map()));
  });
}

PyObject* eccs_piece(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[3];
    unpack(args, kwargs, "eccs_piece", {"eccs", "begin", "end"}, 3, a);
    // An exact type check: subclasses of `ECCs` are refused as well.
    if (Py_TYPE(a[0]) != type_of<ECCs>()) {
      type_error_expected(a[0], type_of<ECCs>()->tp_name);
    }
    const ECCs& eccs = value_of<ECCs>(a[0]);
    // Both bounds are clamped into the set: `begin` to at most size, `end` into [begin, size].
    // With size 10, begin 12 and end 5 give the empty piece 10..10, while begin 3 and end 20 give
    // 3..10.
    const auto begin = std::min<std::uint64_t>(arg<std::uint64_t>(a[1], "begin"), eccs.size());
    const auto end = std::clamp<std::uint64_t>(arg<std::uint64_t>(a[2], "end"), begin, eccs.size());
    // Encoded from the set in place: no copy of the piece first.
    VectorSink sink;
    PostcardWriter w(sink);
    // The stream is told its count, `end - begin`, up front; the loop adds exactly that many
    // classes.
    EccStreamWriter stream(w, end - begin, eccs.nqubits);
    for (std::uint64_t k = begin; k < end; ++k) {
      stream.add(eccs[k]);
    }
    // `finish` closes the stream and `flush` then pushes the writer's buffer into `sink`; both
    // must run before the bytes are copied out.
    stream.finish();
    w.flush();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sink.bytes.data()),
                                     static_cast<Py_ssize_t>(sink.bytes.size()));
  });
}

PyObject* ambiguous_keys(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[3];
    unpack(args, kwargs, "ambiguous_keys", {"ambiguous", "nshards", "level"}, 3, a);
    const std::vector<std::string> amb = bytes_list_arg(a[0], "ambiguous");
    // The ambiguous entries are copied first; `nshards` is limited to 1 to 4096 by `count_arg`.
    return to_py(varnok::ambiguous_keys(amb, count_arg(a[1], "nshards"), arg<std::uint64_t>(a[2], "level")));
  });
}

PyObject* resolve_ambiguous(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[5];
    unpack(args, kwargs, "resolve_ambiguous", {"ambiguous", "keys", "probes", "nshards", "level"}, 5, a);
    const std::vector<std::string> amb = bytes_list_arg(a[0], "ambiguous");
    // One key list for each ambiguous entry, given as a list of integer lists.
    const auto keys = arg<std::vector<std::vector<std::uint64_t>>>(a[1], "keys");
    const std::vector<std::string> probes = bytes_list_arg(a[2], "probes");
    return bytes_list_py(
        varnok::resolve_ambiguous(amb, keys, probes, count_arg(a[3], "nshards"), arg<std::uint64_t>(a[4], "level")));
  });
}

PyObject* merge_new(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[8];
    unpack(args, kwargs, "merge_new",
           {"sources", "classes", "nqubits", "binary", "json", "json_exact", "swap_rules", "strict"}, 8, a);
    SetMergeOptions options;
    // An omitted path becomes the empty string.
    options.binary = optional_arg<std::string>(a[3], "binary").value_or("");
    options.json = optional_arg<std::string>(a[4], "json").value_or("");
    options.json_exact = arg<bool>(a[5], "json_exact");
    options.swap_rules = arg<bool>(a[6], "swap_rules");
    options.strict = arg<bool>(a[7], "strict");
    // `sources` must be 1 to 4096; `nqubits` is passed as a size_t without a range check here.
    return capsule_of(std::make_unique<SetMergeWriter>(count_arg(a[0], "sources"), arg<std::uint64_t>(a[1], "classes"),
                                                       static_cast<std::size_t>(arg<std::uint64_t>(a[2], "nqubits")),
                                                       std::move(options)),
                      MERGE_CAPSULE, delete_merge);
  });
}

PyObject* merge_feed(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[3];
    unpack(args, kwargs, "merge_feed", {"merge", "source", "piece"}, 3, a);
    SetMergeWriter& m = merge_arg(a[0]);
    const std::string_view bytes = bytes_arg(a[2], "piece");
    ECCs piece;
    // Empty bytes skip decoding and feed a default-constructed, empty set for this source.
    if (!bytes.empty()) {
      MemorySource source(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      PostcardReader r(source);
      piece = read_eccs(r);
    }
    // The source index is read only after the piece has decoded.
    m.feed(static_cast<unsigned>(arg<std::uint64_t>(a[1], "source")), std::move(piece));
    Py_RETURN_NONE;
  });
}

PyObject* merge_run(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "merge_run", {"merge"}, 1, a);
    // The result of `run` becomes a Python int.
    return PyLong_FromLong(merge_arg(a[0]).run());
  });
}

PyObject* merge_finish(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "merge_finish", {"merge"}, 1, a);
    const std::optional<QuartzReadySummary> s = merge_arg(a[0]).finish();
    // An empty result from `finish` becomes None; otherwise the summary is returned as a dict.
    if (!s) {
      Py_RETURN_NONE;
    }
    return summary_to_py(*s);
  });
}

}  // namespace varnok::py
