// The JSON rule files of the Quartz circuit optimiser: the exact export, rule files the optimiser can
// use as they are, and Quartz ECC files read back.
//
// Exact export: [[[0],[0]],{key: [circuit, ...], ...}], written compactly with keys in byte order.
// Every class of two or more members contributes one entry per distinct permutation among its
// members ("{class index in hex}_{group}"); each entry lists every member of the class with swaps
// realising its permutation relative to the group's member. A circuit is [[qubits, gates], [[name,
// ["Q0", ...], ["Q0", ...]], ...]]. It keeps every class whole, with SWAP instructions realising
// the members' permutations, each circuit declaring the qubits it uses and every gate by its own name.
//
// Quartz's reader takes that form at face value, with three unsound or fatal consequences: circuits
// of one entry that declare different qubit counts crash it, a name it does not know is read as h,
// and constant parameters are ignored. Materialised swaps only match circuits that hold the same
// swaps. The Quartz-ready form therefore writes, per class:
//   - one entry per group of two or more members sharing one permutation: equal operators (up to
//     phase) without any swap; a class whose members all differ in permutation yields none;
//   - on request (`swap_rules`), also the exact form's entries, for classes with two or more
//     distinct permutations (the only ones whose exact entries hold swaps);
//   - in every entry, one qubit count for all circuits: the largest the entry uses;
//   - only members made of gates Quartz knows with our meaning: the fixed h, x, y, z, s, sdg, t, tdg,
//     sx, cx, cz, swap and the symbolic rz, rx, ry, u1, u2, u3, cp (`QuartzFamily`). Any other member
//     is left out, and a class with fewer than two members left with it; both are counted under
//     their gates' names (a symbolic family's under the family's).
// Symbolic angles are written in the values Quartz stores, which halve rz, rx, ry and u3's θ (see
// `QuartzFamily`); per entry, a symbol that fills a halved slot anywhere is written as half its
// angle, P = p/2, so a full-angle slot holding it alone becomes the declared sum P+P. A full-angle
// slot holding such a symbol inside a sum would need a sum of three or four terms: that entry is
// left out and counted.
// Keys are "{class index in hex}_{entry number within the class}". Quartz tries rules in file order,
// so entries are written by ascending (gates of the entry's smallest circuit, gates of its largest),
// ties in key byte order as in the exact form.
//
// Reading accepts the same file shape Quartz reads ([[[n, ...], [m, ...]], {key: [circuit, ...]}]),
// with those gates only (and Quartz's p for u1), and makes one class per entry, in file order,
// circuits in file order, each with the identity permutation over the largest qubit count in the
// file. Stored values are turned back into angles per entry: each free symbol P of the entry reads
// as p/2 where it fills a halved slot, as p otherwise (or the other way round where only that
// gives every angle as one symbol or a sum of two).
//
// Files are written through AtomicFileWriter: a failure leaves the previous file as it was.
// quartz_exact.cc writes the exact export; quartz_plan.cc plans the Quartz-ready one, quartz_symbols.cc
// names its symbols and quartz_write.cc writes it; quartz_read.cc reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "circuit/gate.h"
#include "search/eccs.h"
#include "util/error.h"
#include "util/file_io.h"

namespace varnok {

/// Writes `path` through `write(sink)` beside the target and renames it into place. A failure to
/// write or rename becomes DataError "Failed to write JSON: {why}" and leaves the target as it was.
template <class F>
void write_json_file(const std::string& path, F&& write) {
  AtomicFileWriter file(path);
  try {
    write(static_cast<ByteSink&>(file));
    file.commit();
  } catch (const FileWriteError& e) {
    throw DataError(std::string("Failed to write JSON: ") + e.what());
  }
}

/// A Quartz entry key: the class index in lower-case hexadecimal, "_", the group number in decimal.
[[nodiscard]] std::string quartz_key(std::uint64_t cls, std::uint64_t group);
/// The qubit count a Quartz circuit header declares: one more than the largest qubit that the
/// instructions or the swaps after them use, 1 when none is used.
[[nodiscard]] unsigned quartz_qubit_count(std::span<const Instr32> instrs,
                                          std::span<const std::pair<std::uint8_t, std::uint8_t>> swaps);

/// Writes the Quartz JSON to `sink` through a buffer. Throws DataError "Failed to write JSON: {why}",
/// also for a failure of the sink. `class_numbers`, when given, are the classes' numbers in the
/// whole set that `eccs` holds some classes of (keys name them); empty: their positions.
void write_quartz(ByteSink& sink, const ECCs& eccs, std::span<const std::uint64_t> class_numbers = {});
/// The Quartz JSON as a string.
[[nodiscard]] std::string quartz_json(const ECCs& eccs);
/// Writes the Quartz JSON file. Throws FileError "Failed to create file: {reason}" and DataError
/// "Failed to write JSON: {why}".
void dump_quartz(const ECCs& eccs, const std::string& path, std::span<const std::uint64_t> class_numbers = {});

/// A symbolic family as Quartz knows it. Quartz's matrices take a stored value s where ours take
/// the angle θ: s = θ/2 in the `halved` angles (rz(s) = diag(e^{-is}, e^{is}), rx(s) = exp(-isX),
/// ry(s) = exp(-isY), u3's cos s and sin s), s = θ in the others (u1 = p, u2, u3's φ and λ, cp).
/// Parameters are listed in the order of our angles, after the qubits.
struct QuartzFamily {
  SymbolicFamily family;
  const char* name;
  std::uint8_t halved;  ///< bit a for angle a
};
/// Quartz's form of a symbolic family; empty for rxx, ryy and rzz, which Quartz lacks.
[[nodiscard]] std::optional<QuartzFamily> quartz_family(SymbolicFamily family);
/// The family a Quartz gate name stands for ("p" is u1).
[[nodiscard]] std::optional<QuartzFamily> quartz_family_named(std::string_view name);

/// The gates a Quartz-ready file may hold: fixed gates known to Quartz with the same matrix (up to
/// phase), named by their display names, and gates of the families `quartz_family` gives.
[[nodiscard]] bool quartz_ready_gate(Gate16 gate);
/// The fixed gate a Quartz name stands for, among `quartz_ready_gate`'s.
[[nodiscard]] std::optional<Gate16> quartz_gate_named(std::string_view name);

struct QuartzReadyOptions {
  bool swap_rules = false;  ///< also the exact entries of classes with two or more permutations
  bool strict = false;      ///< refuse (DataError, nothing written) a set with unexpressible gates
  /// The classes' numbers in the whole set when `eccs` holds only some of its classes (keys name
  /// them); empty: their positions.
  std::span<const std::uint64_t> class_numbers = {};
};

/// What a Quartz-ready export wrote and left out.
struct QuartzReadySummary {
  std::size_t entries = 0;                    ///< entries written
  std::size_t circuits = 0;                   ///< circuits over all entries
  std::size_t classes = 0;                    ///< classes with at least one entry
  std::size_t swap_entries = 0;               ///< of `entries`, those added by `swap_rules`
  std::size_t skipped_classes = 0;            ///< classes of two or more members left out for their gates:
                                              ///< fewer than two members without them
  std::size_t skipped_members = 0;            ///< members left out for their gates, in all classes
  std::size_t swap_only_classes = 0;          ///< classes of two or more members, no two sharing a permutation,
                                              ///< that got no entry (always 0 with `swap_rules`)
  std::size_t sum_only_entries = 0;           ///< symbolic entries left out: a symbol only ever inside one sum
  std::size_t renamed_duplicate_entries = 0;  ///< symbolic entries equal to an earlier one up to renaming
  std::size_t mixed_slot_entries = 0;         ///< symbolic entries left out: a symbol of a halved slot inside a
                                              ///< sum in a full-angle slot (no sum of two in stored values)
  /// Gates that made classes be left out: a fixed gate under its display name, a symbolic family's
  /// gates together under the family name.
  struct Unsupported {
    std::string name;
    std::size_t classes = 0;  ///< classes left out that use one of its gates
    std::size_t gates = 0;    ///< its gates the left-out members use
    bool symbolic = false;
    std::size_t members = 0;  ///< members left out that use one of its gates
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  /// In the order of each name's first gate in the table.
  std::vector<Unsupported> unsupported;
};

/// Plans the export without writing anything.
[[nodiscard]] QuartzReadySummary quartz_ready_summary(const ECCs& eccs, const QuartzReadyOptions& options);
/// Writes the Quartz-ready JSON to `sink`. Throws DataError "Failed to write JSON: {why}" for a sink
/// failure, and in strict mode DataError naming the unexpressible gates before anything is written.
QuartzReadySummary write_quartz_ready(ByteSink& sink, const ECCs& eccs, const QuartzReadyOptions& options);
/// The Quartz-ready JSON as a string.
[[nodiscard]] std::string quartz_ready_json(const ECCs& eccs, const QuartzReadyOptions& options);
/// Writes the file beside the target, then renames it over the target. Throws FileError "Failed to
/// create file: {reason}" and the DataErrors of `write_quartz_ready`.
QuartzReadySummary dump_quartz_ready(const ECCs& eccs, const std::string& path, const QuartzReadyOptions& options);

/// Parses a Quartz ECC file's text. Throws DataError "Failed to read Quartz JSON: {where}: {why}"
/// naming the entry, circuit and gate, or the byte offset of a syntax error.
[[nodiscard]] ECCs parse_quartz_set(std::string_view text);
/// Reads a Quartz ECC file. Throws FileError "Failed to open file: {reason}" and the DataErrors of
/// `parse_quartz_set`.
[[nodiscard]] ECCs read_quartz_set(const std::string& path);
/// Reads a Quartz ECC file's text from `source`, only as far as it keeps the file's shape: the
/// first byte that cannot continue it ends the reading (a stream of zeros fails at byte 0).
[[nodiscard]] ECCs read_quartz_set(ByteSource& source);

}  // namespace varnok
