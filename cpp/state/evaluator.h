// The evaluator: turns a circuit into a key state whose hash is the same for every circuit that acts
// alike up to relabelling of its input and output qubits and a global phase, and reports the
// (front, back) permutations that map the circuit onto that canonical form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "circuit/instr.h"
#include "circuit/permutation.h"
#include "circuit/symbol_binding.h"
#include "state/gate_kernels.h"
#include "state/rng.h"
#include "state/statevec.h"

namespace varnok {

/// How a circuit's qubits map onto the canonical form.
struct PermPair {
  Permut32 front;  ///< relabelling of the inputs
  Permut32 back;   ///< relabelling of the outputs
  friend bool operator==(const PermPair&, const PermPair&) = default;
};

/// The permutation pairs of one evaluation. Almost always one pair, which is stored inline; more
/// pairs go to a heap list whose capacity is kept when the value is reused.
class PermPairs {
 public:
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const PermPair& operator[](std::size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  [[nodiscard]] const PermPair& front() const { return first_; }
  void clear() {
    size_ = 0;
    rest_.clear();
  }
  void push_back(const PermPair& p) {
    if (size_ == 0) {
      first_ = p;
    } else {
      rest_.push_back(p);
    }
    ++size_;
  }
  [[nodiscard]] std::vector<PermPair> to_vector() const {
    std::vector<PermPair> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) {
      out.push_back((*this)[i]);
    }
    return out;
  }

 private:
  PermPair first_{};
  std::vector<PermPair> rest_;
  std::size_t size_ = 0;
};

/// Everything one evaluation produces. Reusing one value across evaluations reuses its storage.
struct Evaluation {
  StateVec key;       ///< the canonical backward state; its `hash_value` is the class key
  PermPairs perms;    ///< every (front, back) pair that reaches `key`, never empty
  StateVec forward;   ///< the circuit applied to the initial state, phase-normalised
  StateVec scratch;   ///< working storage for candidate states
  StateVec permuted;  ///< working storage for a candidate's relabelled copy
};

/// Result of `evaluate`: the first permutation pair only.
struct SingleEvaluation {
  StateVec key;
  Permut32 front;
  Permut32 back;
  StateVec forward;
};

/// What the evaluations of a circuit's extensions share: the circuit applied to the initial state
/// (before its phase is normalised) and its adjoint gates, resolved once. Reusing one value reuses
/// its storage.
struct EvaluationPrefix {
  StateVec forward;
  std::vector<ResolvedGate> backward;  ///< in circuit order
};

class Evaluator {
 public:
  /// Qubit counts this evaluator handles; orderings of more qubits do not fit the tie table.
  static constexpr unsigned MAX_QUBITS = 8;

  /// Draws the symmetric initial state, the backtrack state, then the symbol values, from `rng`.
  /// 32 or more qubits keep the state vector's overflow message; 9 to 31 are refused before
  /// anything is allocated.
  [[nodiscard]] static Evaluator from_random(unsigned nqubits, Rng64& rng);
  /// `from_random` with a fresh source seeded from operating-system entropy.
  [[nodiscard]] static Evaluator random(unsigned nqubits);
  /// An evaluator over given states, for tests that plant a case: `initial` must be unchanged by
  /// qubit permutations and `backtrack` normalised and in canonical qubit order, as drawn ones are.
  /// Unequal sizes or more than `MAX_QUBITS` qubits are internal errors.
  [[nodiscard]] static Evaluator from_states(StateVec initial, StateVec backtrack);
  /// Symbol values in [0, 2π), drawn uniformly.
  [[nodiscard]] static SymbolBinding::Values random_symbol_values(Rng64& rng);

  [[nodiscard]] unsigned nqubits() const { return initial_state_.nqubits(); }
  [[nodiscard]] const StateVec& initial_state() const { return initial_state_; }
  [[nodiscard]] const StateVec& backtrack_state() const { return backtrack_state_; }
  /// The values this evaluator gives the symbols of symbolic gates, drawn with its states.
  [[nodiscard]] const SymbolBinding& symbols() const { return *symbols_; }
  /// The same states with other symbol values (for tests and planted cases).
  [[nodiscard]] Evaluator with_symbol_values(const SymbolBinding::Values& values) const;

  /// Evaluates `instrs` into `out`, reusing its storage: allocation-free in the steady state when
  /// the forward state's ordering is unique. Each canonical ordering of the forward state costs one
  /// backward run; qubits a circuit leaves untouched tie, so on 8 qubits the empty circuit runs
  /// 8! = 40,320 of them.
  void evaluate_into(std::span<const Instr32> instrs, Evaluation& out) const;
  /// Prepares the evaluations of the one-instruction extensions of `instrs` (see `EvaluationPrefix`).
  void prepare_prefix(std::span<const Instr32> instrs, EvaluationPrefix& out) const;
  /// `evaluate_into` of the prefix's circuit followed by `next`, bit for bit: one forward step and
  /// one lookup instead of one per instruction. `prefix` must come from this evaluator.
  void evaluate_extension_into(const EvaluationPrefix& prefix, Instr32 next, Evaluation& out) const;
  [[nodiscard]] Evaluation evaluate_multiple(std::span<const Instr32> instrs) const;
  [[nodiscard]] SingleEvaluation evaluate(std::span<const Instr32> instrs) const;
  /// Hash key of the empty circuit: the class of circuits equivalent to the identity.
  [[nodiscard]] std::uint64_t initial_key() const;

  friend bool operator==(const Evaluator& a, const Evaluator& b) {
    return a.initial_state_ == b.initial_state_ && a.backtrack_state_ == b.backtrack_state_ &&
           a.symbols_->values() == b.symbols_->values();
  }

 private:
  StateVec initial_state_;
  StateVec backtrack_state_;
  std::shared_ptr<const SymbolBinding> symbols_ = SymbolBinding::create({});
};

}  // namespace varnok
