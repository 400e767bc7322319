/*
 * Merges the classes of a set, held in pieces by several sources, into one stream in
 * compare_classes order, writing each class to a postcard stream, a Quartz JSON stream, or both.
 * Callers alternate feed and run: run repeatedly takes the least pending class across sources and
 * returns a source's index when its piece runs out, so the caller can feed that source's next
 * piece. An empty piece marks a source done. finish checks the merged count against the announced
 * one before finishing the outputs.
 */
#include "formats/set_merge.h"

#include <utility>

#include "util/error.h"
#include "util/interrupt.h"

namespace varnok {

SetMergeWriter::SetMergeWriter(unsigned sources, std::uint64_t classes, std::size_t nqubits, SetMergeOptions options)
    : options_(std::move(options)), classes_(classes), nqubits_(nqubits), sources_(sources) {
  if (!options_.json.empty()) {
    QuartzReadyOptions ready;
    ready.swap_rules = options_.swap_rules;
    ready.strict = options_.strict;
    json_ = std::make_unique<QuartzStreamWriter>(options_.json, options_.json_exact, ready);
  }
  if (!options_.binary.empty()) {
    binary_file_ = std::make_unique<AtomicFileWriter>(options_.binary);
    binary_ = std::make_unique<PostcardWriter>(*binary_file_);
    writing_postcard([&] { stream_ = std::make_unique<EccStreamWriter>(*binary_, classes, nqubits); });
  }
}

SetMergeWriter::~SetMergeWriter() = default;

void SetMergeWriter::feed(unsigned source, ECCs piece) {
  // A piece is accepted only for a source that exists and is not done. An empty piece ends that
  // source.
  check(source < sources_.size() && !sources_[source].done, "SetMergeWriter: a piece for no waiting source");
  Source& s = sources_[source];
  s.done = piece.empty();
  s.piece = std::move(piece);
  s.next = 0;
}

int SetMergeWriter::run() {
  InterruptPacer pacer;
  for (;;) {
    std::size_t best = sources_.size();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      Source& s = sources_[i];
      if (s.done) {
        continue;
      }
      // A merge cannot continue while one live source is out of classes, since its next piece
      // might hold the least class.
      if (s.next == s.piece.size()) {
        return static_cast<int>(i);
      }
      if (best == sources_.size() || compare_classes(s.piece[s.next], sources_[best].piece[sources_[best].next]) < 0) {
        best = i;
      }
    }
    if (best == sources_.size()) {
      // Every source is done.
      return -1;
    }
    Source& s = sources_[best];
    const EccView ecc = s.piece[s.next++];
    pacer.add(ecc.size());
    if (stream_) {
      writing_postcard([&] { stream_->add(ecc); });
    }
    if (json_) {
      // written_ grows by one per class, giving QuartzStreamWriter::add the growing class numbers
      // it requires.
      json_->add(ecc, written_);
    }
    ++written_;
  }
}

std::optional<QuartzReadySummary> SetMergeWriter::finish() {
  // The count is checked before anything is committed, so a short or long merge fails without
  // committing the binary file.
  if (written_ != classes_) {
    fail("SetMergeWriter: " + std::to_string(written_) + " classes merged where " + std::to_string(classes_) +
         " were announced");
  }
  if (stream_) {
    writing_postcard([&] {
      stream_->finish();
      binary_->flush();
      binary_file_->commit();
    });
  }
  if (!json_) {
    return std::nullopt;
  }
  return json_->finish();
}

}  // namespace varnok
