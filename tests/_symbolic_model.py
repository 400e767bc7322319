"""An independent numpy model of circuits with symbolic angles.

Gates are read from their display names ("rz(p0+p1)"), not from the module's matrices: rz is the
phase gate diag(1, e^{iθ}); rx and ry are exp(-iθX/2) and exp(-iθY/2); fixed gates use their stored
matrix. Qubit q is bit q of a basis-state index, as in _circ_model.
"""

from __future__ import annotations

import re
from collections.abc import Sequence

import numpy as np

from _circ_model import equal_up_to_phase, gate_unitary, perm_unitary

SYMBOLIC = re.compile(r"^(rz|rx|ry)\(p(\d)(?:\+p(\d))?\)$")


def family_matrix(family: str, theta: float) -> np.ndarray:
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    if family == "rz":
        return np.array([[1, 0], [0, np.exp(1j * theta)]])
    if family == "rx":
        return np.array([[c, -1j * s], [-1j * s, c]])
    if family == "ry":
        return np.array([[c, -s], [s, c]], dtype=complex)
    raise ValueError(family)


def symbols_of(display: str) -> list[int]:
    """The symbols a gate's parameter names, with repeats (p0+p0 gives [0, 0])."""
    m = SYMBOLIC.match(display)
    if m is None:
        return []
    return [int(g) for g in m.groups()[1:] if g is not None]


def gate_matrix(gate: object, values: Sequence[float]) -> np.ndarray:
    m = SYMBOLIC.match(str(gate))
    if m is None:
        return np.asarray(gate.matrix)  # type: ignore[attr-defined]
    return family_matrix(m.group(1), sum(values[k] for k in symbols_of(str(gate))))


def circuit_unitary(instrs: Sequence[object], n: int, values: Sequence[float], perm: Sequence[int] | None = None) -> np.ndarray:
    u = np.eye(1 << n, dtype=complex)
    for instr in instrs:
        u = gate_unitary(gate_matrix(instr.gate, values), list(instr.qargs), n) @ u  # type: ignore[attr-defined]
    if perm is not None:
        u = perm_unitary(perm, n) @ u
    return u


def class_holds(circuits: Sequence[Sequence[object]], n: int, values: Sequence[float]) -> bool:
    """Every circuit equal to the first up to global phase at these values (swaps materialised)."""
    first = circuit_unitary(circuits[0], n, values)
    return all(equal_up_to_phase(circuit_unitary(c, n, values), first) for c in circuits[1:])
