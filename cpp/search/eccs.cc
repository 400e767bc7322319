#include "search/eccs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>

#include "circuit/gate.h"
#include "state/gate_kernels.h"
#include "state/statevec.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/thread_pool.h"

namespace varnok {
namespace {

// Classes per task of the pool: large enough that scheduling costs nothing next to the work, small
// enough to balance two cores on maps of a few thousand classes.
constexpr std::size_t CHUNK = 1024;

/// Runs `body(begin, end)` over [0, n) in chunks, on the pool when there is more than one chunk.
/// Each chunk writes only its own slots, so results do not depend on scheduling.
template <class F>
void chunked(std::size_t n, F&& body) {
  const std::size_t nchunks = (n + CHUNK - 1) / CHUNK;
  if (nchunks <= 1) {
    poll_interrupt();
    body(std::size_t{0}, n);
    return;
  }
  parallel_for(nchunks, [&](std::size_t c) {
    poll_interrupt();  // only the calling thread sees an interrupt; it takes chunks too
    body(c * CHUNK, std::min(n, (c + 1) * CHUNK));
  });
}

/// The simplify order of members: shorter first, then member order. Stable insertion sort: classes
/// hold a handful of members, and this allocates nothing.
void sort_members(std::vector<EccMember>& members) {
  const auto less = [](const EccMember& a, const EccMember& b) {
    if (a.instrs.size() != b.instrs.size()) {
      return a.instrs.size() < b.instrs.size();
    }
    return a < b;
  };
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!less(members[i], members[i - 1])) {
      continue;
    }
    EccMember m = std::move(members[i]);
    std::size_t j = i;
    for (; j > 0 && less(m, members[j - 1]); --j) {
      members[j] = std::move(members[j - 1]);
    }
    members[j] = std::move(m);
  }
}

std::string join_instrs(std::span<const Instr32> instrs) {
  std::string s;
  for (std::size_t i = 0; i < instrs.size(); ++i) {
    if (i != 0) {
      s += ' ';
    }
    s += instrs[i].to_string();
  }
  return s;
}

/// Refuses a class the state-vector check could not run safely: a member whose permutation does
/// not have `nqubits` entries or that uses a qubit at or above `nqubits`.
void check_fits(const ECC& ecc, std::size_t nqubits) {
  for (const EccMember& m : ecc.members) {
    bool fits = m.perm.len() == nqubits;
    for (const Instr32& i : m.instrs) {
      for (unsigned s = 0; s < i.qargs.len(); ++s) {
        fits = fits && i.qargs.slots[s] < nqubits;
      }
    }
    if (!fits) {
      fail("ECC circuit does not fit " + std::to_string(nqubits) + " qubits: " + join_instrs(m.instrs) + " " +
           m.perm.to_string());
    }
  }
}

}  // namespace

std::strong_ordering operator<=>(const EccMember& a, const EccMember& b) {
  const auto c =
      std::lexicographical_compare_three_way(a.instrs.begin(), a.instrs.end(), b.instrs.begin(), b.instrs.end());
  return c != 0 ? c : a.perm <=> b.perm;
}

std::strong_ordering operator<=>(const ECC& a, const ECC& b) {
  return std::lexicographical_compare_three_way(a.members.begin(), a.members.end(), b.members.begin(), b.members.end());
}

// ---------------------------------------------------------------------------------------------
// Simplification of raw classes

ECC simplify_class(const RawECCs& raw, const ClassView& cls) {
  const AliasArena& arena = raw.arena();
  ECC ecc;
  ecc.members.resize(cls.member_count());
  for (std::uint32_t k = 0; k < cls.member_count(); ++k) {
    // The normalised form: the stored circuit (last instruction first) written back to front,
    // relabelled by front⁻¹, then back * front. Sized once: the member's storage is the only
    // allocation.
    const CircTriple t = cls.member(k);
    const Permut32 inv = t.front_perm.inv();
    EccMember& m = ecc.members[k];
    // One walk of the cells into a local buffer for the usual short circuits; longer ones take two.
    std::array<Instr32, 32> buf;
    std::size_t len = 0;
    for (AliasList l = t.circ; l != ALIAS_NIL && len < buf.size(); l = arena.tail(l)) {
      buf[len++] = arena.head(l);
    }
    if (len < buf.size()) {
      m.instrs.resize(len);
      for (std::size_t j = 0; j < len; ++j) {
        m.instrs[len - 1 - j] = buf[j].apply_permutation(inv);
      }
    } else {
      m.instrs.resize(arena.length(t.circ));
      std::size_t pos = m.instrs.size();
      arena.for_each(t.circ, [&](Instr32 i) { m.instrs[--pos] = i.apply_permutation(inv); });
    }
    m.perm = t.back_perm * t.front_perm;
  }
  sort_members(ecc.members);
  if (ecc.members.empty()) {
    return ecc;
  }

  // Relabel uniformly so that the qubits of the first member become 0, 1, ... in increasing order.
  std::uint8_t used_mask = 0;
  for (const Instr32& i : ecc.members[0].instrs) {
    used_mask = static_cast<std::uint8_t>(used_mask | i.arg_mask());
  }
  std::array<std::uint8_t, 8> used{};
  std::size_t nused = 0;
  for (std::uint8_t q = 0; q < 8; ++q) {
    if (used_mask >> q & 1) {
      used[nused++] = q;
    }
  }
  const Permut32 uniform_inv =
      Permut32::from_iter_with_ext(ecc.members[0].perm.len(), std::span<const std::uint8_t>(used.data(), nused));
  if (uniform_inv.is_identity()) {
    return ecc;  // nothing moves; the common case when the first member starts on qubit 0
  }
  const Permut32 uniform = uniform_inv.inv();
  for (EccMember& m : ecc.members) {
    for (Instr32& i : m.instrs) {
      i = i.apply_permutation(uniform);
    }
    m.perm = uniform * m.perm * uniform_inv;
  }
  return ecc;
}

namespace {

/// Orders classes by a 64-bit hint first: the tokens of the first member's instruction list, packed
/// most significant first, so that most comparisons never leave the sort's own array. The hint is
/// monotone in the `ECC` order (a < b implies hint(a) <= hint(b)); equal hints fall back to the full
/// comparison. Tokens: 0 ends the class (no member), 1 ends the instruction list, 2 and above are
/// instructions by (first qubit, second qubit, gate rank).
class SortHint {
 public:
  SortHint(std::size_t nqubits, const std::vector<std::uint64_t>& gates_used) : nq_(std::min<std::size_t>(nqubits, 8)) {
    rank_.assign(gates_used.size() * 64, 0);
    std::uint32_t r = 0;
    for (std::size_t g = 0; g < rank_.size(); ++g) {
      rank_[g] = r;
      r += gates_used[g / 64] >> (g % 64) & 1;
    }
    gate_bits_ = static_cast<unsigned>(std::bit_width(std::max<std::uint32_t>(r, 1) - 1));
    const std::uint64_t max_token = 2 + (((nq_ + 1) * (nq_ + 1) - 1) << gate_bits_ | ((1u << gate_bits_) - 1));
    token_bits_ = static_cast<unsigned>(std::bit_width(max_token));
  }

  [[nodiscard]] std::uint64_t of(const ECC& ecc) const {
    std::uint64_t hint = 0;
    unsigned left = 64;
    const auto push = [&](std::uint64_t token) {
      if (left >= token_bits_) {
        left -= token_bits_;
        hint |= token << left;
        return true;
      }
      return false;
    };
    if (ecc.members.empty()) {
      return 0;
    }
    for (const Instr32& i : ecc.members[0].instrs) {
      // Qubits clamp to nqubits (the unused marker becomes nqubits, after every qubit); gates go by
      // rank. Both maps keep the order, so the hint stays monotone even for unexpected values.
      const std::uint64_t q0 = std::min<std::size_t>(i.qargs.slots[0], nq_);
      const std::uint64_t q1 = std::min<std::size_t>(i.qargs.slots[1], nq_);
      const std::uint64_t token = 2 + (((q0 * (nq_ + 1) + q1) << gate_bits_) | rank_[i.gate.idx]);
      if (!push(token)) {
        return hint;
      }
    }
    push(1);
    return hint;
  }

 private:
  std::size_t nq_;
  std::vector<std::uint32_t> rank_;
  unsigned gate_bits_ = 0;
  unsigned token_bits_ = 0;
};

}  // namespace

ECCs simplify(const RawECCs& raw) {
  std::vector<ClassView> views;
  views.reserve(raw.size());
  raw.for_each_class([&](const ClassView& c) { views.push_back(c); });

  // Simplify every class in place of its view's index, noting the gates of first members for the
  // sort hints.
  std::vector<ECC> eccs(views.size());
  std::vector<std::atomic<std::uint64_t>> gates_used(65536 / 64);
  // Classes are visited in the order of their first cells, so that walks of neighbouring classes
  // share the cells of their common prefixes in cache; each still lands at its view's index.
  std::vector<std::pair<AliasList, std::uint32_t>> visit(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    visit[i] = {views[i].member(0).circ, static_cast<std::uint32_t>(i)};
  }
  InterruptPacer pacer;
  std::sort(visit.begin(), visit.end(), [&](const auto& a, const auto& b) {
    pacer.add(1);
    return a < b;
  });
  chunked(views.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      const std::size_t i = visit[j].second;
      eccs[i] = simplify_class(raw, views[i]);
      if (eccs[i].members.empty()) {
        continue;
      }
      for (const Instr32& instr : eccs[i].members[0].instrs) {
        std::atomic<std::uint64_t>& word = gates_used[instr.gate.idx / 64];
        const std::uint64_t bit = std::uint64_t{1} << (instr.gate.idx % 64);
        if ((word.load(std::memory_order_relaxed) & bit) == 0) {
          word.fetch_or(bit, std::memory_order_relaxed);
        }
      }
    }
  });
  std::vector<std::uint64_t> used(gates_used.size());
  for (std::size_t w = 0; w < used.size(); ++w) {
    used[w] = gates_used[w].load(std::memory_order_relaxed);
  }
  const SortHint hint(raw.nqubits(), used);

  // Sort (hint, index) pairs; ties on the full order break by index, which makes this the stable
  // sort of the classes in the map's iteration order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(eccs.size());
  chunked(eccs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      order[i] = {hint.of(eccs[i]), static_cast<std::uint32_t>(i)};
    }
  });
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    pacer.add(1);  // an interrupt leaves `order` shuffled, and it is dropped
    if (a.first != b.first) {
      return a.first < b.first;
    }
    const auto c = eccs[a.second] <=> eccs[b.second];
    return c != 0 ? c < 0 : a.second < b.second;
  });

  ECCs out;
  out.nqubits = raw.nqubits();
  out.eccs.resize(eccs.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    out.eccs[i] = std::move(eccs[order[i].second]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// ECC

std::vector<std::vector<Instr32>> ECC::circuits() const {
  std::vector<std::vector<Instr32>> out;
  if (members.empty()) {
    return out;
  }
  out.reserve(members.size());
  const Permut32 unit = members[0].perm.inv();
  for (const EccMember& m : members) {
    std::vector<Instr32>& c = out.emplace_back(m.instrs);
    for (const auto& [a, b] : (unit * m.perm).generate_swaps()) {
      c.push_back(Instr32{gates::SWAP, QArgs16{{a, b}}});
    }
  }
  return out;
}

ECC ECC::simplify_permute() const {
  ECC out = *this;
  if (out.members.empty()) {
    return out;
  }
  const Permut32 unit = members[0].perm.inv();
  for (EccMember& m : out.members) {
    m.perm = unit * m.perm;
  }
  return out;
}

std::string ECC::to_string() const {
  std::string s = "ECC {\n";
  for (const std::vector<Instr32>& c : circuits()) {
    s += '\t';
    s += join_instrs(c);
    s += ",\n";
  }
  s += '}';
  return s;
}

// ---------------------------------------------------------------------------------------------
// ECCs

std::vector<ECC> ECCs::check() const {
  for (const ECC& ecc : eccs) {
    check_fits(ecc, nqubits);
  }
  const StateVec state = StateVec::random(static_cast<unsigned>(nqubits));
  // Symbolic gates are checked at fresh values too, drawn like the evaluator draws its own.
  Rng64 rng;
  const std::shared_ptr<const SymbolBinding> symbols = SymbolBinding::create(Evaluator::random_symbol_values(rng));
  std::vector<std::uint8_t> failed(eccs.size(), 0);
  chunked(eccs.size(), [&](std::size_t begin, std::size_t end) {
    StateVec scratch = state;
    for (std::size_t k = begin; k < end; ++k) {
      const ECC& ecc = eccs[k];
      if (ecc.members.size() < 2) {
        continue;
      }
      std::uint64_t first = 0;
      const auto circuits = ecc.circuits();
      for (std::size_t c = 0; c < circuits.size(); ++c) {
        scratch = state;
        for (const Instr32& i : circuits[c]) {
          apply_bound(scratch, std::span<const std::uint8_t>(i.qargs.slots, i.qargs.len()), i.gate, *symbols);
        }
        scratch.normalize_arg();
        const std::uint64_t h = scratch.hash_value();
        if (c == 0) {
          first = h;
        } else if (h != first) {
          failed[k] = 1;
          break;
        }
      }
    }
  });
  std::vector<ECC> out;
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    if (failed[k] != 0) {
      out.push_back(eccs[k]);
    }
  }
  return out;
}

ECCs ECCs::filter_single() const {
  ECCs out;
  out.nqubits = nqubits;
  for (const ECC& ecc : eccs) {
    if (ecc.members.size() > 1) {
      out.eccs.push_back(ecc);
    }
  }
  return out;
}

std::vector<IdentityWitness> ECCs::to_identity_circuits() const {
  // Slot of each class's first identity, so classes fill their own slots in parallel.
  std::vector<std::size_t> offset(eccs.size() + 1, 0);
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    offset[k + 1] = offset[k] + (eccs[k].members.empty() ? 0 : eccs[k].members.size() - 1);
  }
  std::vector<IdentityWitness> out(offset.back());
  chunked(eccs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::vector<EccMember>& ms = eccs[k].members;
      if (ms.size() < 2) {
        continue;
      }
      const Circ initial = Circ::create(ms[0].instrs, ms[0].perm).inverse();
      for (std::size_t j = 1; j < ms.size(); ++j) {
        Circ c = Circ::create(ms[j].instrs, ms[j].perm);
        IdentityCirc identity = (initial + c).rotate_representative();
        out[offset[k] + j - 1] = IdentityWitness{std::move(identity), initial, std::move(c)};
      }
    }
  });
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::string ECCs::to_string() const {
  std::string s;
  bool first = true;
  for (const ECC& ecc : eccs) {
    if (ecc.members.size() < 2) {
      continue;
    }
    if (!first) {
      s += " & ";
    }
    first = false;
    s += ecc.to_string();
  }
  return s;
}

}  // namespace varnok
