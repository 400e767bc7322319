#include "identity/circ.h"

#include <algorithm>
#include <bit>

#include "identity/identity_circ.h"
#include "util/error.h"
#include "util/interrupt.h"

namespace varnok {
namespace {

constexpr const char* QUBIT_OUT_OF_RANGE = "Permutation length must be greater than the max qubit index.";

/// Relabels the used slots through `t`; the caller knows every qubit is below t's length (<= 8).
inline Instr32 relabel_fast(Instr32 instr, Permut32 t) {
  if (instr.qargs.slots[0] != QArgs16::UNUSED) {
    instr.qargs.slots[0] = t.get(instr.qargs.slots[0]);
    if (instr.qargs.slots[1] != QArgs16::UNUSED) {
      instr.qargs.slots[1] = t.get(instr.qargs.slots[1]);
    }
  }
  return instr;
}

inline bool touches_qubit0(const Instr32& instr) { return instr.qargs.slots[0] == 0 || instr.qargs.slots[1] == 0; }

/// Insertion sort restricted to adjacent disjoint instructions, in place.
void reorder_in_place(std::span<Instr32> instrs) {
  for (std::size_t i = 1; i < instrs.size(); ++i) {
    for (std::size_t j = i; j > 0; --j) {
      Instr32& right = instrs[j];
      Instr32& left = instrs[j - 1];
      if (!right.disjoint(left) || !(right.key() < left.key())) {
        break;
      }
      std::swap(left, right);
    }
  }
}

/// The permutation cut to (largest affected qubit + 1) entries, when that is shorter.
Permut32 compact_perm(std::span<const Instr32> instrs, Permut32 perm) {
  unsigned largest = 0;
  bool any = false;
  for (const Instr32& instr : instrs) {
    if (instr.qargs.len() != 0) {
      largest = std::max<unsigned>(largest, instr.largest_qubit());
      any = true;
    }
  }
  const unsigned n = perm.len();
  for (unsigned i = 0; i < n; ++i) {
    if (perm.get(i) != i) {
      largest = std::max(largest, i);
      any = true;
    }
  }
  const unsigned k = largest + 1;
  if (!any || k >= n) {
    return perm;
  }
  // Every position at k or above is a fixed point, so the first k entries are a permutation of 0..k-1.
  Permut32 cut{perm.raw & ((1u << (3 * k)) - 1)};
  cut.set_len(static_cast<std::uint8_t>(k));
  return cut;
}

/// Drops SWAP gates from `in` into `out`, relabelling the gates after each swap, and returns the
/// permutation with the swaps folded in. Every qubit must be below perm's length.
Permut32 remove_swaps_into(std::span<const Instr32> in, Permut32 perm, std::vector<Instr32>& out) {
  const unsigned n = perm.len();
  std::uint8_t m[8];
  for (unsigned i = 0; i < 8; ++i) {
    m[i] = static_cast<std::uint8_t>(i);
  }
  out.clear();
  for (const Instr32& instr : in) {
    if (instr.gate == gates::SWAP) {
      const std::uint8_t a = instr.qargs[0];
      const std::uint8_t b = instr.qargs[1];
      // A circuit that was never validated could name a qubit outside the map.
      check(a < n && b < n, QUBIT_OUT_OF_RANGE);
      std::swap(m[a], m[b]);
      continue;
    }
    Instr32 moved = instr;
    for (unsigned s = 0; s < instr.qargs.len(); ++s) {
      const std::uint8_t q = instr.qargs.slots[s];
      check(q < n, QUBIT_OUT_OF_RANGE);
      moved.qargs.slots[s] = m[q];
    }
    out.push_back(moved);
  }
  const Permut32 map = Permut32::from_iter_unchecked(std::span<const std::uint8_t>(m, n));
  return perm.compose_unchecked(map.inv());
}

/// Reused per-thread storage of the canonical-form search, so that a warm search allocates only
/// its result.
struct CanonScratch {
  std::vector<Instr32> base;        ///< the compacted, SWAP-free receiver
  std::vector<Instr32> relabelled;  ///< the receiver relabelled by the current permutation
  std::vector<Instr32> cand;        ///< the candidate being built
  std::vector<Instr32> best;        ///< the smallest candidate so far
};

CanonScratch& canon_scratch() {
  thread_local CanonScratch scratch;
  return scratch;
}

/// Loads the compacted, SWAP-free form of `c` into `scratch.base`; returns its permutation.
Permut32 load_base(const Circ& c, CanonScratch& scratch) {
  const Permut32 compacted = compact_perm(c.instrs, c.perm);
  return remove_swaps_into(c.instrs, compacted, scratch.base);
}

/// Relabels `base` (with permutation s) by p of the same length into `out`; returns p * s * inv(p).
Permut32 conjugate_into(std::span<const Instr32> base, Permut32 s, Permut32 p, std::vector<Instr32>& out) {
  out.resize(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    out[i] = relabel_fast(base[i], p);
  }
  return p.compose_unchecked(s).compose_unchecked(p.inv());
}

/// Finishes a candidate in `cand` (reorder, compact) and keeps it in `best` when smaller.
/// Returns true when it replaced the best.
bool offer(CanonScratch& sc, Permut32 cand_perm, Permut32& best_perm, bool& have_best) {
  reorder_in_place(sc.cand);
  cand_perm = compact_perm(sc.cand, cand_perm);
  if (have_best && compare_circ(sc.cand, cand_perm, sc.best, best_perm) >= 0) {
    return false;
  }
  sc.cand.swap(sc.best);
  best_perm = cand_perm;
  have_best = true;
  return true;
}

}  // namespace

std::strong_ordering compare_circ(std::span<const Instr32> a, Permut32 pa, std::span<const Instr32> b, Permut32 pb) {
  if (a.size() != b.size()) {
    return a.size() <=> b.size();
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint32_t ka = a[i].key();
    const std::uint32_t kb = b[i].key();
    if (ka != kb) {
      return ka <=> kb;
    }
  }
  return pa.raw <=> pb.raw;
}

std::strong_ordering operator<=>(const Circ& a, const Circ& b) {
  return compare_circ(a.instrs, a.perm, b.instrs, b.perm);
}

Circ Circ::create(std::vector<Instr32> instrs, Permut32 perm) {
  for (const Instr32& instr : instrs) {
    if (instr.qargs.len() != 0) {
      check(instr.largest_qubit() < perm.len(), QUBIT_OUT_OF_RANGE);
    }
  }
  return Circ{std::move(instrs), perm};
}

Circ Circ::create_no_perm(std::vector<Instr32> instrs) {
  unsigned width = 0;
  for (const Instr32& instr : instrs) {
    if (instr.qargs.len() != 0) {
      width = std::max(width, instr.largest_qubit() + 1u);
    }
  }
  check(width <= Permut32::MAX_LEN, "Permutation length must be less than or equal to 8");
  const Permut32 perm = Permut32::identity(static_cast<std::uint8_t>(width));
  return Circ{std::move(instrs), perm};
}

std::vector<std::uint8_t> Circ::affected_qubits() const {
  std::vector<std::uint8_t> out;
  for (const Instr32& instr : instrs) {
    for (unsigned s = 0; s < instr.qargs.len(); ++s) {
      out.push_back(instr.qargs.slots[s]);
    }
  }
  for (unsigned i = 0; i < perm.len(); ++i) {
    if (perm.get(i) != i) {
      out.push_back(static_cast<std::uint8_t>(i));
    }
  }
  return out;
}

const Instr32& Circ::at_cyclic(std::int64_t idx) const {
  if (instrs.empty()) {
    fail("Circ index " + std::to_string(idx) + ": remainder by zero, the circuit has no instructions");
  }
  const auto n = static_cast<std::int64_t>(instrs.size());
  std::int64_t r = idx % n;
  if (r < 0) {
    r += n;
  }
  return instrs[static_cast<std::size_t>(r)];
}

Circ Circ::permut(Permut32 p) const {
  const auto [s, t] = perm.coordinate_permute(p);
  std::vector<Instr32> out;
  out.reserve(instrs.size());
  for (const Instr32& instr : instrs) {
    out.push_back(instr.apply_permutation(t));
  }
  return create(std::move(out), t * s * t.inv());
}

Circ Circ::rotate(std::int64_t n) const {
  const auto len = static_cast<std::int64_t>(instrs.size());
  if (n > len || n < -len) {
    fail("rotate: shift " + std::to_string(n) + " is out of range for a circuit of " + std::to_string(len) +
         " instructions");
  }
  std::vector<Instr32> out;
  out.reserve(instrs.size());
  if (n >= 0) {
    const auto k = static_cast<std::size_t>(n);
    const Permut32 inv = perm.inv();
    out.insert(out.end(), instrs.begin() + static_cast<std::ptrdiff_t>(k), instrs.end());
    for (std::size_t i = 0; i < k; ++i) {
      out.push_back(instrs[i].apply_permutation(inv));
    }
  } else {
    const auto k = static_cast<std::size_t>(-n);
    const std::size_t head = instrs.size() - k;
    for (std::size_t i = head; i < instrs.size(); ++i) {
      out.push_back(instrs[i].apply_permutation(perm));
    }
    out.insert(out.end(), instrs.begin(), instrs.begin() + static_cast<std::ptrdiff_t>(head));
  }
  return create(std::move(out), perm);
}

Circ Circ::inverse() const {
  std::vector<Instr32> out;
  out.reserve(instrs.size());
  for (auto it = instrs.rbegin(); it != instrs.rend(); ++it) {
    out.push_back(it->adjoint().apply_permutation(perm));
  }
  return create(std::move(out), perm.inv());
}

Circ Circ::operator+(const Circ& other) const {
  const auto [s, t] = perm.coordinate_permute(other.perm);
  const Permut32 s_inv = s.inv();
  std::vector<Instr32> out;
  out.reserve(instrs.size() + other.instrs.size());
  out.insert(out.end(), instrs.begin(), instrs.end());
  for (const Instr32& instr : other.instrs) {
    out.push_back(instr.apply_permutation(s_inv));
  }
  return create(std::move(out), t * s);
}

Circ Circ::remove_swaps() const {
  std::vector<Instr32> out;
  out.reserve(instrs.size());
  const Permut32 p = remove_swaps_into(instrs, perm, out);
  return create(std::move(out), p);
}

Circ Circ::compact_qubits() const { return Circ{instrs, compact_perm(instrs, perm)}; }

Circ Circ::reorder_instrs() const {
  Circ out = *this;
  reorder_in_place(out.instrs);
  return out;
}

std::vector<Instr32> Circ::instrs_with_swaps() const {
  std::vector<Instr32> out = instrs;
  for (const auto& [a, b] : perm.generate_swaps()) {
    out.push_back(Instr32{gates::SWAP, QArgs16{{a, b}}});
  }
  return out;
}

Circ Circ::representative() const { return representative_with_perm().first; }

std::pair<Circ, Permut32> Circ::representative_with_perm() const {
  CanonScratch& sc = canon_scratch();
  const Permut32 s = load_base(*this, sc);
  if (sc.base.empty()) {
    return {Circ{{}, s}, Permut32{}};
  }
  Permut32 best_perm;
  Permut32 best_p;
  bool have_best = false;
  InterruptPacer pacer;  // long circuits on many qubits take seconds
  for (const Permut32 p : Permut32::all(s.len())) {
    pacer.add(sc.base.size());
    const Permut32 cand_perm = conjugate_into(sc.base, s, p, sc.cand);
    reorder_in_place(sc.cand);
    const Permut32 compacted = compact_perm(sc.cand, cand_perm);
    if (have_best) {
      const auto order = compare_circ(sc.cand, compacted, sc.best, best_perm);
      // Among equal candidates the smaller permutation word wins, not the first in list order.
      if (order > 0 || (order == 0 && p.raw >= best_p.raw)) {
        continue;
      }
    }
    sc.cand.swap(sc.best);
    best_perm = compacted;
    best_p = p;
    have_best = true;
  }
  return {Circ{sc.best, best_perm}, best_p};
}

IdentityCirc Circ::rotate_representative() const { return IdentityCirc::unchecked(rotate_representative_unchecked()); }

Circ Circ::rotate_representative_unchecked() const {
  CanonScratch& sc = canon_scratch();
  const Permut32 s = load_base(*this, sc);
  if (sc.base.empty()) {
    return Circ{{}, s};
  }
  const std::size_t len = sc.base.size();
  Permut32 best_perm;
  bool have_best = false;
  InterruptPacer pacer;
  for (const Permut32 p : Permut32::all(s.len())) {
    pacer.add(len * len);  // at most `len` rotations of `len` instructions each
    const Permut32 d_perm = conjugate_into(sc.base, s, p, sc.relabelled);
    const Permut32 d_inv = d_perm.inv();
    const std::span<const Instr32> d = sc.relabelled;
    for (std::size_t i = 0; i < len; ++i) {
      if (!touches_qubit0(d[i])) {
        continue;
      }
      // rotate(i): instructions i.. unchanged, then 0..i-1 moved past the permutation.
      sc.cand.resize(len);
      std::copy(d.begin() + static_cast<std::ptrdiff_t>(i), d.end(), sc.cand.begin());
      for (std::size_t j = 0; j < i; ++j) {
        sc.cand[len - i + j] = relabel_fast(d[j], d_inv);
      }
      offer(sc, d_perm, best_perm, have_best);
    }
  }
  check(have_best, "rotate_representative: no instruction touches a qubit, so there is no rotation to start from");
  return Circ{sc.best, best_perm};
}

void Circ::hash(SipHasher13& h) const {
  h.write_usize(instrs.size());
  for (const Instr32& instr : instrs) {
    instr.hash(h);
  }
  perm.hash(h);
}

std::uint64_t Circ::hash_value() const {
  SipHasher13 h;
  hash(h);
  return h.finish();
}

std::string Circ::to_string() const {
  std::string s = "Circuit { ";
  for (const Instr32& instr : instrs) {
    s += instr.to_string();
    s += ' ';
  }
  s += perm.to_string();
  s += " }";
  return s;
}

std::string Circ::debug() const {
  std::string s = "Circ { instrs: [";
  for (std::size_t i = 0; i < instrs.size(); ++i) {
    if (i != 0) {
      s += ", ";
    }
    s += instrs[i].to_string();
  }
  s += "], perm: ";
  s += perm.to_string();
  s += " }";
  return s;
}

}  // namespace varnok
