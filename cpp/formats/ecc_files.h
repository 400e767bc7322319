// ECC sets leave the process as files: a compact binary file that loads back into an equal `ECCs`,
// and the JSON rule file of the Quartz circuit optimiser.
//
// Binary layout: the class count; per class its member count and per member the instruction list
// and the permutation (circuit-model encodings of circuit/encoding.h); then `nqubits`. No header.
//
// Quartz JSON: [[[0],[0]],{key: [circuit, ...], ...}], written compactly with keys in byte order.
// Every class of two or more members contributes one entry per distinct permutation among its
// members ("{class index in hex}_{group}"); each entry lists every member of the class with swaps
// realising its permutation relative to the group's member. A circuit is [[qubits, gates], [[name,
// ["Q0", ...], ["Q0", ...]], ...]].
//
// Every writer goes through AtomicFileWriter: a failure leaves the previous file as it was.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "search/eccs.h"
#include "util/postcard.h"

namespace varnok {

/// The binary layout. Refuses (PostcardError) what could not be read back: an empty class, a
/// permutation whose length is not `nqubits`, a qubit not below it, more than 8 qubits, and a gate
/// whose display name finds another gate.
void write_eccs(PostcardWriter& w, const ECCs& eccs);
/// Reads and checks the binary layout: every value as its decoder checks it, no empty class,
/// `nqubits` at most 8 and equal to the length of every permutation. Throws PostcardError.
[[nodiscard]] ECCs read_eccs(PostcardReader& r);

/// Writes the binary file. Throws FileError "Failed to create file: {reason}" and DataError
/// "Failed to write postcard data: {text}".
void dump_postcard(const ECCs& eccs, const std::string& path);
/// Reads the binary file; bytes after `nqubits` are ignored. Throws FileError "Failed to open file:
/// {reason}", DataError "Failed to read postcard data: {text}", and InternalError for a gate name no
/// gate has.
[[nodiscard]] ECCs from_postcard(const std::string& path);
/// Reads the binary file as `from_postcard` does, but refuses bytes after `nqubits` (DataError
/// "Failed to read postcard data: bytes after the end of the data, from byte {n}"): for callers
/// that must tell a rule file from anything that merely starts like one.
[[nodiscard]] ECCs from_postcard_whole(const std::string& path);

/// A Quartz entry key: the class index in lower-case hexadecimal, "_", the group number in decimal.
[[nodiscard]] std::string quartz_key(std::uint64_t cls, std::uint64_t group);
/// The qubit count a Quartz circuit header declares: one more than the largest qubit that the
/// instructions or the swaps after them use, 1 when none is used.
[[nodiscard]] unsigned quartz_qubit_count(std::span<const Instr32> instrs,
                                          std::span<const std::pair<std::uint8_t, std::uint8_t>> swaps);

/// Writes the Quartz JSON to `sink` through a buffer. Throws DataError "Failed to write JSON: {why}",
/// also for a failure of the sink.
void write_quartz(ByteSink& sink, const ECCs& eccs);
/// The Quartz JSON as a string.
[[nodiscard]] std::string quartz_json(const ECCs& eccs);
/// Writes the Quartz JSON file. Throws FileError "Failed to create file: {reason}" and DataError
/// "Failed to write JSON: {why}".
void dump_quartz(const ECCs& eccs, const std::string& path);

}  // namespace varnok
