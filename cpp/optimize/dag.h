// A circuit as a graph of gates on fixed wires, edited in place by rewrites.
//
// Every node has up to two wires and, per wire, its previous and next node on that wire; each wire
// starts at an input node and ends at an output node, so edits never meet an empty end. Wires are the
// qubits, then one wire per classical bit (a measure sits on its qubit and its bit's wire, so measures
// of one bit keep their order), then one wire holding the barriers without qubits. Fences are nodes no
// pattern matches: a barrier on k qubits is k one-wire nodes, a measure or reset one node, so no
// rewrite moves a gate across one.
//
// All nodes also sit in one list in a topological order, with increasing 64-bit labels. The labels
// bound the searches that decide convexity (no path leaves a matched set and enters it again: every
// node on such a path lies between the set's least and greatest labels), and `replace` puts a
// replaced set's range in order so that the new gates take its place. Deleted nodes go to a free list
// and are reused, so a rewrite touches only the nodes around it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "optimize/circuit.h"

namespace varnok::opt {

class Dag {
 public:
  static constexpr std::uint32_t NIL = UINT32_MAX;
  enum class Kind : std::uint8_t { GATE, FENCE, INPUT, OUTPUT, FREE };

  struct Node {
    Op op = Op::H;
    Kind kind = Kind::FREE;
    std::uint8_t wires = 0;            ///< 1 or 2
    std::array<std::uint32_t, 2> q{};  ///< wires; for gates, the qubits in operand order
    std::array<double, 3> angle{};
    std::array<std::uint32_t, 2> prev{};  ///< previous node on wire q[k]
    std::array<std::uint32_t, 2> next{};  ///< next node on wire q[k]
    std::uint32_t order_prev = NIL, order_next = NIL;
    std::uint64_t label = 0;
    std::uint32_t aux = 0;  ///< a barrier's occurrence; otherwise unused

    [[nodiscard]] unsigned slot_of(std::uint32_t wire) const { return q[0] == wire ? 0 : 1; }
  };

  /// The circuit's graph. Refuses (InvalidInput) a gate with the wrong operands for its op, a qubit or
  /// classical bit out of range, a two-qubit gate or barrier naming one qubit twice, a barrier whose
  /// list index is out of range, and an angle that is not finite.
  explicit Dag(const Circuit& circuit);

  /// The circuit again: registers and barrier lists as given, operations in a topological order that
  /// follows the labels (the original order where nothing was rewritten).
  [[nodiscard]] Circuit to_circuit() const;

  [[nodiscard]] const Node& node(std::uint32_t id) const { return nodes_[id]; }
  [[nodiscard]] std::size_t capacity() const { return nodes_.size(); }
  [[nodiscard]] std::size_t gate_count() const { return gates_; }
  [[nodiscard]] std::uint32_t qubits() const { return nqubits_; }
  /// The input node of a wire (qubits first, then classical bits).
  [[nodiscard]] std::uint32_t input(std::uint32_t wire) const { return wire; }
  /// The first node of the topological list (NIL when there is none); go on with `order_next`.
  [[nodiscard]] std::uint32_t first() const { return order_first_; }

  /// Whether there is a path from a node of `set` through nodes outside it back into it. `set` holds
  /// gate nodes, each once.
  [[nodiscard]] bool is_convex(std::span<const std::uint32_t> set) const;

  /// One gate of a replacement: operands already on circuit qubits.
  struct NewGate {
    Op op;
    std::array<std::uint32_t, 2> q;
    std::array<double, 3> angle;
  };
  /// Replaces the convex set of gates `set`, which covers every wire the new gates use, by `gates`
  /// in order. Each wire's new gates go where the set's gates on it were. The ids of the new nodes are
  /// written to `created` (cleared first).
  void replace(std::span<const std::uint32_t> set, std::span<const NewGate> gates, std::vector<std::uint32_t>& created);
  /// Removes one gate.
  void remove(std::uint32_t id);

  /// Checks every link and the label order; an internal error names what is broken. For tests.
  void check_consistency() const;

 private:
  std::uint32_t allocate();
  void release(std::uint32_t id);
  void relabel_all();

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_;
  std::uint32_t nqubits_ = 0, nwires_ = 0;
  std::size_t gates_ = 0;
  std::uint32_t order_first_ = NIL, order_last_ = NIL;
  std::vector<Register> qregs_, cregs_;
  std::vector<std::vector<std::uint32_t>> barrier_lists_;
  std::vector<std::uint32_t> barrier_index_;  ///< per barrier occurrence, its list index

  // Scratch, reused so that edits allocate nothing once warm.
  mutable std::vector<std::uint32_t> stamp_;
  mutable std::uint32_t epoch_ = 0;
  mutable std::vector<std::uint32_t> stack_;
  std::vector<std::uint32_t> range_;
  std::vector<std::uint8_t> before_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> removed_scratch_;
  struct WireBound {
    std::uint32_t wire, before, after;
  };
  std::vector<WireBound> bounds_;

  [[nodiscard]] std::uint32_t next_epoch() const;
};

}  // namespace varnok::opt
