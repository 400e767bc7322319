/*
 * Streams a Quartz export, exact or Quartz-ready, without holding every entry in memory. `add`
 * plans each class's entries and spills each one as a length-prefixed binary record into a run
 * keyed by (smallest gates, largest gates, hex digits of the class number, digits of the group
 * number). Runs are buffered and written in blocks to an unnamed temporary file. `finish` flushes
 * the runs, then merges the runs of each gate-count pair by key text to replay entries in file
 * order. The Quartz-ready path replays twice: once to choose kept entries and name their symbols,
 * then to write them. All `add` calls come before `finish`.
 */
#include "formats/quartz_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "search/alias_list.h"
#include "util/error.h"
#include "util/file_io.h"
#include "util/interrupt.h"

namespace varnok {

namespace {

using quartz_plan::PlannedEntry;

/// Spilled blocks: big enough that reading back takes few calls, small enough for hundreds of runs.
constexpr std::size_t BLOCK_BYTES = 16384;

// Reports errno from the failing call, using the same "Failed to write JSON" prefix as
// `write_json_file`.
[[noreturn]] void spill_failed(const char* what) {
  throw DataError(std::string("Failed to write JSON: spilling entries to a temporary file: ") + what + ": " +
                  std::strerror(errno));
}

/// An unnamed temporary file in `folder` (gone with its descriptor), or -1.
int unnamed_file(const std::string& folder) {
#ifdef O_TMPFILE
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    return fd;
  }
#endif
  std::string name = folder + "/.varnok-spill-XXXXXX";
  const int fd2 = ::mkstemp(name.data());
  if (fd2 >= 0) {
    ::unlink(name.c_str());
  }
  return fd2;
}

// Appends v's raw bytes in host order. Only this process reads the unnamed file back, so no fixed
// byte order is needed.
template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

template <class T>
T take(const std::uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  p += sizeof(T);
  return v;
}

// The number of base digits of v, 1 for 0; for example 16 in base 16 is "10", giving 2.
std::size_t digits(std::uint64_t v, unsigned base) {
  std::size_t n = 1;
  while (v >= base) {
    v /= base;
    ++n;
  }
  return n;
}

}  // namespace

/// A spilled entry read back: the entry and its class's members.
struct QuartzStreamWriter::Entry {
  PlannedEntry e;
  std::uint64_t number = 0;
  std::vector<EccMember> members;
  std::vector<MemberView> views;

  // Mirrors `spill`'s layout after the length prefix. `rename` and `halved_symbols` are not
  // stored, so they are reset here for the namer to fill. The views point into `members` and are
  // built only after it stops resizing.
  void decode(const std::uint8_t* p) {
    e.rename.fill(quartz_plan::NO_SYMBOL);
    e.halved_symbols = 0;
    number = take<std::uint64_t>(p);
    const auto keylen = take<std::uint16_t>(p);
    e.key.assign(reinterpret_cast<const char*>(p), keylen);
    p += keylen;
    e.exact = take<std::uint8_t>(p) != 0;
    e.relative_inv = Permut32::from_raw(take<std::uint32_t>(p));
    e.qubits = take<std::uint32_t>(p);
    e.min_gates = take<std::uint32_t>(p);
    e.max_gates = take<std::uint32_t>(p);
    e.members.resize(take<std::uint32_t>(p));
    for (std::uint32_t& j : e.members) {
      j = take<std::uint32_t>(p);
    }
    members.resize(take<std::uint32_t>(p));
    for (EccMember& m : members) {
      m.perm = Permut32::from_raw(take<std::uint32_t>(p));
      m.instrs.resize(take<std::uint32_t>(p));
      for (Instr32& i : m.instrs) {
        i = unpack_instr(take<std::uint32_t>(p));
      }
    }
    views.clear();
    for (const EccMember& m : members) {
      views.push_back(MemberView{m.instrs, m.perm});
    }
  }
};

/// Reads one run's records back in order.
class QuartzStreamWriter::Reader {
 public:
  Reader(int fd, const Run& run) : fd_(fd), run_(&run) {}

  /// Decodes the next record into `entry`; false when the run is done.
  bool next(Entry& entry) {
    // Loads the next block once the current one is used up. Blocks hold only whole records because
    // `flush` runs only after a record is complete.
    while (pos_ == block_.size()) {
      if (block_index_ == run_->blocks.size()) {
        return false;
      }
      const auto [offset, size] = run_->blocks[block_index_++];
      block_.resize(size);
      std::size_t done = 0;
      while (done < size) {
        // pread may return fewer bytes than asked, so it loops; 0 or an error is a failure.
        const ssize_t n = ::pread(fd_, block_.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
          spill_failed("reading back");
        }
        done += static_cast<std::size_t>(n);
      }
      pos_ = 0;
    }
    const std::uint8_t* p = block_.data() + pos_;
    const auto length = take<std::uint32_t>(p);
    entry.decode(p);
    // Advances past the 4-byte prefix and the record body.
    pos_ += 4 + length;
    return true;
  }

 private:
  int fd_;
  const Run* run_;
  std::size_t block_index_ = 0;
  std::vector<std::uint8_t> block_;
  std::size_t pos_ = 0;
};

QuartzStreamWriter::QuartzStreamWriter(std::string path, bool exact, const QuartzReadyOptions& options)
    : path_(std::move(path)), exact_(exact), options_(options), planner_(options) {
  options_.class_numbers = {};
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(path_, ec).parent_path();
  spill_fd_ = unnamed_file(folder.string());
  // First tried beside the target; the system's temporary folder is the fallback.
  if (spill_fd_ < 0) {  // a device's folder, say: the system's temporary folder instead
    spill_fd_ = unnamed_file(std::filesystem::temp_directory_path(ec).string());
  }
  if (spill_fd_ < 0) {
    spill_failed("creating it");
  }
}

QuartzStreamWriter::~QuartzStreamWriter() {
  if (spill_fd_ >= 0) {
    ::close(spill_fd_);
  }
}

void QuartzStreamWriter::add(const EccView& ecc, std::uint64_t number) {
  // A class of one member gives no entry in either form.
  if (ecc.size() < 2) {
    return;
  }
  members_.assign(ecc.begin(), ecc.end());
  if (exact_) {
    exact_entries_.clear();
    quartz_plan::exact_entries(members_, number, exact_entries_);
    for (quartz_plan::ExactEntry& x : exact_entries_) {
      PlannedEntry e;
      e.key = std::move(x.key);
      e.exact = true;
      e.members = {x.relative};
      // Exact entries carry 0 as their smallest gate count, so only the other key parts order
      // their runs.
      e.min_gates = 0;
      spill(e, number, members_);
    }
    return;
  }
  planned_.clear();
  planner_.add(members_, 0, number, planned_);
  for (const PlannedEntry& e : planned_) {
    spill(e, number, members_);
  }
}

void QuartzStreamWriter::spill(const PlannedEntry& e, std::uint64_t number, std::span<const MemberView> members) {
  // Counts the characters after '_': for "1a_12" that is 5 − 2 − 1 = 2.
  const std::size_t group_digits = e.key.size() - e.key.find('_') - 1;
  Run& run = runs_[{e.min_gates, e.max_gates, digits(number, 16), group_digits}];
  std::vector<std::uint8_t>& out = run.pending;
  const std::size_t start = out.size();
  // A placeholder that is patched once the record's size is known, so the reader can step over the
  // whole record.
  put(out, std::uint32_t{0});  // the length, filled in below
  put(out, number);
  put(out, static_cast<std::uint16_t>(e.key.size()));
  out.insert(out.end(), e.key.begin(), e.key.end());
  put(out, static_cast<std::uint8_t>(e.exact));
  put(out, e.relative_inv.raw);
  put(out, static_cast<std::uint32_t>(e.qubits));
  put(out, static_cast<std::uint32_t>(e.min_gates));
  put(out, static_cast<std::uint32_t>(e.max_gates));
  put(out, static_cast<std::uint32_t>(e.members.size()));
  for (const std::uint32_t j : e.members) {
    put(out, j);
  }
  put(out, static_cast<std::uint32_t>(members.size()));
  for (const MemberView& m : members) {
    put(out, m.perm.raw);
    put(out, static_cast<std::uint32_t>(m.instrs.size()));
    for (const Instr32& i : m.instrs) {
      put(out, pack_instr(i));
    }
  }
  const auto length = static_cast<std::uint32_t>(out.size() - start - 4);
  std::memcpy(out.data() + start, &length, 4);
  // A block may exceed BLOCK_BYTES by at most one record, and it never splits one.
  if (out.size() >= BLOCK_BYTES) {
    flush(run);
  }
}

// Appends the run's pending bytes at `spill_end_` and records (offset, size) as one block of that
// run, looping over short writes.
void QuartzStreamWriter::flush(Run& run) {
  if (run.pending.empty()) {
    return;
  }
  std::size_t done = 0;
  while (done < run.pending.size()) {
    const ssize_t n = ::pwrite(spill_fd_, run.pending.data() + done, run.pending.size() - done,
                               static_cast<off_t>(spill_end_ + done));
    if (n <= 0) {
      spill_failed("writing");
    }
    done += static_cast<std::size_t>(n);
  }
  run.blocks.emplace_back(spill_end_, static_cast<std::uint32_t>(run.pending.size()));
  spill_end_ += run.pending.size();
  run.pending.clear();
}

template <class F>
void QuartzStreamWriter::in_file_order(F&& f) {
  InterruptPacer pacer;
  // Runs sharing a (smallest, largest) gate pair sit next to each other in `runs_`'s key order,
  // and they are merged together.
  for (auto group = runs_.begin(); group != runs_.end();) {
    // The runs of one pair of sizes, merged by key text.
    auto end = group;
    std::vector<Reader> readers;
    while (end != runs_.end() && std::get<0>(end->first) == std::get<0>(group->first) &&
           std::get<1>(end->first) == std::get<1>(group->first)) {
      readers.emplace_back(spill_fd_, end->second);
      ++end;
    }
    std::vector<Entry> heads(readers.size());
    std::vector<bool> live(readers.size());
    for (std::size_t r = 0; r < readers.size(); ++r) {
      live[r] = readers[r].next(heads[r]);
    }
    // Picks the smallest head key by a linear scan, keeping the earlier run on ties. Within each
    // run, records stay in the order `add` spilled them.
    for (;;) {
      std::size_t best = readers.size();
      for (std::size_t r = 0; r < readers.size(); ++r) {
        if (live[r] && (best == readers.size() || heads[r].e.key < heads[best].e.key)) {
          best = r;
        }
      }
      if (best == readers.size()) {
        break;
      }
      pacer.add(heads[best].views.size());
      f(heads[best]);
      live[best] = readers[best].next(heads[best]);
    }
    group = end;
  }
}

std::optional<QuartzReadySummary> QuartzStreamWriter::finish() {
  // Pending bytes go to the file first so that the readers see every record.
  for (auto& [_, run] : runs_) {
    flush(run);
  }
  if (exact_) {
    write_json_file(path_, [&](ByteSink& sink) {
      JsonOut out(sink);
      quartz_plan::ExactEntryWriter writer(out);
      in_file_order([&](Entry& x) { writer.entry(x.e.key, x.views, x.e.members[0]); });
      writer.finish();
      out.flush();
    });
    // The exact form has no summary to return.
    return std::nullopt;
  }
  QuartzReadySummary s = planner_.summary();
  quartz_plan::refuse_unsupported(s, options_);  // before the target is touched
  // The symbols, in file order: which entries stay, their names, the header.
  quartz_plan::SymbolNamer namer;
  std::vector<bool> keep;
  std::vector<std::array<std::uint8_t, MAX_SYMBOLS>> renames;
  std::vector<std::uint8_t> halved;
  std::vector<std::uint64_t> classes;
  std::size_t swap_entries = 0;
  // First pass: `keep` is indexed by position in file order, while `renames`, `halved` and
  // `classes` are indexed by kept entries. The spill file does not change, so the second pass
  // replays the same order.
  in_file_order([&](Entry& x) {
    const bool kept = namer.name(x.e, x.views, s);
    keep.push_back(kept);
    if (kept) {
      renames.push_back(x.e.rename);
      halved.push_back(x.e.halved_symbols);
      classes.push_back(x.number);
      swap_entries += x.e.exact;
    }
  });
  s.entries = renames.size();
  s.swap_entries = swap_entries;
  // Distinct class numbers: for example 1, 1, 3 gives 2. The swap then releases the vector's
  // memory.
  std::sort(classes.begin(), classes.end());
  s.classes = static_cast<std::size_t>(std::unique(classes.begin(), classes.end()) - classes.begin());
  std::vector<std::uint64_t>().swap(classes);
  const quartz_plan::ParamHeader header = namer.header();
  write_json_file(path_, [&](ByteSink& sink) {
    JsonOut out(sink);
    quartz_plan::ReadyEntryWriter writer(out, header);
    std::size_t at = 0, written = 0;
    in_file_order([&](Entry& x) {
      // Restores the names chosen in the first pass, because decoding reset them.
      if (keep[at++]) {
        x.e.rename = renames[written];
        x.e.halved_symbols = halved[written];
        ++written;
        writer.entry(x.e, x.views);
      }
    });
    writer.finish();
    out.flush();
  });
  return s;
}

}  // namespace varnok
