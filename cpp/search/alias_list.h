// Shared-tail instruction lists. A stored circuit is one 8-byte cell: its last instruction and the
// index of the cell holding the rest, so a child circuit costs one cell and shares its parent's.
// Cells live in an arena that maps hold by shared ownership: a map made from another shares its
// arena, and the cells go when the last map holding them does.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "circuit/instr.h"
#include "util/segmented_pool.h"

namespace varnok {

/// A list: the index of its first cell (the circuit's last instruction), or `ALIAS_NIL` when empty.
using AliasList = std::uint32_t;
inline constexpr AliasList ALIAS_NIL = UINT32_MAX;

/// One list cell: a packed `Instr32` and the index of the tail.
struct AliasCell {
  std::uint32_t head;
  AliasList tail;
};
static_assert(sizeof(AliasCell) == 8);

[[nodiscard]] inline std::uint32_t pack_instr(Instr32 instr) { return std::bit_cast<std::uint32_t>(instr); }
[[nodiscard]] inline Instr32 unpack_instr(std::uint32_t word) { return std::bit_cast<Instr32>(word); }

class AliasArena {
 public:
  /// `max_cells` below 2^32 - 1 only to test the limit.
  explicit AliasArena(std::uint64_t max_cells = UINT32_MAX) : cells_(max_cells, "circuit cells") {}

  /// A new list: `head` followed by the shared `tail`. Fails with an internal error, never wraps,
  /// once the arena is full.
  AliasList cons(Instr32 head, AliasList tail) {
    const std::uint32_t i = cells_.allocate(1);
    cells_[i] = AliasCell{pack_instr(head), tail};
    return i;
  }

  [[nodiscard]] Instr32 head(AliasList list) const { return unpack_instr(cells_[list].head); }
  [[nodiscard]] AliasList tail(AliasList list) const { return cells_[list].tail; }

  /// Calls `f` on each instruction from the last to the first.
  template <class F>
  void for_each(AliasList list, F&& f) const {
    for (; list != ALIAS_NIL; list = cells_[list].tail) {
      f(unpack_instr(cells_[list].head));
    }
  }
  /// Replaces `out` with the circuit in order (first instruction first), reusing its storage.
  void collect_in_order(AliasList list, std::vector<Instr32>& out) const;
  [[nodiscard]] std::vector<Instr32> in_order(AliasList list) const {
    std::vector<Instr32> out;
    collect_in_order(list, out);
    return out;
  }
  [[nodiscard]] std::size_t length(AliasList list) const {
    std::size_t n = 0;
    for (; list != ALIAS_NIL; list = cells_[list].tail) {
      ++n;
    }
    return n;
  }

  [[nodiscard]] std::uint64_t cell_count() const { return cells_.size(); }
  [[nodiscard]] std::uint64_t capacity_bytes() const { return cells_.capacity_bytes(); }

 private:
  SegmentedPool<AliasCell> cells_;
};

}  // namespace varnok
