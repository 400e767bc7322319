"""Exact verification of ECC sets, and comparison of two sets class by class."""

from __future__ import annotations

from dataclasses import dataclass

from . import _tools
from .varnok import ECC, ECCs, Evaluator


@dataclass(frozen=True)
class UnsoundClass:
    """A class whose members are not all one operator."""

    index: int
    """Position of the class in the set."""
    members: list[int]
    """Positions of the members whose unitary differs from the first member's."""
    ecc: ECC
    """The class itself."""

    def __str__(self) -> str:
        which = ", ".join(str(m) for m in self.members)
        return f"class {self.index}: member{'s' if len(self.members) > 1 else ''} {which} differ from member 0\n{self.ecc}"


def verify_eccs(eccs: ECCs) -> list[UnsoundClass]:
    """Checks every member of every class against the class's first member by full unitary.

    Trailing permutations are part of each member's operator; members must agree up to a global
    phase, entry by entry within 1e-9. Classes with symbolic angles are decided for all angles: a
    member agrees with the first when it does so at every point of a grid of 2*D_k + 1 angles per
    symbol p_k, D_k its occurrences over every angle of both circuits (the unitaries' entries are
    Laurent polynomials of that degree in e^{i*theta_k/2}: each occurrence in rx, ry, rxx, ryy, rzz
    or u3's theta spans e^{-i*theta/2} to e^{i*theta/2}, each in rz, u1, cp or u2's and u3's phi and
    lambda spans 1 and e^{i*theta}); D_k + 1 angles in e^{i*theta_k} for a symbol that only the
    latter use. The phase may depend on the angles. Returns the unsound
    classes in set order (empty when the set is sound). The work runs natively on the worker pool.
    """
    return [UnsoundClass(index, members, ecc) for index, members, ecc in _tools.verify_eccs(eccs)]


@dataclass(frozen=True)
class Comparison:
    """How two ECC sets differ, by class key under one evaluator."""

    classes_a: int
    """Classes of the first set that were compared."""
    circuits_a: int
    """Circuits in those classes."""
    classes_b: int
    circuits_b: int
    only_a: int
    """Distinct class keys of the first set that the second lacks."""
    only_b: int
    """Distinct class keys of the second set that the first lacks."""
    common: int
    """Distinct class keys in both."""
    nqubits: int
    """Qubit count of the evaluator."""


@dataclass(frozen=True)
class KeyedSet:
    """The class keys of one set under one evaluator: all that a comparison needs of it."""

    keys: frozenset[int]
    """Distinct class keys."""
    classes: int
    """Classes that were keyed."""
    circuits: int
    """Circuits in those classes."""
    near: frozenset[tuple[int, int]] = frozenset()
    """(key, other key) for each other key a class's state may round to: its state lies within
    rounding noise of a grid boundary, where another set's representative may fall across."""


def key_classes(eccs: ECCs, evaluator: Evaluator, *, min_members: int = 2) -> KeyedSet:
    """The keys of the classes of at least `min_members` members of `eccs` under `evaluator`.

    Keying each set on its own lets a caller drop a large set before loading the next one.
    """
    if min_members < 0:
        raise ValueError(f"min_members must not be negative, got {min_members}")
    if evaluator.nqubits() < eccs.nqubits:
        raise ValueError(f"an evaluator of {evaluator.nqubits()} qubits cannot key a set of {eccs.nqubits} qubits")
    keyed, near = _tools.class_keys(eccs, evaluator, min_members)
    return KeyedSet(frozenset(key for key, _ in keyed), len(keyed), sum(n for _, n in keyed), frozenset(near))


def compare_keyed(a: KeyedSet, b: KeyedSet, nqubits: int) -> Comparison:
    """The comparison of two sets keyed under one evaluator of `nqubits` qubits.

    A key matches the other set's equal key, or one its class's state may round to across a grid
    boundary (`KeyedSet.near`, from either side), so rounding noise never tells one class apart.
    """
    matched_a = set(a.keys & b.keys)
    matched_b = set(matched_a)
    for key, other in a.near:
        if other in b.keys:
            matched_a.add(key)
            matched_b.add(other)
    for key, other in b.near:
        if other in a.keys:
            matched_b.add(key)
            matched_a.add(other)
    return Comparison(
        classes_a=a.classes,
        circuits_a=a.circuits,
        classes_b=b.classes,
        circuits_b=b.circuits,
        only_a=len(a.keys) - len(matched_a),
        only_b=len(b.keys) - len(matched_b),
        common=len(matched_a),
        nqubits=nqubits,
    )


def compare_eccs(a: ECCs, b: ECCs, *, min_members: int = 2, evaluator: Evaluator | None = None) -> Comparison:
    """Compares two sets by the class key of each class's first circuit under one evaluator.

    A class key is the same for every circuit of one operator up to relabelling of its qubits and a
    global phase, so classes match whatever circuits represent them. Only classes of at least
    `min_members` members take part (2 by default: a single circuit states no equivalence). The
    evaluator, by default a fresh one, works on the larger qubit count of the two sets.
    """
    if min_members < 0:
        raise ValueError(f"min_members must not be negative, got {min_members}")
    nqubits = max(a.nqubits, b.nqubits)
    if evaluator is None:
        evaluator = Evaluator(nqubits)
    elif evaluator.nqubits() < nqubits:
        raise ValueError(f"an evaluator of {evaluator.nqubits()} qubits cannot compare sets of {nqubits} qubits")
    return compare_keyed(
        key_classes(a, evaluator, min_members=min_members),
        key_classes(b, evaluator, min_members=min_members),
        evaluator.nqubits(),
    )
