// The exact Quartz export: every class whole, one entry per distinct permutation among its members.
#include "formats/quartz_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circuit/encoding.h"
#include "formats/json_out.h"
#include "formats/quartz_plan.h"
#include "util/file_io.h"
#include "util/interrupt.h"
#include "util/postcard.h"

namespace varnok {

namespace {

/// A JSON refusal of this writer (not a sink failure).
struct JsonRefusal {
  // Carries the bare reason; `ExactEntryWriter::entry` prefixes it with "Failed to write JSON: ".
  std::string why;
};

/// One object entry: a group of a class, relative to the permutation of member `relative`.
struct Entry {
  std::string key;
  std::uint32_t cls;
  // Index of the member whose inverted permutation every member of the entry is written relative
  // to.
  std::uint32_t relative;
};

/// The groups of every class of two or more members, keyed "{class:x}_{group}", in key byte order.
std::vector<Entry> quartz_entries(const ECCs& eccs, std::span<const std::uint64_t> class_numbers) {
  std::vector<Entry> entries;
  std::vector<quartz_plan::ExactEntry> mine;
  std::vector<MemberView> members;
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    members.assign(eccs[k].begin(), eccs[k].end());
    mine.clear();
    quartz_plan::exact_entries(members, class_numbers.empty() ? k : class_numbers[k], mine);
    for (quartz_plan::ExactEntry& e : mine) {
      entries.push_back(Entry{std::move(e.key), static_cast<std::uint32_t>(k), e.relative});
    }
  }
  // std::string compares as unsigned bytes: "10_0" < "1_0" < "a_0".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return entries;
}

/// Gate names checked and looked up once per gate.
class GateNames {
 public:
  // The first call for a gate checks its name and UTF-8 validity and throws `JsonRefusal` on
  // failure. Later calls return the cached string, which stays valid because the slots are
  // optionals inside a vector that only grows.
  const std::string& operator()(Gate16 g) {
    if (g.idx >= names_.size()) {
      names_.resize(std::size_t{g.idx} + 1);
    }
    std::optional<std::string>& name = names_[g.idx];
    if (!name) {
      if (auto fault = gate_name_fault(g)) {
        throw JsonRefusal{std::move(*fault)};
      }
      if (!is_valid_utf8(g.display())) {
        throw JsonRefusal{"gate name is not valid UTF-8"};
      }
      name = g.display();
    }
    return *name;
  }

 private:
  std::vector<std::optional<std::string>> names_;
};

// Writes [[qubit count, gate count],[gates]], with each swap appended as a SWAP gate after the
// instructions, and counted in the gate count.
void write_circuit(JsonOut& out, GateNames& names, std::span<const Instr32> instrs,
                   std::span<const std::pair<std::uint8_t, std::uint8_t>> swaps) {
  out.raw("[[");
  out.number(quartz_qubit_count(instrs, swaps));
  out.ch(',');
  out.number(instrs.size() + swaps.size());
  out.raw("],[");
  bool first = true;
  const auto gate = [&](const std::string& name, const std::uint8_t* qubits, unsigned n) {
    if (!first) {
      out.ch(',');
    }
    first = false;
    write_quartz_gate(out, name, qubits, n);
  };
  for (const Instr32& i : instrs) {
    gate(names(i.gate), i.qargs.slots, i.qargs.len());
  }
  for (const auto& [a, b] : swaps) {
    const std::uint8_t qubits[2] = {a, b};
    gate(names(gates::SWAP), qubits, 2);
  }
  out.raw("]]");
}

}  // namespace

// Class number in lowercase hex, group in decimal: class 26, group 3 gives "1a_3". Sixteen hex
// digits hold any 64-bit value.
std::string quartz_key(std::uint64_t cls, std::uint64_t group) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, cls, 16).ptr;
  return std::string(digits, end) + "_" + std::to_string(group);
}

// The largest qubit index plus one; with no instructions and no swaps the result is 1.
unsigned quartz_qubit_count(std::span<const Instr32> instrs,
                            std::span<const std::pair<std::uint8_t, std::uint8_t>> swaps) {
  unsigned q = 0;
  for (const Instr32& i : instrs) {
    q = std::max<unsigned>(q, i.largest_qubit());
  }
  for (const auto& [a, b] : swaps) {
    q = std::max<unsigned>(q, std::max(a, b));
  }
  return q + 1;
}

// Sink failures (`FileWriteError`) become `DataError` here; gate-name refusals are converted
// inside `entry`.
void write_quartz(ByteSink& sink, const ECCs& eccs, std::span<const std::uint64_t> class_numbers) {
  try {
    JsonOut out(sink);
    quartz_plan::ExactEntryWriter writer(out);
    const std::vector<Entry> entries = quartz_entries(eccs, class_numbers);
    std::vector<MemberView> members;
    InterruptPacer pacer;
    for (const Entry& entry : entries) {
      members.assign(eccs[entry.cls].begin(), eccs[entry.cls].end());
      pacer.add(members.size());
      writer.entry(entry.key, members, entry.relative);
    }
    writer.finish();
    out.flush();
  } catch (const FileWriteError& e) {
    throw DataError(std::string("Failed to write JSON: ") + e.what());
  }
}

namespace quartz_plan {

// One entry per distinct permutation: member j joins member i's group when p_i⁻¹·p_j is the
// identity. The first uncovered member is the group's relative member. Group numbers restart at 0
// per class, e.g. permutations A, B, A give group 0 relative 0 and group 1 relative 1. Starting j
// at i suffices, since earlier members are already covered.
void exact_entries(std::span<const MemberView> members, std::uint64_t number, std::vector<ExactEntry>& out) {
  if (members.size() < 2) {
    return;
  }
  std::vector<bool> covered(members.size(), false);
  std::uint64_t group = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (covered[i]) {
      continue;
    }
    const Permut32 inv = members[i].perm.inv();
    for (std::size_t j = i; j < members.size(); ++j) {
      if ((inv * members[j].perm).is_identity()) {
        covered[j] = true;
      }
    }
    out.push_back(ExactEntry{quartz_key(number, group++), static_cast<std::uint32_t>(i)});
  }
}

class ExactNames : public GateNames {};

// Opens the output with "[[[0],[0]],{"; the order is constructor, `entry` per key, then `finish`,
// which closes it.
ExactEntryWriter::ExactEntryWriter(JsonOut& out) : out_(out), names_(std::make_unique<ExactNames>()) {
  out_.raw("[[[0],[0]],{");
}

ExactEntryWriter::~ExactEntryWriter() = default;

// Every member of the class is written, not only the group's; each gets the swaps of
// p_relative⁻¹·p_j, so the relative member itself gets none. `swaps_` is a buffer reused across
// members.
void ExactEntryWriter::entry(const std::string& key, std::span<const MemberView> members, std::uint32_t relative) {
  try {
    if (!first_) {
      out_.ch(',');
    }
    first_ = false;
    out_.string(key);
    out_.raw(":[");
    const Permut32 inv = members[relative].perm.inv();
    for (std::size_t j = 0; j < members.size(); ++j) {
      if (j != 0) {
        out_.ch(',');
      }
      swaps_ = (inv * members[j].perm).generate_swaps();
      write_circuit(out_, *names_, members[j].instrs, swaps_);
    }
    out_.ch(']');
  } catch (const JsonRefusal& e) {
    throw DataError("Failed to write JSON: " + e.why);
  }
}

void ExactEntryWriter::finish() { out_.raw("}]"); }

}  // namespace quartz_plan

std::string quartz_json(const ECCs& eccs) {
  VectorSink sink;
  write_quartz(sink, eccs);
  return std::string(sink.bytes.begin(), sink.bytes.end());
}

void dump_quartz(const ECCs& eccs, const std::string& path, std::span<const std::uint64_t> class_numbers) {
  write_json_file(path, [&](ByteSink& sink) { write_quartz(sink, eccs, class_numbers); });
}

}  // namespace varnok
