// Identity subcircuits: a selected group of an identity's gates. Because an identity stays an
// identity under rotation, a connected, convex selection can be gathered into one contiguous block;
// the block followed by the rest is then an identity, so the block can be traded for the inverse
// of the rest. The prover derives new identities this way.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "identity/circ.h"
#include "identity/identity_circ.h"
#include "util/thread_pool.h"

namespace varnok {

/// Identities of this many instructions or more have no subset table.
inline constexpr std::size_t MAX_SPLIT_LEN = 20;

/// The subsets of positions 0..n-1 tried as subcircuits of an identity of n instructions, as bit
/// masks (bit i: position i): sizes 0 to n/2+1, lexicographic by position list within one size.
/// The whole table is built once per process; n >= 20 is an index internal error.
[[nodiscard]] std::span<const std::uint32_t> combinations(std::size_t n);

/// The ascending positions of a subset mask.
[[nodiscard]] std::vector<std::uint8_t> mask_positions(std::uint32_t mask);

/// The cyclic wire neighbours of every instruction of an identity, computed once and shared by all
/// selections of that identity.
struct Neighbours {
  static constexpr std::uint32_t NONE = 0xffffffffu;
  /// forward[i][k] / backward[i][k]: next / previous instruction on the k-th qubit of instruction i.
  std::vector<std::array<std::uint32_t, 2>> forward;
  std::vector<std::array<std::uint32_t, 2>> backward;
  /// adjacent[i]: bit j set when j is a neighbour of instruction i either way, on any qubit.
  std::vector<std::uint32_t> adjacent;
  /// Bit i set when an entry of instruction i is unset.
  std::uint32_t unset = 0;

  explicit Neighbours(const IdentityCirc& identity);
};

/// The non-empty subsets of the subset table of the identity of `neighbours` that are connected
/// along its wires either way, in table order: a superset of the selections that pass
/// `is_connected`, found without trying every subset. An identity of 20 instructions or more is
/// the table's index internal error.
[[nodiscard]] std::vector<std::uint32_t> connected_subsets(const Neighbours& neighbours);

/// A selection of instructions of an identity (at most 32 of them), as a bit mask.
class IdentitySubcircuit {
 public:
  /// `identity` and `neighbours` are borrowed and must outlive the selection.
  IdentitySubcircuit(const IdentityCirc& identity, std::uint32_t gates, const Neighbours& neighbours);
  /// Computes the neighbours itself; `gates` has one flag per instruction.
  IdentitySubcircuit(const IdentityCirc& identity, const std::vector<bool>& gates);

  [[nodiscard]] std::uint32_t gates() const { return gates_; }

  /// True when the selected gates form one piece along the wires (or nothing is selected).
  [[nodiscard]] bool is_connected() const;
  /// The qubits (as stored) on which wires enter / leave the selection, in position order.
  [[nodiscard]] std::vector<std::uint8_t> inputs() const;
  [[nodiscard]] std::vector<std::uint8_t> outputs() const;
  /// No qubit enters twice and no qubit leaves twice.
  [[nodiscard]] bool is_convex() const;
  /// The selection gathered into a block with identity permutation, and the remaining circuit;
  /// nothing when commuting cannot gather it.
  [[nodiscard]] std::optional<std::pair<Circ, Circ>> split() const;

 private:
  template <bool Forward, class F>
  bool for_each_boundary(F&& yield) const;

  const IdentityCirc* identity_;
  std::uint32_t gates_;
  std::optional<Neighbours> own_;
  const Neighbours* neighbours_;
};

/// Number of subsets handed to one pool task.
inline constexpr std::size_t SPLIT_CHUNK = 8;

/// Calls `visit(block, rest, out)` for every admissible selection (connected, convex, splittable)
/// among `subsets` of `identity`, in order, on the calling thread.
template <class T, class F>
void visit_subcircuit_splits(const IdentityCirc& identity, std::span<const std::uint32_t> subsets,
                             const Neighbours& neighbours, const F& visit, std::vector<T>& out) {
  for (const std::uint32_t gates : subsets) {
    const IdentitySubcircuit sub(identity, gates, neighbours);
    if (!sub.is_connected() || !sub.is_convex()) {
      continue;
    }
    if (auto pair = sub.split()) {
      visit(pair->first, pair->second, out);
    }
  }
}

/// As `par_map_subcircuit_splits`, all on the calling thread: for callers that already share their
/// work out at a coarser grain.
template <class T, class F>
std::vector<T> map_subcircuit_splits(const IdentityCirc& identity, const F& visit) {
  (void)combinations(identity.len());  // refuses identities without a table before any other work
  const Neighbours neighbours(identity);
  const std::vector<std::uint32_t> subsets = connected_subsets(neighbours);
  std::vector<T> out;
  visit_subcircuit_splits<T>(identity, subsets, neighbours, visit, out);
  return out;
}

/// For every admissible selection of `identity` drawn from its subset table, calls
/// `visit(block, rest, out)` on the pool, where `out` is a vector<T> private to the task; returns
/// all outputs in subset order, whatever the thread count.
template <class T, class F>
std::vector<T> par_map_subcircuit_splits(const IdentityCirc& identity, const F& visit) {
  (void)combinations(identity.len());  // refuses identities without a table before any other work
  const Neighbours neighbours(identity);
  const std::vector<std::uint32_t> subsets = connected_subsets(neighbours);
  const std::size_t chunks = (subsets.size() + SPLIT_CHUNK - 1) / SPLIT_CHUNK;
  std::vector<std::vector<T>> parts(chunks);
  parallel_for(chunks, [&](std::size_t c) {
    const std::size_t begin = c * SPLIT_CHUNK;
    const std::size_t end = std::min(subsets.size(), begin + SPLIT_CHUNK);
    visit_subcircuit_splits<T>(identity, std::span(subsets).subspan(begin, end - begin), neighbours, visit, parts[c]);
  });
  std::size_t total = 0;
  for (const auto& p : parts) {
    total += p.size();
  }
  std::vector<T> out;
  out.reserve(total);
  for (auto& p : parts) {
    std::move(p.begin(), p.end(), std::back_inserter(out));
  }
  return out;
}

/// Every (block, rest) pair of the admissible selections of `identity`, in subset order.
[[nodiscard]] std::vector<std::pair<Circ, Circ>> par_subcircuit_splits(const IdentityCirc& identity);

}  // namespace varnok
