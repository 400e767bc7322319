/*
 * Tests the raw equivalence-class search and its helpers: the surface-gate walks, instruction
 * generation, the search entry points, and the map's storage. Most tests build instructions with
 * generate_instructions and an Evaluator from a seeded Rng64, run generate, generate_naive or
 * search, and read the result's map and counters. Determinism is checked by running with one and
 * several threads and comparing testing::dump output, progress lines and counters. The interrupt
 * test installs a global checker and clears it again before it ends, so later tests run
 * uninterrupted.
 */
#include "search/raw_eccs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "circuit/symbolic.h"
#include "search/raw_queries.h"
#include "search/renaming.h"
#include "search/testing.h"
#include "search/verify.h"
#include "state/rng.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/testing.h"

namespace varnok {
namespace {

using testing::dump;
using testing::planted_boundary_evaluator;

// A one-qubit instruction; the second argument slot holds QArgs16::UNUSED.
Instr32 one(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }

// A two-qubit instruction acting on qubit a, then qubit b.
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32{g, QArgs16{{a, b}}}; }

TEST(SurfaceGatesTest, QualifyWhenNoQubitOccursEarlierInTheWalk) {
  // Forwards, h(0) and t(2) touch fresh qubits, cx(0, 1) shares qubit 0 with h, and x(1) shares
  // qubit 1 with cx.
  const std::vector<Instr32> c{one(gates::H, 0), two(gates::CX, 0, 1), one(gates::T, 2), one(gates::X, 1)};
  std::vector<Instr32> front, back;
  // true walks from the first instruction, false from the last.
  surface_gates(c, true, front);
  surface_gates(c, false, back);
  EXPECT_EQ(front, (std::vector<Instr32>{one(gates::H, 0), one(gates::T, 2)}));
  // Backwards: x(1) first; cx(0, 1) shares qubit 1 with it; t(2) is fresh; h(0) follows cx on qubit 0.
  EXPECT_EQ(back, (std::vector<Instr32>{one(gates::X, 1), one(gates::T, 2)}));
}

// Compares the surface that extend_into derives from a parent with one recomputed from scratch by
// assign on the extended circuit.
TEST(SurfaceGatesTest, AnExtensionsSurfaceFollowsFromItsParents) {
  const std::vector<Instr32> instrs = generate_instructions({gates::H, gates::T, gates::CX}, 4);
  Rng64 rng(11);
  Surface parent, derived, walked;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Instr32> c;
    // The length is drawn once as 0 to 6; the loop then fills c with random instructions up to it.
    for (std::uint64_t len = rng.next_u64() % 7; c.size() < len;) {
      c.push_back(instrs[rng.next_u64() % instrs.size()]);
    }
    parent.assign(c);
    for (const Instr32& i : instrs) {
      // c is pushed, walked and popped so that the same parent circuit is reused for every
      // instruction in the list.
      parent.extend_into(i, derived);
      c.push_back(i);
      walked.assign(c);
      c.pop_back();
      ASSERT_EQ(derived.front, walked.front);
      ASSERT_EQ(derived.back, walked.back);
      // used must agree as well as both gate lists, so extend_into has to carry the set of touched
      // qubits forward.
      ASSERT_EQ(derived.used, walked.used);
    }
  }
}

TEST(GenerateInstructionsTest, AdjointsAreAddedOnceAndInstructionsGroupByLargestQubit) {
  // t gains tdg; h is its own adjoint; cx too. Sorted by (arity, handle): h, t, tdg, cx.
  const auto instrs = generate_instructions({gates::T, gates::CX, gates::H}, 2);
  // Every entry on qubit 0 comes before any entry that touches qubit 1; the two cx orders share
  // largest qubit 1 and follow the one-qubit gates there.
  const std::vector<Instr32> expected{one(gates::H, 0), one(gates::T, 0),   one(gates::TDG, 0),   one(gates::H, 1),
                                      one(gates::T, 1), one(gates::TDG, 1), two(gates::CX, 0, 1), two(gates::CX, 1, 0)};
  EXPECT_EQ(instrs, expected);
  // A list holding the adjoint already gains nothing; a repeated gate keeps both copies.
  EXPECT_EQ(generate_instructions({gates::S, gates::SDG}, 1).size(), 2u);
  EXPECT_EQ(generate_instructions({gates::H, gates::H}, 1), (std::vector<Instr32>{one(gates::H, 0), one(gates::H, 0)}));
  // A two-qubit gate is placed in both qubit orders.
  EXPECT_EQ(generate_instructions({gates::SWAP}, 2),
            (std::vector<Instr32>{two(gates::SWAP, 0, 1), two(gates::SWAP, 1, 0)}));
}

TEST(GenerateInstructionsTest, OtherAritiesAreRefused) {
  // Builds an 8x8 matrix that maps basis states 0 to 5 to themselves and swaps states 6 and 7
  // (rows 13 - i for i = 6, 7), giving a three-qubit gate.
  ComplexMatrix ccx{8, 8, std::vector<QComplex>(64)};
  for (std::size_t i = 0; i < 8; ++i) {
    ccx.at(i < 6 ? i : 13 - i, i) = QComplex(1.0, 0.0);
  }
  const Gate16 g = Gate16::create("ccx_test", {}, ccx);
  Rng64 rng(7);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const std::vector<Gate16> gs{gates::H, g};
  // Mixing it with h still makes generate refuse the whole list with an internal error.
  EXPECT_EQ(internal_error_of([&] { (void)generate(ev, gs, 2); }), "Only 1 and 2 qubit instructions are supported");
}

// With one qubit and h alone, h h equals the empty circuit, so the root class gains a second
// member.
TEST(RawECCsTest, SelfAdjointGateOnOneQubitJoinsTheEmptyClass) {
  Rng64 rng(1);
  const Evaluator ev = Evaluator::from_random(1, rng);
  const std::vector<Gate16> gs{gates::H};
  const SearchResult r = generate(ev, gs, 2, {.threads = 1});
  // Two dequeues and two evaluations in each counter for this run.
  EXPECT_EQ(r.counters, (std::array<std::uint64_t, 3>{2, 2, 2}));
  ASSERT_EQ(r.map.size(), 2u);
  const ClassView root = *r.map.find(ev.initial_key());
  // The root class's size is 0 because its representative is the empty circuit.
  EXPECT_EQ(root.size(), 0u);
  ASSERT_EQ(root.member_count(), 2u);
  // The empty circuit is stored as ALIAS_NIL rather than as a cell.
  EXPECT_EQ(root.member(0).circ, ALIAS_NIL);
  // in_order expands a member's stored cell chain into its instructions, first to last.
  EXPECT_EQ(r.map.arena().in_order(root.member(1).circ), (std::vector<Instr32>{one(gates::H, 0), one(gates::H, 0)}));
  EXPECT_EQ(root.front_gates(), (std::vector<Instr32>{one(gates::H, 0)}));
  EXPECT_EQ(root.back_gates(), (std::vector<Instr32>{one(gates::H, 0)}));
  // The h(0) h(0) member shares its first cell with the h(0) class's member.
  const ClassView hc = *r.map.find(ev.evaluate_multiple(std::vector{one(gates::H, 0)}).key.hash_value());
  EXPECT_EQ(hc.size(), 1u);
  // tail of the h h member is exactly the h class's stored circuit, so the longer circuit reuses
  // that cell instead of copying it.
  EXPECT_EQ(r.map.arena().tail(root.member(1).circ), hc.member(0).circ);
  EXPECT_EQ(r.map.triple_to_string(root.member(1)), "h(0) h(0) (0)");
  EXPECT_EQ(r.map.class_to_string(root), "CircuitECC { (0), h(0) h(0) (0)}");
}

// Covers an empty instruction list and max sizes too small to grow anything, checking the counters
// and the single progress line.
TEST(RawECCsTest, EmptyInstructionListAndSmallMaxSizes) {
  Rng64 rng(2);
  const Evaluator ev = Evaluator::from_random(2, rng);
  std::vector<std::string> lines;
  const SearchOptions opts{.progress = [&](const std::string& l) { lines.push_back(l); }};
  const SearchResult empty = search(ev, {}, 5, opts);
  // The root is dequeued once, and with no instructions nothing is evaluated.
  EXPECT_EQ(empty.counters, (std::array<std::uint64_t, 3>{1, 0, 0}));
  EXPECT_EQ(empty.map.size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{"#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)\n"}));
  const auto instrs = generate_instructions({gates::H, gates::T, gates::CX}, 2);
  // Even at max_size 0 the root is dequeued once and every instruction is evaluated as its
  // extension, as counters[1] == instrs.size() shows.
  for (std::size_t max_size : {0, 1}) {
    const SearchResult r = search(ev, instrs, max_size);
    EXPECT_EQ(r.counters[0], 1u);
    EXPECT_EQ(r.counters[1], instrs.size());
    std::size_t members = 0;
    r.map.for_each_class([&](const ClassView& c) {
      members += c.member_count();
      // Only circuits of at most one instruction can appear as representatives here.
      EXPECT_LE(c.size(), 1u);
    });
    EXPECT_GE(members, 1 + instrs.size() / 2);  // relabelled twins share a class
  }
}

// Runs the windowed search with 1 and 4 threads, for both generate and generate_naive, and
// requires identical maps, counters and progress lines.
TEST(RawECCsTest, ParallelWindowsBuildExactlyTheSequentialMap) {
  Rng64 rng(3);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const std::vector<Gate16> gs{gates::H, gates::T, gates::CX};
  for (const bool naive : {false, true}) {
    std::vector<std::string> seq_lines, par_lines;
    const auto run = [&](std::size_t threads, std::vector<std::string>& lines) {
      const SearchOptions opts{.progress = [&](const std::string& l) { lines.push_back(l); }, .threads = threads};
      return naive ? generate_naive(ev, gs, 5, opts) : generate(ev, gs, 5, opts);
    };
    const SearchResult seq = run(1, seq_lines);
    const SearchResult par = run(4, par_lines);
    EXPECT_GT(seq.counters[0], 1000u);  // several windows, so admission overlaps evaluation
    EXPECT_EQ(seq.counters, par.counters);
    EXPECT_EQ(seq_lines, par_lines);
    // dump gives a comparable form of the whole map, so any difference in class content or order
    // between thread counts fails here.
    EXPECT_EQ(dump(seq.map), dump(par.map));
  }
}

TEST(RawECCsTest, SymbolicWindowsBuildExactlyTheSequentialMap) {
  // With symbols a parent is offered only the instructions whose symbols it does not use yet, and
  // windows are sized by those: most of u1's and u2's gates on four symbols are offered to few
  // parents.
  Rng64 rng(5);
  const Evaluator ev = Evaluator::from_random(2, rng);
  std::vector<Gate16> gs{gates::CX};
  for (const SymbolicFamily family : {SymbolicFamily::U1, SymbolicFamily::U2}) {
    for (const SymbolicGate& g : symbolic_pool(family, 4)) {
      gs.push_back(Gate16::create_symbolic(g));
    }
  }
  const std::vector<Instr32> instrs = generate_instructions(gs, 2);
  std::vector<std::string> seq_lines, par_lines;
  std::uint64_t offered = 0;  // tallied from every circuit taken (all are extended), apart from the windows
  const auto run = [&](std::size_t threads, std::vector<std::string>& lines) {
    SearchOptions options{.progress = [&](const std::string& l) { lines.push_back(l); }, .threads = threads};
    options.hook = [&](const SearchProgress& p) {
      // used collects the symbol bits of every instruction in the dequeued circuit; an instruction
      // counts as offered only if it shares none of them.
      std::uint8_t used = 0;
      for (const Instr32& i : p.circuit) {
        used = static_cast<std::uint8_t>(used | i.gate.symbol_mask());
      }
      offered += static_cast<std::uint64_t>(std::count_if(
          instrs.begin(), instrs.end(), [&](const Instr32& i) { return (i.gate.symbol_mask() & used) == 0; }));
    };
    options.renamed_copies = true;  // every circuit taken is offered what its symbols leave
    return search(ev, instrs, 4, options);
  };
  const SearchResult seq = run(1, seq_lines);
  // counters[1] equals the offered tally, so it counts instructions offered to dequeued circuits,
  // not parents times the full list.
  EXPECT_EQ(seq.counters[1], offered);
  offered = 0;
  const SearchResult par = run(4, par_lines);
  EXPECT_EQ(par.counters[1], offered);
  EXPECT_GT(seq.counters[0], 400u);  // several progress lines, several windows
  // Each circuit uses a symbol at most once: far fewer evaluations than parents times instructions.
  EXPECT_LT(seq.counters[1], seq.counters[0] * instrs.size() / 4);
  EXPECT_EQ(seq.counters, par.counters);
  EXPECT_EQ(seq_lines, par_lines);
  EXPECT_EQ(dump(seq.map), dump(par.map));
  // Every member of every class uses each symbol at most once.
  seq.map.for_each_class([&](const ClassView& c) {
    for (std::uint32_t m = 0; m < c.member_count(); ++m) {
      std::uint8_t used = 0;
      seq.map.arena().for_each(c.member(m).circ, [&](const Instr32& i) {
        EXPECT_EQ(used & i.gate.symbol_mask(), 0) << seq.map.triple_to_string(c.member(m));
        used = static_cast<std::uint8_t>(used | i.gate.symbol_mask());
      });
    }
  });
}

// One gate set for the renaming tests: fixed gates plus symbolic pools of nsymbols symbols from
// each family, placed on nqubits, searched up to max_size.
struct RenamingCase {
  const char* name;
  std::vector<Gate16> fixed;
  std::vector<SymbolicFamily> families;
  unsigned nsymbols, nqubits;
  std::size_t max_size;
};

// Joins the fixed gates with each family's symbolic pool, then generates their instructions on the
// case's qubits.
std::vector<Instr32> renaming_case_instrs(const RenamingCase& c) {
  std::vector<Gate16> gs = c.fixed;
  for (const SymbolicFamily family : c.families) {
    for (const SymbolicGate& g : symbolic_pool(family, c.nsymbols)) {
      gs.push_back(Gate16::create_symbolic(g));
    }
  }
  return generate_instructions(gs, c.nqubits);
}

/// The members of every class, each class as its sorted member circuits.
std::set<std::vector<std::vector<Instr32>>> member_sets(const RawECCs& map, const SymbolMap* rename = nullptr) {
  std::set<std::vector<std::vector<Instr32>>> out;
  map.for_each_class([&](const ClassView& c) {
    std::vector<std::vector<Instr32>> members;
    for (const CircTriple& t : c.members()) {
      std::vector<Instr32> circuit = map.arena().in_order(t.circ);
      // Renaming is applied to each instruction before sorting, so the result compares classes up
      // to that symbol map.
      if (rename != nullptr) {
        for (Instr32& i : circuit) {
          i = renamed(i, *rename);
        }
      }
      members.push_back(std::move(circuit));
    }
    // Sorting the members, and collecting classes in a std::set, makes the result independent of
    // member order and class order.
    std::sort(members.begin(), members.end());
    out.insert(std::move(members));
  });
  return out;
}

class RenamingTest : public ::testing::TestWithParam<RenamingCase> {};

// Checks that the full search, with renamed copies, is closed under symbol swaps and that the
// reduced search keeps exactly its in-order classes.
TEST_P(RenamingTest, OneClassPerRenamedGroupIsExactlyTheFullSearchsClassWithSymbolsInOrder) {
  const RenamingCase& c = GetParam();
  const std::vector<Instr32> instrs = renaming_case_instrs(c);
  Rng64 rng(11);
  const Evaluator ev = Evaluator::from_random(c.nqubits, rng);
  // Both the ordinary and the fixed-wire search must satisfy the same renaming rules.
  for (const bool fixed_wires : {false, true}) {
    SCOPED_TRACE(fixed_wires ? "fixed wires" : "classes");
    SearchOptions full_options{.threads = 1, .fixed_wires = fixed_wires};
    full_options.renamed_copies = true;
    const SearchResult full = search(ev, instrs, c.max_size, full_options);
    // The full search treats a class and its renamed copies alike: renaming every member of every
    // class by a swap of two symbols gives the same classes.
    const std::set<std::vector<std::vector<Instr32>>> all = member_sets(full.map);
    // Adjacent swaps generate every permutation of the symbols, so invariance under each one
    // covers all renamings.
    for (unsigned s = 0; s + 1 < c.nsymbols; ++s) {
      SymbolMap swap = SymbolMap::identity();
      std::swap(swap.to[s], swap.to[s + 1]);
      EXPECT_EQ(member_sets(full.map, &swap), all) << "p" << s << " and p" << s + 1 << " swapped";
    }
    // The full search's classes whose first member uses its symbols in order are the reduced search's,
    // record for record, and the others are their renamed copies.
    std::map<std::uint64_t, testing::ClassDump> in_order = testing::dump(full.map);
    // Drops each class whose first member's symbols_in_order result is not 0, 1, 2, and so on,
    // leaving the classes the reduced search should build.
    std::erase_if(in_order, [](const auto& kv) {
      const std::vector<std::uint8_t> order = symbols_in_order(std::get<1>(std::get<3>(kv.second)[0]));
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] != i) {
          return true;
        }
      }
      return false;
    });
    for (const std::size_t threads : {1, 3}) {
      // The reduced search omits renamed_copies and is run with 1 and 3 threads against the same
      // filtered dump.
      const SearchResult reduced =
          search(ev, instrs, c.max_size, SearchOptions{.threads = threads, .fixed_wires = fixed_wires});
      EXPECT_EQ(testing::dump(reduced.map), in_order) << threads << " threads";
      EXPECT_LT(reduced.map.size(), full.map.size());
      // The reduced search must also be strictly smaller and evaluate strictly fewer circuits than
      // the full one.
      EXPECT_LT(reduced.counters[1], full.counters[1]);
    }
  }
}

// The name field becomes the test name suffix through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Sets, RenamingTest,
    ::testing::Values(RenamingCase{"nam", {gates::H, gates::X, gates::CX}, {SymbolicFamily::RZ}, 2, 3, 4},
                      RenamingCase{"u1u2", {gates::CX}, {SymbolicFamily::U1, SymbolicFamily::U2}, 4, 2, 4},
                      RenamingCase{"rigetti", {gates::CZ}, {SymbolicFamily::RX, SymbolicFamily::RZ}, 3, 2, 5},
                      RenamingCase{"ion", {}, {SymbolicFamily::RX, SymbolicFamily::RZ, SymbolicFamily::RXX}, 3, 2, 4}),
    [](const ::testing::TestParamInfo<RenamingCase>& info) { return std::string(info.param.name); });

TEST(RawECCsTest, OnePassGivesBothSearchesOwnMapsAndCounters) {
  // The fixed-wire search's candidates include the ordinary search's: one pass over them fills both
  // maps exactly as the two searches do apart, with and without symbols.
  Rng64 rng(3);
  std::vector<Gate16> symbolic{gates::H, gates::CX};
  for (const SymbolicGate& g : symbolic_pool(SymbolicFamily::RZ, 2)) {
    symbolic.push_back(Gate16::create_symbolic(g));
  }
  for (const std::vector<Gate16>& gs : {std::vector<Gate16>{gates::H, gates::T, gates::CX}, symbolic}) {
    const Evaluator ev = Evaluator::from_random(3, rng);
    const std::vector<Instr32> instrs = generate_instructions(gs, 3);
    // The two reference runs are single-threaded and separate; the combined run must reproduce
    // both.
    const SearchResult fixed = search(ev, instrs, 4, SearchOptions{.threads = 1, .fixed_wires = true});
    const SearchResult plain = search(ev, instrs, 4, SearchOptions{.threads = 1});
    for (const std::size_t threads : {1, 3}) {
      // also_plain asks for the ordinary search's map and counters alongside the fixed-wire ones
      // in one pass.
      SearchOptions both{.threads = threads, .fixed_wires = true};
      both.also_plain = true;
      const SearchResult one = search(ev, instrs, 4, both);
      ASSERT_TRUE(one.plain.has_value());
      EXPECT_EQ(testing::dump(one.map), testing::dump(fixed.map)) << threads << " threads";
      EXPECT_EQ(testing::dump(*one.plain), testing::dump(plain.map)) << threads << " threads";
      EXPECT_EQ(one.counters, fixed.counters);
      EXPECT_EQ(one.plain_counters, plain.counters);
    }
  }
  SearchOptions without_fixed{.threads = 1};
  without_fixed.also_plain = true;
  // also_plain without fixed_wires is rejected with InvalidInput.
  EXPECT_THROW((void)search(Evaluator::from_random(2, rng), generate_instructions({gates::H}, 2), 2, without_fixed),
               InvalidInput);
}

// Checks that the hook sees every dequeue, breadth first, with the progress figures, and that an
// exception thrown from the hook stops the search.
TEST(RawECCsTest, HookSeesEveryDequeueInOrderAndCanStopTheSearch) {
  Rng64 rng(5);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const std::vector<Gate16> gs{gates::H, gates::T, gates::CX};
  for (std::size_t threads : {1, 3}) {
    std::vector<SearchProgress> seen;
    std::vector<std::string> lines;
    std::size_t last_level = 0;
    const SearchOptions opts{.progress = [&](const std::string& l) { lines.push_back(l); },
                             .threads = threads,
                             .hook =
                                 [&](const SearchProgress& p) {
                                   EXPECT_GE(p.circuit.size(), last_level);  // breadth first
                                   last_level = p.circuit.size();
                                   seen.push_back(p);
                                   // Only the counters, queued and classes fields are checked
                                   // later, so the copied circuit is dropped.
                                   seen.back().circuit = {};
                                 }};
    const SearchResult r = generate(ev, gs, 6, opts);
    ASSERT_GT(r.counters[0], 400u);
    ASSERT_EQ(seen.size(), r.counters[0]);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The hook's counters[0] equals the number of earlier dequeues, so the hook runs before the
      // current one is counted.
      EXPECT_EQ(seen[i].counters[0], i);
      EXPECT_LE(seen[i].classes, r.map.size());
    }
    EXPECT_EQ(seen.back().queued, 0u);
    // The specified lines still come every 400 dequeues, built from the same figures.
    ASSERT_EQ(lines.size(), (r.counters[0] + 399) / 400);
    EXPECT_EQ(lines[1].substr(0, 15), "#400 Exploring ");
    // Line #400 carries the same queued, class and counter figures the hook saw at dequeue 400.
    EXPECT_NE(lines[1].find("(" + std::to_string(seen[400].queued) + " queued, " + std::to_string(seen[400].classes) +
                            " ECCs, " + std::to_string(seen[400].counters[1]) + " circs, " +
                            std::to_string(seen[400].counters[2]) + " circs perm)\n"),
              std::string::npos);

    struct Stop {};
    std::uint64_t calls = 0;
    // The hook throws on its 50th call; with 3 threads no further hook call may follow, since
    // calls must stay at 50.
    const SearchOptions stopping{.threads = threads, .hook = [&](const SearchProgress&) {
                                   if (++calls == 50) {
                                     throw Stop{};
                                   }
                                 }};
    // The hook's own exception type reaches the caller unchanged.
    EXPECT_THROW((void)generate(ev, gs, 4, stopping), Stop);
    EXPECT_EQ(calls, 50u);
  }
}

TEST(RawECCsTest, TooManyCellsIsAClearErrorWithAnyThreadCount) {
  Rng64 rng(4);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const std::vector<Gate16> gs{gates::H, gates::T, gates::CX};
  for (std::size_t threads : {1, 3}) {
    // The cell limit produces the same internal error message whatever the thread count.
    EXPECT_EQ(internal_error_of([&] { (void)generate(ev, gs, 6, {.threads = threads, .max_cells = 5000}); }),
              "Too many circuit cells: the limit of 5000 is reached");
  }
}

TEST(RawECCsTest, EvaluationErrorsSurfaceWhenAdmissionReachesThem) {
  Rng64 rng(5);
  const Evaluator ev = Evaluator::from_random(2, rng);
  // The evaluator has two qubits, so h(5) cannot be evaluated.
  const std::vector<Instr32> instrs{one(gates::H, 0), one(gates::H, 5)};  // qubit 5 lies outside the state
  for (std::size_t threads : {1, 3}) {
    try {
      (void)search(ev, instrs, 3, {.threads = threads});
      FAIL() << "a qubit outside the state was accepted";
    } catch (const InternalError&) {
    }
  }
}

// A map created with empty_sharing uses the source map's arena, so stored cells stay valid after
// the source map is destroyed.
TEST(RawECCsTest, SharedCellsOutliveTheMapThatMadeThem) {
  Rng64 rng(6);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const std::vector<Gate16> gs{gates::H, gates::CX};
  std::optional<RawECCs> derived;
  std::uint64_t key = 0;
  CircTriple member;
  {
    SearchResult r = generate(ev, gs, 3);
    derived = RawECCs::empty_sharing(r.map.nqubits(), r.map.shared_arena());
    r.map.for_each_class([&](const ClassView& c) {
      // Keeps the key and first member of the last class of size 3 that is visited.
      if (c.size() == 3) {
        key = c.key();
        member = c.member(0);
      }
    });
    ASSERT_NE(member.circ, ALIAS_NIL);
    derived->mutable_classes().put(key, 3, {}, {}, std::span(&member, 1));
  }  // the source map is gone; its cells are not
  // The member's cells, three instructions long, are still readable through the derived map.
  EXPECT_EQ(derived->arena().in_order(derived->find(key)->member(0).circ).size(), 3u);
}

// Copying a RawECCs gives an independent map: adding a class to a leaves b at the single root
// class.
TEST(RawECCsTest, CopiesDoNotSeeLaterChanges) {
  Rng64 rng(7);
  const Evaluator ev = Evaluator::from_random(1, rng);
  RawECCs a = RawECCs::create(ev);
  const RawECCs b = a;
  const std::vector<Instr32> c{one(gates::H, 0)};
  const Permut32 id = Permut32::identity(1);
  // Adding a new key yields a value, and the map grows from 1 to 2 classes.
  EXPECT_TRUE(a.add_entry(42, id, id, ALIAS_NIL, c).has_value());
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 1u);
}

TEST(RawECCsTest, AnInterruptStopsTheSearch) {
  // polls is static so the capture-free lambda can reach it; the checker reports an interrupt once
  // it has been polled more than 50 times.
  static int polls = 0;
  set_interrupt_checker([] { return ++polls > 50; });
  Rng64 rng(8);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const std::vector<Gate16> gs{gates::H, gates::T, gates::CX};
  for (std::size_t threads : {1, 3}) {
    // The count is reset so each thread count starts with a fresh budget of polls.
    polls = 0;
    EXPECT_THROW((void)generate(ev, gs, 6, {.threads = threads}), Interrupted);
  }
  // Clearing the checker keeps later tests from being interrupted.
  set_interrupt_checker(nullptr);
}

// With the planted evaluator, h h must join the empty circuit's class even though its key lands
// across a grid boundary.
TEST(SearchTest, ACircuitCarriedAcrossAGridBoundaryStillFindsItsClass) {
  const Evaluator ev = planted_boundary_evaluator();
  const std::vector<Instr32> instrs{one(gates::H, 0)};
  for (const std::size_t threads : {1u, 2u}) {
    const SearchResult r = search(ev, instrs, 2, SearchOptions{.threads = threads});
    // h h joins the empty circuit's class under the key it was created with: two classes, not three.
    EXPECT_EQ(r.map.size(), 2u);
    const std::optional<ClassView> identity = r.map.find(ev.initial_key());
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->member_count(), 2u);
    // The queries look it up the same way.
    const std::vector<Instr32> hh{one(gates::H, 0), one(gates::H, 0)};
    const std::optional<ECC> found = find_equivalents(r.map, ev, hh);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->members.size(), 2u);
    const std::uint64_t h_key = ev.evaluate(instrs).key.hash_value();
    // Stepping from the h class by one more h leads back to the initial key.
    EXPECT_EQ(compute_next_key(r.map, ev, h_key, one(gates::H, 0)), ev.initial_key());
    // switch_evaluator accepts the map built with this evaluator.
    EXPECT_NO_THROW((void)switch_evaluator(r.map, ev));
  }
}

TEST(CompareKeysTest, AClassRepresentedAcrossAGridBoundaryNamesTheOtherKey) {
  // Two sets of the same class, one represented by the empty circuit and one by h h: their keys
  // differ by rounding noise alone, and each names the other's key among its neighbours.
  const Evaluator ev = planted_boundary_evaluator();
  const std::vector<Instr32> hh{one(gates::H, 0), one(gates::H, 0)};
  const Permut32 id = Permut32::identity(1);
  const ECCs by_empty({ECC{{{{}, id}, {hh, id}}}}, 1);
  const ECCs by_hh({ECC{{{hh, id}, {{}, id}}}}, 1);
  std::vector<std::pair<std::size_t, std::uint64_t>> near_empty, near_hh;
  // class_keys fills the list with pairs of class index and a neighbouring key found for that
  // class.
  const std::vector<std::uint64_t> key_empty = class_keys(by_empty, ev, 2, &near_empty);
  const std::vector<std::uint64_t> key_hh = class_keys(by_hh, ev, 2, &near_hh);
  ASSERT_NE(key_empty, key_hh);
  EXPECT_EQ(near_empty, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, key_hh[0]}}));
  EXPECT_EQ(near_hh, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, key_empty[0]}}));
  // Without a list to fill, the keys are the same.
  EXPECT_EQ(class_keys(by_empty, ev, 2), key_empty);
}

}  // namespace
}  // namespace varnok
