"""Applying instructions to state vectors (`sv *= instr`), checked against a numpy model."""

from __future__ import annotations

import itertools

import numpy as np
import pytest

from varnok import Gate, Instr, StateVec


def internal_error_type() -> type[BaseException]:
    """The module does not export its internal-error class; a failing check reveals it."""
    try:
        StateVec([], [])
    except BaseException as e:  # noqa: BLE001 - the class is what we are after
        return type(e)
    raise AssertionError("an empty state vector was accepted")


C = 0.7071067811865476
BUILTIN_NAMES = [
    "i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap", "t1/2", "tdg1/2",
    "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)",
]


def gate(name: str) -> Gate:
    g = Gate.from_name(name)
    assert g is not None
    return g


def amplitudes(sv: StateVec) -> np.ndarray:
    return np.array([sv[i] for i in range(sv.len())])


def from_array(v: np.ndarray) -> StateVec:
    return StateVec(np.ascontiguousarray(v.real), np.ascontiguousarray(v.imag))


def model_apply(v: np.ndarray, matrix: np.ndarray, qubits: list[int]) -> np.ndarray:
    """Qubit q is bit q of the index; the gate's first qubit is the most significant matrix bit."""
    out = np.zeros_like(v)
    k = len(qubits)
    for idx in range(len(v)):
        m_in = sum(((idx >> q) & 1) << (k - 1 - j) for j, q in enumerate(qubits))
        rest = idx & ~sum(1 << q for q in qubits)
        for m_out in range(2**k):
            target = rest | sum(((m_out >> (k - 1 - j)) & 1) << q for j, q in enumerate(qubits))
            out[target] += matrix[m_out, m_in] * v[idx]
    return out


def random_vector(rng: np.random.Generator, n: int) -> np.ndarray:
    v = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return v / np.linalg.norm(v)


@pytest.mark.parametrize("name", BUILTIN_NAMES)
def test_every_builtin_gate_on_every_qubit_tuple_matches_model(name: str) -> None:
    g = gate(name)
    rng = np.random.default_rng(abs(hash(name)) % 2**32)
    for qubits in itertools.permutations(range(3), g.nqargs):
        v = random_vector(rng, 3)
        sv = from_array(v)
        sv *= Instr(g, list(qubits))
        assert np.allclose(amplitudes(sv), model_apply(v, g.matrix, list(qubits)), atol=1e-14), qubits


def test_user_gate_goes_through_general_product() -> None:
    rng = np.random.default_rng(5)
    q, _ = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))
    u = Gate("u_test_product", [], q)
    v = random_vector(rng, 3)
    for qubits in ([0, 2], [2, 1]):
        sv = from_array(v)
        sv *= Instr(u, qubits)
        assert np.allclose(amplitudes(sv), model_apply(v, q, qubits), atol=1e-14)
        sv *= Instr(u.adjoint(), qubits)
        assert sv == from_array(v)


@pytest.mark.parametrize(
    ("name", "qubits", "basis_in", "basis_out"),
    [
        ("cx", [1, 0], 2, 3),
        ("cx", [0, 1], 2, 2),
        ("swap", [0, 2], 1, 4),
        ("x", [1], 1, 3),
    ],
)
def test_basis_state_moves(name: str, qubits: list[int], basis_in: int, basis_out: int) -> None:
    v = np.zeros(8, dtype=complex)
    v[basis_in] = 1
    sv = from_array(v)
    sv *= Instr(gate(name), qubits)
    expected = np.zeros(8, dtype=complex)
    expected[basis_out] = 1
    assert np.array_equal(amplitudes(sv), expected)


def test_inplace_operator_keeps_object_and_exact_kernel_values() -> None:
    sv = StateVec([1, 0], [0, 0])
    alias = sv
    sv *= Instr(gate("h"), [0])
    assert sv is alias
    assert amplitudes(sv).tolist() == [C, C]
    sv *= Instr(gate("h"), [0])
    assert sv == StateVec([1, 0], [0, 0])
    with pytest.raises(TypeError):
        sv *= 3  # type: ignore[operator]


@pytest.mark.parametrize(("a", "b"), [("s", "sdg"), ("t", "tdg"), ("h", "h"), ("swap", "swap")])
def test_gate_then_adjoint_restores_state(a: str, b: str) -> None:
    start = StateVec.random(3)
    sv = start.clone()
    qubits = [2, 0][: gate(a).nqargs]
    sv *= Instr(gate(a), qubits)
    assert sv != start
    sv *= Instr(gate(b), qubits)
    assert sv == start


@pytest.mark.parametrize("qubits", [[200], [3]])
def test_qubit_outside_state_is_refused_and_state_unchanged(qubits: list[int]) -> None:
    sv = StateVec.random(3)
    before = sv.clone()
    for name in ("h", "y"):  # with a kernel and through the general product
        with pytest.raises(internal_error_type(), match=f"^Qubit index {qubits[0]} is out of range for a state of 3 qubits$"):
            sv *= Instr(gate(name), qubits)
    assert sv == before
