/*
 * Tests the process-wide gate table: built-ins at fixed handles with exact matrices, their
 * adjoints, exact display-name lookup, deduplication by quantised matrix, user gates and their
 * daggered adjoints, shape errors, display-name clashes, the record hash layout, and registration
 * racing across threads. The table is append-only and shared by every test in the process, so
 * tests draw unused names and angles from `fresh_gate` and compare `table_size` before and after a
 * call to prove what was or was not appended.
 */
#include "circuit/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <latch>
#include <limits>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace varnok {
namespace {

using C = std::complex<double>;

/// A square matrix from entries given row by row.
ComplexMatrix square(std::size_t n, const std::vector<C>& row_major) {
  // Entry k of the row-major list lands at row k / n, column k % n; for n = 2, k = 2 gives (1, 0).
  // A shorter list leaves the rest zero, so `square(3, {})` is the all-zero 3x3 used by the
  // shape-error cases.
  ComplexMatrix m{n, n, std::vector<QComplex>(n * n)};
  for (std::size_t k = 0; k < row_major.size(); ++k) {
    m.at(k / n, k % n) = QComplex{row_major[k].real(), row_major[k].imag()};
  }
  return m;
}

ComplexMatrix diagonal(const std::vector<C>& d) {
  // Entry i goes to row-major index i * n + i, its place on the diagonal; every other entry stays
  // zero.
  std::vector<C> rm(d.size() * d.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    rm[i * d.size() + i] = d[i];
  }
  return square(d.size(), rm);
}

/// A gate no other test registers: a phase angle in [2, 3), away from every built-in and its
/// conjugate, and a name that is not taken, so repeated runs in one process stay independent.
struct FreshGate {
  std::string name;
  double theta;
};

FreshGate fresh_gate() {
  // A shared atomic counter gives each call its own id, across threads too; id 5 yields
  // "test_gate_5" with theta 2.005.
  static std::atomic<int> next{0};
  const int id = next++;
  return {"test_gate_" + std::to_string(id), 2.0 + 0.001 * id};
}

// The unit complex number at angle theta.
C phase(double theta) { return {std::cos(theta), std::sin(theta)}; }

template <class F>
void expect_internal_error(F&& f, const std::string& message) {
  try {
    f();
    // Reached only when `f` returned normally. Only InternalError is caught here; any other
    // exception leaves this helper.
    ADD_FAILURE() << "expected InternalError \"" << message << "\"";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// The expected record for the handle equal to its position in `builtins()`; `adjoint` is the
// expected adjoint's display name.
struct Builtin {
  const char* display;
  const char* name;
  std::vector<std::string> params;
  std::vector<C> row_major;
  const char* adjoint;
};

std::vector<Builtin> builtins() {
  // Entries are written as exact doubles because the checks below compare stored matrices with
  // EXPECT_EQ, not with a tolerance.
  const double r = 0.7071067811865476;
  const C o{0, 0}, l{1, 0}, i{0, 1}, ir{0, r};
  const C p4{0.7071067811865476, 0.7071067811865475};
  const C p8{0.9238795325112867, 0.3826834323650898};
  const C p3{0.5000000000000001, 0.8660254037844386};
  const C p5{0.8090169943749475, 0.5877852522924731};
  const C p16{0.9807852804032304, 0.19509032201612825};
  // `ph(e)` is the 2x2 diagonal (1, e) and `cdiag(e)` the 4x4 diagonal (1, 1, 1, e), both
  // row-major.
  const auto ph = [&](C e) { return std::vector<C>{l, o, o, e}; };
  const auto cdiag = [&](C e) { return std::vector<C>{l, o, o, o, o, l, o, o, o, o, l, o, o, o, o, e}; };
  return {
      {"i", "i", {}, {l, o, o, l}, "i"},
      {"h", "h", {}, {r, r, r, -r}, "h"},
      {"x", "x", {}, {o, l, l, o}, "x"},
      {"z", "z", {}, {l, o, o, -l}, "z"},
      {"y", "y", {}, {o, -i, i, o}, "y"},
      {"s", "s", {}, ph(i), "sdg"},
      {"sdg", "sdg", {}, ph(-i), "s"},
      {"t", "t", {}, ph(p4), "tdg"},
      {"tdg", "tdg", {}, ph(std::conj(p4)), "t"},
      {"cx", "cx", {}, {l, o, o, o, o, l, o, o, o, o, o, l, o, o, l, o}, "cx"},
      {"cz", "cz", {}, cdiag(-l), "cz"},
      {"cy", "cy", {}, {l, o, o, o, o, l, o, o, o, o, o, -i, o, o, i, o}, "cy"},
      {"cs", "cs", {}, cdiag(i), "csdg"},
      {"csdg", "csdg", {}, cdiag(-i), "cs"},
      {"swap", "swap", {}, {l, o, o, o, o, o, l, o, o, l, o, o, o, o, o, l}, "swap"},
      {"t1/2", "t1/2", {}, ph(p8), "tdg1/2"},
      {"tdg1/2", "tdg1/2", {}, ph(std::conj(p8)), "t1/2"},
      {"rz(pi/3)", "rz", {"pi/3"}, ph(p3), "rz(-pi/3)"},
      {"rz(-pi/3)", "rz", {"-pi/3"}, ph(std::conj(p3)), "rz(pi/3)"},
      {"rz(pi/5)", "rz", {"pi/5"}, ph(p5), "rz(-pi/5)"},
      {"rz(-pi/5)", "rz", {"-pi/5"}, ph(std::conj(p5)), "rz(pi/5)"},
      {"rz(pi/16)", "rz", {"pi/16"}, ph(p16), "rz(-pi/16)"},
      {"rz(-pi/16)", "rz", {"-pi/16"}, ph(std::conj(p16)), "rz(pi/16)"},
      {"sx", "sx", {}, {C(.5, .5), C(.5, -.5), C(.5, -.5), C(.5, .5)}, "sxdg"},
      {"sxdg", "sxdg", {}, {C(.5, -.5), C(.5, .5), C(.5, .5), C(.5, -.5)}, "sx"},
      // Qiskit's ECR on (q0, q1) with q0 its low bit, 1/√2 [[0,1,0,i],[1,0,−i,0],[0,i,0,1],[−i,0,1,0]],
      // read with q0 the high bit.
      {"ecr", "ecr", {}, {o, o, r, ir, o, o, ir, r, r, -ir, o, o, -ir, r, o, o}, "ecr"},
  };
}

TEST(GateTable, BuiltinsComeFirstInTableOrderWithExactMatrices) {
  const std::vector<Builtin> table = builtins();
  ASSERT_EQ(table.size(), gates::BUILTIN_COUNT);
  ASSERT_GE(Gate16::table_size(), table.size());
  for (std::size_t k = 0; k < table.size(); ++k) {
    const Builtin& b = table[k];
    const Gate16 g{static_cast<std::uint16_t>(k)};
    EXPECT_EQ(g.display(), b.display) << "handle " << k;
    EXPECT_EQ(g.name(), b.name) << b.display;
    EXPECT_EQ(g.params(), b.params) << b.display;
    // The matrix size follows from the entry count: 4 entries is 2x2 (one qubit), 16 is 4x4 (two
    // qubits).
    const std::size_t n = b.row_major.size() == 4 ? 2 : 4;
    EXPECT_EQ(g.nqargs(), n == 2 ? 1u : 2u) << b.display;
    const ComplexMatrix& m = g.matrix();
    ASSERT_EQ(m.rows, n);
    ASSERT_EQ(m.cols, n);
    for (std::size_t row = 0; row < n; ++row) {
      for (std::size_t col = 0; col < n; ++col) {
        const C want = b.row_major[row * n + col];
        // Stored entries must equal the registered values bit for bit; quantisation decides which
        // gates are twins but does not rewrite the stored matrix.
        EXPECT_EQ(m.at(row, col).re.v, want.real()) << b.display << " [" << row << ", " << col << "]";
        EXPECT_EQ(m.at(row, col).im.v, want.imag()) << b.display << " [" << row << ", " << col << "]";
      }
    }
  }
  // Handle 17 is position 17 of `builtins()`, "rz(pi/3)".
  EXPECT_EQ(Gate16{17}.debug(), "Gate(17 -> rz(pi/3))");
  EXPECT_EQ(gates::H.display(), "h");
  EXPECT_EQ(gates::CX.display(), "cx");
  EXPECT_EQ(gates::SWAP.display(), "swap");
  EXPECT_EQ(gates::SDG.display(), "sdg");
}

TEST(GateTable, BuiltinAdjointsAreTheListedBuiltins) {
  const std::vector<Builtin> table = builtins();
  // The size is captured to prove that asking for a built-in's adjoint appends nothing.
  const std::size_t before = Gate16::table_size();
  for (std::size_t k = 0; k < table.size(); ++k) {
    const Gate16 g{static_cast<std::uint16_t>(k)};
    EXPECT_EQ(g.adjoint().display(), table[k].adjoint) << table[k].display;
    EXPECT_EQ(g.adjoint().adjoint(), g) << table[k].display;
    // The second call is answered from the cached adjoint handle.
    EXPECT_EQ(g.adjoint(), g.adjoint()) << "cached value must agree with the first computation";
  }
  EXPECT_EQ(Gate16::table_size(), before) << "every built-in adjoint already exists";
}

TEST(GateTable, FromNameMatchesDisplayNamesExactly) {
  const std::vector<Builtin> table = builtins();
  for (std::size_t k = 0; k < table.size(); ++k) {
    const auto g = Gate16::from_name(table[k].display);
    ASSERT_TRUE(g.has_value()) << table[k].display;
    EXPECT_EQ(g->idx, k);
  }
  // A bare family name, the wrong case, a trailing space, the empty string and an unclosed
  // parenthesis each find nothing.
  for (const char* miss : {"rz", "H", "rz(pi/3) ", "", "rz(pi/3", "cx "}) {
    EXPECT_FALSE(Gate16::from_name(miss).has_value()) << '"' << miss << '"';
  }
}

TEST(GateTable, RegistrationReturnsTheTwinWithTheSameQuantisedMatrix) {
  const double r = 0.7071067811865476;
  // Every `create` below must return an existing handle; the size check after them proves it.
  const std::size_t before = Gate16::table_size();

  EXPECT_EQ(Gate16::create("my_hadamard", {}, square(2, {r, r, r, -r})), gates::H);
  // Rounding noise and signed zeros do not make a new gate.
  EXPECT_EQ(Gate16::create("noisy_h", {}, square(2, {r + 1e-12, r - 1e-12, C(r, -0.0), C(-r, 1e-12)})), gates::H);
  EXPECT_EQ(Gate16::create("neg_zero_x", {}, square(2, {C(-0.0, -0.0), 1, 1, C(0.0, -0.0)})), gates::X);
  // Any name and parameters: the matrix alone decides.
  const Gate16 rz = Gate16::create("whatever", {"a", "b"}, diagonal({1, phase(std::numbers::pi / 3)}));
  EXPECT_EQ(rz, Gate16{17});
  EXPECT_EQ(rz.name(), "rz");
  EXPECT_EQ(rz.params(), std::vector<std::string>{"pi/3"});
  EXPECT_EQ(Gate16::table_size(), before);

  // A difference of one quantum is a different gate.
  const FreshGate f = fresh_gate();
  // Shifting one entry by 0x1p-23 changes its quantised value, so a new record is made, and it
  // stores the input unchanged.
  const Gate16 near = Gate16::create(f.name, {}, square(2, {r + 0x1p-23, r, r, -r}));
  EXPECT_NE(near, gates::H);
  EXPECT_EQ(near.matrix().at(0, 0).re.v, r + 0x1p-23);
}

TEST(GateTable, UserGateRegistersAndItsAdjointIsTheDaggeredConjugateTranspose) {
  const FreshGate f = fresh_gate();
  // Not diagonal, so transposition is visible.
  const C e = phase(f.theta);
  // m = [[0, e], [i, 0]]; its conjugate transpose is [[0, -i], [conj(e), 0]], which the checks on
  // `a` below read back.
  const ComplexMatrix m = square(2, {0, e, C(0, 1), 0});
  const Gate16 u = Gate16::create(f.name, {"p", "q"}, m);
  EXPECT_GE(u.idx, gates::BUILTIN_COUNT);
  EXPECT_EQ(u.display(), f.name + "(p, q)");
  EXPECT_EQ(Gate16::from_name(f.name + "(p, q)"), u);
  EXPECT_EQ(u.nqargs(), 1u);
  // Registering the same matrix under another name returns `u`.
  EXPECT_EQ(Gate16::create("another_name", {}, m), u);

  const std::size_t before = Gate16::table_size();
  const Gate16 adj = u.adjoint();
  EXPECT_NE(adj, u);
  // The adjoint's name is the original name with a dagger appended; its parameters are copied
  // unchanged.
  EXPECT_EQ(adj.name(), f.name + "\xE2\x80\xA0");  // U+2020 in UTF-8
  EXPECT_EQ(adj.params(), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(adj.display(), f.name + "\xE2\x80\xA0(p, q)");
  const ComplexMatrix& a = adj.matrix();
  EXPECT_EQ(a.at(0, 1).re.v, 0.0);
  EXPECT_EQ(a.at(0, 1).im.v, -1.0);
  EXPECT_EQ(a.at(1, 0).re.v, e.real());
  EXPECT_EQ(a.at(1, 0).im.v, -e.imag());
  // Conjugating the zero imaginary part of entry (0, 0) flips its sign, so the stored value is
  // -0.0.
  EXPECT_TRUE(std::signbit(a.at(0, 0).im.v)) << "a zero imaginary part is negated to -0.0";
  EXPECT_EQ(adj.adjoint(), u);
  EXPECT_EQ(u.adjoint(), adj);
  // Both directions are cached: the adjoint pair added exactly one record.
  EXPECT_EQ(Gate16::table_size(), before + 1);
}

TEST(GateTable, ZeroQubitGate) {
  const FreshGate f = fresh_gate();
  // A 1x1 matrix has size 2^0, so the gate acts on zero qubits; its adjoint is the 1x1 conjugate
  // phase.
  const Gate16 g = Gate16::create(f.name, {}, square(1, {phase(f.theta)}));
  EXPECT_EQ(g.nqargs(), 0u);
  EXPECT_EQ(g.matrix().rows, 1u);
  EXPECT_EQ(g.adjoint().adjoint(), g);
}

TEST(GateTable, ShapeErrorsAndNonFiniteEntriesRegisterNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* label;
    ComplexMatrix m;
    const char* message;
  } cases[] = {
      {"3x3", square(3, {}), "Matrix must have a number of rows that is a power of two"},
      {"0x0", ComplexMatrix{}, "Matrix must have a number of rows that is a power of two"},
      {"6x6", square(6, {}), "Matrix must have a number of rows that is a power of two"},
      {"2x4", ComplexMatrix{2, 4, std::vector<QComplex>(8)}, "Matrix must be squared"},
      {"4x2", ComplexMatrix{4, 2, std::vector<QComplex>(8)}, "Matrix must be squared"},
      {"2x0", ComplexMatrix{2, 0, {}}, "Matrix must be squared"},
      {"short data", ComplexMatrix{2, 2, std::vector<QComplex>(3)}, "Matrix data does not match its shape"},
      {"NaN real", square(2, {1, 0, 0, C(nan, 0)}), "Matrix entries must be finite"},
      {"inf imaginary", square(2, {1, 0, 0, C(0, inf)}), "Matrix entries must be finite"},
      {"-inf real", square(2, {C(-inf, 0), 0, 0, 1}), "Matrix entries must be finite"},
  };
  for (const auto& c : cases) {
    const FreshGate f = fresh_gate();
    const std::size_t before = Gate16::table_size();
    // A refused matrix must leave no record, so the name cannot be found afterwards either.
    expect_internal_error([&] { (void)Gate16::create(f.name, {}, c.m); }, c.message);
    EXPECT_EQ(Gate16::table_size(), before) << c.label;
    EXPECT_FALSE(Gate16::from_name(f.name).has_value()) << c.label;
  }
}

TEST(GateTable, ADifferentGateCannotTakeARegisteredDisplayName) {
  const FreshGate f = fresh_gate();
  const FreshGate g = fresh_gate();
  const Gate16 first = Gate16::create(f.name, {}, diagonal({1, phase(f.theta)}));
  const std::size_t before = Gate16::table_size();
  const ComplexMatrix other = diagonal({1, phase(g.theta)});

  // "h" names a built-in whose matrix differs from `other`, so the clash is on the display name
  // alone.
  expect_internal_error([&] { (void)Gate16::create("h", {}, other); },
                        "A different gate is already registered under the display name h");
  // The name "rz" with parameter "pi/3" forms the display name "rz(pi/3)", which the built-in at
  // handle 17 already holds.
  expect_internal_error([&] { (void)Gate16::create("rz", {"pi/3"}, other); },
                        "A different gate is already registered under the display name rz(pi/3)");
  expect_internal_error([&] { (void)Gate16::create(f.name, {}, other); },
                        "A different gate is already registered under the display name " + f.name);
  EXPECT_EQ(Gate16::table_size(), before);
  EXPECT_EQ(Gate16::from_name(f.name), first);
  // The same name with other parameters is another display name.
  EXPECT_NE(Gate16::create(f.name, {"2"}, other), first);
}

TEST(GateTable, RecordHashCoversSizesAndQuantisedEntriesColumnMajor) {
  const ComplexMatrix y = square(2, {0, C(0, -1), C(0, 1), 0});
  SipHasher13 h;
  // The expected hash writes rows and cols, then each entry's real and imaginary parts as
  // integers, with 1 written as 1 << 24. Y's entry (1, 0) is i and (0, 1) is -i, hence the parts
  // ±(1 << 24) in the list.
  h.write_usize(2);
  h.write_usize(2);
  for (std::int64_t part : {0, 0, 0, 1 << 24, 0, -(1 << 24), 0, 0}) {  // (0,0) (1,0) (0,1) (1,1)
    h.write_i64(part);
  }
  EXPECT_EQ(gate_record_hash("y", y), h.finish());
  // For a non-empty matrix the name does not enter the hash, so twins are found whatever they are
  // called.
  EXPECT_EQ(gate_record_hash("y", y), gate_record_hash("other", y)) << "the name does not count";
  // Signed zeros quantise to the same integer, so x built with -0.0 hashes like x built with 0.0.
  EXPECT_EQ(gate_record_hash("x", square(2, {0, 1, 1, 0})), gate_record_hash("x", square(2, {-0.0, 1, 1, -0.0})));

  SipHasher13 empty;
  empty.write_str("name");
  empty.write_u8(0xff);
  // For an empty matrix the hash instead covers the name followed by the byte 0xff.
  EXPECT_EQ(gate_record_hash("name", ComplexMatrix{}), empty.finish());
}

TEST(GateTable, UnknownHandleIsAnInternalError) {
  // Handle 65535 lies past every registered record.
  expect_internal_error([] { (void)Gate16{65535}.display(); }, "Unknown gate handle 65535");
}

TEST(GateTable, ConcurrentRegistrationAgreesOnEveryHandle) {
  constexpr std::size_t THREADS = 8;
  struct UserGate {
    std::string name;
    ComplexMatrix m;
  };
  std::vector<UserGate> user_gates;
  for (int k = 0; k < 6; ++k) {
    const FreshGate f = fresh_gate();
    // Alternate one- and two-qubit gates.
    user_gates.push_back({f.name, k % 2 == 0 ? diagonal({1, phase(f.theta)}) : diagonal({1, 1, 1, phase(f.theta)})});
  }
  const std::size_t before = Gate16::table_size();

  struct Seen {
    std::vector<Gate16> gate, adjoint, by_name, by_dagger_name;
  };
  std::vector<Seen> seen(THREADS);
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      Seen& out = seen[t];
      out.gate.resize(user_gates.size());
      out.adjoint.resize(user_gates.size());
      start.arrive_and_wait();
      // Each thread registers in its own rotation so that every gate is raced for.
      for (std::size_t j = 0; j < user_gates.size(); ++j) {
        // Thread t starts at gate t; for t = 2, j = 0 gives k = 2, so different threads race to
        // register different gates first.
        const std::size_t k = (j + t) % user_gates.size();
        out.gate[k] = Gate16::create(user_gates[k].name, {}, user_gates[k].m);
        out.adjoint[k] = out.gate[k].adjoint();
        (void)Gate16::from_name("rz(-pi/16)");
      }
      for (std::size_t k = 0; k < user_gates.size(); ++k) {
        // 65535 is never a registered handle here, so a lookup that found nothing fails the
        // comparison below.
        out.by_name.push_back(Gate16::from_name(user_gates[k].name).value_or(Gate16{65535}));
        // User gates have no parameters, so each adjoint's display name is the name with a dagger
        // appended.
        out.by_dagger_name.push_back(Gate16::from_name(user_gates[k].name + "\xE2\x80\xA0").value_or(Gate16{65535}));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }

  for (std::size_t t = 1; t < THREADS; ++t) {
    EXPECT_EQ(seen[t].gate, seen[0].gate) << "thread " << t;
    EXPECT_EQ(seen[t].adjoint, seen[0].adjoint) << "thread " << t;
  }
  for (const Seen& s : seen) {
    EXPECT_EQ(s.by_name, seen[0].gate);
    EXPECT_EQ(s.by_dagger_name, seen[0].adjoint);
  }
  std::set<Gate16> distinct(seen[0].gate.begin(), seen[0].gate.end());
  distinct.insert(seen[0].adjoint.begin(), seen[0].adjoint.end());
  // Six gates plus six adjoints must give twelve distinct handles; the phases are distinct angles
  // in [2, 3) and their conjugates.
  EXPECT_EQ(distinct.size(), 2 * user_gates.size());
  // Twelve new records in all: none of the racing calls registered a gate twice.
  EXPECT_EQ(Gate16::table_size(), before + 2 * user_gates.size()) << "no gate was registered twice";
  for (std::size_t k = 0; k < user_gates.size(); ++k) {
    EXPECT_EQ(seen[0].adjoint[k].adjoint(), seen[0].gate[k]);
  }
}

}  // namespace
}  // namespace varnok
