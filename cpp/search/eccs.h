// Finished equivalent circuit classes. A raw map (search/raw_eccs.h) simplifies into an `ECCs`: every
// class becomes a sorted list of circuits with trailing permutations, relabelled so that the first
// circuit uses the lowest qubits, and the classes are sorted. These are the values that are checked,
// filtered, turned into identities for the prover, and saved to files.
//
// Layout (plain values, no sharing, freely copied):
//   ECCs    the classes stored flat, read through `EccView` and `MemberView`; `nqubits`
//   ECC     { std::vector<EccMember> members; }   one class as a value of its own
//   EccMember { std::vector<Instr32> instrs; Permut32 perm; }
// `instrs` run in circuit order (first instruction first), then the qubits move as `perm` does. In
// an `ECCs` made by `simplify` every class has at least one member, every permutation has length
// `nqubits`, and every qubit is below `nqubits`. Values loaded from elsewhere need not satisfy this:
// the operations below never crash on them (an empty class has no circuits, is never reported by
// `check` and yields no identities; inconsistent qubits or lengths are internal errors).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "circuit/instr.h"
#include "circuit/permutation.h"
#include "identity/circ.h"
#include "identity/identity_circ.h"
#include "search/raw_eccs.h"
#include "util/segmented_pool.h"

namespace varnok {

/// One circuit of a class: the instructions, then the trailing qubit permutation.
struct EccMember {
  std::vector<Instr32> instrs;
  Permut32 perm;

  friend bool operator==(const EccMember&, const EccMember&) = default;
  /// Instruction lists lexicographically (a proper prefix first), then the permutation word.
  friend std::strong_ordering operator<=>(const EccMember& a, const EccMember& b);
};

/// One equivalence class.
struct ECC {
  std::vector<EccMember> members;

  /// Every member's instructions followed by the SWAP gates that realise its permutation relative
  /// to the first member's (so the first member never gains swaps). Empty for an empty class.
  [[nodiscard]] std::vector<std::vector<Instr32>> circuits() const;
  /// Every permutation left-multiplied by the inverse of the first member's.
  [[nodiscard]] ECC simplify_permute() const;

  /// "ECC {\n" then "\t{instrs joined by ' '},\n" per circuit, then "}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ECC&, const ECC&) = default;
  /// Members lexicographically by member order (a proper prefix first).
  friend std::strong_ordering operator<=>(const ECC& a, const ECC& b);
};

/// One element of `ECCs::to_identity_circuits`: the canonical identity and the two circuits it
/// relates (the inverse of the class's first circuit, and a further circuit).
using IdentityWitness = std::tuple<IdentityCirc, Circ, Circ>;

class ECCs;

/// One circuit of a class read in place from its set.
struct MemberView {
  std::span<const Instr32> instrs;
  Permut32 perm;

  [[nodiscard]] EccMember to_member() const { return EccMember{{instrs.begin(), instrs.end()}, perm}; }
};

/// One class of a set, read in place. Valid while the set lives and is not appended to.
class EccView {
 public:
  /// Walks the members in order; each step moves past one member's instructions.
  class iterator {
   public:
    using value_type = MemberView;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const ECCs* set, std::uint32_t member, std::uint32_t instr) : set_(set), member_(member), instr_(instr) {}
    [[nodiscard]] MemberView operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.member_ == b.member_; }

   private:
    const ECCs* set_ = nullptr;
    std::uint32_t member_ = 0;
    std::uint32_t instr_ = 0;
  };

  EccView(const ECCs* set, std::uint32_t instr_begin, std::uint32_t member_begin, std::uint32_t count)
      : set_(set), instr_begin_(instr_begin), member_begin_(member_begin), count_(count) {}

  /// Number of members.
  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  /// Member `j`: walks the `j` members before it (classes hold a handful).
  [[nodiscard]] MemberView operator[](std::size_t j) const;
  [[nodiscard]] iterator begin() const { return {set_, member_begin_, instr_begin_}; }
  [[nodiscard]] iterator end() const { return {set_, member_begin_ + count_, 0}; }
  /// A copy as a value of its own.
  [[nodiscard]] ECC to_ecc() const;

 private:
  const ECCs* set_;
  std::uint32_t instr_begin_;
  std::uint32_t member_begin_;
  std::uint32_t count_;
};

/// Members lexicographically by member order (a proper prefix first), as `ECC` order.
[[nodiscard]] std::strong_ordering compare_classes(const EccView& a, const EccView& b);

/// The classes of one number of qubits, sorted. Stored flat: every instruction of the set in one
/// pool, one 8-byte record per member (length, permutation) and one 12-byte record per class, so a
/// set takes about as much memory as its binary file and loading or building one allocates a few
/// large blocks rather than one block per circuit. The pools grow in doubling segments that are
/// never copied, so growth costs no peak of old plus new storage.
class ECCs {
 public:
  std::size_t nqubits = 0;

  ECCs() = default;
  /// A set holding copies of `classes`, in this order.
  ECCs(const std::vector<ECC>& classes, std::size_t nqubits);

  /// Number of classes.
  [[nodiscard]] std::size_t size() const { return classes_.size(); }
  [[nodiscard]] bool empty() const { return classes_.empty(); }
  [[nodiscard]] EccView operator[](std::size_t k) const {
    const StoredClass& c = classes_[k];
    return EccView(this, c.instr_begin, c.member_begin, c.member_count);
  }
  /// Class `k` as a value of its own.
  [[nodiscard]] ECC at(std::size_t k) const { return (*this)[k].to_ecc(); }
  /// Every class as a value of its own, in order.
  [[nodiscard]] std::vector<ECC> to_vector() const;

  /// Appends a class. Fails with an internal error once the set holds 2^32 - 1 instructions or
  /// circuits.
  void push_back(std::span<const EccMember> members);
  void push_back(const ECC& ecc) { push_back(std::span<const EccMember>(ecc.members)); }
  /// Gives every member the permutation `perm`: for readers that learn the qubit count only at the
  /// end of their input.
  void set_all_permutations(Permut32 perm);
  /// Reserves room for `n` classes, so that a caller who knows the count grows the table once.
  void reserve(std::size_t n) { classes_.reserve(n); }

  /// Puts the classes in the order `order` gives: position i receives the class at `order[i]`,
  /// which must be a permutation of the positions. Members are not moved, only class records.
  void reorder(std::span<const std::uint32_t> order);

  /// Bytes of the storage in use (instructions, members and classes), for measurements.
  [[nodiscard]] std::uint64_t storage_bytes() const;

  /// Copies of the classes whose circuits disagree on one random state (drawn from the operating
  /// system on every call), in order. Classes of fewer than two members always pass.
  [[nodiscard]] std::vector<ECC> check() const;
  /// Copies of the classes with at least two members, same `nqubits`.
  [[nodiscard]] ECCs filter_single() const;
  /// Number of classes with at least `min_members` members.
  [[nodiscard]] std::size_t count_classes(std::size_t min_members) const;
  /// For every class and every member after the first: (rotate_representative(inverse(first) +
  /// member), inverse(first), member), sorted. Fails with the identity check's internal error when a
  /// class is unsound.
  [[nodiscard]] std::vector<IdentityWitness> to_identity_circuits() const;

  /// The displays of the classes with at least two members, joined by " & ".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ECCs& a, const ECCs& b);

  /// Iterates the classes as views.
  class const_iterator {
   public:
    using value_type = EccView;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const ECCs* set, std::size_t k) : set_(set), k_(k) {}
    [[nodiscard]] EccView operator*() const { return (*set_)[k_]; }
    const_iterator& operator++() {
      ++k_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++k_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.k_ == b.k_; }

   private:
    const ECCs* set_ = nullptr;
    std::size_t k_ = 0;
  };
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, classes_.size()}; }

 private:
  friend class EccView;
  struct StoredMember {
    std::uint32_t len;   ///< instructions of the member
    std::uint32_t perm;  ///< the permutation word
  };
  struct StoredClass {
    std::uint32_t instr_begin;   ///< first instruction of the first member; the members' follow in order
    std::uint32_t member_begin;  ///< first member record
    std::uint32_t member_count;
  };
  static_assert(sizeof(StoredClass) == 12);

  SegmentedPool<Instr32> instrs_{UINT32_MAX, "instructions in one ECC set"};
  SegmentedPool<StoredMember> members_{UINT32_MAX, "circuits in one ECC set"};
  std::vector<StoredClass> classes_;
};

inline MemberView EccView::iterator::operator*() const {
  const ECCs::StoredMember& m = set_->members_[member_];
  return MemberView{
      m.len == 0 ? std::span<const Instr32>() : std::span<const Instr32>(set_->instrs_.run(instr_), m.len),
      Permut32::from_raw(m.perm)};
}

inline EccView::iterator& EccView::iterator::operator++() {
  instr_ += set_->members_[member_].len;
  ++member_;
  return *this;
}

inline MemberView EccView::operator[](std::size_t j) const {
  iterator it = begin();
  for (std::size_t i = 0; i < j; ++i) {
    ++it;
  }
  return *it;
}

/// Brings a class into its canonical frame, which depends only on the class (its circuits up to
/// one relabelling of them all), not on the random draw that chose the frame it came in. The whole
/// class is relabelled as one, so every member stays a member of its own: among the relabellings
/// under which a shortest member numbers its qubits in order of first use (the least such member),
/// with the permutations left-multiplied alike so that this member's is the identity, the one that
/// gives the least member list, sorted shortest first. Classes whose members disagree on the qubit
/// count are only sorted.
void canonical_labelling(ECC& ecc);
/// The symbols a class's circuits use, one bit each.
[[nodiscard]] std::uint8_t ecc_symbols(const ECC& ecc);
/// The class and its copies with symbols renamed: every one-to-one map of its symbols into
/// p0 ... p{nsymbols - 1} applied to every circuit, each copy in its canonical frame, the class
/// itself first and every distinct copy once after it, in class order. A search stores one class for
/// all of these; this gives the others back. Fewer symbols than the class uses give the class alone.
[[nodiscard]] std::vector<ECC> symbol_renamings(const ECC& ecc, unsigned nsymbols);
/// The set with the renamed copies of its classes (`symbol_renamings`) that it lacks, sorted as
/// `simplify` sorts; `nsymbols` as there.
[[nodiscard]] ECCs with_renamings(const ECCs& set, unsigned nsymbols);
/// The number of symbols the set's circuits use: one past the highest symbol met, 0 without.
[[nodiscard]] unsigned set_symbol_count(const ECCs& set);
/// The set with every renamed copy of its classes, into its own symbols (`with_renamings`): `set`
/// itself when it has no symbols, else the copy made in `storage`. For consumers that look classes
/// up by their circuits (comparisons of two sets), to whom a set stored one class per group and one
/// holding every copy must be the same.
[[nodiscard]] const ECCs& every_copy(const ECCs& set, std::optional<ECCs>& storage);
/// The class as an `ECC`: normalised members under `canonical_labelling`.
[[nodiscard]] ECC simplify_class(const RawECCs& raw, const ClassView& cls);
/// `simplify_class` into `out`, reusing its storage.
void simplify_class_into(const RawECCs& raw, const ClassView& cls, ECC& out);
/// Every class simplified, sorted by `ECC` order (stable over the map's iteration order).
[[nodiscard]] ECCs simplify(const RawECCs& raw);
/// `simplify` of a map that is given up: when no other map shares its classes, their storage is
/// released while the set is built, so the map and the set are never both whole in memory. The map
/// is left empty.
[[nodiscard]] ECCs simplify(RawECCs&& raw);

}  // namespace varnok
