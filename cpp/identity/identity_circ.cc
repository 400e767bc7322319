/*
 * Checks by simulation that a circuit is an identity, and finds each wire's neighbouring
 * instructions around the cyclic identity. The check fills per-thread scratch with a random state,
 * runs the first half of the gates on one copy and undoes the rest on the other, then compares the
 * two. Neighbour queries rotate the circuit to put the queried gate at one end, then scan from the
 * opposite end towards it.
 */
#include "identity/identity_circ.h"

#include <array>
#include <span>

#include "state/rng.h"
#include "state/statevec.h"
#include "util/error.h"

namespace varnok {
namespace {

/// Per-thread state of the identity check: one generator seeded once from the operating system, and
/// the two states of each size, reused so that a warm check allocates nothing.
struct CheckScratch {
  Rng64 rng;
  std::array<StateVec, Permut32::MAX_LEN + 1> s1;
  std::array<StateVec, Permut32::MAX_LEN + 1> s2;
};

CheckScratch& check_scratch() {
  thread_local CheckScratch scratch;
  return scratch;
}

/// Overwrites `state` with a random normalised state of n qubits, drawn as `StateVec::from_random`
/// draws it (all real parts, then all imaginary parts).
void fill_random(StateVec& state, unsigned n, Rng64& rng) {
  // Reallocates only when the slot's size differs, as on its first use; afterwards the slot keeps
  // its 2^n amplitudes and is overwritten in place.
  if (state.len() != (std::size_t{1} << n)) {
    state = StateVec::zeros(n);
  }
  Qreal* re = state.re_data();
  Qreal* im = state.im_data();
  for (std::size_t i = 0; i < state.len(); ++i) {
    re[i] = rng.next_unit();
  }
  for (std::size_t i = 0; i < state.len(); ++i) {
    im[i] = rng.next_unit();
  }
  state.normalize();
}

std::span<const std::uint8_t> qubits_of(const Instr32& instr) { return {instr.qargs.slots, instr.qargs.len()}; }

std::string entries_debug(const std::vector<std::size_t>& entries) {
  std::string s = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) {
      s += ", ";
    }
    s += std::to_string(entries[i]);
  }
  s += ']';
  return s;
}

/// Fills the unset entries of `out` from `visited`, which stands for instruction `index` of the
/// identity; `g` is the instruction whose neighbours are sought.
void note_neighbour(const Instr32& g, const Instr32& visited, std::size_t index, std::vector<std::size_t>& out) {
  // Only unset positions are filled, so the first instruction met in scan order that touches a
  // qubit of g wins.
  for (unsigned s = 0; s < visited.qargs.len(); ++s) {
    if (const auto pos = g.position_of_qubit(visited.qargs.slots[s]); pos && out[*pos] == IdentityCirc::UNSET) {
      out[*pos] = index;
    }
  }
}

bool all_set(const std::vector<std::size_t>& entries) {
  for (std::size_t e : entries) {
    if (e == IdentityCirc::UNSET) {
      return false;
    }
  }
  return true;
}

}  // namespace

IdentityCirc IdentityCirc::unchecked(Circ circ) {
  IdentityCirc c = trusted(std::move(circ));
  c.check();
  return c;
}

bool IdentityCirc::check() const {
  const std::vector<Instr32>& instrs = circ_.instrs;
  const std::size_t len = instrs.size();
  const std::size_t half = len / 2;
  const unsigned n = circ_.nqubits();
  CheckScratch& sc = check_scratch();
  StateVec& s1 = sc.s1[n];
  StateVec& s2 = sc.s2[n];
  fill_random(s1, n, sc.rng);
  s2 = s1;  // same size: copies without allocating

  // An identity's first half equals the inverse of its rest: the inverse permutation, then the
  // adjoints of the second half from last to first. For len = 5, half = 2: s1 gets gates 0 and 1,
  // and s2 gets the inverse permutation then gates 4, 3, 2.
  for (std::size_t i = 0; i < half; ++i) {
    s1.apply(qubits_of(instrs[i]), instrs[i].gate);
  }
  s1.normalize_arg();

  s2.apply_permutation(circ_.perm.inv());
  for (std::size_t i = len; i-- > half;) {
    s2.apply(qubits_of(instrs[i]), instrs[i].gate.adjoint());
  }
  s2.normalize_arg();

  // A mismatch raises an internal error rather than returning false, so whenever check returns, it
  // returns true.
  if (!s1.loose_eq(s2)) {
    fail("IdentityCirc: circuit is not identity " + s1.to_string() + " " + s2.to_string() + " " + to_string());
  }
  return true;
}

std::vector<std::size_t> IdentityCirc::qargs_forward(std::size_t gate_id) const {
  const std::size_t len = circ_.len();
  if (gate_id >= len) {
    fail("qargs_forward: gate index " + std::to_string(gate_id) + " is out of range for an identity of " +
         std::to_string(len) + " instructions");
  }
  const Instr32 g = circ_.instrs[gate_id];
  std::vector<std::size_t> out(g.qargs.len(), UNSET);
  // Rotating by gate_id + 1 puts the gate last; only gates are compared, as rotation can relabel
  // qubits. Rotated position i is stored index (i + gate_id + 1) % len: for two cx(0,1) and
  // gate_id 0, r[0] is instruction 1, which fills both entries to {1, 1}.
  const Circ r = circ_.rotate(static_cast<std::int64_t>(gate_id + 1));
  varnok::check(r.len() == len, "qargs_forward: the rotated circuit changed length");
  varnok::check(r.instrs[len - 1].gate == g.gate, "qargs_forward: the rotated circuit does not end with the gate");
  varnok::check(r.instrs[0].gate == circ_.instrs[(gate_id + 1) % len].gate,
                "qargs_forward: the rotated circuit does not start with the next gate");
  // The last rotated position is the gate itself, so a wire that meets no other instruction names
  // gate_id; a gate without qubits gives an empty out and skips the scan.
  for (std::size_t i = 0; i < len && !all_set(out); ++i) {
    note_neighbour(g, r.instrs[i], (i + gate_id + 1) % len, out);
  }
  if (!all_set(out)) {
    fail(to_string() + " " + entries_debug(out));
  }
  return out;
}

std::vector<std::size_t> IdentityCirc::qargs_backward(std::size_t gate_id) const {
  const std::size_t len = circ_.len();
  if (gate_id >= len) {
    fail("qargs_backward: gate index " + std::to_string(gate_id) + " is out of range for an identity of " +
         std::to_string(len) + " instructions");
  }
  const Instr32 g = circ_.instrs[gate_id];
  std::vector<std::size_t> out(g.qargs.len(), UNSET);
  // Rotating by gate_id - len puts the gate first; scanning from the end, k = 0 is the previous
  // instruction, at stored index (gate_id + len - 1) % len, and k = len - 1 is the gate itself.
  const Circ r = circ_.rotate(static_cast<std::int64_t>(gate_id) - static_cast<std::int64_t>(len));
  varnok::check(r.len() == len, "qargs_backward: the rotated circuit changed length");
  varnok::check(r.instrs[0].gate == g.gate, "qargs_backward: the rotated circuit does not start with the gate");
  varnok::check(r.instrs[len - 1].gate == circ_.instrs[(gate_id + len - 1) % len].gate,
                "qargs_backward: the rotated circuit does not end with the previous gate");
  for (std::size_t k = 0; k < len && !all_set(out); ++k) {
    note_neighbour(g, r.instrs[len - 1 - k], (gate_id + len - 1 - k) % len, out);
  }
  if (!all_set(out)) {
    fail("a " + to_string() + " " + r.debug() + " " + std::to_string(gate_id));
  }
  return out;
}

std::string IdentityCirc::to_string() const {
  std::string s = "Identity { ";
  for (const Instr32& instr : circ_.instrs) {
    s += instr.to_string();
    s += ' ';
  }
  s += circ_.perm.to_string();
  s += " }";
  return s;
}

}  // namespace varnok
