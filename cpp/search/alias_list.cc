/*
 * Flattens a shared-tail list into first-to-last order by walking it back to front, then
 * reversing.
 */
#include "search/alias_list.h"

#include <algorithm>

namespace varnok {

void AliasArena::collect_in_order(AliasList list, std::vector<Instr32>& out) const {
  out.clear();
  for_each(list, [&](Instr32 i) { out.push_back(i); });
  std::reverse(out.begin(), out.end());
}

}  // namespace varnok
