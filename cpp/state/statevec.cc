/*
 * Builds, canonicalises, hashes, orders and permutes StateVec amplitudes kept as separate real and
 * imaginary arrays. normalize scales to unit norm and hands off to normalize_arg, which turns the
 * global phase so that a chosen reference amplitude becomes real and positive. States that differ
 * only in norm and global phase thus reach the same amplitudes, up to rounding. hash_value hashes
 * each part's quantised image. neighbour_hashes adds the hashes that parts lying near a rounding
 * boundary would give on the other side, and cmp_tolerant is the matching tolerant order.
 * apply_permutation writes into a per-thread scratch vector of the same qubit count, then swaps
 * storage with it.
 */
#include "state/statevec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "util/error.h"
#include "util/siphash.h"

namespace varnok {
namespace {

constexpr const char* TOO_MANY_QUBITS = "Number of qubits too large, resulting in overflow for state vector size.";

// Always throws through fail; at, set and normalize_arg report the re_ length as len.
[[noreturn]] void index_out_of_bounds(std::size_t index, std::size_t len) {
  fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index));
}

/// The calling thread's scratch vectors; entry k has k qubits and scratch contents.
thread_local std::vector<StateVec> STATE_VEC_CACHE;

}  // namespace

// Both arrays are moved in. The qubit count is log2 of the length, as countr_zero of a power of
// two: length 8 gives 3. Length 0 fails the power-of-two check.
StateVec StateVec::create(std::vector<Qreal> re, std::vector<Qreal> im) {
  if (re.size() != im.size()) {
    fail("assertion `left == right` failed: Real and imaginary parts must have the same length\n  left: " +
         std::to_string(re.size()) + "\n right: " + std::to_string(im.size()));
  }
  const std::size_t n = re.size();
  varnok::check(n != 0 && (n & (n - 1)) == 0, "Length must be a power of 2");
  StateVec s;
  s.nqubits_ = static_cast<unsigned>(std::countr_zero(n));
  s.re_ = std::move(re);
  s.im_ = std::move(im);
  return s;
}

// Checking below MAX_QUBITS first keeps the shift 1 << num_qubits defined.
StateVec StateVec::zeros(unsigned num_qubits) {
  varnok::check(num_qubits < MAX_QUBITS, TOO_MANY_QUBITS);
  const std::size_t n = std::size_t{1} << num_qubits;
  StateVec s;
  s.nqubits_ = num_qubits;
  s.re_.assign(n, Qreal(0.0));
  s.im_.assign(n, Qreal(0.0));
  return s;
}

StateVec StateVec::from_random(Rng64& rng, unsigned num_qubits) {
  StateVec s = zeros(num_qubits);
  // Every real part is drawn before any imaginary part, so a seeded Rng64 repeats the same state.
  for (Qreal& x : s.re_) {
    x = rng.next_unit();
  }
  for (Qreal& x : s.im_) {
    x = rng.next_unit();
  }
  s.normalize();
  return s;
}

StateVec StateVec::from_random_symmetric(Rng64& rng, unsigned num_qubits) {
  StateVec s = zeros(num_qubits);
  // One weight per popcount 0..num_qubits. zeros already refused num_qubits >= MAX_QUBITS, so
  // MAX_QUBITS + 1 slots suffice.
  double re_w[MAX_QUBITS + 1];
  double im_w[MAX_QUBITS + 1];
  for (unsigned k = 0; k <= num_qubits; ++k) {
    re_w[k] = rng.next_unit();
  }
  for (unsigned k = 0; k <= num_qubits; ++k) {
    im_w[k] = rng.next_unit();
  }
  // With 2 qubits, indices 1 and 2 both read slot 1 and index 3 reads slot 2.
  for (std::size_t i = 0; i < s.len(); ++i) {
    const int w = std::popcount(i);
    s.re_[i] = re_w[w];
    s.im_[i] = im_w[w];
  }
  s.normalize();
  return s;
}

StateVec StateVec::random(unsigned num_qubits) {
  // Checked before Rng64 reads operating-system entropy, so an invalid size fails without that
  // read.
  varnok::check(num_qubits < MAX_QUBITS, TOO_MANY_QUBITS);
  Rng64 rng;
  return from_random(rng, num_qubits);
}

StateVec StateVec::random_symmetric(unsigned num_qubits) {
  varnok::check(num_qubits < MAX_QUBITS, TOO_MANY_QUBITS);
  Rng64 rng;
  return from_random_symmetric(rng, num_qubits);
}

QComplex StateVec::at(std::size_t i) const {
  if (i >= re_.size() || i >= im_.size()) {
    index_out_of_bounds(i, re_.size());
  }
  return {re_[i], im_[i]};
}

void StateVec::set(std::size_t i, QComplex value) {
  if (i >= re_.size() || i >= im_.size()) {
    index_out_of_bounds(i, re_.size());
  }
  re_[i] = value.re;
  im_[i] = value.im;
}

void StateVec::normalize() {
  const std::size_t n = len();
  if (n == 0) {
    return;
  }
  double norm_sq = 0.0;
  bool all_near_zero = true;
  bool all_finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = re_[i].v;
    const double y = im_[i].v;
    norm_sq += x * x + y * y;
    // All parts must be near zero for the fallback; one tiny amplitude alone does not count.
    all_near_zero = all_near_zero && re_[i].near_zero() && im_[i].near_zero();
    all_finite = all_finite && std::isfinite(x) && std::isfinite(y);
  }
  if (all_finite && !std::isfinite(norm_sq)) {
    // Finite but huge amplitudes overflow the sum of squares: scale them down first.
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      largest = std::fmax(largest, std::fmax(std::fabs(re_[i].v), std::fabs(im_[i].v)));
    }
    // After division every part lies in [-1, 1], so the recursive sum is at most 2n and the
    // recursion ends after one step. For example, 3e300 and -4e300 become 0.75 and -1, then 0.6
    // and -0.8.
    for (std::size_t i = 0; i < n; ++i) {
      re_[i] /= largest;
      im_[i] /= largest;
    }
    normalize();
    return;
  }
  if (all_near_zero || !all_finite) {
    // No direction to keep: the promised fallback is |0...0>, never NaNs that would hash as zeros.
    for (std::size_t i = 0; i < n; ++i) {
      re_[i] = 0.0;
      im_[i] = 0.0;
    }
    // Amplitude 0 is already real and positive, so normalize_arg is skipped.
    re_[0] = 1.0;
    return;
  }
  const Qreal norm = sqrt(Qreal(norm_sq));
  for (std::size_t i = 0; i < n; ++i) {
    re_[i] /= norm;
  }
  for (std::size_t i = 0; i < n; ++i) {
    im_[i] /= norm;
  }
  normalize_arg();
}

bool StateVec::invariant_reference(Qreal& a, Qreal& b) const {
  // A sum that cancels to rounding noise must not choose the phase: equivalent circuits would get
  // unrelated phases, and so different qubit orders and keys (Clifford circuits reach such states).
  // Further references that qubit relabelling leaves unchanged and a global phase e^{it} turns by
  // e^{it}: the sum over the indices of each popcount, then the sum of a_i |a_i|^2 over each.
  const std::size_t n = len();
  // Pass 0 sums plain amplitudes per popcount class k = 0..nqubits_, and pass 1 weights each by
  // |a_i|^2. Each class rescans all 2^n indices.
  for (int weighted = 0; weighted < 2; ++weighted) {
    for (unsigned k = 0; k <= nqubits_; ++k) {
      Qreal sa = 0.0;
      Qreal sb = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned>(std::popcount(i)) != k) {
          continue;
        }
        const Qreal w = weighted != 0 ? re_[i] * re_[i] + im_[i] * im_[i] : Qreal(1.0);
        sa += re_[i] * w;
        sb += im_[i] * w;
      }
      // The first class whose sum is not near zero wins; a and b are written only then.
      if (!(sa.near_zero() && sb.near_zero())) {
        a = sa;
        b = sb;
        return true;
      }
    }
  }
  return false;
}

void StateVec::normalize_arg() {
  const std::size_t n = len();
  if (n == 0) {
    index_out_of_bounds(0, 0);
  }
  // Reference order: amplitude 0, then amplitude n-1, then the sum of all amplitudes, then
  // invariant_reference.
  Qreal a = re_[0];
  Qreal b = im_[0];
  if (a.near_zero() && b.near_zero()) {
    a = re_[n - 1];
    b = im_[n - 1];
    if (a.near_zero() && b.near_zero()) {
      Qreal sa = 0.0;
      Qreal sb = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        sa += re_[i];
        sb += im_[i];
      }
      // By short-circuit, invariant_reference runs only when the full sum is near zero, and it
      // overwrites sa and sb when it finds a class.
      if (sa.near_zero() && sb.near_zero() && !invariant_reference(sa, sb)) {
        return;  // no reference phase to remove
      }
      // Only the sum's direction is kept. A zero or non-finite length leaves no direction to use.
      const Qreal s = sqrt(sb * sb + sa * sa);
      if (!(s.v > 0.0) || !std::isfinite(s.v)) {
        return;  // no reference phase to remove
      }
      a = sa / s;
      b = sb / s;
    }
  }
  const Qreal c = a * a + b * b;
  if (!(c.v > 0.0) || !std::isfinite(c.v)) {
    return;
  }
  const Qreal r = sqrt(c);
  // rr + i ri equals conj(a + ib) / |a + ib|, that is rr = a/r and ri = -b/r. For amplitude 0 =
  // 0.5i: c = 0.25, r = 0.5, rr = 0, ri = -1, so 0.5i becomes 0.5.
  const Qreal rr = (a / c) * r;
  const Qreal ri = (-b / c) * r;
  Qreal* re = re_.data();
  Qreal* im = im_.data();
  for (std::size_t i = 0; i < n; ++i) {
    const Qreal x = re[i];
    const Qreal y = im[i];
    re[i] = rr * x - ri * y;
    im[i] = rr * y + ri * x;
  }
  // When amplitude 0 is the reference, its rotated imaginary part is rounding noise; otherwise
  // amplitude 0 was near zero.
  im[0] = 0.0;
}

bool StateVec::check() const {
  if (len() == 0) {
    return false;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < len(); ++i) {
    sum += re_[i].v * re_[i].v + im_[i].v * im_[i].v;
  }
  return std::fabs(sum - 1.0) < 0x1.0p-24;
}

std::uint64_t StateVec::hash_value() const {
  SipHasher13 h;
  // A length precedes each array, so the split between re and im parts is part of the hashed
  // message.
  h.write_usize(re_.size());
  for (const Qreal& x : re_) {
    x.hash(h);
  }
  h.write_usize(im_.size());
  for (const Qreal& x : im_) {
    x.hash(h);
  }
  return h.finish();
}

namespace {

/// True when `x` lies within `BOUNDARY_MARGIN` of a grid boundary: its scaled value's fraction is
/// that close to one half. A handful of instructions: every evaluated key state is scanned.
bool near_boundary(double x) {
  // Grid units of 2^-24 (the test's BOUNDARY sits at 9000000.5 of them); boundaries lie halfway
  // between integers.
  const double scaled = x * 16777216.0;
  // The int64 cast below is defined only in range. NaN fails both comparisons.
  if (!(scaled > -4611686018427387904.0 && scaled < 4611686018427387904.0)) {
    return false;  // saturated images have no neighbour
  }
  // frac lies in (-1, 1) with the sign of scaled. BOUNDARY_MARGIN is converted to grid units for
  // the comparison.
  const double frac = scaled - static_cast<double>(static_cast<std::int64_t>(scaled));
  return std::fabs(std::fabs(frac) - 0.5) < BOUNDARY_MARGIN * 16777216.0;
}

}  // namespace

std::uint64_t StateVec::hash_value_and_neighbours(std::vector<std::uint64_t>& near) const {
  SipHasher13 h;
  bool any = false;
  // Inlined beside the image, the boundary test shares its scaling and truncation.
  const auto part = [&](const Qreal& x) {
    h.write_i64(x.precise_image());
    any = any | near_boundary(x.v);
  };
  h.write_usize(re_.size());
  std::for_each(re_.begin(), re_.end(), part);
  h.write_usize(im_.size());
  std::for_each(im_.begin(), im_.end(), part);
  // neighbour_hashes runs only when some part lies near a boundary.
  if (any) {
    neighbour_hashes(near);
  } else {
    near.clear();
  }
  return h.finish();
}

void StateVec::neighbour_hashes(std::vector<std::uint64_t>& out) const {
  out.clear();
  bool any = false;
  for (std::size_t i = 0; i < len(); ++i) {
    any = any | near_boundary(re_[i].v) | near_boundary(im_[i].v);
  }
  if (!any) {
    return;  // nearly always
  }
  // Parts near a boundary, as positions in re followed by im, with their neighbouring images.
  struct Flip {
    std::size_t at;
    std::int64_t image;
  };
  std::array<Flip, 64> flips;
  std::size_t nflips = 0;
  const std::size_t n = len();
  // Positions 0..n-1 are re parts and n..2n-1 are im parts. Flips are recorded in ascending
  // position, which hash_with relies on. The 64-entry cap keeps 1 << f inside uint64.
  for (std::size_t i = 0; i < 2 * n && nflips < flips.size(); ++i) {
    const Qreal x = i < n ? re_[i] : im_[i - n];
    const std::int64_t other = x.neighbour_image();
    // A margin hit counts only when the neighbouring image actually differs from the part's own
    // image.
    if (other != x.precise_image()) {
      flips[nflips++] = Flip{i, other};
    }
  }
  if (nflips == 0) {
    return;
  }
  // One hash per combination: the set bits of `mask` say which parts take their neighbour.
  const auto hash_with = [&](std::uint64_t mask) {
    SipHasher13 h;
    std::size_t next = 0;
    for (std::size_t i = 0; i < 2 * n; ++i) {
      // Writes the same length words as hash_value, since create keeps both arrays the same
      // length.
      if (i == 0 || i == n) {
        h.write_usize(n);
      }
      const Qreal x = i < n ? re_[i] : im_[i - n];
      std::int64_t image = x.precise_image();
      if (next < nflips && flips[next].at == i) {
        if (mask >> next & 1) {
          image = flips[next].image;
        }
        ++next;
      }
      h.write_i64(image);
    }
    return h.finish();
  };
  if (nflips <= MAX_BOUNDARY_FLIPS) {
    // Mask 0, the state's own hash, is skipped. With 2 flips, masks 1, 2 and 3 flip the first
    // part, the second part, and both.
    for (std::uint64_t mask = 1; mask < (std::uint64_t{1} << nflips); ++mask) {
      out.push_back(hash_with(mask));
    }
  } else {
    // Past 8 flips the count would double with each flip, so each part is flipped alone: 16 near
    // parts give 16 hashes.
    for (std::size_t f = 0; f < nflips; ++f) {
      out.push_back(hash_with(std::uint64_t{1} << f));
    }
  }
}

bool StateVec::loose_eq(const StateVec& other) const {
  // Only the common prefix is compared, so vectors of different lengths are loosely equal when
  // that prefix matches.
  const std::size_t nre = std::min(re_.size(), other.re_.size());
  for (std::size_t i = 0; i < nre; ++i) {
    if (!re_[i].loose_eq(other.re_[i])) {
      return false;
    }
  }
  const std::size_t nim = std::min(im_.size(), other.im_.size());
  for (std::size_t i = 0; i < nim; ++i) {
    if (!im_[i].loose_eq(other.im_[i])) {
      return false;
    }
  }
  return true;
}

namespace {

/// Fills `out[i]` = `permut.permut_bv(i)` for i < 2^n, one bit at a time from the lower indices.
void basis_map(Permut32 permut, unsigned n, std::uint8_t* out) {
  // After step b, out holds the images of every index below 2^(b+1). Example: get(0) = 2 and
  // get(1) = 0 give out = [0, 4, 1, 5].
  out[0] = 0;
  for (unsigned b = 0; b < n; ++b) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << permut.get(b));
    const unsigned half = 1u << b;
    for (unsigned i = 0; i < half; ++i) {
      out[half + i] = static_cast<std::uint8_t>(out[i] | bit);
    }
  }
}

void check_permutation_length(Permut32 permut, unsigned n) {
  if (permut.len() != n) {
    fail("Permutation of length " + std::to_string(permut.len()) + " cannot reorder a state of " + std::to_string(n) +
         " qubits");
  }
}

}  // namespace

void reserve_state_vec_cache(unsigned size) {
  varnok::check(size < StateVec::MAX_QUBITS, TOO_MANY_QUBITS);
  // Entries are appended in order, so entry k has k qubits; the list never shrinks.
  while (STATE_VEC_CACHE.size() <= size) {
    STATE_VEC_CACHE.push_back(StateVec::zeros(static_cast<unsigned>(STATE_VEC_CACHE.size())));
  }
}

void StateVec::assign_permuted(const StateVec& src, Permut32 permut) {
  const unsigned n = src.nqubits_;
  check_permutation_length(permut, n);
  const std::size_t len = src.len();
  re_.resize(len);
  im_.resize(len);
  nqubits_ = n;
  std::uint8_t map[256];
  basis_map(permut, n, map);
  const Qreal* sre = src.re_.data();
  const Qreal* sim = src.im_.data();
  // Amplitudes are scattered while src is still being read, so apply_permutation routes them
  // through a scratch vector rather than this object.
  for (std::size_t i = 0; i < len; ++i) {
    re_[map[i]] = sre[i];
    im_[map[i]] = sim[i];
  }
}

void StateVec::apply_permutation(Permut32 permut) {
  check_permutation_length(permut, nqubits_);
  reserve_state_vec_cache(nqubits_);
  StateVec& scratch = STATE_VEC_CACHE[nqubits_];
  scratch.assign_permuted(*this, permut);
  // The old arrays stay in the cache entry for the next call of this size.
  swap(*this, scratch);
}

std::string StateVec::to_string() const {
  std::string out = "[";
  char buf[96];
  for (std::size_t i = 0; i < len(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    const Qreal x = re_[i];
    const Qreal y = im_[i];
    // Parts near zero are dropped, so 0.5i prints as 0.5000j. The %+ flag forces the sign, as in
    // 0.6000-0.8000j.
    if (y.near_zero()) {
      std::snprintf(buf, sizeof(buf), "%.4f", x.v);
    } else if (x.near_zero()) {
      std::snprintf(buf, sizeof(buf), "%.4fj", y.v);
    } else {
      std::snprintf(buf, sizeof(buf), "%.4f%+.4fj", x.v, y.v);
    }
    out += buf;
  }
  out += ']';
  return out;
}

// nqubits_ is not compared; it follows from the length for vectors built by create or zeros.
bool operator==(const StateVec& a, const StateVec& b) { return a.re_ == b.re_ && a.im_ == b.im_; }

namespace {

std::strong_ordering compare_qreals(const std::vector<Qreal>& a, const std::vector<Qreal>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  // When the common prefix ties, the shorter vector orders first.
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering StateVec::cmp_tolerant(const StateVec& other) const {
  for (const auto& [x, y] : {std::pair(&re_, &other.re_), std::pair(&im_, &other.im_)}) {
    const std::size_t n = std::min(x->size(), y->size());
    for (std::size_t i = 0; i < n; ++i) {
      if (const auto c = varnok::cmp_tolerant((*x)[i], (*y)[i]); c != 0) {
        return c;
      }
    }
    // re is compared fully, length included, before im is examined, as in operator<=>.
    if (x->size() != y->size()) {
      return x->size() <=> y->size();
    }
  }
  return std::strong_ordering::equal;
}

std::strong_ordering operator<=>(const StateVec& a, const StateVec& b) {
  if (const auto c = compare_qreals(a.re_, b.re_); c != 0) {
    return c;
  }
  return compare_qreals(a.im_, b.im_);
}

void StateVec::check_qubits(std::span<const std::uint8_t> qubits) const {
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    // Each index is checked against the range first, then against every earlier index.
    if (qubits[i] >= nqubits_) {
      fail("Qubit index " + std::to_string(qubits[i]) + " is out of range for a state of " + std::to_string(nqubits_) +
           " qubits");
    }
    for (std::size_t j = 0; j < i; ++j) {
      varnok::check(qubits[i] != qubits[j], "Qubit arguments must be unique");
    }
  }
}

}  // namespace varnok
