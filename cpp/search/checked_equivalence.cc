/*
 * Verifies that one raw equivalence-class map can be derived from another. The list helpers work
 * on 64-bit masks: front_surface_gates_indexed lists the exposed gates of the unmasked
 * instructions, reduce_equivalence_front repeatedly clears the gates two lists both expose, and
 * retain_by_masks compacts a list by a front and a back mask. export_equivalence uses them to pair
 * a prefix with a class member. checked_equivalent walks prefixes on an explicit frame stack,
 * checking each exported pair before taking a canonical form. check_identity_subset runs that over
 * every member of every class, in chunks on the worker pool, and reports failures only as internal
 * errors.
 */
#include "search/checked_equivalence.h"
#include "search/raw_queries.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/thread_pool.h"

namespace varnok {
namespace {

/// Refuses lists the 64-bit masks cannot describe: a shift would wrap and give a wrong mask.
void check_maskable(std::size_t n) {
  // The limit is 63, not 64: full_mask shifts 1 left by n, and shifting a 64-bit value by 64 is
  // undefined in C++.
  if (n > MAX_MASKED_INSTRUCTIONS) {
    fail("Equivalence masks cover at most " + std::to_string(MAX_MASKED_INSTRUCTIONS) + " instructions, got " +
         std::to_string(n));
  }
}

std::uint64_t full_mask(std::size_t n) {
  check_maskable(n);
  // The low n bits are set. For example, n = 3 gives 0b111, and n = 0 gives 0, the mask of an
  // empty list.
  return (std::uint64_t{1} << n) - 1;
}

void relabel(std::vector<Instr32>& instrs, Permut32 perm) {
  for (Instr32& i : instrs) {
    i = i.apply_permutation(perm);
  }
}

}  // namespace

std::vector<std::pair<Instr32, std::size_t>> front_surface_gates_indexed(std::span<const Instr32> list,
                                                                         std::uint64_t mask) {
  check_maskable(list.size());
  std::vector<std::pair<Instr32, std::size_t>> out;
  SurfaceWalk walk;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Masked-out instructions are skipped before the walk sees them, so they do not block later
    // instructions on the same qubits.
    if ((mask >> i & 1) == 0) {
      continue;
    }
    const Instr32& instr = list[i];
    // SurfaceWalk decides whether the instruction is still at the front; an instruction it rejects
    // never enters `out`.
    if (!walk.visit(instr)) {
      continue;
    }
    const auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == instr; });
    // An equal gate already listed keeps its single entry, and its index moves to the later
    // occurrence, so each distinct gate appears once.
    if (it != out.end()) {
      it->second = i;
    } else {
      out.emplace_back(instr, i);
    }
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> reduce_equivalence_front(std::span<const Instr32> list1,
                                                                 std::span<const Instr32> list2) {
  std::uint64_t mask1 = full_mask(list1.size());
  std::uint64_t mask2 = full_mask(list2.size());
  // Each pass that removes anything clears at least one bit of each mask, so the loop ends after
  // at most min(n1, n2) + 1 passes. Clearing a gate exposes the gates behind it for the next pass.
  for (;;) {
    const auto gates1 = front_surface_gates_indexed(list1, mask1);
    const auto gates2 = front_surface_gates_indexed(list2, mask2);
    std::size_t removed = 0;
    for (const auto& entry : gates1) {
      const auto& [gate, i] = entry;
      // Matching is by equal instruction, qubits included. A matched gate is cleared from both
      // masks together, so removals stay paired.
      const auto it = std::find_if(gates2.begin(), gates2.end(), [&](const auto& e) { return e.first == entry.first; });
      if (it != gates2.end()) {
        mask1 &= ~(std::uint64_t{1} << i);
        mask2 &= ~(std::uint64_t{1} << it->second);
        ++removed;
      }
    }
    // For example, {h(0), t(0), x(1)} against {h(0), t(0), s(1)} clears h(0) in the first pass and
    // t(0) in the second, then stops on the third with 0b100 for both.
    if (removed == 0) {
      return {mask1, mask2};
    }
  }
}

std::size_t retain_by_masks(std::vector<Instr32>& list, std::uint64_t front_mask, std::uint64_t back_mask) {
  const std::size_t n = list.size();
  check_maskable(n);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Back bit 0 is the last instruction, because back masks come from reversed lists. For n = 3,
    // index 0 needs front bit 0 and back bit 2.
    if ((front_mask >> i & 1) != 0 && (back_mask >> (n - 1 - i) & 1) != 0) {
      // This is a stable in-place compaction: kept never exceeds i, so no unread element is
      // overwritten.
      list[kept++] = list[i];
    }
  }
  list.resize(kept);
  return n - kept;
}

std::size_t reduce_equivalence(EccMember& circuit1, EccMember& circuit2) {
  const auto [mask1f, mask2f] = reduce_equivalence_front(circuit1.instrs, circuit2.instrs);
  // The back ends, seen in the labelling after each circuit's trailing permutation.
  const auto back_view = [](const EccMember& c) {
    // Reversing turns the back end into a front. Relabelling by the circuit's trailing permutation
    // makes qubits comparable between circuits whose permutations differ.
    std::vector<Instr32> rev(c.instrs.rbegin(), c.instrs.rend());
    relabel(rev, c.perm);
    return rev;
  };
  const auto [mask1b, mask2b] = reduce_equivalence_front(back_view(circuit1), back_view(circuit2));
  // Both mask pairs are computed on the unchanged lists, and retain_by_masks drops an instruction
  // cleared by either mask.
  const std::size_t changed1 = retain_by_masks(circuit1.instrs, mask1f, mask1b);
  const std::size_t changed2 = retain_by_masks(circuit2.instrs, mask2f, mask2b);
  // Each front or back match clears one bit in each circuit. Counts can therefore differ only when
  // one circuit loses the same instruction from both ends. For example, {h, h} against {h} gives 2
  // against 1.
  if (changed1 != changed2) {
    fail("mask1f: " + std::to_string(mask1f) + ", mask1b: " + std::to_string(mask1b) +
         ", mask2f: " + std::to_string(mask2f) + ", mask2b: " + std::to_string(mask2b));
  }
  return changed1;
}

std::pair<EccMember, EccMember> export_equivalence(const RawECCs& map, const ClassView& a, Permut32 front_perm,
                                                   std::span<const Instr32> instr_vec, Permut32 back_perm) {
  // The query's instructions are relabelled through the inverse of front_perm, and back_perm *
  // front_perm becomes its trailing permutation.
  EccMember query{{instr_vec.begin(), instr_vec.end()}, back_perm * front_perm};
  relabel(query.instrs, front_perm.inv());
  for (std::uint32_t k = 0; k < a.member_count(); ++k) {
    auto [instrs1, perm1] = map.simplify(a.member(k));
    EccMember circuit1{std::move(instrs1), perm1};
    EccMember circuit2 = query;
    // An equal member needs no stripping; two empty lists carrying the query's permutation tell
    // the caller so.
    if (circuit1 == circuit2) {
      return {EccMember{{}, query.perm}, EccMember{{}, query.perm}};
    }
    // A member sharing no removable gate is passed over. The first member that shares one is
    // returned, with both sides already stripped.
    if (reduce_equivalence(circuit1, circuit2) != 0) {
      return {std::move(circuit1), std::move(circuit2)};
    }
  }
  std::string message = "No equivalence found during export_equivalence: ";
  for (std::uint32_t k = 0; k < a.member_count(); ++k) {
    if (k != 0) {
      message += ", ";
    }
    message += map.triple_to_string(a.member(k));
  }
  message += " = ";
  message += join_instrs(query.instrs, ", ");
  message += ' ';
  message += query.perm.to_string();
  fail(message);
}

namespace {

/// One pending call of `checked_equivalent`: phase 1 stands at instruction `next`; while the two
/// sides of an exported equivalence are checked, the class and pair that produced them are kept.
struct Frame {
  // SCAN extends the prefix. AWAIT_FIRST and AWAIT_SECOND wait for the canonical forms of c1 and
  // then c2 from frames pushed above this one.
  enum class Stage { SCAN, AWAIT_FIRST, AWAIT_SECOND };

  std::vector<Instr32> instrs;
  Permut32 perm;
  std::size_t next = 0;
  // The prefix scanned so far, each instruction relabelled through permut's inverse when it was
  // appended; replace_prefix swaps it for a class member.
  std::vector<Instr32> vec;
  // Starts as perm and absorbs permutations each time the prefix is replaced.
  Permut32 permut;
  Stage stage = Stage::SCAN;
  std::optional<ClassView> a;
  Permut32 f, b;
  // c1 and c2 are the exported sides under check; r1 keeps c1's canonical form until c2's form
  // returns.
  EccMember c1, c2, r1;

  Frame(std::vector<Instr32> instrs_, Permut32 perm_) : instrs(std::move(instrs_)), perm(perm_), permut(perm_) {}
};

/// Phase 1, step 5: the prefix becomes the class's first member, seen from the prefix's frame.
void replace_prefix(const RawECCs& map, Frame& fr) {
  const CircTriple t0 = fr.a->member(0);
  // The first member's circuit, relabelled through g's inverse, replaces vec. permut then absorbs
  // b's inverse, the member's back permutation and g, which changes how later instructions are
  // relabelled.
  const Permut32 g = t0.front_perm * fr.f.inv();
  map.arena().collect_in_order(t0.circ, fr.vec);
  relabel(fr.vec, g.inv());
  fr.permut = fr.permut * fr.b.inv() * t0.back_perm * g;
}

[[noreturn]] void fail_non_deterministic(const RawECCs& map, const Frame& fr, const EccMember& r2) {
  // The message shows the prefix relabelled through f's inverse, then both exported sides, then
  // the two differing canonical forms.
  std::vector<Instr32> seen = fr.vec;
  relabel(seen, fr.f.inv());
  std::string m = "Non-deterministic equivalence detected during checked equivalence: \n ";
  m += map.class_to_string(*fr.a);
  m += " vs ";
  m += join_instrs(seen, " ");
  m += " \n ";
  m += join_instrs(fr.c1.instrs, ", ");
  m += ' ';
  m += fr.c1.perm.to_string();
  m += " vs ";
  m += join_instrs(fr.c2.instrs, ", ");
  m += ' ';
  m += fr.c2.perm.to_string();
  m += " \n ";
  m += join_instrs(fr.r1.instrs, ", ");
  m += ' ';
  m += fr.r1.perm.to_string();
  m += " vs ";
  m += join_instrs(r2.instrs, ", ");
  m += ' ';
  m += r2.perm.to_string();
  fail(m);
}

/// Phase 2: the least form of every (pair, member) combination of the circuit's class.
EccMember canonical_form(const RawECCs& map, std::span<const Instr32> instrs, Permut32 perm, const Evaluator& evaluator,
                         Evaluation& e) {
  // The evaluation is reused across calls. Its key selects the class, and its permutation pairs
  // are all the pairs tried below.
  evaluator.evaluate_into(instrs, e);
  const std::optional<ClassView> a = map.find_state(e.key);
  if (!a) {
    fail("no entry found for key");
  }
  std::optional<EccMember> best;
  EccMember candidate;
  // Every pair combined with every member gives a candidate. The least under EccMember's ordering
  // wins, and ties keep the earliest.
  for (std::size_t p = 0; p < e.perms.size(); ++p) {
    const PermPair pair = e.perms[p];
    const Permut32 front_inv = pair.front.inv();
    const Permut32 back_inv = pair.back.inv();
    for (std::uint32_t k = 0; k < a->member_count(); ++k) {
      const CircTriple t = a->member(k);
      const Permut32 h = t.front_perm * front_inv;
      map.arena().collect_in_order(t.circ, candidate.instrs);
      relabel(candidate.instrs, h.inv());
      candidate.perm = perm * back_inv * t.back_perm * h;
      if (!best || candidate < *best) {
        best = candidate;
      }
    }
  }
  // This fails when the evaluation gives no permutation pairs or the class has no members.
  check(best.has_value(), "A class without members has no canonical form");
  return std::move(*best);
}

}  // namespace

EccMember checked_equivalent(const RawECCs& map, std::span<const Instr32> instrs, Permut32 perm,
                             const Evaluator& evaluator) {
  // The recursion of the definition, unrolled: a frame per pending call, and `returned` carrying a
  // finished call's result to its caller.
  std::vector<Frame> stack;
  stack.emplace_back(std::vector<Instr32>(instrs.begin(), instrs.end()), perm);
  std::optional<EccMember> returned;
  Evaluation e;
  // call takes its argument by value, so the copy of fr.c1 or fr.c2 exists before emplace_back can
  // reallocate and move the frame it came from.
  const auto call = [&](EccMember args) {
    // A cycle such as x x to z z and back to x x would push frames forever; the depth limit turns
    // it into an error.
    if (stack.size() >= MAX_EQUIVALENCE_DEPTH) {
      fail("checked_equivalent: the chain of equivalences is deeper than " + std::to_string(MAX_EQUIVALENCE_DEPTH) +
           " levels (cyclic classes?)");
    }
    stack.emplace_back(std::move(args.instrs), args.perm);  // invalidates references into `stack`
  };

  for (;;) {
    // The reference is taken afresh each turn, because a push in call may have reallocated the
    // stack; every call is followed by continue for the same reason.
    Frame& fr = stack.back();
    // A child frame has finished, and its canonical form belongs to c1 or c2 according to this
    // frame's stage.
    if (returned) {
      if (fr.stage == Frame::Stage::AWAIT_FIRST) {
        fr.r1 = std::move(*returned);
        returned.reset();
        fr.stage = Frame::Stage::AWAIT_SECOND;
        call(fr.c2);
        continue;
      }
      const EccMember r2 = std::move(*returned);
      returned.reset();
      // Both sides of an exported equivalence must reach the same canonical form; a difference
      // means the map's classes disagree.
      if (fr.r1 != r2) {
        fail_non_deterministic(map, fr, r2);
      }
      // Once both sides agree, the prefix is replaced and the scan resumes at next.
      replace_prefix(map, fr);
      fr.stage = Frame::Stage::SCAN;
    }

    bool descended = false;
    while (fr.next < fr.instrs.size()) {
      const Instr32 x = fr.instrs[fr.next++];
      // Each step appends one instruction, relabelled through the current permut's inverse, and
      // looks up the prefix's key. A prefix without a class keeps growing.
      fr.vec.push_back(x.apply_permutation(fr.permut.inv()));
      evaluator.evaluate_into(fr.vec, e);
      fr.a = map.find_state(e.key);
      if (!fr.a) {
        continue;
      }
      // Only the evaluation's first permutation pair is used for the export.
      fr.f = e.perms.front().front;
      fr.b = e.perms.front().back;
      auto [c1, c2] = export_equivalence(map, *fr.a, fr.f, fr.vec, fr.b);
      // Non-empty sides are an unproven equivalence, so they are checked in child frames, c1
      // first, before the prefix is replaced.
      if (!c1.instrs.empty() || !c2.instrs.empty()) {
        fr.c1 = std::move(c1);
        fr.c2 = std::move(c2);
        fr.stage = Frame::Stage::AWAIT_FIRST;
        call(fr.c1);
        descended = true;
        break;
      }
      // An equal member needs no further check, so the prefix is replaced at once.
      replace_prefix(map, fr);
    }
    if (descended) {
      continue;
    }

    // The canonical form is taken of the frame's original instructions and permutation, not of the
    // rewritten prefix.
    EccMember result = canonical_form(map, fr.instrs, fr.perm, evaluator, e);
    stack.pop_back();
    if (stack.empty()) {
      return result;
    }
    // The result is handed to the caller frame, which reads it at the top of the next turn.
    returned = std::move(result);
  }
}

namespace {

/// Registers, on the calling thread, the adjoint of every gate the circuits of `map` use: the
/// workers then only look gates up, and handles do not depend on which worker came first.
void cache_adjoints(const RawECCs& map) {
  // Indexed by gate idx and grown as larger indices appear, so each gate is handled once across
  // all classes.
  std::vector<bool> done;
  map.for_each_class([&](const ClassView& c) {
    for (std::uint32_t k = 0; k < c.member_count(); ++k) {
      map.arena().for_each(c.member(k).circ, [&](Instr32 i) {
        if (done.size() <= i.gate.idx) {
          done.resize(std::size_t{i.gate.idx} + 1);
        }
        if (!done[i.gate.idx]) {
          done[i.gate.idx] = true;
          if (!i.gate.is_symbolic()) {  // symbolic gates' adjoints come from the evaluator
            (void)i.gate.adjoint();
          }
        }
      });
    }
  });
}

void check_keys(const ECC& ecc, const RawECCs& ecc1, const Evaluator& evaluator) {
  for (const EccMember& m : ecc.members) {
    // Each member's key is recomputed with `evaluator`; on a miss, the message gives the key's
    // hash, the circuit and its permutation.
    const StateVec state = evaluator.evaluate(m.instrs).key;
    if (!ecc1.find_state(state)) {
      const std::uint64_t key = state.hash_value();
      std::string message = "Key ";
      message += std::to_string(key);
      message += " of the circuit ";
      message += join_instrs(m.instrs, " ");
      message += ' ';
      message += m.perm.to_string();
      message += " is missing from ecc1";
      fail(message);
    }
  }
}

/// Runs `body(i)` for i in [0, n) on the pool. Every error is caught on the thread that ran it and
/// raised here, once all are done, as the internal error of the lowest failing index; indices above
/// a known failure are skipped. An interrupt polled on the calling thread stops the loop.
template <class F>
void parallel_checks(std::size_t n, F&& body) {
  // Each slot is written only by the thread running that index and read after the loop returns, so
  // the slots need no lock.
  std::vector<std::string> errors(n);
  std::vector<char> failed(n, 0);
  std::atomic<std::size_t> first_failure{SIZE_MAX};
  std::atomic<bool> interrupted{false};
  const std::thread::id caller = std::this_thread::get_id();
  const auto record = [&](std::size_t i, std::string message) {
    errors[i] = std::move(message);
    failed[i] = 1;
    // Lowers first_failure to i when i is smaller. A failed exchange reloads `seen`, and the loop
    // stops once the stored value is at most i.
    std::size_t seen = first_failure.load(std::memory_order_relaxed);
    while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  };
  const auto run = [&](std::size_t i) {
    // Indices below the current first failure still run, so the lowest failing index is found
    // whatever the scheduling; higher indices are skipped, and every index is skipped after an
    // interrupt.
    if (interrupted.load(std::memory_order_relaxed) || i > first_failure.load(std::memory_order_relaxed)) {
      return;
    }
    try {
      // Only the calling thread polls; workers learn of an interrupt through the flag.
      if (std::this_thread::get_id() == caller) {
        poll_interrupt();
      }
      body(i);
    } catch (const Interrupted&) {
      interrupted.store(true, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      record(i, e.what());
    } catch (...) {
      record(i, "Unknown error while checking a class");
    }
  };
  if (pool_size() <= 1) {
    // One worker: the calling thread alone, as the search does, so that one thread means one.
    for (std::size_t i = 0; i < n; ++i) {
      run(i);
    }
  } else {
    parallel_for(n, run);
  }
  // An interrupt takes precedence over any recorded error.
  if (interrupted.load()) {
    throw Interrupted();
  }
  // Only the lowest failing index's message is raised; the other messages are dropped.
  for (std::size_t i = 0; i < n; ++i) {
    if (failed[i] != 0) {
      fail(std::move(errors[i]));
    }
  }
}

}  // namespace

void check_identity_subset(const RawECCs& self, const RawECCs& ecc1, const Evaluator& evaluator) {
  require_plain_keys("check_identity_subset", self);
  require_plain_keys("check_identity_subset", ecc1);
  // Adjoints are cached before any worker starts.
  cache_adjoints(self);
  cache_adjoints(ecc1);
  std::vector<ClassView> classes;
  classes.reserve(self.size());
  self.for_each_class([&](const ClassView& c) { classes.push_back(c); });

  std::vector<ECC> eccs;
  // Chunks bound the size of eccs: with 10000 classes, they run as 4096, 4096 and 1808.
  for (std::size_t begin = 0; begin < classes.size(); begin += CHECK_CHUNK_CLASSES) {
    poll_interrupt();
    const std::size_t n = std::min(CHECK_CHUNK_CLASSES, classes.size() - begin);
    eccs.assign(n, {});
    // Keys first: a class that ecc1 lacks is the cause of most other failures (a derivation that
    // needs it finds no equivalence), and naming its key says so directly.
    parallel_checks(n, [&](std::size_t i) {
      eccs[i] = simplify_class(self, classes[begin + i]);
      check_keys(eccs[i], ecc1, evaluator);
    });
    // This pass starts only if every key in the chunk was found, since the first pass throws
    // otherwise.
    parallel_checks(n, [&](std::size_t i) {
      for (const EccMember& m : eccs[i].members) {
        (void)checked_equivalent(ecc1, m.instrs, m.perm, evaluator);
      }
    });
  }
}

}  // namespace varnok
