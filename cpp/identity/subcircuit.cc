#include "identity/subcircuit.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <string>

#include "util/error.h"

namespace varnok {
namespace {

/// Selections are bit masks, so the identities they cut hold at most this many instructions.
constexpr std::size_t MAX_MASK_LEN = 32;

struct CombinationTable {
  std::array<std::vector<std::uint32_t>, MAX_SPLIT_LEN> entries;

  CombinationTable() {
    for (std::size_t n = 0; n < MAX_SPLIT_LEN; ++n) {
      std::vector<std::uint32_t>& entry = entries[n];
      const std::size_t max_k = std::min(n, n / 2 + 1);
      for (std::size_t k = 0; k <= max_k; ++k) {
        // Lexicographic walk over ascending position lists c[0] < ... < c[k-1].
        std::array<std::uint8_t, MAX_SPLIT_LEN> c{};
        for (std::size_t i = 0; i < k; ++i) {
          c[i] = static_cast<std::uint8_t>(i);
        }
        for (;;) {
          std::uint32_t mask = 0;
          for (std::size_t i = 0; i < k; ++i) {
            mask |= 1u << c[i];
          }
          entry.push_back(mask);
          std::size_t i = k;
          while (i > 0 && c[i - 1] == n - k + (i - 1)) {
            --i;
          }
          if (i == 0) {
            break;
          }
          ++c[i - 1];
          for (std::size_t j = i; j < k; ++j) {
            c[j] = static_cast<std::uint8_t>(c[j - 1] + 1);
          }
        }
      }
    }
  }
};

const CombinationTable& combination_table() {
  static const CombinationTable* table = new CombinationTable();  // built once, never freed
  return *table;
}

inline bool selected(std::uint32_t mask, std::uint32_t pos) { return pos < 32 && (mask >> pos & 1u) != 0; }

inline Instr32 relabel(Instr32 instr, Permut32 t) {
  for (unsigned s = 0; s < instr.qargs.len(); ++s) {
    instr.qargs.slots[s] = t.get(instr.qargs.slots[s] & 7);
  }
  return instr;
}

/// Mask of the low `m` bits.
inline std::uint32_t low_bits(std::size_t m) { return m >= 32 ? 0xffffffffu : (1u << m) - 1; }

/// Rotates the `m` flags left by `a` (flag a becomes flag 0).
inline std::uint32_t flags_rotl(std::uint32_t f, std::size_t a, std::size_t m) {
  check(a <= m, "split: flag rotation beyond the flag count");
  if (a == 0 || a == m) {
    return f;
  }
  return ((f >> a) | (f << (m - a))) & low_bits(m);
}

/// Rotates the `m` flags right by `k` (flag m-k becomes flag 0).
inline std::uint32_t flags_rotr(std::uint32_t f, std::size_t k, std::size_t m) {
  check(k <= m, "split: flag rotation beyond the flag count");
  return k == 0 ? f : flags_rotl(f, m - k, m);
}

/// In-place `Circ::rotate(a)` for a > 0 over the first m instructions of r.
void rotate_left(Instr32* r, std::size_t m, std::size_t a, Permut32 perm_inv) {
  std::rotate(r, r + a, r + m);
  for (std::size_t i = m - a; i < m; ++i) {
    r[i] = relabel(r[i], perm_inv);
  }
}

/// In-place `Circ::rotate(-k)` over the first m instructions of r.
void rotate_right(Instr32* r, std::size_t m, std::size_t k, Permut32 perm) {
  std::rotate(r, r + (m - k), r + m);
  for (std::size_t i = 0; i < k; ++i) {
    r[i] = relabel(r[i], perm);
  }
}

}  // namespace

std::span<const std::uint32_t> combinations(std::size_t n) {
  if (n >= MAX_SPLIT_LEN) {
    fail("index out of bounds: the subset table has " + std::to_string(MAX_SPLIT_LEN) +
         " entries but the identity has " + std::to_string(n) + " instructions");
  }
  return combination_table().entries[n];
}

namespace {

/// Reverses the 32 bits of `x`.
std::uint32_t reverse_bits(std::uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}

/// The key that orders subsets as the table does: by size, then lexicographic by position list,
/// which is descending order of the bit-reversed masks.
std::uint64_t table_order_key(std::uint32_t mask, std::size_t size) {
  return (static_cast<std::uint64_t>(size) << 32) | ~reverse_bits(mask);
}

/// Every connected set of `adj`'s graph whose lowest vertex is `low` and that holds `sub`, grown
/// from `sub` by the vertices of `ext` (each set once: a vertex joins only through the first
/// member it is adjacent to), up to `max_k` vertices; as table order keys.
void grow_connected(std::uint32_t sub, std::uint32_t ext, std::uint32_t closed, std::uint32_t not_above_low,
                    std::size_t size, std::size_t max_k, const std::uint32_t* adj, std::vector<std::uint64_t>& out) {
  out.push_back(table_order_key(sub, size));
  if (size == max_k) {
    return;
  }
  while (ext != 0) {
    const auto w = static_cast<std::size_t>(std::countr_zero(ext));
    ext &= ext - 1;
    const std::uint32_t fresh = adj[w] & ~closed & ~not_above_low;
    grow_connected(sub | (1u << w), ext | fresh, closed | adj[w], not_above_low, size + 1, max_k, adj, out);
  }
}

}  // namespace

std::vector<std::uint32_t> connected_subsets(const Neighbours& neighbours) {
  const std::size_t len = neighbours.adjacent.size();
  (void)combinations(len);  // the same bound, and the same error, as the table
  // Wires link gates both ways; either direction joins them.
  std::array<std::uint32_t, MAX_SPLIT_LEN> adj{};
  for (std::size_t i = 0; i < len; ++i) {
    for (std::uint32_t rest = neighbours.adjacent[i]; rest != 0; rest &= rest - 1) {
      const auto j = static_cast<std::size_t>(std::countr_zero(rest));
      adj[i] |= 1u << j;
      adj[j] |= 1u << i;
    }
  }
  for (std::size_t i = 0; i < len; ++i) {
    adj[i] &= ~(1u << i);
  }
  const std::size_t max_k = std::min(len, len / 2 + 1);
  std::vector<std::uint64_t> keys;
  for (std::size_t v = 0; v < len && max_k > 0; ++v) {
    const std::uint32_t not_above = low_bits(v + 1);
    grow_connected(1u << v, adj[v] & ~not_above, adj[v] | (1u << v), not_above, 1, max_k, adj.data(), keys);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint32_t> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out[i] = reverse_bits(~static_cast<std::uint32_t>(keys[i]));
  }
  return out;
}

std::vector<std::uint8_t> mask_positions(std::uint32_t mask) {
  std::vector<std::uint8_t> out;
  for (; mask != 0; mask &= mask - 1) {
    out.push_back(static_cast<std::uint8_t>(std::countr_zero(mask)));
  }
  return out;
}

Neighbours::Neighbours(const IdentityCirc& identity) {
  const std::size_t len = identity.len();
  forward.resize(len, {NONE, NONE});
  backward.resize(len, {NONE, NONE});
  check(len <= MAX_MASK_LEN, "Neighbours: the identity has more than 32 instructions");
  adjacent.resize(len, 0);
  for (std::size_t i = 0; i < len; ++i) {
    const std::vector<std::size_t> f = identity.qargs_forward(i);
    const std::vector<std::size_t> b = identity.qargs_backward(i);
    const auto note = [&](std::size_t j) {
      if (j == IdentityCirc::UNSET) {
        unset |= 1u << i;
        return NONE;
      }
      adjacent[i] |= 1u << j;
      return static_cast<std::uint32_t>(j);
    };
    for (std::size_t k = 0; k < f.size() && k < 2; ++k) {
      forward[i][k] = note(f[k]);
    }
    for (std::size_t k = 0; k < b.size() && k < 2; ++k) {
      backward[i][k] = note(b[k]);
    }
  }
}

IdentitySubcircuit::IdentitySubcircuit(const IdentityCirc& identity, std::uint32_t gates, const Neighbours& neighbours)
    : identity_(&identity), gates_(gates), neighbours_(&neighbours) {
  check(identity.len() <= MAX_MASK_LEN, "IdentitySubcircuit: the identity has more than 32 instructions");
  check((gates & ~low_bits(identity.len())) == 0, "IdentitySubcircuit: a selected position is past the identity");
}

IdentitySubcircuit::IdentitySubcircuit(const IdentityCirc& identity, const std::vector<bool>& gates)
    : identity_(&identity), gates_(0), neighbours_(nullptr) {
  check(identity.len() <= MAX_MASK_LEN, "IdentitySubcircuit: the identity has more than 32 instructions");
  check(gates.size() == identity.len(), "IdentitySubcircuit: one flag per instruction is needed");
  for (std::size_t i = 0; i < gates.size(); ++i) {
    if (gates[i]) {
      gates_ |= 1u << i;
    }
  }
  own_.emplace(identity);
  neighbours_ = &*own_;
}

bool IdentitySubcircuit::is_connected() const {
  if (gates_ == 0) {
    return true;
  }
  // Grow the piece from the lowest selected position, a whole frontier at a time.
  std::uint32_t visited = gates_ & (~gates_ + 1);
  std::uint32_t frontier = visited;
  while (frontier != 0) {
    check((frontier & neighbours_->unset) == 0, "is_connected: a neighbour entry is unset");
    std::uint32_t reach = 0;
    for (std::uint32_t rest = frontier; rest != 0; rest &= rest - 1) {
      reach |= neighbours_->adjacent[static_cast<std::size_t>(std::countr_zero(rest))];
    }
    frontier = reach & gates_ & ~visited;
    visited |= frontier;
  }
  return visited == gates_;
}

template <bool Forward, class F>
bool IdentitySubcircuit::for_each_boundary(F&& yield) const {
  const std::vector<Instr32>& instrs = identity_->inner().instrs;
  for (std::uint32_t rest = gates_; rest != 0; rest &= rest - 1) {
    const auto i = static_cast<std::uint32_t>(std::countr_zero(rest));
    const Instr32& g = instrs[i];
    for (unsigned k = 0; k < g.qargs.len(); ++k) {
      const std::uint32_t p = Forward ? neighbours_->forward[i][k] : neighbours_->backward[i][k];
      if (p == i || !selected(gates_, p)) {
        if (!yield(g.qargs.slots[k])) {
          return false;
        }
      }
    }
  }
  return true;
}

std::vector<std::uint8_t> IdentitySubcircuit::inputs() const {
  std::vector<std::uint8_t> out;
  for_each_boundary<false>([&](std::uint8_t q) {
    out.push_back(q);
    return true;
  });
  return out;
}

std::vector<std::uint8_t> IdentitySubcircuit::outputs() const {
  std::vector<std::uint8_t> out;
  for_each_boundary<true>([&](std::uint8_t q) {
    out.push_back(q);
    return true;
  });
  return out;
}

bool IdentitySubcircuit::is_convex() const {
  const auto pairwise_distinct = [](std::array<std::uint64_t, 4>& seen) {
    return [&seen](std::uint8_t q) {
      std::uint64_t& word = seen[q >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (q & 63);
      if ((word & bit) != 0) {
        return false;
      }
      word |= bit;
      return true;
    };
  };
  std::array<std::uint64_t, 4> in{};
  if (!for_each_boundary<false>(pairwise_distinct(in))) {
    return false;
  }
  std::array<std::uint64_t, 4> out{};
  return for_each_boundary<true>(pairwise_distinct(out));
}

std::optional<std::pair<Circ, Circ>> IdentitySubcircuit::split() const {
  const Circ& c = identity_->inner();
  const std::size_t len = c.len();
  if (gates_ == 0 || len == 0) {
    return std::nullopt;
  }
  const Permut32 perm = c.perm;
  const Permut32 perm_inv = perm.inv();

  // R: the remaining circuit, m instructions; F: its selection flags. S: the gathered block, a
  // double-ended list in the middle of a fixed array.
  std::array<Instr32, MAX_MASK_LEN> r;
  std::copy(c.instrs.begin(), c.instrs.end(), r.begin());
  std::size_t m = len;
  std::array<Instr32, 2 * MAX_MASK_LEN> s;
  std::size_t head = MAX_MASK_LEN;
  std::size_t tail = MAX_MASK_LEN;
  std::uint8_t s_mask = 0;

  const auto a0 = static_cast<std::size_t>(std::countr_zero(gates_));
  std::uint32_t f = gates_;
  if (a0 != 0) {
    rotate_left(r.data(), m, a0, perm_inv);
    f = flags_rotl(f, a0, m);
  }

  // Front phase: pull selected gates to the front of R and off into S.
  while (f != 0) {
    const auto a = static_cast<std::size_t>(std::countr_zero(f));
    if (a == 0) {
      s[tail++] = r[0];
      s_mask = static_cast<std::uint8_t>(s_mask | r[0].arg_mask());
      std::copy(r.begin() + 1, r.begin() + static_cast<std::ptrdiff_t>(m), r.begin());
      --m;
      f >>= 1;
    } else if (r[a - 1].disjoint(r[a])) {
      std::swap(r[a - 1], r[a]);
      f = (f & ~(1u << a)) | (1u << (a - 1));  // flag a-1 was clear: a is the lowest selected
    } else {
      std::uint8_t before = 0;
      for (std::size_t i = 0; i < a; ++i) {
        before = static_cast<std::uint8_t>(before | r[i].arg_mask());
      }
      if ((before & s_mask) != 0) {
        break;
      }
      rotate_left(r.data(), m, a, perm_inv);
      f = flags_rotl(f, a, m);
    }
  }

  // Back phase: push the remaining selected gates to the back of R and onto the front of S.
  while (f != 0) {
    const auto b = static_cast<std::size_t>(31 - std::countl_zero(f));
    if (b == m - 1) {
      const Instr32 moved = relabel(r[m - 1], perm);
      s[--head] = moved;
      s_mask = static_cast<std::uint8_t>(s_mask | moved.arg_mask());
      --m;
      f &= ~(1u << b);
    } else if (r[b].disjoint(r[b + 1])) {
      std::swap(r[b], r[b + 1]);
      f = (f & ~(1u << b)) | (1u << (b + 1));  // flag b+1 was clear: b is the highest selected
    } else {
      std::uint8_t after = 0;
      for (std::size_t i = b + 1; i < m; ++i) {
        after = static_cast<std::uint8_t>(after | relabel(r[i], perm).arg_mask());
      }
      if ((after & s_mask) != 0) {
        return std::nullopt;
      }
      const std::size_t k = m - 1 - b;
      rotate_right(r.data(), m, k, perm);
      f = flags_rotr(f, k, m);
    }
  }

  std::vector<Instr32> block(s.begin() + static_cast<std::ptrdiff_t>(head),
                             s.begin() + static_cast<std::ptrdiff_t>(tail));
  std::vector<Instr32> rest(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(m));
  return std::pair<Circ, Circ>{Circ::create(std::move(block), Permut32::identity(c.nqubits())),
                               Circ::unchecked(std::move(rest), perm)};
}

std::vector<std::pair<Circ, Circ>> par_subcircuit_splits(const IdentityCirc& identity) {
  return par_map_subcircuit_splits<std::pair<Circ, Circ>>(
      identity, [](Circ& block, Circ& rest, std::vector<std::pair<Circ, Circ>>& out) {
        out.emplace_back(std::move(block), std::move(rest));
      });
}

}  // namespace varnok
