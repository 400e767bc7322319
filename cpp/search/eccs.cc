#include "search/eccs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>

#include "circuit/gate.h"
#include "search/renaming.h"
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

/// The simplify order of members (shorter first, then member order), as a strict "less".
bool member_less(const EccMember& a, const EccMember& b) {
  if (a.instrs.size() != b.instrs.size()) {
    return a.instrs.size() < b.instrs.size();
  }
  return a < b;
}

/// Sorts by `member_less`. Stable insertion sort: classes hold a handful of members, and this
/// allocates nothing.
void sort_members(std::vector<EccMember>& members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!member_less(members[i], members[i - 1])) {
      continue;
    }
    EccMember m = std::move(members[i]);
    std::size_t j = i;
    for (; j > 0 && member_less(m, members[j - 1]); --j) {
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
void check_fits(const EccView& ecc, std::size_t nqubits) {
  for (const MemberView m : ecc) {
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
  ECC ecc;
  simplify_class_into(raw, cls, ecc);
  return ecc;
}

void simplify_class_into(const RawECCs& raw, const ClassView& cls, ECC& ecc) {
  const AliasArena& arena = raw.arena();
  // Member vectors keep their storage from the class this buffer held before.
  ecc.members.resize(cls.member_count());
  for (std::uint32_t k = 0; k < cls.member_count(); ++k) {
    // The normalised form: the stored circuit (last instruction first) written back to front,
    // relabelled by front⁻¹, then back * front.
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
  canonical_labelling(ecc);
}

namespace {

/// `instr` with qubit q renamed `sigma.get(q)`, for qubits and permutations known to fit (see
/// `relabellable`): no checks in the innermost loop of simplify.
Instr32 relabel_fitting(Instr32 instr, Permut32 sigma) {
  for (unsigned s = 0; s < instr.qargs.len(); ++s) {
    instr.qargs.slots[s] = sigma.get(instr.qargs.slots[s]);
  }
  return instr;
}

/// Scratch kept per thread: simplify labels millions of classes. One value, so that a class costs
/// one lookup of the thread's storage.
struct LabellingScratch {
  std::vector<Instr32> best;
  std::vector<Instr32> cand;
  std::vector<EccMember> least;  ///< the least member list found so far
  std::vector<EccMember> trial;  ///< the member list under the frame being tried
  /// References: members whose qubits, numbered in order of first use, give `best`; with the labels.
  std::vector<std::pair<std::size_t, std::array<std::uint8_t, 8>>> refs;
};
thread_local LabellingScratch SCRATCH;

/// True when every permutation has `n` entries and every qubit is below `n`: the members can be
/// relabelled as one.
bool relabellable(const ECC& ecc, std::uint8_t n) {
  for (const EccMember& m : ecc.members) {
    if (m.perm.len() != n) {
      return false;
    }
    for (const Instr32& i : m.instrs) {
      for (unsigned s = 0; s < i.qargs.len(); ++s) {
        if (i.qargs.slots[s] >= n) {
          return false;
        }
      }
    }
  }
  return true;
}

/// Every member of `ms` renamed by `sigma` (qubit q becomes `sigma.get(q)`), with the permutations
/// left-multiplied alike so that member `ref`'s becomes the identity, into `out` (unsorted).
void relabel_class(const std::vector<EccMember>& ms, std::size_t ref, Permut32 sigma, std::vector<EccMember>& out) {
  const Permut32 sigma_inv = sigma.inv();
  // Every length is the class's (see `relabellable`): the products need no checks.
  const Permut32 gamma = sigma.compose_unchecked(ms[ref].perm).compose_unchecked(sigma_inv).inv();
  const Permut32 gamma_sigma = gamma.compose_unchecked(sigma);
  out.resize(ms.size());
  for (std::size_t j = 0; j < ms.size(); ++j) {
    EccMember& o = out[j];
    o.instrs.resize(ms[j].instrs.size());
    for (std::size_t i = 0; i < ms[j].instrs.size(); ++i) {
      o.instrs[i] = relabel_fitting(ms[j].instrs[i], sigma);
    }
    o.perm = gamma_sigma.compose_unchecked(ms[j].perm).compose_unchecked(sigma_inv);
  }
}

/// Sorts `trial` (as `sort_members` does) when its sorted list is less than `least` (sorted, of the
/// same length) and returns true; otherwise returns false, leaving `trial` in any order. The first
/// members are picked front to back, so that most frames are refused after a member or two: a class
/// on many idle qubits tries up to 8! frames.
bool sorts_less(std::vector<EccMember>& trial, const std::vector<EccMember>& least) {
  // Past a few equal members the frame likely gives the same list (a symmetric class): sort the rest.
  constexpr std::size_t LAZY = 4;
  for (std::size_t i = 0; i < trial.size(); ++i) {
    if (i == LAZY) {
      const auto from = static_cast<std::ptrdiff_t>(i);
      std::sort(trial.begin() + from, trial.end(), member_less);
      return std::lexicographical_compare(trial.begin() + from, trial.end(), least.begin() + from, least.end(),
                                          member_less);
    }
    std::size_t best = i;
    for (std::size_t j = i + 1; j < trial.size(); ++j) {
      if (member_less(trial[j], trial[best])) {
        best = j;
      }
    }
    std::swap(trial[i], trial[best]);
    if (member_less(least[i], trial[i])) {
      return false;
    }
    if (member_less(trial[i], least[i])) {
      std::sort(trial.begin() + static_cast<std::ptrdiff_t>(i) + 1, trial.end(), member_less);
      return true;
    }
  }
  return false;  // the same list
}

}  // namespace

void canonical_labelling(ECC& ecc) {
  std::vector<EccMember>& ms = ecc.members;
  if (ms.empty()) {
    return;
  }
  const std::uint8_t n = ms[0].perm.len();
  if (!relabellable(ecc, n)) {
    sort_members(ms);
    return;
  }

  // The frame relabels the whole class as one, so that no two members ever merge: the least
  // sorted member list over the frames that give a reference member the least relabelling of a
  // shortest member (its qubits numbered in order of first use, which is least as instructions
  // order by their qubits first) and the identity permutation. That set of frames depends only on
  // the members up to a relabelling, not on the frame the evaluator's draw chose.
  LabellingScratch& scratch = SCRATCH;
  std::vector<Instr32>& best = scratch.best;
  std::vector<Instr32>& cand = scratch.cand;
  auto& refs = scratch.refs;
  refs.clear();
  best.clear();
  for (std::size_t j = 0; j < ms.size(); ++j) {
    if (!refs.empty() && ms[j].instrs.size() > best.size()) {
      continue;
    }
    std::array<std::uint8_t, 8> l;
    l.fill(0xff);
    std::uint8_t used = 0;
    cand.clear();
    for (const Instr32& i : ms[j].instrs) {
      Instr32 r = i;
      for (unsigned s = 0; s < i.qargs.len(); ++s) {
        std::uint8_t& q = l[i.qargs.slots[s]];
        if (q == 0xff) {
          q = used++;
        }
        r.qargs.slots[s] = q;
      }
      cand.push_back(r);
    }
    if (refs.empty() || cand.size() < best.size() || (cand.size() == best.size() && cand < best)) {
      refs.clear();
      std::swap(best, cand);
    } else if (cand != best) {
      continue;
    }
    refs.emplace_back(j, l);
  }

  // Qubits that no member touches and that every member's permutation relative to the reference
  // fixes are interchangeable: they take the labels left to them in ascending order. The others
  // idle in the reference are tried under every label left.
  std::uint8_t touched = 0;
  for (const EccMember& m : ms) {
    for (const Instr32& i : m.instrs) {
      for (unsigned s = 0; s < i.qargs.len(); ++s) {
        touched |= static_cast<std::uint8_t>(1u << i.qargs.slots[s]);
      }
    }
  }
  std::vector<EccMember>& least = scratch.least;
  std::vector<EccMember>& trial = scratch.trial;
  bool found = false;
  for (const auto& [ref, partial] : refs) {
    const Permut32 ref_inv = ms[ref].perm.inv();
    std::uint8_t active = touched;
    for (const EccMember& m : ms) {
      const Permut32 rel = ref_inv.compose_unchecked(m.perm);
      for (std::uint8_t q = 0; q < n; ++q) {
        if (rel.get(q) != q) {
          active |= static_cast<std::uint8_t>(1u << q);
        }
      }
    }
    // Idle qubits, the active ones first, and the labels left to them.
    std::array<std::uint8_t, 8> idle{};
    std::array<std::uint8_t, 8> labels{};
    unsigned nidle = 0;
    unsigned nactive = 0;
    for (std::uint8_t q = 0; q < n; ++q) {
      if (partial[q] == 0xff && (active >> q & 1u)) {
        idle[nidle++] = q;
      }
    }
    nactive = nidle;
    for (std::uint8_t q = 0; q < n; ++q) {
      if (partial[q] == 0xff && !(active >> q & 1u)) {
        idle[nidle++] = q;
      }
    }
    for (unsigned k = 0; k < nidle; ++k) {
      labels[k] = static_cast<std::uint8_t>(n - nidle + k);
    }
    do {
      // The inactive qubits' labels ascend: other orders give the same members.
      if (!std::is_sorted(labels.begin() + nactive, labels.begin() + nidle)) {
        continue;
      }
      std::array<std::uint8_t, 8> l = partial;
      for (unsigned k = 0; k < nidle; ++k) {
        l[idle[k]] = labels[k];
      }
      const Permut32 sigma = Permut32::from_iter_unchecked(std::span<const std::uint8_t>(l.data(), n));
      relabel_class(ms, ref, sigma, trial);
      if (!found) {
        sort_members(trial);
      }
      if (!found || sorts_less(trial, least)) {
        std::swap(trial, least);
        found = true;
      }
    } while (std::next_permutation(labels.begin(), labels.begin() + nidle));
  }
  std::swap(ms, least);  // `least` keeps the old storage for the next class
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

  [[nodiscard]] std::uint64_t of(const EccView& ecc) const {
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
    if (ecc.empty()) {
      return 0;
    }
    for (const Instr32& i : (*ecc.begin()).instrs) {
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

/// Classes simplified per block: the block's values are reused from one block to the next, and a
/// consuming simplify releases the raw records behind each block.
constexpr std::size_t BLOCK = 16384;

/// Gates that occur in first members, one bit per gate handle, for the sort hints.
using GateBits = std::vector<std::uint64_t>;

/// Simplifies the classes `view(0)`, ..., `view(n - 1)` into `out` in this order, block by block;
/// `passed(i)` hears, after each block, that the classes below `i` will not be read again.
template <class View, class Passed>
GateBits simplify_into(const RawECCs& raw, std::size_t n, View&& view, Passed&& passed, ECCs& out) {
  out.nqubits = raw.nqubits();
  out.reserve(n);
  GateBits used(65536 / 64, 0);
  std::vector<ECC> block(std::min(n, BLOCK));
  for (std::size_t begin = 0; begin < n; begin += BLOCK) {
    const std::size_t end = std::min(n, begin + BLOCK);
    chunked(end - begin, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        simplify_class_into(raw, view(begin + i), block[i]);
      }
    });
    for (std::size_t i = begin; i < end; ++i) {
      const ECC& ecc = block[i - begin];
      out.push_back(ecc);
      if (!ecc.members.empty()) {
        for (const Instr32& instr : ecc.members[0].instrs) {
          used[instr.gate.idx / 64] |= std::uint64_t{1} << (instr.gate.idx % 64);
        }
      }
    }
    passed(end);
  }
  return used;
}

/// Sorts the classes of `set` by `ECC` order, ties by their present position (a stable sort).
void sort_classes(ECCs& set, const GateBits& used) {
  const SortHint hint(set.nqubits, used);
  // 12 bytes per class: a set of ten million classes sorts in 120 MB beside its own storage.
  struct Entry {
    std::uint32_t hint_hi, hint_lo, index;
    [[nodiscard]] std::uint64_t hint() const { return std::uint64_t{hint_hi} << 32 | hint_lo; }
  };
  std::vector<Entry> order(set.size());
  chunked(set.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t h = hint.of(set[i]);
      order[i] = {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(i)};
    }
  });
  // Millions of classes sort for a second or more: each sort polls for interrupts at its pace (only
  // the calling thread sees one); an interrupt leaves `order` shuffled, and it is dropped.
  const auto less_paced = [&set](InterruptPacer& pacer) {
    return [&set, &pacer](const Entry& a, const Entry& b) {
      pacer.add(1);
      if (a.hint() != b.hint()) {
        return a.hint() < b.hint();
      }
      const auto c = compare_classes(set[a.index], set[b.index]);
      return c != 0 ? c < 0 : a.index < b.index;
    };
  };
  // Two halves sorted side by side on the pool, then merged.
  const auto middle = order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2);
  if (order.size() < 2 * BLOCK) {
    InterruptPacer pacer;
    std::sort(order.begin(), order.end(), less_paced(pacer));
  } else {
    parallel_for(2, [&](std::size_t half) {
      InterruptPacer pacer;
      if (half == 0) {
        std::sort(order.begin(), middle, less_paced(pacer));
      } else {
        std::sort(middle, order.end(), less_paced(pacer));
      }
    });
    InterruptPacer pacer;
    std::inplace_merge(order.begin(), middle, order.end(), less_paced(pacer));
  }
  std::vector<std::uint32_t> positions(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    positions[i] = order[i].index;
  }
  std::vector<Entry>().swap(order);
  set.reorder(positions);
}

}  // namespace

ECCs simplify(const RawECCs& raw) {
  std::vector<ClassView> views;
  views.reserve(raw.size());
  raw.for_each_class([&](const ClassView& c) { views.push_back(c); });
  ECCs out;
  const GateBits used =
      simplify_into(raw, views.size(), [&](std::size_t i) { return views[i]; }, [](std::size_t) {}, out);
  sort_classes(out, used);
  return out;
}

ECCs simplify(RawECCs&& raw) {
  if (!raw.owns_classes()) {
    ECCs out = simplify(std::as_const(raw));
    raw = RawECCs::empty_sharing(raw.nqubits(), std::make_shared<AliasArena>());
    return out;
  }
  // Records are read in storage order, so the pages behind each block can go back to the system:
  // the set grows while the map shrinks.
  ClassTable& table = raw.mutable_classes();
  const std::vector<std::uint32_t> records = table.take_records();
  ECCs out;
  const GateBits used = simplify_into(
      raw, records.size(), [&](std::size_t i) { return table.view_at(records[i]); },
      [&](std::size_t end) { table.discard_records_below(end < records.size() ? records[end] : table.record_end()); },
      out);
  raw = RawECCs::empty_sharing(raw.nqubits(), std::make_shared<AliasArena>());  // the cells go here
  sort_classes(out, used);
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

std::strong_ordering compare_classes(const EccView& a, const EccView& b) {
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    const MemberView x = *i, y = *j;
    const auto c =
        std::lexicographical_compare_three_way(x.instrs.begin(), x.instrs.end(), y.instrs.begin(), y.instrs.end());
    if (c != 0) {
      return c;
    }
    if (x.perm != y.perm) {
      return x.perm <=> y.perm;
    }
  }
  return a.size() <=> b.size();
}

ECC EccView::to_ecc() const {
  ECC ecc;
  ecc.members.reserve(count_);
  for (const MemberView m : *this) {
    ecc.members.push_back(m.to_member());
  }
  return ecc;
}

ECCs::ECCs(const std::vector<ECC>& classes, std::size_t nq) : nqubits(nq) {
  classes_.reserve(classes.size());
  for (const ECC& ecc : classes) {
    push_back(ecc);
  }
}

std::vector<ECC> ECCs::to_vector() const {
  std::vector<ECC> out;
  out.reserve(size());
  for (const EccView c : *this) {
    out.push_back(c.to_ecc());
  }
  return out;
}

void ECCs::push_back(std::span<const EccMember> members) {
  std::uint64_t total = 0;
  for (const EccMember& m : members) {
    varnok::check(m.instrs.size() < UINT32_MAX, "An ECC circuit of 2^32 or more instructions");
    total += m.instrs.size();
  }
  varnok::check(total < UINT32_MAX && members.size() < UINT32_MAX,
                "An ECC class of 2^32 or more instructions or circuits");
  varnok::check(classes_.size() < UINT32_MAX, "Too many classes in one ECC set: the limit of 4294967295 is reached");
  const std::uint32_t instr_begin = instrs_.allocate(static_cast<std::uint32_t>(total));
  const std::uint32_t member_begin = members_.allocate(static_cast<std::uint32_t>(members.size()));
  Instr32* instrs = total == 0 ? nullptr : instrs_.run(instr_begin);
  StoredMember* stored = members.empty() ? nullptr : members_.run(member_begin);
  for (const EccMember& m : members) {
    *stored++ = StoredMember{static_cast<std::uint32_t>(m.instrs.size()), m.perm.raw};
    instrs = std::copy(m.instrs.begin(), m.instrs.end(), instrs);
  }
  classes_.push_back(StoredClass{instr_begin, member_begin, static_cast<std::uint32_t>(members.size())});
}

void ECCs::set_all_permutations(Permut32 perm) {
  for (std::uint64_t i = 0; i < members_.size(); ++i) {
    members_[static_cast<std::uint32_t>(i)].perm = perm.raw;
  }
}

void ECCs::reorder(std::span<const std::uint32_t> order) {
  varnok::check(order.size() == classes_.size(), "A class order of the wrong length");
  // A gather into a fresh table: the reads are independent of each other, so they overlap in the
  // memory system, where following permutation cycles in place would wait on every one.
  std::vector<StoredClass> sorted(order.size());
  std::vector<bool> taken(order.size(), false);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t from = order[i];
    varnok::check(from < classes_.size() && !taken[from], "A class order that is not a permutation");
    taken[from] = true;
    sorted[i] = classes_[from];
  }
  classes_ = std::move(sorted);
}

std::uint64_t ECCs::storage_bytes() const {
  return instrs_.size() * sizeof(Instr32) + members_.size() * sizeof(StoredMember) +
         classes_.capacity() * sizeof(StoredClass);
}

bool operator==(const ECCs& a, const ECCs& b) {
  if (a.nqubits != b.nqubits || a.size() != b.size()) {
    return false;
  }
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (compare_classes(a[k], b[k]) != 0) {
      return false;
    }
  }
  return true;
}

std::vector<ECC> ECCs::check() const {
  for (const EccView ecc : *this) {
    check_fits(ecc, nqubits);
  }
  const StateVec state = StateVec::random(static_cast<unsigned>(nqubits));
  // Symbolic gates are checked at fresh values too, drawn like the evaluator draws its own.
  Rng64 rng;
  const std::shared_ptr<const SymbolBinding> symbols = SymbolBinding::create(Evaluator::random_symbol_values(rng));
  std::vector<std::uint8_t> failed(size(), 0);
  chunked(size(), [&](std::size_t begin, std::size_t end) {
    StateVec scratch = state;
    StateVec first = state;
    for (std::size_t k = begin; k < end; ++k) {
      const EccView ecc = (*this)[k];
      if (ecc.size() < 2) {
        continue;
      }
      const Permut32 unit = (*ecc.begin()).perm.inv();
      bool is_first = true;
      for (const MemberView m : ecc) {
        scratch = state;
        for (const Instr32& i : m.instrs) {
          apply_bound(scratch, std::span<const std::uint8_t>(i.qargs.slots, i.qargs.len()), i.gate, *symbols);
        }
        for (const auto& [a, b] : (unit * m.perm).generate_swaps()) {
          const std::uint8_t qubits[2] = {a, b};
          scratch.apply(std::span<const std::uint8_t>(qubits, 2), gates::SWAP);
        }
        scratch.normalize_arg();
        // Compared, not hashed: noise that carries one amplitude across a grid boundary would
        // change a hash and report a sound class.
        if (is_first) {
          swap(first, scratch);
          is_first = false;
        } else if (scratch.cmp_tolerant(first) != 0) {
          failed[k] = 1;
          break;
        }
      }
    }
  });
  std::vector<ECC> out;
  for (std::size_t k = 0; k < size(); ++k) {
    if (failed[k] != 0) {
      out.push_back(at(k));
    }
  }
  return out;
}

ECCs ECCs::filter_single() const {
  ECCs out;
  out.nqubits = nqubits;
  ECC scratch;
  for (const EccView ecc : *this) {
    if (ecc.size() > 1) {
      scratch.members.resize(ecc.size());
      std::size_t j = 0;
      for (const MemberView m : ecc) {
        scratch.members[j].instrs.assign(m.instrs.begin(), m.instrs.end());
        scratch.members[j++].perm = m.perm;
      }
      out.push_back(scratch);
    }
  }
  return out;
}

std::size_t ECCs::count_classes(std::size_t min_members) const {
  std::size_t n = 0;
  for (const StoredClass& c : classes_) {
    n += c.member_count >= min_members;
  }
  return n;
}

std::vector<IdentityWitness> ECCs::to_identity_circuits() const {
  // Slot of each class's first identity, so classes fill their own slots in parallel.
  std::vector<std::size_t> offset(size() + 1, 0);
  for (std::size_t k = 0; k < size(); ++k) {
    const std::size_t n = classes_[k].member_count;
    offset[k + 1] = offset[k] + (n == 0 ? 0 : n - 1);
  }
  std::vector<IdentityWitness> out(offset.back());
  chunked(size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const EccView ecc = (*this)[k];
      if (ecc.size() < 2) {
        continue;
      }
      auto it = ecc.begin();
      const MemberView first = *it;
      const Circ initial = Circ::create({first.instrs.begin(), first.instrs.end()}, first.perm).inverse();
      std::size_t slot = offset[k];
      for (++it; it != ecc.end(); ++it) {
        const MemberView m = *it;
        Circ c = Circ::create({m.instrs.begin(), m.instrs.end()}, m.perm);
        IdentityCirc identity = (initial + c).rotate_representative();
        out[slot++] = IdentityWitness{std::move(identity), initial, std::move(c)};
      }
    }
  });
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::string ECCs::to_string() const {
  std::string s;
  bool first = true;
  for (const EccView ecc : *this) {
    if (ecc.size() < 2) {
      continue;
    }
    if (!first) {
      s += " & ";
    }
    first = false;
    s += ecc.to_ecc().to_string();
  }
  return s;
}

std::uint8_t ecc_symbols(const ECC& ecc) {
  unsigned used = 0;
  for (const EccMember& m : ecc.members) {
    for (const Instr32& i : m.instrs) {
      used |= i.gate.symbol_mask();
    }
  }
  return static_cast<std::uint8_t>(used);
}

std::vector<ECC> symbol_renamings(const ECC& ecc, unsigned nsymbols) {
  if (nsymbols > MAX_SYMBOLS) {
    refuse("cannot rename into " + std::to_string(nsymbols) + " symbols: there are " + std::to_string(MAX_SYMBOLS) +
           ", p0 to p" + std::to_string(MAX_SYMBOLS - 1));
  }
  std::vector<ECC> out{ecc};
  const std::uint8_t used = ecc_symbols(ecc);
  std::vector<std::uint8_t> from;
  for (unsigned s = 0; s < MAX_SYMBOLS; ++s) {
    if ((used >> s & 1u) != 0) {
      from.push_back(static_cast<std::uint8_t>(s));
    }
  }
  if (from.empty() || from.size() > nsymbols) {
    return out;
  }
  ECC self = ecc;
  canonical_labelling(self);
  std::vector<ECC> copies;
  for_each_injection(from, static_cast<std::uint8_t>((1u << nsymbols) - 1), [&](const SymbolMap& map) {
    ECC copy = ecc;
    for (EccMember& m : copy.members) {
      for (Instr32& i : m.instrs) {
        i = renamed(i, map);
      }
    }
    canonical_labelling(copy);
    if (copy != self) {
      copies.push_back(std::move(copy));
    }
  });
  std::sort(copies.begin(), copies.end());
  copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
  out.insert(out.end(), std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
  return out;
}

unsigned set_symbol_count(const ECCs& set) {
  unsigned used = 0;
  for (const EccView c : set) {
    for (const MemberView m : c) {
      for (const Instr32& i : m.instrs) {
        used |= i.gate.symbol_mask();
      }
    }
  }
  return static_cast<unsigned>(std::bit_width(used));
}

ECCs with_renamings(const ECCs& set, unsigned nsymbols) {
  std::vector<ECC> all;
  all.reserve(set.size());
  for (const EccView c : set) {
    std::vector<ECC> copies = symbol_renamings(c.to_ecc(), nsymbols);
    all.insert(all.end(), std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
  }
  // A set that holds the copies already (written by a search of every copy) keeps each once.
  std::stable_sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return ECCs(all, set.nqubits);
}

const ECCs& every_copy(const ECCs& set, std::optional<ECCs>& storage) {
  const unsigned n = set_symbol_count(set);
  if (n == 0) {
    return set;
  }
  storage.emplace(with_renamings(set, n));
  return *storage;
}

}  // namespace varnok
