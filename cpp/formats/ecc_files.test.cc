/*
 * Checks the set writer against the format itself: `written` runs `write_eccs`, `reference` writes
 * the same set member by member through `write_instrs_perm`, and the two byte vectors must match.
 * `refusal` turns a `PostcardError` into its message. One test covers gates met many times,
 * including a symbolic gate and a user gate with a non-ASCII name. The other checks that a gate
 * the writer has already encoded still gets the encoding's own refusal message when an instruction
 * uses it wrongly.
 */
#include "formats/ecc_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "circuit/encoding.h"
#include "search/eccs.h"
#include "util/postcard.h"

namespace varnok {
namespace {

// The second slot stays `UNUSED`, so `qargs.len()` is 1.
Instr32 one(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32{g, QArgs16{{a, b}}}; }

std::vector<std::uint8_t> written(const ECCs& eccs) {
  VectorSink sink;
  PostcardWriter w(sink);
  write_eccs(w, eccs);
  w.flush();
  return sink.bytes;
}

/// The file as the format defines it, member by member through the encoding's own writers.
std::vector<std::uint8_t> reference(const ECCs& eccs) {
  VectorSink sink;
  PostcardWriter w(sink);
  w.write_usize(eccs.size());
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    w.write_usize(eccs[k].size());
    for (const MemberView m : eccs[k]) {
      write_instrs_perm(w, m.instrs, m.perm);
    }
  }
  w.write_usize(eccs.nqubits);
  w.flush();
  return sink.bytes;
}

// An empty string means the set was written without refusal.
std::string refusal(const ECCs& eccs) {
  try {
    (void)written(eccs);
  } catch (const PostcardError& e) {
    return e.what();
  }
  return "";
}

TEST(EccFileWriter, WritesEachInstructionAsTheEncodingDoes) {
  // Fixed gates, a symbolic one and a user gate with a non-ASCII name, each met many times.
  const Gate16 rz = *Gate16::from_name("rz(p0+p1)");
  ComplexMatrix phase{2, 2, std::vector<QComplex>(4)};
  phase.at(0, 0) = QComplex{1.0, 0.0};
  phase.at(1, 1) = QComplex{std::cos(0.7), std::sin(0.7)};
  const Gate16 user = Gate16::create("Ü-phase", {}, std::move(phase));
  // Both permutations have length 3, matching the set's `nqubits` of 3, so no member is refused
  // for its permutation length.
  const Permut32 id = Permut32::identity(3);
  const Permut32 cycle = Permut32::from_iter({1, 2, 0});
  std::vector<ECC> classes;
  for (std::uint8_t q = 0; q < 3; ++q) {
    // Rotates the CX target, e.g. q = 2 gives 0, so its two qubits always differ.
    const auto other = static_cast<std::uint8_t>((q + 1) % 3);
    // The third member has no instructions, covering a zero-length instruction list.
    classes.push_back(ECC{{EccMember{{one(gates::H, q), two(gates::CX, q, other)}, id},
                           EccMember{{one(rz, other), one(user, q), one(gates::T, q)}, cycle}, EccMember{{}, id}}});
  }
  const ECCs eccs(classes, 3);
  EXPECT_EQ(written(eccs), reference(eccs));
}

TEST(EccFileWriter, RefusesABadInstructionOfAGateItHasWrittenBefore) {
  const Permut32 id = Permut32::identity(2);
  // Written first, so CX and H are already encoded and cached when the bad instruction arrives.
  const ECC good{{EccMember{{two(gates::CX, 0, 1), one(gates::H, 1)}, id}}};
  const struct {
    Instr32 bad;
    const char* message;
  } cases[] = {
      {two(gates::CX, 1, 1), "instruction repeats qubit 1"},
      {one(gates::CX, 0), "gate cx takes 2 qubits, the instruction gives 1"},
      {two(gates::H, 0, 1), "gate h takes 1 qubits, the instruction gives 2"},
      {Instr32{gates::H, QArgs16{{QArgs16::UNUSED, 0}}}, "instruction has an unused qubit slot before a used one"},
  };
  for (const auto& c : cases) {
    // The bad instruction comes after a good H in the second class, so every case meets a gate the
    // writer has already seen. The message must still be the full refusal of the usual path.
    const ECCs eccs({good, ECC{{EccMember{{one(gates::H, 0), c.bad}, id}}}}, 2);
    EXPECT_EQ(refusal(eccs), c.message);
  }
}

}  // namespace
}  // namespace varnok
