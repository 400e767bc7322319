// Writing one set's files from sorted pieces that several processes hold (the shards of a search
// spread over a cluster): a k-way merge in class order, written as it goes, so that no process
// holds the whole set. The files are byte for byte those of the whole set written at once.
//
// The binary file is streamed class by class; the Quartz file, whose order is not the set's, is
// spilled entry by entry and written at the end (formats/quartz_stream.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/ecc_files.h"
#include "formats/quartz_rules.h"
#include "formats/quartz_stream.h"
#include "util/file_io.h"
#include "util/postcard.h"

namespace varnok {

struct SetMergeOptions {
  std::string binary;       ///< the binary file's path; empty: none
  std::string json;         ///< the Quartz file's path; empty: none
  bool json_exact = false;  ///< the exact form instead of the Quartz-ready one
  bool swap_rules = false;
  bool strict = false;
};

class SetMergeWriter {
 public:
  /// `classes` in all, on `nqubits` qubits, from `sources` pieces sorted by `compare_classes`.
  /// Creates the files (FileError as `dump_postcard` does).
  SetMergeWriter(unsigned sources, std::uint64_t classes, std::size_t nqubits, SetMergeOptions options);
  ~SetMergeWriter();
  SetMergeWriter(const SetMergeWriter&) = delete;
  SetMergeWriter& operator=(const SetMergeWriter&) = delete;

  /// The next piece of `source`, sorted and following its previous piece; an empty piece: the
  /// source has no more.
  void feed(unsigned source, ECCs piece);
  /// Writes classes in order while every source that is not done has one waiting. Returns the
  /// source whose next piece is needed, or -1 once every source is done.
  int run();
  /// Finishes the files once `run` returned -1: the binary file's end, then the Quartz file. The
  /// Quartz-ready form's summary, if written. Nothing is renamed into place before this.
  std::optional<QuartzReadySummary> finish();

 private:
  struct Source {
    ECCs piece;
    std::size_t next = 0;
    bool done = false;
  };
  SetMergeOptions options_;
  std::uint64_t classes_;
  std::uint64_t written_ = 0;
  std::size_t nqubits_;
  std::vector<Source> sources_;
  std::unique_ptr<AtomicFileWriter> binary_file_;
  std::unique_ptr<PostcardWriter> binary_;
  std::unique_ptr<EccStreamWriter> stream_;
  std::unique_ptr<QuartzStreamWriter> json_;
};

}  // namespace varnok
