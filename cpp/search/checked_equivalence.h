// Checks one raw map against another: every class of the first must be derivable from the classes
// of the second. `checked_equivalent` brings a circuit to its canonical form in a map, checking on
// the way that every known prefix agrees with its class; the helpers strip the gates two circuits
// share at their fronts and backs. Failures are internal errors; the checks report only by failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "circuit/instr.h"
#include "circuit/permutation.h"
#include "search/eccs.h"
#include "search/raw_eccs.h"
#include "state/evaluator.h"

namespace varnok {

/// Classes of `self` handed to the worker pool at one time.
inline constexpr std::size_t CHECK_CHUNK_CLASSES = 4096;
/// Nesting of `checked_equivalent` past which a chain of equivalences is taken as cyclic.
inline constexpr std::size_t MAX_EQUIVALENCE_DEPTH = 4096;

/// Bit i of a mask stands for instruction i of one list; masks cover lists of at most 63 instructions.
inline constexpr std::size_t MAX_MASKED_INSTRUCTIONS = 63;

/// The front surface gates of `list` among the instructions whose bit of `mask` is set, each with
/// its index, in walk order. Instructions outside the mask neither qualify nor hide later ones.
[[nodiscard]] std::vector<std::pair<Instr32, std::size_t>> front_surface_gates_indexed(std::span<const Instr32> list,
                                                                                       std::uint64_t mask);

/// Strips the front surface gates the two lists share, pass after pass, and returns the masks of
/// what is left (list 1, list 2).
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> reduce_equivalence_front(std::span<const Instr32> list1,
                                                                               std::span<const Instr32> list2);

/// Keeps instruction i exactly when bit i of `front_mask` and bit n-1-i of `back_mask` are set
/// (n the length before the call); returns the number removed.
std::size_t retain_by_masks(std::vector<Instr32>& list, std::uint64_t front_mask, std::uint64_t back_mask);

/// Strips from both circuits the gates they share at their fronts and, seen after their trailing
/// permutations, at their backs. Returns the number of instructions removed from each.
std::size_t reduce_equivalence(EccMember& circuit1, EccMember& circuit2);

/// The first member of `a` that equals the query (`instr_vec` with pair (front, back)) or shares a
/// removable gate with it, as (member, query), both stripped; two empty lists for an equal member.
[[nodiscard]] std::pair<EccMember, EccMember> export_equivalence(const RawECCs& map, const ClassView& a,
                                                                 Permut32 front_perm,
                                                                 std::span<const Instr32> instr_vec,
                                                                 Permut32 back_perm);

/// The canonical form of (instrs, perm) in `map`, after checking that every prefix with a class
/// agrees with it. Runs on an explicit stack, so deep chains cost heap, not the thread's stack, and
/// a chain deeper than MAX_EQUIVALENCE_DEPTH fails as cyclic.
[[nodiscard]] EccMember checked_equivalent(const RawECCs& map, std::span<const Instr32> instrs, Permut32 perm,
                                           const Evaluator& evaluator);

/// Every member of every class of `self` must have its key in `ecc1` and pass `checked_equivalent`
/// there. Classes run in chunks of CHECK_CHUNK_CLASSES on the worker pool: first the keys of the
/// whole chunk, then the equivalences. A failure is raised, as an internal error, once its pass has
/// finished (the first failing class in iteration order), and nothing later starts. Both maps are
/// only read.
void check_identity_subset(const RawECCs& self, const RawECCs& ecc1, const Evaluator& evaluator);

}  // namespace varnok
