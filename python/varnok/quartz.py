"""Quartz rule files: a form the Quartz optimiser uses soundly, and Quartz ECC files read back.

``ECCs.dump_quartz`` writes every class whole, with SWAP instructions for the members' qubit
permutations, every circuit declaring the qubits it uses and every gate under its own name. The
Quartz optimiser cannot use that form as it stands: circuits of one entry that declare different
qubit counts crash it, a gate name it does not know is read as h, constant parameters are ignored,
and materialised swaps only match circuits that already hold them. :func:`write` writes what it
can use soundly:

- one entry per group of two or more members of a class that share one permutation: equal
  operators up to a global phase, without any SWAP (``swap_rules=True`` adds the exact form's
  entries of the classes whose members differ in permutation, which do hold swaps);
- every circuit of an entry declaring the same qubit count, the largest in the entry;
- only classes made of h, x, y, z, s, sdg, t, tdg, sx, cx, cz and swap, and the symbolic gates of rz,
  rx, ry, u1, u2, u3 and cp (written under those names); any other class (sxdg, ecr, rxx, ryy, rzz,
  fixed-angle rotations, ...) is left out and counted under its gates' names, a symbolic family's
  under the family's (``strict=True`` refuses the set instead).

Symbolic angles are written as Quartz's own parametric sets are: the header declares the free
symbols as ``""`` and the sums the entries use as ``["add", ["P<k>"], ["P<i>", "P<j>"]]``, with fixed
sample values in its second vector; each entry names its symbols P0, P1, ... in order of first use
in its first (smallest) circuit. Entries in which a symbol only ever appears inside one sum, and
entries equal to an earlier one up to renaming symbols, are left out, as Quartz's generator does.

Parameters are written in the values Quartz stores. Quartz stores half the angle in rz, rx, ry and
u3's θ (its rz(s) is diag(e^{-is}, e^{is}), our rz(2s) up to phase) and the whole angle in u1, u2,
u3's φ and λ, and cp. In an entry whose symbols each fill slots of one kind only, the stored values
are the angles' own expressions (the symbols are free, so halving them changes nothing). A symbol
that fills a halved slot anywhere in its entry stands for half its angle there, so where it fills a
full-angle slot alone it is written as the declared sum P+P; an entry where it sits inside a sum in
a full-angle slot (a sum of three or four terms in stored values) is left out and counted.

:func:`read` turns a Quartz ECC file, Quartz's own or ours, back into an ``ECCs`` whose members carry
identity permutations, so that it can be verified, compared and proven with this package.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field

from . import _tools
from .varnok import ECCs

__all__ = ["QuartzSummary", "write", "dumps", "read", "loads", "READY_GATES", "READY_FAMILIES"]

READY_GATES = ("h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "cx", "cz", "swap")
"""The fixed gates a Quartz-ready file may hold: known to Quartz with our meaning."""

READY_FAMILIES = ("rz", "rx", "ry", "u1", "u2", "u3", "cp")
"""The symbolic families a Quartz-ready file may hold, under these names."""


@dataclass(frozen=True)
class QuartzSummary:
    """What a Quartz-ready export wrote and what it left out."""

    entries: int
    """Entries written."""
    circuits: int
    """Circuits over all entries."""
    classes: int
    """Classes with at least one entry."""
    swap_entries: int
    """Of the entries, those with materialised swaps (only with ``swap_rules``)."""
    skipped_classes: int
    """Classes of two or more members left out because fewer than two of their members are made of
    gates Quartz reads soundly."""
    swap_only_classes: int
    """Classes of two or more members that got no entry because no two members share a permutation
    (their equivalences need a qubit permutation; ``swap_rules`` writes them)."""
    sum_only_entries: int = 0
    """Entries with symbolic angles left out because a symbol only ever appears inside one sum (each
    is an instance of the entry that has that sum as a symbol of its own)."""
    renamed_duplicate_entries: int = 0
    """Entries with symbolic angles left out because they equal an earlier entry up to renaming
    symbols (e.g. rz(p1) beside rz(p0))."""
    mixed_slot_entries: int = 0
    """Entries with symbolic angles left out because a symbol that fills a slot Quartz halves (rz,
    rx, ry, u3's θ) also appears inside a sum in a full-angle slot (u1, u2, u3's φ and λ, cp): in
    Quartz's stored values that angle is a sum of three or four terms."""
    skipped_members: int = 0
    """Members left out because they use a gate Quartz cannot read soundly; the rest of their class
    is written while two or more remain."""
    unsupported: dict[str, int] = field(default_factory=dict)
    """Each gate that made members be left out, with the number of classes left out that use it: a
    fixed gate under its name (``ecr``), the gates of a symbolic family together under the family's
    (``rxx``)."""
    unsupported_members: dict[str, int] = field(default_factory=dict)
    """Of the names in ``unsupported``, the number of members left out that use them."""
    unsupported_families: dict[str, int] = field(default_factory=dict)
    """Of the names in ``unsupported``, the symbolic families, each with the number of its gates
    that the left-out classes use."""

    @property
    def warnings(self) -> list[str]:
        """One line per gate name, or symbolic family, that made members be left out."""
        lines = []
        for name, count in self.unsupported.items():
            gates = self.unsupported_families.get(name)
            members = self.unsupported_members.get(name, 0)
            what = f"gate {name}" if gates is None else f"symbolic {name} ({gates} gate{'s' if gates != 1 else ''})"
            lines.append(f"warning: {what} cannot be written soundly for Quartz; "
                         f"{members} member{'s' if members != 1 else ''} using {'it' if gates is None else 'them'} "
                         f"left out, and {count} class{'es' if count != 1 else ''} left with fewer than two members")
        return lines

    def __str__(self) -> str:
        text = f"Quartz-ready: {self.entries} entries, {self.circuits} circuits from {self.classes} classes"
        if self.swap_entries:
            text += f" ({self.swap_entries} entries with swaps)"
        if self.skipped_members:
            text += f"; {self.skipped_members} members left out for their gates"
        if self.skipped_classes:
            text += f"; {self.skipped_classes} classes left out for their gates"
        if self.swap_only_classes:
            text += f"; {self.swap_only_classes} classes equal only up to a qubit permutation left out"
        if self.renamed_duplicate_entries:
            text += f"; {self.renamed_duplicate_entries} entries equal to an earlier one up to renaming symbols left out"
        if self.sum_only_entries:
            text += f"; {self.sum_only_entries} entries in which a symbol appears only inside one sum left out"
        if self.mixed_slot_entries:
            text += (f"; {self.mixed_slot_entries} entries in which a symbol of a half-angle slot appears inside a "
                     "sum in a full-angle slot left out")
        return text


def _summary(raw: dict[str, object]) -> QuartzSummary:
    unsupported = raw.pop("unsupported")
    families = raw.pop("unsupported_families")
    members = raw.pop("unsupported_members")
    assert isinstance(unsupported, list) and isinstance(families, list) and isinstance(members, list)
    return QuartzSummary(**raw, unsupported=dict(unsupported), unsupported_families=dict(families),  # type: ignore[arg-type]
                         unsupported_members=dict(members))


def _path(path: str | os.PathLike[str]) -> str:
    result = os.fspath(path)
    if not isinstance(result, str):
        raise TypeError(f"expected a str path, got {type(result).__name__}")
    return result


def write(eccs: ECCs, path: str | os.PathLike[str], *, swap_rules: bool = False, strict: bool = False) -> QuartzSummary:
    """Writes the Quartz-ready rule file of `eccs` to `path` and returns the summary.

    The file is written beside the target and renamed over it, so a failure leaves the target as it
    was. With `strict`, a set using gates Quartz cannot read soundly raises ValueError naming them,
    and nothing is written. Raises OSError when the file cannot be created.
    """
    return _summary(_tools.write_quartz_ready(eccs, _path(path), bool(swap_rules), bool(strict)))


def dumps(eccs: ECCs, *, swap_rules: bool = False, strict: bool = False) -> str:
    """The Quartz-ready rule file of `eccs` as a string (see :func:`write`)."""
    return _tools.quartz_ready_text(eccs, bool(swap_rules), bool(strict))


def read(path: str | os.PathLike[str]) -> ECCs:
    """Reads a Quartz ECC file into an ``ECCs``: one class per entry, in file order, each circuit
    a member with the identity permutation over the largest qubit count in the file.

    Parametric sets read too: each free symbol of the header becomes p0, p1, ... in order, a sum of
    two becomes p_i+p_j, and rz, rx, ry, u1 (and p), u2, u3 and cp with parameters become the
    symbolic gates, their stored values read back into angles per entry: a free symbol that fills
    a halved slot of the entry stands for half its angle (rz(P0) beside u1(P0+P0) reads as rz(p0)
    and u1(p0)), any other for its angle; where that leaves an angle that is not one symbol or a
    sum of two, another such choice that gives every angle one is taken.

    Raises ValueError naming the entry, circuit and gate for anything it cannot represent or that
    is malformed: parameters other than free symbols and sums of two (at most 8 symbols), gates
    other than h, x, y, z, s, sdg, t, tdg, sx, cx, cz, swap, rz, rx, ry, u1, p, u2, u3 and cp, a
    symbol in two parameters of one gate, more than 8 qubits, qubits past a circuit's declared
    count, keys that are not ``<hex>_<decimal>``.
    Raises OSError when the file cannot be opened.
    """
    return _tools.read_quartz(_path(path))


def loads(data: str | bytes) -> ECCs:
    """Reads the text of a Quartz ECC file (see :func:`read`)."""
    return _tools.parse_quartz(data.encode("utf-8", "surrogateescape") if isinstance(data, str) else bytes(data))
