/*
 * Tests the binary encoding against fixed byte layouts, then round-trips every gate in the
 * process's table by display name and every permutation of up to eight entries. It checks that the
 * permutation, instruction and qubit checks agree with exhaustive oracles and that readers and
 * writers refuse the same values. It also checks that every truncated prefix of a nested list
 * fails at end of data. A fuzz loop decodes random and mutated bytes and requires each outcome to
 * be a clean decode, a refusal or an unknown-gate error, with anything accepted re-encoding to an
 * equal value.
 */
#include "circuit/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/error.h"

namespace varnok {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Member = std::pair<std::vector<Instr32>, Permut32>;

// Builds the instruction directly from the two slot bytes, without going through Instr32::create,
// so slot layouts the checks must refuse can still be constructed.
Instr32 raw(Gate16 gate, std::uint8_t s0, std::uint8_t s1) { return Instr32{gate, QArgs16{{s0, s1}}}; }
Instr32 I(Gate16 gate, std::vector<std::uint8_t> qubits) { return Instr32::create(gate, qubits); }

// Only PostcardError is caught and turned into its message; any other exception escapes and fails
// the calling test, and a successful decode yields the marker "<no error>".
template <class F>
std::string decode_error(const Bytes& bytes, F&& body) {
  try {
    decode_from_bytes(bytes, body);
  } catch (const PostcardError& e) {
    return e.what();
  }
  return "<no error>";
}

/// A one-qubit phase gate under a name of the caller's choice.
Gate16 phase_gate(const std::string& name, double theta) {
  ComplexMatrix m{2, 2, std::vector<QComplex>(4)};
  m.at(0, 0) = QComplex{1.0, 0.0};
  m.at(1, 1) = QComplex{std::cos(theta), std::sin(theta)};
  return Gate16::create(name, {}, std::move(m));
}

TEST(Encoding, ByteExamples) {
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { write_instr(w, I(gates::CX, {0, 1})); }),
            (Bytes{0x02, 0x63, 0x78, 0x00, 0x01}));
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { write_instr(w, I(gates::H, {3})); }),
            (Bytes{0x01, 0x68, 0x03, 0xff}));
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { write_permutation(w, Permut32::identity(1)); }),
            (Bytes{0x80, 0x80, 0x80, 0x08}));
  // The length field sits at bits 24-27, so identity(1) is length 1 with slot 0 holding 0, i.e. 1
  // << 24; as a varint that needs four bytes, while identity(0) is the word 0 and takes a single
  // byte.
  EXPECT_EQ(Permut32::identity(1).raw, 16777216u);
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { write_permutation(w, Permut32::identity(0)); }), (Bytes{0x00}));
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { write_instrs_perm(w, {}, Permut32::identity(2)); }),
            (Bytes{0x00, 0x88, 0x80, 0x80, 0x10}));

  // Handle 17 is this gate's position in the order add_builtins registers gates, so the test also
  // pins that order; writing the decoded gate must reproduce the same bytes.
  const Bytes rz{0x08, 0x72, 0x7a, 0x28, 0x70, 0x69, 0x2f, 0x33, 0x29};
  const Gate16 rz_pi3 = decode_from_bytes(rz, read_gate);
  EXPECT_EQ(rz_pi3.idx, 17);
  EXPECT_EQ(rz_pi3.display(), "rz(pi/3)");
  EXPECT_EQ(encode_to_bytes([&](PostcardWriter& w) { write_gate(w, rz_pi3); }), rz);
}

// An unregistered name is an InternalError, not a PostcardError; if no exception comes,
// ADD_FAILURE records the miss.
TEST(Encoding, UnknownGateNameIsAnInternalError) {
  try {
    (void)decode_from_bytes(Bytes{0x01, 'u'}, read_gate);
    ADD_FAILURE() << "u is not a gate";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "Failed to deserialize Gate16 from u");
  }
  // A name is found once a gate of that display name is registered.
  const Gate16 mine = phase_gate("encoding_test_named", 2.9);
  const Bytes bytes = encode_to_bytes([&](PostcardWriter& w) { write_gate(w, mine); });
  EXPECT_EQ(decode_from_bytes(bytes, read_gate), mine);
}

TEST(Encoding, EveryGateReadsBackAsItself) {
  // Adjoints are registered on first use; ask for them so the table holds more than the built-ins.
  (void)phase_gate("encoding_test_table", 1.3).adjoint();
  // Each built-in's adjoint is requested so that the dagger-suffixed names are in the table before
  // the scan below.
  for (std::uint16_t g = 0; g < gates::BUILTIN_COUNT; ++g) {
    (void)Gate16{g}.adjoint();
  }
  // The bound is read on every iteration, and the table also holds gates registered by other tests
  // in this process; each must be nameable and read back as the same handle.
  for (std::size_t g = 0; g < Gate16::table_size(); ++g) {
    const Gate16 gate{static_cast<std::uint16_t>(g)};
    ASSERT_FALSE(gate_name_fault(gate).has_value()) << gate.display();
    const Bytes bytes = encode_to_bytes([&](PostcardWriter& w) { write_gate(w, gate); });
    ASSERT_EQ(decode_from_bytes(bytes, read_gate), gate) << gate.display();
  }
}

TEST(Encoding, EveryPermutationRoundTrips) {
  // Lengths 0 through 8 cover every length the permutation check accepts.
  for (std::uint8_t n = 0; n <= 8; ++n) {
    for (const Permut32 p : Permut32::all(n)) {
      const Bytes bytes = encode_to_bytes([&](PostcardWriter& w) { write_permutation(w, p); });
      ASSERT_EQ(decode_from_bytes(bytes, read_permutation), p);
    }
  }
}

TEST(Encoding, PermutationWordsAreCheckedAgainstTheTableOfAllPermutations) {
  // Oracle: the valid words are exactly those of the permutation table.
  std::unordered_set<std::uint32_t> valid;
  for (std::uint8_t n = 0; n <= 8; ++n) {
    for (const Permut32 p : Permut32::all(n)) {
      valid.insert(p.raw);
    }
  }
  ASSERT_EQ(valid.size(), 46234u);  // 0! + 1! + ... + 8!
  std::mt19937_64 rng(5);
  std::size_t refused = 0;
  for (const std::uint32_t word : valid) {
    // Every single-bit change of a valid word, and a few random words.
    for (unsigned bit = 0; bit < 33; ++bit) {
      // Iterations 0-31 flip one bit of the valid word; iteration 32 draws a random word from the
      // fixed-seed generator instead.
      const std::uint32_t w = bit < 32 ? word ^ (1u << bit) : static_cast<std::uint32_t>(rng());
      const bool ok = !permutation_fault(Permut32::from_raw(w)).has_value();
      // The check must accept a word exactly when the word is in the table, so this catches both
      // over-strict and over-lenient checks.
      ASSERT_EQ(ok, valid.count(w) == 1) << w;
      refused += ok ? 0 : 1;
    }
  }
  EXPECT_GT(refused, 0u);
  // 0x10000000 sets bit 28, one of the bits that must be zero, while leaving length and slots at
  // zero.
  const Bytes high_bits = encode_to_bytes([](PostcardWriter& w) { w.write_u32(0x10000000u); });
  EXPECT_EQ(decode_error(high_bits, read_permutation),
            "permutation word 268435456 has bits set above its length field");
  const Bytes long_perm = encode_to_bytes([](PostcardWriter& w) { w.write_u32(9u << 24); });
  EXPECT_EQ(decode_error(long_perm, read_permutation), "permutation word 150994944 has length 9, more than 8");
  // 2u << 24 has length 2 with both slots 0, so its entries are not a rearrangement of 0..1 and
  // the writer refuses it just as a reader would.
  EXPECT_THROW(encode_to_bytes([](PostcardWriter& w) { write_permutation(w, Permut32::from_raw(2u << 24)); }),
               PostcardError);
}

// One instruction case: a test name, the gate, the two raw slot bytes, and the exact fault message
// expected, or nullptr when the instruction is valid.
struct InstrCase {
  const char* what;
  Gate16 gate;
  std::uint8_t s0, s1;
  const char* fault;  // nullptr: valid
};

class InstrChecks : public testing::TestWithParam<InstrCase> {};

TEST_P(InstrChecks, DecodeAndEncodeAgree) {
  const InstrCase& c = GetParam();
  const Instr32 instr = raw(c.gate, c.s0, c.s1);
  const std::optional<std::string> fault = instr_fault(instr);
  // The expected encoding is built by hand as a single length byte, the name's characters and the
  // two slots, which is enough for these short names.
  Bytes bytes{static_cast<std::uint8_t>(c.gate.display().size())};
  bytes.insert(bytes.end(), c.gate.display().begin(), c.gate.display().end());
  bytes.push_back(c.s0);
  bytes.push_back(c.s1);
  if (c.fault == nullptr) {
    EXPECT_FALSE(fault.has_value()) << *fault;
    EXPECT_EQ(decode_from_bytes(bytes, read_instr), instr);
    EXPECT_EQ(encode_to_bytes([&](PostcardWriter& w) { write_instr(w, instr); }), bytes);
  } else {
    EXPECT_EQ(fault.value_or("<none>"), c.fault);
    EXPECT_EQ(decode_error(bytes, read_instr), c.fault);
    EXPECT_THROW(encode_to_bytes([&](PostcardWriter& w) { write_instr(w, instr); }), PostcardError);
  }
}

// Qubit 254 is the highest usable index because 255 marks an unused slot; the last lambda names
// each instantiation after its case.
INSTANTIATE_TEST_SUITE_P(
    Encoding, InstrChecks,
    testing::Values(InstrCase{"h_on_3", gates::H, 3, 255, nullptr}, InstrCase{"cx_0_1", gates::CX, 0, 1, nullptr},
                    InstrCase{"qubit_254", gates::CX, 254, 0, nullptr},
                    InstrCase{"unused_first", gates::H, 255, 3,
                              "instruction has an unused qubit slot before a used one"},
                    InstrCase{"no_qubit", gates::H, 255, 255, "gate h takes 1 qubits, the instruction gives 0"},
                    InstrCase{"extra_qubit", gates::H, 0, 1, "gate h takes 1 qubits, the instruction gives 2"},
                    InstrCase{"missing_qubit", gates::CX, 0, 255, "gate cx takes 2 qubits, the instruction gives 1"},
                    InstrCase{"repeated", gates::SWAP, 2, 2, "instruction repeats qubit 2"}),
    [](const testing::TestParamInfo<InstrCase>& info) { return std::string(info.param.what); });

TEST(Encoding, QubitsBelowThePermutationLength) {
  // Instruction 1 uses qubit 2, so length 3 passes and length 2 fails with a message naming the
  // instruction index, the qubit and the length.
  const std::vector<Instr32> instrs = {I(gates::H, {0}), I(gates::CX, {0, 2})};
  EXPECT_FALSE(qubits_fault(instrs, Permut32::identity(3)).has_value());
  EXPECT_EQ(qubits_fault(instrs, Permut32::identity(2)).value_or(""),
            "qubit 2 of instruction 1 is not below the permutation length 2");
  EXPECT_THROW(require_qubits_below(instrs, Permut32::identity(0)), PostcardError);
  // An empty instruction list passes even against a length-0 permutation.
  EXPECT_NO_THROW(require_qubits_below({}, Permut32::identity(0)));
}

/// Every built-in gate of at most two qubits on every ordered qubit tuple below 3.
std::vector<Instr32> all_small_instrs() {
  std::vector<Instr32> out;
  for (std::uint16_t g = 0; g < gates::BUILTIN_COUNT; ++g) {
    const Gate16 gate{g};
    for (std::uint8_t a = 0; a < 3; ++a) {
      // Gates of any other arity contribute nothing; a one-qubit gate adds three instructions and
      // a two-qubit gate adds the six ordered pairs of distinct qubits.
      if (gate.nqargs() == 1) {
        out.push_back(I(gate, {a}));
      }
      for (std::uint8_t b = 0; b < 3 && gate.nqargs() == 2; ++b) {
        if (a != b) {
          out.push_back(I(gate, {a, b}));
        }
      }
    }
  }
  return out;
}

/// An ECC-like nest: a list of classes, each a list of (instructions, permutation) members.
std::vector<std::vector<Member>> random_classes(std::mt19937_64& rng, std::size_t nclasses) {
  const std::vector<Instr32> pool = all_small_instrs();
  std::vector<std::vector<Member>> out(nclasses);
  for (auto& cls : out) {
    // Each class gets 1 to 3 members, and each member gets 0 to 3 instructions drawn from the
    // pool.
    cls.resize(1 + rng() % 3);
    for (Member& m : cls) {
      m.first.resize(rng() % 4);
      for (Instr32& i : m.first) {
        i = pool[rng() % pool.size()];
      }
      // Pool instructions use only qubits 0-2, so pairing them with length-3 permutations keeps
      // every member consistent at the circuit level too.
      const auto& perms = Permut32::all(3);
      m.second = perms[rng() % perms.size()];
    }
  }
  return out;
}

void write_classes(PostcardWriter& w, const std::vector<std::vector<Member>>& classes) {
  // Two nested write_list calls give a list of classes, each a list of members written as
  // write_instrs_perm records.
  write_list(w, classes, [](PostcardWriter& w1, const std::vector<Member>& cls) {
    write_list(w1, cls, [](PostcardWriter& w2, const Member& m) { write_instrs_perm(w2, m.first, m.second); });
  });
}

std::vector<std::vector<Member>> read_classes(PostcardReader& r) {
  return read_list<std::vector<Member>>(r, [](PostcardReader& r1) { return read_list<Member>(r1, read_instrs_perm); });
}

TEST(Encoding, InstructionListsRoundTrip) {
  const std::vector<Instr32> all = all_small_instrs();
  const Bytes bytes = encode_to_bytes([&](PostcardWriter& w) { write_instrs(w, all); });
  EXPECT_EQ(decode_from_bytes(bytes, read_instrs), all);

  std::mt19937_64 rng(17);
  const auto classes = random_classes(rng, 50);
  const Bytes nest = encode_to_bytes([&](PostcardWriter& w) { write_classes(w, classes); });
  EXPECT_EQ(decode_from_bytes(nest, read_classes), classes);
  // Every strict prefix, the empty one included, must fail with end of data, so no cut leaves
  // bytes that decode as a shorter valid nest.
  for (std::size_t len = 0; len < nest.size(); ++len) {
    const Bytes prefix(nest.begin(), nest.begin() + static_cast<std::ptrdiff_t>(len));
    ASSERT_EQ(decode_error(prefix, read_classes), postcard_text::END_OF_DATA) << len;
  }
}

/// What decoding hostile bytes may do: succeed, or fail with a decoding failure or the unknown-gate
/// error. Anything else (another exception, a sanitizer report, a hang) is a fault.
enum class Outcome { Decoded, Refused, UnknownGate };

// The outcome values are used as indices into the test's outcome counters, so their order matters.
Outcome decode_hostile(const Bytes& bytes) {
  try {
    const auto classes = decode_from_bytes(bytes, read_classes);
    // What was accepted is valid: it encodes again and reads back equal.
    const Bytes again = encode_to_bytes([&](PostcardWriter& w) { write_classes(w, classes); });
    EXPECT_EQ(decode_from_bytes(again, read_classes), classes);
    return Outcome::Decoded;
  } catch (const PostcardError&) {
    return Outcome::Refused;
  } catch (const InternalError& e) {
    // rfind with position 0 is a prefix test: the message must start with the unknown-gate text.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to deserialize Gate16 from ", 0), 0u) << e.what();
    return Outcome::UnknownGate;
  }
}

TEST(Encoding, FuzzDecodingOfRandomAndMutatedInputs) {
  std::mt19937_64 rng(23);
  std::vector<Bytes> seeds;
  for (int i = 0; i < 16; ++i) {
    const auto classes = random_classes(rng, 1 + rng() % 6);
    seeds.push_back(encode_to_bytes([&](PostcardWriter& w) { write_classes(w, classes); }));
  }
  constexpr int kInputs = 200000;
  // Counters indexed by Outcome: decoded, refused, unknown gate.
  int outcomes[3] = {0, 0, 0};
  for (int n = 0; n < kInputs; ++n) {
    Bytes input;
    // One input in eight is pure noise of 0 to 63 bytes; the rest are seeds with 1 to 4 edits.
    if (n % 8 == 0) {
      input.resize(rng() % 64);  // pure noise
      for (auto& b : input) {
        b = static_cast<std::uint8_t>(rng());
      }
    } else {
      input = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Editing stops early once deletions or truncation empty the input, because choosing a
      // position needs at least one byte.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 5) {
          case 0:
            input[at] = static_cast<std::uint8_t>(rng());
            break;
          case 1:
            input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
          case 2:
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          case 3:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
            break;
          default:
            input.resize(at);  // truncation
            break;
        }
      }
    }
    // The enum value is cast to an index into the counters.
    ++outcomes[static_cast<int>(decode_hostile(input))];
  }
  // The mutations reach all three outcomes, so the loop exercises the checks rather than one path.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
  EXPECT_GT(outcomes[2], 0);
  // Stores the input count as a property in the test report.
  RecordProperty("fuzz_inputs", kInputs);
  std::cout << "[ fuzz ] " << kInputs << " inputs: " << outcomes[0] << " decoded, " << outcomes[1] << " refused, "
            << outcomes[2] << " unknown gate\n";
}

}  // namespace
}  // namespace varnok
