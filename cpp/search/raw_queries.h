// Questions asked of a finished raw map without changing it: the class of a candidate circuit, the
// key one more instruction leads to, and the same classes re-keyed under another evaluator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "circuit/instr.h"
#include "search/eccs.h"
#include "search/raw_eccs.h"
#include "state/evaluator.h"

namespace varnok {

/// Refuses (InvalidInput) a map of fixed-wire classes: its keys are not the evaluator's, so a query
/// would answer "not found" for every circuit.
void require_plain_keys(const char* query, const RawECCs& map);

/// The class of `instrs`, every member relative to the candidate's first permutation pair, in
/// class order (neither sorted nor relabelled); nullopt when the map has no class under its key.
/// An evaluator on another qubit count than the map's is refused (InvalidInput).
[[nodiscard]] std::optional<ECC> find_equivalents(const RawECCs& map, const Evaluator& evaluator,
                                                  std::span<const Instr32> instrs);

/// The key of the class under `current_key`'s first member followed by `instr`, when the map holds
/// that key; nullopt otherwise (also when `current_key` is unknown). An evaluator on another qubit
/// count than the map's is refused (InvalidInput).
[[nodiscard]] std::optional<std::uint64_t> compute_next_key(const RawECCs& map, const Evaluator& evaluator,
                                                            std::uint64_t current_key, Instr32 instr);

/// The classes re-keyed and re-paired under `new_evaluator`, sharing the source's circuit cells
/// (the arena is held by both maps, so either may go first). Fails when a member leaves its class,
/// when two source classes land on one key, or when the new evaluator has fewer qubits. Only the
/// empty-circuit placeholder the new map starts with is replaced silently.
[[nodiscard]] RawECCs switch_evaluator(const RawECCs& map, const Evaluator& new_evaluator);

/// "CircuitECC { size: 2, front_gates: {h(0)}, back_gates: {h(0)}, circuits: [(0 1) h(0) h(0) (0 1)] }":
/// the fields as stored, members unrelabelled.
[[nodiscard]] std::string class_debug_string(const RawECCs& map, const ClassView& c);

}  // namespace varnok
