// Python class `IdentityProver`: built from ECCs or loaded from a file; derives, proves and exports
// identities. Progress goes straight to the process's streams: status lines always, the bar only on
// a terminal.
#include "identity/prover.h"

#include <unistd.h>

#include <chrono>

#include "identity/proof.h"
#include "python/py.h"
#include "search/eccs.h"

namespace varnok::py {
namespace {

/// Lines to fd 1 or 2; a text bar on fd 2 when it is a terminal, redrawn at most 20 times a second.
class PythonProgress final : public ProgressReporter {
 public:
  // Writes `text` to the given descriptor unchanged; no newline is added here.
  void line(int fd, const std::string& text) override { write_progress(fd, text); }

  // Whether stderr is a terminal is decided once per bar, at its start. If it is not, `pos_` still
  // counts but nothing is drawn until the next `bar_start`. The first draw happens immediately, so
  // a terminal shows "0/total" before any work.
  void bar_start(std::uint64_t total) override {
    active_ = isatty(2) != 0;
    total_ = total;
    pos_ = 0;
    start_ = Clock::now();
    last_draw_ = start_;
    if (active_) {
      draw();
    }
  }
  // Counts every step, but draws only when at least 50 ms have passed since the last draw, which
  // caps redraws at 20 per second. For example, 1000 advances within 40 ms of the start draw
  // nothing new.
  void bar_advance() override {
    ++pos_;
    if (!active_) {
      return;
    }
    const auto now = Clock::now();
    if (now - last_draw_ >= std::chrono::milliseconds(50)) {
      last_draw_ = now;
      draw();
    }
  }
  // The closing draw ignores the 50 ms throttle, so the final count is always shown. The newline
  // then moves the cursor off the line that `\r` kept rewriting. Clearing `active_` makes stray
  // advances silent until the next `bar_start`.
  void bar_finish() override {
    if (active_) {
      draw();
      write_progress(2, "\n");
    }
    active_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Number of columns between the brackets.
  static constexpr std::uint64_t WIDTH = 40;

  // `filled` is `pos_ * WIDTH / total_`, capped at WIDTH. For example, pos 30 of 120 gives 30 * 40
  // / 120 = 10 '#' followed by 30 '-'. A total of 0 shows a full bar instead of dividing by zero.
  // Elapsed time prints as m:ss: 75 s gives "1:15" and 5 s gives "0:05". The leading `\r` redraws
  // over the previous bar.
  void draw() const {
    const std::uint64_t filled = total_ == 0 ? WIDTH : std::min(WIDTH, pos_ * WIDTH / total_);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
    std::string s = "\r[";
    s.append(filled, '#');
    s.append(WIDTH - filled, '-');
    s += "] " + std::to_string(pos_) + "/" + std::to_string(total_) + " (" + std::to_string(secs / 60) + ":" +
         (secs % 60 < 10 ? "0" : "") + std::to_string(secs % 60) + ")";
    write_progress(2, s);
  }

  // Whether the current bar draws at all; set only by `bar_start`.
  bool active_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t pos_ = 0;
  Clock::time_point start_;
  // Time of the last draw, compared against the 50 ms throttle in `bar_advance`.
  Clock::time_point last_draw_;
};

// Non-const because some methods, such as `add_identity`, change the prover's state.
IdentityProver& self_prover(PyObject* self) { return value_of<IdentityProver>(self); }

/// An identity argument, refused (internal error) when its structure is malformed.
IdentityCirc identity_arg(PyObject* obj) {
  IdentityCirc id = arg<IdentityCirc>(obj, "identity");
  // Every method that takes an identity argument goes through this check after the type
  // conversion.
  require_well_formed(id);
  return id;
}

// Builds a new Python set from the identities. Each element is wrapped separately, and items that
// compare equal collapse under Python's set rules. A failed `PySet_Add` leaves its exception set
// and throws `ErrorAlreadySet`; the `Ref` objects release the partial set and the item.
PyObject* identity_set(const IdentitySet& set) {
  Ref out = Ref::check(PySet_New(nullptr));
  for (const IdentityCirc& id : set) {
    Ref item = Ref::check(wrap(id));
    if (PySet_Add(out.get(), item.get()) != 0) {
      throw ErrorAlreadySet{};
    }
  }
  return out.release();
}

// An empty optional becomes `None`; otherwise the identity is wrapped.
PyObject* optional_identity(const std::optional<IdentityCirc>& id) {
  if (!id) {
    Py_RETURN_NONE;
  }
  return wrap(*id);
}

// Takes ownership of two new references. Holding them in `Ref` releases them when the function
// returns, after `PyTuple_Pack` has taken references of its own for the tuple.
PyObject* pair_of(PyObject* a, PyObject* b) {
  Ref first = Ref::check(a);
  Ref second = Ref::check(b);
  return Ref::check(PyTuple_Pack(2, first.get(), second.get())).release();
}

// Static method. The type check is exact (`Py_TYPE !=`), so a subclass of `ECCs` is refused with a
// type error. Each class is copied into `ClassMembers`, one entry of instructions plus permutation
// per member, before `IdentityProver::build` runs with a progress reporter that lives only for
// this call.
PyObject* build_from_eccs(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "build_from_eccs", {"eccs"}, 1, a);
    // Read in place rather than copied: the call holds the interpreter lock, so the set lives on.
    const ECCs& eccs = convert_arg("eccs", [&]() -> const ECCs& {
      if (Py_TYPE(a[0]) != type_of<ECCs>()) {
        type_error_expected(a[0], type_of<ECCs>()->tp_name);
      }
      return value_of<ECCs>(a[0]);
    });
    std::vector<ClassMembers> classes;
    classes.reserve(eccs.size());
    // `reserve` uses the known class and member counts, so the copy loops do not reallocate.
    for (const EccView ecc : eccs) {
      ClassMembers members;
      members.reserve(ecc.size());
      for (const MemberView m : ecc) {
        members.emplace_back(std::vector<Instr32>(m.instrs.begin(), m.instrs.end()), m.perm);
      }
      classes.push_back(std::move(members));
    }
    PythonProgress progress;
    return wrap(IdentityProver::build(classes, progress));
  });
}

// Both arguments are required. `additional_size` must convert to an unsigned 64-bit integer, and
// the result is converted as returned.
PyObject* par_apply_rules(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[2];
    unpack(args, kwargs, "par_apply_rules", {"identity", "additional_size"}, 2, a);
    const IdentityCirc id = identity_arg(a[0]);
    const auto additional = arg<std::uint64_t>(a[1], "additional_size");
    return to_py(self_prover(self).par_apply_rules(id, additional));
  });
}

/// The three arguments of the searches.
struct SearchArgs {
  IdentityCirc identity;
  std::uint64_t additional_size;
  std::uint64_t count_limit;
};

// The three arguments are required, in this order. `name` only appears in argument error messages,
// so each caller passes its own Python method name. The identity passes `require_well_formed`
// before the numbers are converted.
SearchArgs search_args(const char* name, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  unpack(args, kwargs, name, {"identity", "additional_size", "count_limit"}, 3, a);
  IdentityCirc id = identity_arg(a[0]);
  const auto additional = arg<std::uint64_t>(a[1], "additional_size");
  const auto limit = arg<std::uint64_t>(a[2], "count_limit");
  return SearchArgs{std::move(id), additional, limit};
}

PyObject* add_identity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // Per the method's docstring, the returned flag says whether the identity has to be kept as an
    // assumption.
    const SearchArgs s = search_args("add_identity", args, kwargs);
    return to_py(self_prover(self).add_identity(s.identity, s.additional_size, s.count_limit));
  });
}

PyObject* add_identity_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const SearchArgs s = search_args("add_identity_search", args, kwargs);
    // The visited identities come back as a Python set, paired with the `assumed` flag, as
    // `(visited, assumed)`.
    auto [visited, assumed] = self_prover(self).add_identity_search(s.identity, s.additional_size, s.count_limit);
    return pair_of(identity_set(visited), to_py(assumed));
  });
}

PyObject* prove_identity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const SearchArgs s = search_args("prove_identity", args, kwargs);
    // `None` when proved; otherwise the identity itself, as the docstring describes.
    return optional_identity(self_prover(self).prove_identity(s.identity, s.additional_size, s.count_limit));
  });
}

PyObject* prove_identity_with_visited(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const SearchArgs s = search_args("prove_identity_with_visited", args, kwargs);
    // Returns `(result or None, visited set)`; the first element follows the same rule as
    // `prove_identity`.
    auto [result, visited] =
        self_prover(self).prove_identity_with_visited(s.identity, s.additional_size, s.count_limit);
    return pair_of(optional_identity(result), identity_set(visited));
  });
}

// A reporter is created for this call only, so its status lines and bar last just as long as the
// export. An empty result becomes `None`; otherwise the proof is moved into a new Python object.
PyObject* py_export_proof(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    const SearchArgs s = search_args("export_proof", args, kwargs);
    PythonProgress progress;
    auto proof = export_proof(self_prover(self), s.identity, s.additional_size, s.count_limit, progress);
    if (!proof) {
      Py_RETURN_NONE;
    }
    return wrap(std::move(*proof));
  });
}

// Returns the prover's current assumptions converted to Python.
PyObject* get_assumed(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    unpack(args, kwargs, "get_assumed", {}, 0, nullptr);
    return to_py(self_prover(self).get_assumed());
  });
}

// Static method that reads the prover from the file at `filepath`.
PyObject* from_postcard(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "from_postcard", {"filepath"}, 1, a);
    return wrap(IdentityProver::from_postcard(arg<std::string>(a[0], "filepath")));
  });
}

// Writes the prover to `filepath` and returns `None`.
PyObject* dump_postcard(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    PyObject* a[1];
    unpack(args, kwargs, "dump_postcard", {"filepath"}, 1, a);
    self_prover(self).dump_postcard(arg<std::string>(a[0], "filepath"));
    Py_RETURN_NONE;
  });
}

}  // namespace

// No constructor is given in this spec. The static `build_from_eccs` and `from_postcard` are the
// methods here that return new provers.
template <>
PyTypeObject* build_type<IdentityProver>() {
  return make_type(ClassSpec{
      .name = "IdentityProver",
      .doc = "Rule-based prover for circuit identities.\n\nThe prover is built from ECCs, extracts assumed rules, and "
             "can then:\n- check whether a target identity is derivable,\n- produce visited states for "
             "diagnostics,\n- export explicit proof traces.",
      .basicsize = sizeof(Object<IdentityProver>),
      .dealloc = dealloc<IdentityProver>,
      .methods =
          {
              method("build_from_eccs", build_from_eccs,
                     "build_from_eccs(eccs)\n--\n\nPython entrypoint: builds a prover from generated ECCs.",
                     METH_STATIC),
              method("par_apply_rules", par_apply_rules,
                     "par_apply_rules($self, identity, additional_size)\n--\n\nApplies one round of parallel rule "
                     "rewriting bounded by `additional_size`."),
              method("add_identity", add_identity,
                     "add_identity($self, identity, additional_size, count_limit)\n--\n\nInserts one identity into "
                     "the prover, deriving it when possible.\n\nReturns `true` when this identity must be kept as an "
                     "assumption."),
              method("add_identity_search", add_identity_search,
                     "add_identity_search($self, identity, additional_size, count_limit)\n--\n\nThe bounded "
                     "derivation search that `add_identity` runs.\n\nReturns `(visited, assumed)` where "
                     "`assumed=true` means the identity\ncould not be derived within `count_limit`."),
              method("prove_identity", prove_identity,
                     "prove_identity($self, identity, additional_size, count_limit)\n--\n\nAttempts to prove one "
                     "identity.\n\nReturns `None` if it is proved, or the identity itself if the search exhausted "
                     "its rewrites or exceeded the limits."),
              method("prove_identity_with_visited", prove_identity_with_visited,
                     "prove_identity_with_visited($self, identity, additional_size, count_limit)\n--\n\nSame as "
                     "`prove_identity`, but also returns the set of identities the search visited."),
              method("export_proof", py_export_proof,
                     "export_proof($self, identity, additional_size, count_limit)\n--\n\nExports a proof DAG when "
                     "`identity` is derivable under the given limits."),
              method("get_assumed", get_assumed,
                     "get_assumed($self)\n--\n\nReturns current assumptions as a cloned list (Python helper)."),
              method("from_postcard", from_postcard,
                     "from_postcard(filepath)\n--\n\nLoads a prover from postcard serialization.", METH_STATIC),
              method("dump_postcard", dump_postcard,
                     "dump_postcard($self, filepath)\n--\n\nStores a prover as postcard serialization."),
          },
  });
}

}  // namespace varnok::py
