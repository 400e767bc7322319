// A Quartz file written from classes that arrive one at a time, in set order, with their numbers
// in the set, in memory that does not grow with the set: for a set whose classes are merged from
// the processes that hold them. The file is byte for byte the one `dump_quartz_ready` (or
// `dump_quartz`) writes for the whole set.
//
// The file's order is not the set's (entries go by their sizes, then by key text, and hexadecimal
// keys of growing class numbers are not in text order), and the symbols of an entry, and whether
// it is left out, depend on the entries before it in the file. So each entry is spilled to an
// unnamed temporary file with its class's circuits, into a run per (sizes, digits of the class
// number, digits of the group): within a run, keys grow and compare as numbers, so each run is
// sorted, and the file is a merge of the runs. One pass over the merge names the symbols, the next
// writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "formats/quartz_plan.h"

namespace varnok {

class QuartzStreamWriter {
 public:
  /// Writes `path` (at `finish`), in the exact form or the Quartz-ready one; spills next to it.
  QuartzStreamWriter(std::string path, bool exact, const QuartzReadyOptions& options);
  ~QuartzStreamWriter();
  QuartzStreamWriter(const QuartzStreamWriter&) = delete;
  QuartzStreamWriter& operator=(const QuartzStreamWriter&) = delete;

  /// The class numbered `number` in the set; numbers grow from call to call.
  void add(const EccView& ecc, std::uint64_t number);
  /// Writes the file. The Quartz-ready form's summary, or nothing for the exact form.
  std::optional<QuartzReadySummary> finish();

 private:
  struct Run {
    std::vector<std::uint8_t> pending;                            ///< records not yet spilled
    std::vector<std::pair<std::uint64_t, std::uint32_t>> blocks;  ///< spilled (offset, size)
  };
  struct Entry;
  class Reader;
  /// Calls `f(entry, members)` for every entry in file order.
  template <class F>
  void in_file_order(F&& f);
  void spill(const quartz_plan::PlannedEntry& e, std::uint64_t number, std::span<const MemberView> members);
  void flush(Run& run);

  std::string path_;
  bool exact_;
  QuartzReadyOptions options_;
  quartz_plan::ClassPlanner planner_;
  int spill_fd_ = -1;
  std::uint64_t spill_end_ = 0;
  /// By (smallest circuit's gates, largest's, digits of the class number, digits of the group).
  std::map<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>, Run> runs_;
  std::vector<quartz_plan::PlannedEntry> planned_;
  std::vector<quartz_plan::ExactEntry> exact_entries_;
  std::vector<MemberView> members_;
};

}  // namespace varnok
