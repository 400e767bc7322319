// Target gate sets and the exact translation of a circuit into one.
//
// Every gate already in the set stays as it is; fences pass through. Two-qubit gates go through cx by
// fixed decompositions, and cx becomes the set's entangler (cz, ecr, rxx, rzz or cp) when the set lacks
// it. One-qubit gates are written as Rz(a)·Ry(b)·Rz(c) and emitted in the set's own form: u3/u2/u1,
// rz with ry, rx, sx, sxdg or h, and for sets without a continuous rotation the exact Clifford+T gates
// when every angle is a multiple of π/4. All equalities hold up to global phase. `translation_rules()`
// lists them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "optimize/circuit.h"

namespace varnok::opt {

/// A set of gates, one bit per `Op` (fences are never members).
class GateSet {
 public:
  GateSet() = default;
  GateSet(std::initializer_list<Op> ops);
  [[nodiscard]] bool contains(Op op) const { return (mask_ >> static_cast<unsigned>(op) & 1) != 0; }
  void add(Op op);
  [[nodiscard]] std::uint32_t mask() const { return mask_; }
  [[nodiscard]] bool empty() const { return mask_ == 0; }
  /// "{h, x, rz, cx}", in `Op` order.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const GateSet&, const GateSet&) = default;

 private:
  std::uint32_t mask_ = 0;
};

/// The named sets: nam, clifford-t, ibm, ibm-falcon, ibm-eagle, ibm-heron, rigetti, ion.
[[nodiscard]] std::span<const std::string_view> gate_set_names();
[[nodiscard]] std::optional<GateSet> named_gate_set(std::string_view name);

/// A named set, or gate names separated by commas (qelib1.inc spellings: "h,x,t,tdg,cx"; p is u1).
/// Throws InvalidInput naming an unknown or fence name, or for an empty list.
[[nodiscard]] GateSet parse_gate_set(std::string_view text);

/// The circuit with every gate outside `set` replaced by an exact decomposition into `set` (up to
/// global phase). `Circuit::lines` is carried to the replacements when it is parallel to the gates.
/// Throws InvalidInput "no exact translation of G (line L) into {…}" when a gate has none, e.g.
/// rz(0.3) into clifford-t.
[[nodiscard]] Circuit to_gate_set(const Circuit& circuit, const GateSet& set);

/// Writes one-qubit unitaries in a set's own Euler form, as the translation does.
class EulerSynth {
 public:
  explicit EulerSynth(const GateSet& set);
  ~EulerSynth();
  EulerSynth(const EulerSynth&) = delete;
  EulerSynth& operator=(const EulerSynth&) = delete;
  /// Appends gates of the set on qubit `q` equal to Rz(a)·Ry(b)·Rz(c) up to global phase (Rz(c)
  /// first in time), or returns false, leaving `out` as it was, when the set cannot express it.
  bool emit(double a, double b, double c, std::uint32_t q, std::vector<Gate>& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// One line of the translation table: a gate (or a family, with its condition) and what it becomes.
struct TranslationRule {
  std::string gate;
  std::string becomes;
};
/// The translations to_gate_set applies, for `varnok gates` and the README.
[[nodiscard]] std::vector<TranslationRule> translation_rules();

}  // namespace varnok::opt
