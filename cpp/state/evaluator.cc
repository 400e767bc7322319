#include "state/evaluator.h"

#include <array>
#include <string>

#include "state/gate_kernels.h"
#include "util/error.h"

namespace varnok {
namespace {

/// A circuit's gates resolved once per evaluation, forwards and as adjoints.
struct ResolvedStep {
  ResolvedGate forward;
  ResolvedGate backward;
};

/// Per-thread list of resolved steps; it keeps its capacity, so resolving allocates nothing once warm.
thread_local std::vector<ResolvedStep> RESOLVED;

/// Per-thread cache of resolved instructions, direct-mapped by instruction. Resolving looks up the
/// kernel and the adjoint through the gate table's lock; a search resolves the same few dozen
/// instructions millions of times. Gate records never change once registered, so entries of fixed
/// gates stay valid; an entry of a symbolic gate holds only for the binding it was resolved under.
struct ResolveCache {
  static constexpr unsigned BITS = 8;
  struct Entry {
    std::uint32_t key = 0;
    std::uint32_t nqubits = 0;  ///< 0: empty (no instruction resolves on zero qubits)
    std::uint64_t binding = 0;  ///< the binding's id for a symbolic gate; 0 for a fixed one
    ResolvedStep step;
  };
  std::array<Entry, 1u << BITS> entries{};

  const ResolvedStep& get(const Instr32& instr, unsigned nqubits, const SymbolBinding& symbols) {
    const std::uint32_t key = instr.key();
    Entry& e = entries[(key * 0x9E3779B1u) >> (32 - BITS)];
    if (e.nqubits != nqubits || e.key != key || (e.binding != 0 && e.binding != symbols.id())) {
      const std::span<const std::uint8_t> qubits(instr.qargs.slots, instr.qargs.len());
      e.step = {ResolvedGate::resolve(instr.gate, qubits, nqubits, &symbols, false),
                ResolvedGate::resolve(instr.gate, qubits, nqubits, &symbols, true)};
      e.key = key;
      e.nqubits = nqubits;
      e.binding = instr.gate.is_symbolic() ? symbols.id() : 0;
    }
    return e.step;
  }
};
thread_local ResolveCache RESOLVE_CACHE;

void resolve_circuit(std::span<const Instr32> instrs, unsigned nqubits, const SymbolBinding& symbols,
                     std::vector<ResolvedStep>& out) {
  out.clear();
  ResolveCache& cache = RESOLVE_CACHE;
  for (const Instr32& instr : instrs) {
    out.push_back(cache.get(instr, nqubits, symbols));
  }
}

/// The rest of an evaluation once `out.forward` holds the circuit applied to the initial state:
/// the phase normalised, then one backward run per canonical ordering of the forward state.
/// `backward(state)` applies the circuit's adjoint (its last instruction's first).
template <class Backward>
void finish_evaluation(Backward&& backward, const StateVec& backtrack, Evaluation& out) {
  out.forward.normalize_arg();
  const OrderInfo oi = out.forward.get_orderinfo();

  out.perms.clear();
  bool have_key = false;
  for (const Permut32 back_perm_inv : oi.as_perms()) {
    StateVec& cand = out.scratch;
    cand.assign_permuted(backtrack, back_perm_inv);
    backward(cand);
    cand.normalize_arg();
    const auto [front_perm, front_eq] = cand.get_orderinfo().as_bits();
    check(front_eq == 0, "Non-deterministic front permutation detected during evaluation");
    // Relabelled into storage of our own: no per-thread cache lookup in the innermost loop.
    out.permuted.assign_permuted(cand, front_perm.inv());
    swap(cand, out.permuted);
    const PermPair pair{front_perm, back_perm_inv.inv()};
    if (!have_key) {
      swap(out.key, cand);
      out.perms.push_back(pair);
      have_key = true;
      continue;
    }
    // Candidates equal but for rounding noise tie, even where the noise crosses a grid boundary:
    // noise must not choose the key state, or drop a pair, differently for equivalent circuits.
    const auto order = cand.cmp_tolerant(out.key);
    if (order < 0) {
      swap(out.key, cand);
      out.perms.clear();
      out.perms.push_back(pair);
    } else if (order == 0) {
      out.perms.push_back(pair);
    }
  }
}

}  // namespace

Evaluator Evaluator::from_random(unsigned nqubits, Rng64& rng) {
  check(nqubits < StateVec::MAX_QUBITS, "Number of qubits too large, resulting in overflow for state vector size.");
  if (nqubits > MAX_QUBITS) {
    fail("Evaluator supports at most 8 qubits, got " + std::to_string(nqubits));
  }
  Evaluator e;
  e.initial_state_ = StateVec::from_random_symmetric(rng, nqubits);
  e.backtrack_state_ = StateVec::from_random(rng, nqubits);
  e.backtrack_state_.normalize_arg();
  const Permut32 p = e.backtrack_state_.get_permutation();
  e.backtrack_state_.apply_permutation(p.inv());
  e.symbols_ = SymbolBinding::create(random_symbol_values(rng));
  return e;
}

SymbolBinding::Values Evaluator::random_symbol_values(Rng64& rng) {
  SymbolBinding::Values values{};
  for (double& v : values) {
    // 53 random bits: uniform on [0, 1), then scaled onto [0, 2π).
    v = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53 * 6.283185307179586;
  }
  return values;
}

Evaluator Evaluator::with_symbol_values(const SymbolBinding::Values& values) const {
  Evaluator e = *this;
  e.symbols_ = SymbolBinding::create(values);
  return e;
}

Evaluator Evaluator::random(unsigned nqubits) {
  // Refuse before seeding, so a bad count costs nothing.
  check(nqubits < StateVec::MAX_QUBITS, "Number of qubits too large, resulting in overflow for state vector size.");
  if (nqubits > MAX_QUBITS) {
    fail("Evaluator supports at most 8 qubits, got " + std::to_string(nqubits));
  }
  Rng64 rng;
  return from_random(nqubits, rng);
}

Evaluator Evaluator::from_states(StateVec initial, StateVec backtrack) {
  check(initial.len() == backtrack.len(), "Evaluator states must have the same size");
  if (initial.nqubits() > MAX_QUBITS) {
    fail("Evaluator supports at most 8 qubits, got " + std::to_string(initial.nqubits()));
  }
  Evaluator e;
  e.initial_state_ = std::move(initial);
  e.backtrack_state_ = std::move(backtrack);
  return e;
}

void Evaluator::evaluate_into(std::span<const Instr32> instrs, Evaluation& out) const {
  std::vector<ResolvedStep>& steps = RESOLVED;
  resolve_circuit(instrs, nqubits(), *symbols_, steps);
  out.forward = initial_state_;  // same size after the first use: copies without allocating
  for (const ResolvedStep& step : steps) {
    step.forward.apply(out.forward);
  }
  const auto backward = [&steps](StateVec& state) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      it->backward.apply(state);
    }
  };
  finish_evaluation(backward, backtrack_state_, out);
}

void Evaluator::prepare_prefix(std::span<const Instr32> instrs, EvaluationPrefix& out) const {
  out.forward = initial_state_;
  out.backward.clear();
  ResolveCache& cache = RESOLVE_CACHE;
  for (const Instr32& instr : instrs) {
    const ResolvedStep& step = cache.get(instr, nqubits(), *symbols_);
    step.forward.apply(out.forward);
    out.backward.push_back(step.backward);
  }
}

void Evaluator::evaluate_extension_into(const EvaluationPrefix& prefix, Instr32 next, Evaluation& out) const {
  check(prefix.forward.len() == initial_state_.len(), "An extension needs its prefix's forward state");
  const ResolvedStep step = RESOLVE_CACHE.get(next, nqubits(), *symbols_);
  // The same steps on the same values as `evaluate_into` of the whole circuit.
  out.forward = prefix.forward;
  step.forward.apply(out.forward);
  const auto backward = [&](StateVec& state) {
    step.backward.apply(state);
    for (auto it = prefix.backward.rbegin(); it != prefix.backward.rend(); ++it) {
      it->apply(state);
    }
  };
  finish_evaluation(backward, backtrack_state_, out);
}

Evaluation Evaluator::evaluate_multiple(std::span<const Instr32> instrs) const {
  Evaluation out;
  evaluate_into(instrs, out);
  return out;
}

SingleEvaluation Evaluator::evaluate(std::span<const Instr32> instrs) const {
  Evaluation e = evaluate_multiple(instrs);
  const PermPair first = e.perms.front();
  return {std::move(e.key), first.front, first.back, std::move(e.forward)};
}

std::uint64_t Evaluator::initial_key() const { return evaluate_multiple({}).key.hash_value(); }

}  // namespace varnok
