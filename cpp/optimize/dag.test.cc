#include "optimize/dag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "optimize/testing.h"
#include "util/error.h"

namespace varnok::opt {
namespace {

using testing::barrier;
using testing::g1;
using testing::g2;
using testing::make_circuit;
using testing::text;

/// The ids of the operations' nodes in list order (a barrier on k qubits has k).
std::vector<std::uint32_t> list_ids(const Dag& dag) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
    ids.push_back(id);
  }
  return ids;
}

TEST(OptDagTest, ACircuitComesBackAsItWasFencesRegistersAndBarrierListsIncluded) {
  Circuit c;
  c.qregs = {{"a", 2}, {"b", 2}};
  c.cregs = {{"m", 1}, {"n", 2}};
  c.gates = {g1(Op::H, 0),
             g2(Op::CX, 0, 3),
             barrier(c, {3, 1, 0}),
             g1(Op::U3, 2, 0.1),
             Gate{Op::MEASURE, {3, 2}, {}},
             g1(Op::RESET, 3),
             Gate{Op::MEASURE, {0, 2}, {}},
             barrier(c, {}),
             g2(Op::RZZ, 2, 1, -7.5),
             Gate{Op::BARRIER, {0, 0}, {}},  // the first list again
             g1(Op::X, 1)};
  c.gates[3].angle = {0.1, 0.2, 0.3};
  const Dag dag(c);
  dag.check_consistency();
  EXPECT_EQ(dag.gate_count(), 5u);
  EXPECT_EQ(dag.to_circuit().gates, c.gates) << text(dag.to_circuit());
  const Circuit back = dag.to_circuit();
  EXPECT_EQ(back.qregs, c.qregs);
  EXPECT_EQ(back.cregs, c.cregs);
  EXPECT_EQ(back.barriers, c.barriers);
  EXPECT_EQ(Dag(make_circuit(3, {})).to_circuit().gates.size(), 0u);
}

TEST(OptDagTest, MalformedOperationsAreRefused) {
  struct Case {
    const char* name;
    Gate gate;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& k : {Case{"qubit out of range", g1(Op::H, 3)}, Case{"second qubit out of range", g2(Op::CX, 0, 3)},
                        Case{"same qubit twice", g2(Op::CZ, 1, 1)}, Case{"angle not finite", g1(Op::RZ, 0, nan)},
                        Case{"infinite angle", g1(Op::RX, 0, std::numeric_limits<double>::infinity())},
                        Case{"classical bit out of range", Gate{Op::MEASURE, {0, 1}, {}}},
                        Case{"barrier list out of range", Gate{Op::BARRIER, {2, 0}, {}}}}) {
    Circuit c = make_circuit(3, {k.gate}, 1);
    c.barriers = {{0}, {0, 5}};
    EXPECT_THROW({ Dag d(c); }, InvalidInput) << k.name;
  }
  Circuit c = make_circuit(3, {});
  c.gates = {barrier(c, {0, 5})};
  EXPECT_THROW({ Dag d(c); }, InvalidInput) << "barrier qubit out of range";
  c = make_circuit(3, {});
  c.gates = {barrier(c, {1, 2, 1})};
  EXPECT_THROW({ Dag d(c); }, InvalidInput) << "barrier qubit listed twice";
}

TEST(OptDagTest, AReplacedSetsRangeIsPutInOrderAroundTheNewGates) {
  // h(0) and cx(0,1) are replaced; x(1) leads into the cx so it must come before the new gates,
  // h(2) is free and goes after them.
  const Circuit c = make_circuit(3, {g1(Op::H, 0), g1(Op::X, 1), g1(Op::H, 2), g2(Op::CX, 0, 1), g1(Op::T, 1)});
  Dag dag(c);
  const std::vector<std::uint32_t> ids = list_ids(dag);
  const std::uint32_t set[2] = {ids[0], ids[3]};
  ASSERT_TRUE(dag.is_convex(set));
  const Dag::NewGate repl[2] = {{Op::CZ, {1, 0}, {}}, {Op::S, {0, 0}, {}}};
  std::vector<std::uint32_t> created;
  dag.replace(set, repl, created);
  dag.check_consistency();
  EXPECT_EQ(created.size(), 2u);
  EXPECT_EQ(text(dag.to_circuit()), "x(1) cz(1,0) s(0) h(2) t(1)");
  // Removing the last gates of a wire links its input to its output.
  for (const std::uint32_t id : list_ids(dag)) {
    if (dag.node(id).q[0] == 1 || dag.node(id).q[1] == 1) {
      if (dag.node(id).op != Op::H) {
        dag.remove(id);
        dag.check_consistency();
      }
    }
  }
  EXPECT_EQ(text(dag.to_circuit()), "s(0) h(2)");
}

TEST(OptDagTest, LabelsStayOrderedWhenOnePlaceIsRewrittenManyTimes) {
  // Each rewrite puts two gates where one was: the gap between the neighbours halves each time
  // until every label is given out again.
  Dag dag(make_circuit(2, {g1(Op::H, 0), g1(Op::X, 0), g1(Op::H, 0), g2(Op::CX, 0, 1)}));
  std::vector<std::uint32_t> created;
  for (int i = 0; i < 200; ++i) {
    const std::vector<std::uint32_t> ids = list_ids(dag);
    const std::uint32_t set[1] = {ids[1]};
    const Dag::NewGate repl[2] = {{Op::X, {0, 0}, {}}, {Op::Z, {0, 0}, {}}};
    dag.replace(set, repl, created);
    dag.remove(created[1]);
    dag.check_consistency();
  }
  EXPECT_EQ(text(dag.to_circuit()), "h(0) x(0) h(0) cx(0,1)");
}

}  // namespace
}  // namespace varnok::opt
