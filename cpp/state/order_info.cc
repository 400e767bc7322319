#include "state/order_info.h"

#include <cmath>
#include <compare>
#include <string>

#include "state/statevec.h"

namespace varnok {
namespace {

/// Group number of each position: a position joins its predecessor's group when their tie bit is set.
void tie_groups(std::uint8_t len, std::uint8_t mask, std::uint8_t* group) {
  std::uint8_t g = 0;
  for (unsigned x = 0; x < len; ++x) {
    if (x > 0 && !(mask >> (x - 1) & 1)) {
      ++g;
    }
    group[x] = g;
  }
}

/// `EQMASK_TO_PERMS` over 8 positions: all 128 entries in one array with their bounds.
struct TieTable {
  static constexpr unsigned MASKS = 128;
  std::vector<Permut32> perms;          ///< the entries, one after another (62,391 in all)
  std::size_t offsets[MASKS + 1] = {};  ///< entry m is perms[offsets[m] .. offsets[m + 1])

  TieTable() {
    for (unsigned m = 0; m < MASKS; ++m) {
      offsets[m] = perms.size();
      const std::vector<Permut32> entry = filter_tie_perms(8, static_cast<std::uint8_t>(m));
      perms.insert(perms.end(), entry.begin(), entry.end());
    }
    offsets[MASKS] = perms.size();
  }
};

}  // namespace

std::vector<Permut32> filter_tie_perms(std::uint8_t len, std::uint8_t mask) {
  check(len <= Permut32::MAX_LEN, "Permutation length must be less than or equal to 8");
  std::uint8_t group[8];
  tie_groups(len, mask, group);
  std::vector<Permut32> out;
  for (const Permut32 p : Permut32::all(len)) {
    bool keeps_groups = true;
    for (unsigned x = 0; x < len && keeps_groups; ++x) {
      keeps_groups = group[p.get(x)] == group[x];
    }
    if (keeps_groups) {
      out.push_back(p);
    }
  }
  return out;
}

std::span<const Permut32> eqmask_to_perms(std::uint8_t mask) {
  static const TieTable table;  // built once, by the first thread to get here
  if (mask >= TieTable::MASKS) {
    fail("index out of bounds: the len is 128 but the index is " + std::to_string(mask));
  }
  return {table.perms.data() + table.offsets[mask], table.offsets[mask + 1] - table.offsets[mask]};
}

OrderInfo OrderInfo::create(unsigned size) {
  if (size > MAX_QUBITS) {
    fail("Order information covers at most 8 qubits, got " + std::to_string(size));
  }
  OrderInfo oi;
  for (unsigned i = 0; i < size; ++i) {
    oi.permut_[i] = static_cast<std::uint8_t>(i);
  }
  oi.size_ = static_cast<std::uint8_t>(size);
  oi.eq_classes_[0] = static_cast<std::uint8_t>(size);
  oi.nclasses_ = 1;
  return oi;
}

namespace {

std::uint64_t image(Qreal x) { return static_cast<std::uint64_t>(x.precise_image()); }

/// The ordering key of a qubit: four amplitude parts compared in order by quantised order, parts
/// within `BOUNDARY_MARGIN` of each other being equal, so that qubits that tie in exact arithmetic
/// tie however rounding noise falls. The first part's image is taken up front; the others only
/// when the first ties, which is rare for random states.
struct QubitKey {
  std::uint64_t first;
  double parts[4];  // raw values: a Qreal member would be zeroed for every unused slot

  static std::strong_ordering cmp(const QubitKey& a, const QubitKey& b) {
    if (a.first != b.first && std::fabs(a.parts[0] - b.parts[0]) > BOUNDARY_MARGIN) {
      return a.first <=> b.first;
    }
    for (unsigned k = a.first != b.first ? 0 : 1; k < 4; ++k) {
      if (const auto c = cmp_tolerant(Qreal(a.parts[k]), Qreal(b.parts[k])); c != 0) {
        return c;
      }
    }
    return std::strong_ordering::equal;
  }
  friend bool operator<(const QubitKey& a, const QubitKey& b) { return cmp(a, b) < 0; }
  friend bool operator==(const QubitKey& a, const QubitKey& b) { return cmp(a, b) == 0; }
};

}  // namespace

OrderInfo StateVec::get_orderinfo() const {
  OrderInfo oi = OrderInfo::create(nqubits_);
  const std::size_t last = len() - 1;
  const Qreal* re = re_.data();
  const Qreal* im = im_.data();
  // The key of qubit q: amplitudes at 2^q and at all-ones-but-q, compared by quantised order, which is
  // the order of the images read as unsigned words.
  oi.sort_eqclass_by_key(0, [&](std::uint8_t q) {
    const std::size_t a = std::size_t{1} << q;
    const std::size_t b = last & ~a;
    return QubitKey{image(re[a]), {re[a].v, im[a].v, re[b].v, im[b].v}};
  });
  return oi;
}

}  // namespace varnok
