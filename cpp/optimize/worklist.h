// The worklist of anchors the greedy phase and the search's descent visit, and the gates near a
// rewrite that go back on it: shared so that both phases revisit exactly the same places.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "optimize/dag.h"

namespace varnok::opt {

/// The anchors still to visit, each once, last pushed first.
class Worklist {
 public:
  void push(std::uint32_t id) {
    if (id >= queued_.size()) {
      queued_.resize(std::max<std::size_t>(id + 1, queued_.size() * 2), 0);
    }
    if (!queued_[id]) {
      queued_[id] = 1;
      stack_.push_back(id);
    }
  }
  bool pop(std::uint32_t& id) {
    if (stack_.empty()) {
      return false;
    }
    id = stack_.back();
    stack_.pop_back();
    queued_[id] = 0;
    return true;
  }

 private:
  std::vector<std::uint32_t> stack_;
  std::vector<std::uint8_t> queued_;
};

/// Pushes every gate within `radius` wire steps of the seeds, nearest last (so visited first).
class Neighbourhood {
 public:
  void push(const Dag& dag, std::span<const std::uint32_t> seeds, unsigned radius, Worklist& work) {
    if (stamp_.size() < dag.capacity()) {
      stamp_.resize(dag.capacity() * 2, 0);
    }
    if (++epoch_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      epoch_ = 1;
    }
    frontier_.clear();
    for (const std::uint32_t s : seeds) {
      if (dag.node(s).kind == Dag::Kind::GATE && stamp_[s] != epoch_) {
        stamp_[s] = epoch_;
        frontier_.push_back(s);
      }
    }
    std::size_t begin = 0;
    for (unsigned d = 0; d < radius; ++d) {
      const std::size_t end = frontier_.size();
      for (std::size_t i = begin; i < end; ++i) {
        const Dag::Node& n = dag.node(frontier_[i]);
        for (unsigned k = 0; k < n.wires; ++k) {
          for (const std::uint32_t m : {n.prev[k], n.next[k]}) {
            if (dag.node(m).kind == Dag::Kind::GATE && stamp_[m] != epoch_) {
              stamp_[m] = epoch_;
              frontier_.push_back(m);
            }
          }
        }
      }
      begin = end;
    }
    for (std::size_t i = frontier_.size(); i-- > 0;) {
      work.push(frontier_[i]);
    }
  }

 private:
  std::vector<std::uint32_t> stamp_;
  std::uint32_t epoch_ = 0;
  std::vector<std::uint32_t> frontier_;
};

}  // namespace varnok::opt
