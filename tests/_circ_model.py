"""An independent numpy model of circuits with a trailing permutation.

Qubit q is bit q of a basis-state index; a gate's first qubit is the most significant bit of its
matrix index; a trailing permutation p moves the state of qubit i to qubit p[i].
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

import varnok.varnok as native


def gate_unitary(matrix: np.ndarray, qubits: Sequence[int], n: int) -> np.ndarray:
    dim = 1 << n
    k = len(qubits)
    u = np.zeros((dim, dim), dtype=complex)
    others = ~sum(1 << q for q in qubits)
    for col in range(dim):
        sub_col = sum(((col >> q) & 1) << (k - 1 - pos) for pos, q in enumerate(qubits))
        for sub_row in range(1 << k):
            row = col & others
            for pos, q in enumerate(qubits):
                row |= ((sub_row >> (k - 1 - pos)) & 1) << q
            u[row, col] = matrix[sub_row, sub_col]
    return u


def perm_unitary(perm: Sequence[int], n: int) -> np.ndarray:
    dim = 1 << n
    full = list(perm) + list(range(len(perm), n))
    u = np.zeros((dim, dim))
    for i in range(dim):
        j = sum(((i >> q) & 1) << full[q] for q in range(n))
        u[j, i] = 1
    return u


def instrs_unitary(instrs: Sequence[native.Instr], n: int) -> np.ndarray:
    u = np.eye(1 << n, dtype=complex)
    for instr in instrs:
        u = gate_unitary(instr.gate.matrix, list(instr.qargs), n) @ u
    return u


def circ_unitary(c: native.Circ, n: int | None = None) -> np.ndarray:
    n = c.nqubits() if n is None else n
    return perm_unitary(c.perm, n) @ instrs_unitary(c.instrs, n)


def equal_up_to_phase(a: np.ndarray, b: np.ndarray) -> bool:
    k = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    if abs(b[k]) < 1e-9:
        return bool(np.allclose(a, b))
    phase = a[k] / b[k]
    return abs(abs(phase) - 1) < 1e-9 and bool(np.allclose(a, phase * b, atol=1e-9))


def is_identity(c: native.Circ) -> bool:
    u = circ_unitary(c)
    return equal_up_to_phase(u, np.eye(u.shape[0]))
