"""An independent numpy model of circuits with symbolic angles.

Gates are read from their display names ("rz(p0+p1)", "u3(p0,p1,p2+p3)"), not from the module's
matrices: rz is the phase gate diag(1, e^{iθ}); the other families follow Qiskit's documented
matrices. Qiskit writes a two-qubit matrix with its first qubit as the low bit of the index; this
model turns those into the repository's convention (first qubit the high bit) by exchanging the two
bits. Fixed gates use their stored matrix. Qubit q is bit q of a basis-state index, as in _circ_model.
"""

from __future__ import annotations

import re
from collections.abc import Sequence

import numpy as np

from _circ_model import equal_up_to_phase, gate_unitary, perm_unitary

FAMILIES = ("rz", "rx", "ry", "u1", "u2", "u3", "rxx", "ryy", "rzz", "cp")
SYMBOLIC = re.compile(r"^(" + "|".join(FAMILIES) + r")\((p\d(?:\+p\d)?(?:,p\d(?:\+p\d)?)*)\)$")

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1, -1]).astype(complex)
# Exchanges the two bits of a two-qubit index: Qiskit's order to ours and back.
SWAP_BITS = np.eye(4)[[0, 2, 1, 3]]


def from_qiskit_order(m: np.ndarray) -> np.ndarray:
    return SWAP_BITS @ m @ SWAP_BITS


def family_matrix(family: str, *angles: float) -> np.ndarray:
    """The matrix of a family member at these angles, in the repository's qubit order."""
    theta = angles[0]
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    e = lambda a: np.exp(1j * a)  # noqa: E731
    if family in ("rz", "u1"):
        return np.array([[1, 0], [0, e(theta)]])
    if family == "rx":
        return np.array([[c, -1j * s], [-1j * s, c]])
    if family == "ry":
        return np.array([[c, -s], [s, c]], dtype=complex)
    if family == "u2":
        phi, lam = angles
        return np.array([[1, -e(lam)], [e(phi), e(phi + lam)]]) / np.sqrt(2)
    if family == "u3":
        _, phi, lam = angles
        return np.array([[c, -e(lam) * s], [e(phi) * s, e(phi + lam) * c]])
    # Two-qubit rotations exp(-iθ P⊗P/2) and the controlled phase, as Qiskit writes them.
    pauli = {"rxx": X, "ryy": Y, "rzz": Z}
    if family in pauli:
        p = pauli[family]
        return from_qiskit_order(c * np.eye(4) - 1j * s * np.kron(p, p))
    if family == "cp":
        return from_qiskit_order(np.diag([1, 1, 1, e(theta)]))
    raise ValueError(family)


# Fixed gates beyond the textbook ones, from Qiskit's documentation.
SX = np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2
ECR_QISKIT = np.array([[0, 1, 0, 1j], [1, 0, -1j, 0], [0, 1j, 0, 1], [-1j, 0, 1, 0]]) / np.sqrt(2)


def angle_symbols(display: str) -> list[list[int]] | None:
    """Per angle, the symbols it sums (p0+p0 gives [0, 0]); None for a fixed gate."""
    m = SYMBOLIC.match(display)
    if m is None:
        return None
    return [[int(p[1:]) for p in angle.split("+")] for angle in m.group(2).split(",")]


def symbols_of(display: str) -> list[int]:
    """The symbols a gate's angles name, with repeats (p0+p0 gives [0, 0])."""
    return [k for angle in angle_symbols(display) or [] for k in angle]


def gate_matrix(gate: object, values: Sequence[float]) -> np.ndarray:
    angles = angle_symbols(str(gate))
    if angles is None:
        return np.asarray(gate.matrix)  # type: ignore[attr-defined]
    return family_matrix(str(gate).split("(")[0], *(sum(values[k] for k in a) for a in angles))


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
