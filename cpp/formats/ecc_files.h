// ECC sets leave the process as a compact binary file that loads back into an equal `ECCs` (their
// Quartz JSON rule files: formats/quartz_rules.h).
//
// Binary layout: the class count; per class its member count and per member the instruction list
// and the permutation (circuit-model encodings of circuit/encoding.h); then `nqubits`. No header.
//
// Every writer goes through AtomicFileWriter: a failure leaves the previous file as it was.
#pragma once

#include <memory>
#include <string>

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

/// The binary layout written class by class, for a set that arrives in pieces: the class count up
/// front, each class as it comes, `nqubits` at the end. Refuses what `write_eccs` refuses, and a
/// class count other than the one announced.
class EccStreamWriter {
 public:
  EccStreamWriter(PostcardWriter& w, std::size_t classes, std::size_t nqubits);
  void add(const EccView& ecc);
  void finish();

 private:
  PostcardWriter& w_;
  std::size_t classes_, written_ = 0, nqubits_;
  std::shared_ptr<void> instrs_;  // the gate-name cache, kept across classes
};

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

}  // namespace varnok
