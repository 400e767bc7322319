"""Evaluator: keys agree exactly for circuits equal up to phase and qubit relabelling (numpy oracle)."""

from __future__ import annotations

import itertools

import numpy as np
import pytest

from varnok import Evaluator, Gate, Instr, StateVec


def internal_error_type() -> type[BaseException]:
    """The module does not export its internal-error class; a failing check reveals it."""
    try:
        StateVec([], [])
    except BaseException as e:  # noqa: BLE001 - the class is what we are after
        return type(e)
    raise AssertionError("an empty state vector was accepted")


GATE_SET = ["h", "t", "tdg", "s", "x", "y", "cx", "cz", "swap", "rz(pi/5)"]


def gate(name: str) -> Gate:
    g = Gate.from_name(name)
    assert g is not None
    return g


def perm_matrix(perm: tuple[int, ...] | list[int], n: int) -> np.ndarray:
    """The operator moving qubit i to qubit perm[i]: basis |idx> goes to |idx with bit i at perm[i]>."""
    p = np.zeros((2**n, 2**n))
    for idx in range(2**n):
        out = sum(((idx >> i) & 1) << perm[i] for i in range(n))
        p[out, idx] = 1
    return p


def embed(matrix: np.ndarray, qubits: list[int], n: int) -> np.ndarray:
    k = len(qubits)
    full = np.zeros((2**n, 2**n), dtype=complex)
    mask = sum(1 << q for q in qubits)
    for col in range(2**n):
        m_in = sum(((col >> q) & 1) << (k - 1 - j) for j, q in enumerate(qubits))
        for m_out in range(2**k):
            row = (col & ~mask) | sum(((m_out >> (k - 1 - j)) & 1) << q for j, q in enumerate(qubits))
            full[row, col] += matrix[m_out, m_in]
    return full


def unitary(circuit: list[Instr], n: int) -> np.ndarray:
    u = np.eye(2**n, dtype=complex)
    for ins in circuit:
        u = embed(ins.gate.matrix, list(ins.qargs), n) @ u
    return u


def equal_up_to_phase(a: np.ndarray, b: np.ndarray) -> bool:
    k = np.unravel_index(np.argmax(abs(a)), a.shape)
    if abs(b[k]) < 1e-9:
        return False
    return np.allclose(a * (b[k] / a[k]), b, atol=1e-9)


def equivalent(a: list[Instr], b: list[Instr], n: int) -> bool:
    """Some input relabelling, output relabelling and global phase turn a's unitary into b's."""
    ua, ub = unitary(a, n), unitary(b, n)
    perms = [perm_matrix(p, n) for p in itertools.permutations(range(n))]
    return any(equal_up_to_phase(po @ ua @ pi, ub) for po in perms for pi in perms)


def random_circuit(rng: np.random.Generator, n: int, size: int) -> list[Instr]:
    out = []
    for _ in range(size):
        g = gate(GATE_SET[rng.integers(len(GATE_SET))])
        out.append(Instr(g, [int(q) for q in rng.permutation(n)[: g.nqargs]]))
    return out


def relabel(circuit: list[Instr], perm: tuple[int, ...]) -> list[Instr]:
    return [ins.apply_permutation(list(perm)) for ins in circuit]


@pytest.mark.parametrize("n", [2, 3])
def test_keys_agree_exactly_for_equivalent_circuits(n: int) -> None:
    rng = np.random.default_rng(100 + n)
    ev = Evaluator(n)
    circuits: list[list[Instr]] = []
    for _ in range(12):
        base = random_circuit(rng, n, int(rng.integers(1, 5)))
        extra = random_circuit(rng, n, 1)[0]
        circuits += [
            base,
            relabel(base, tuple(int(q) for q in rng.permutation(n))),
            base + [extra, extra.adjoint()],
            base + [Instr(gate("swap"), [0, 1])],  # only the outputs are relabelled
            [Instr(gate("swap"), [n - 2, n - 1])] + base,  # only the inputs are relabelled
        ]
    keys = [ev.evaluate(c)[0] for c in circuits]
    mismatches = []
    for i, j in itertools.combinations(range(len(circuits)), 2):
        same_key = keys[i] == keys[j]
        assert same_key == (keys[i].hash_value() == keys[j].hash_value())
        if same_key != equivalent(circuits[i], circuits[j], n):
            mismatches.append((i, j, same_key))
    assert mismatches == []
    assert len({k.hash_value() for k in keys}) > 10  # unrelated circuits are told apart


@pytest.mark.parametrize("n", [2, 3])
def test_circuits_normalised_by_their_pairs_are_one_operator(n: int) -> None:
    rng = np.random.default_rng(7 + n)
    ev = Evaluator(n)
    for _ in range(10):
        a = random_circuit(rng, n, 3)
        b = relabel(a, tuple(int(q) for q in rng.permutation(n))) + [Instr(gate("swap"), [0, n - 1])]
        forms = []
        for c in (a, b):
            key, front, back, _ = ev.evaluate(c)
            forms.append(perm_matrix(back, n) @ unitary(c, n) @ perm_matrix(front, n))
        assert equal_up_to_phase(forms[0], forms[1])


def parse(text: str) -> list[Instr]:
    """ "h(0) cx(1, 0)" as instructions."""
    out = []
    for item in text.replace(", ", ",").split():
        name, args = item.rstrip(")").split("(")
        out.append(Instr(gate(name), [int(q) for q in args.split(",")]))
    return out


# Clifford circuits whose forward state has amplitude 0, the last amplitude and the amplitude sum all
# exactly zero. Rounding noise in that sum once chose the phase, so equivalent members fell into
# two or three classes at random (size-8 Clifford+T sets differed between runs).
CANCELLING_SUM_GROUPS = [
    [
        "h(0) x(1) cx(1, 0) h(0) cx(0, 1) cx(1, 2) h(1) x(1)",
        "x(0) s(0) s(0) cx(0, 1) cx(2, 0) h(0) cx(2, 0) cx(2, 1)",
        "x(0) s(0) s(0) cx(1, 0) cx(0, 2) h(0) cx(1, 0)",
        "h(0) x(1) cx(1, 0) h(0) cx(1, 0) cx(0, 2) h(0) x(1)",
        "x(2) cx(1, 0) cx(0, 2) h(0) x(0) cx(1, 0) s(0) s(0)",
        "h(1) x(0) cx(0, 1) h(1) cx(0, 1) cx(1, 2) h(1) x(0)",
    ],
    [
        "cx(0, 1) cx(1, 2) h(1) cx(0, 1) x(0) s(1) s(1)",
        "x(0) s(0) x(2) s(1) cx(0, 1) s(1) cx(1, 2) h(1)",
        "x(0) s(0) s(1) cx(0, 1) s(1) cx(1, 2) h(1) x(2)",
        "x(0) s(0) x(1) s(2) cx(0, 2) s(2) cx(2, 1) h(2)",
    ],
]


@pytest.mark.parametrize("group", CANCELLING_SUM_GROUPS, ids=["six", "four"])
def test_equivalent_circuits_with_a_cancelling_amplitude_sum_share_one_key(group: list[str]) -> None:
    circuits = [parse(c) for c in group]
    assert all(equivalent(circuits[0], c, 3) for c in circuits[1:])  # the oracle agrees they are one class
    forward = Evaluator(3).evaluate(circuits[0])[3]
    amps = [forward[i] for i in range(8)]
    assert abs(amps[0]) < 1e-12 and abs(amps[7]) < 1e-12 and abs(sum(amps)) < 1e-12
    for _ in range(30):  # each draw split these in about three of four draws before
        ev = Evaluator(3)
        keys = {ev.evaluate(c)[0].hash_value() for c in circuits}
        assert len(keys) == 1


def test_forward_state_is_the_circuit_applied_to_the_initial_state() -> None:
    rng = np.random.default_rng(3)
    ev = Evaluator(3)
    initial = ev.evaluate([])[3]
    v0 = np.array([initial[i] for i in range(8)])
    assert len({v0[1], v0[2], v0[4]}) == 1 and len({v0[3], v0[5], v0[6]}) == 1  # symmetric
    circuit = random_circuit(rng, 3, 5)
    forward = ev.evaluate(circuit)[3]
    got = np.array([forward[i] for i in range(8)])
    assert equal_up_to_phase(unitary(circuit, 3) @ v0, got)
    assert got[0].imag == 0 and got[0].real > 0


def test_empty_circuit() -> None:
    ev = Evaluator(3)
    key, front, back, forward = ev.evaluate([])
    assert front == back == (0, 1, 2)
    assert ev.initial_key() == key.hash_value()
    assert key.check() and forward.check()
    # Every relabelling of an identity is an identity.
    assert ev.evaluate([Instr(gate("h"), [1]), Instr(gate("h"), [1])])[0] == key
    ev0 = Evaluator(0)
    key0, front0, back0, _ = ev0.evaluate([])
    assert (front0, back0, key0.len(), ev0.nqubits()) == ((), (), 1, 0)


def test_six_qubit_evaluator_keys_relabelled_circuits_alike() -> None:
    rng = np.random.default_rng(11)
    ev = Evaluator(6)
    a = random_circuit(rng, 6, 8)
    b = relabel(a, (5, 3, 0, 1, 4, 2))
    c = a + [Instr(gate("t"), [0])]
    ka, kb, kc = (ev.evaluate(x)[0] for x in (a, b, c))
    assert ka == kb and ka != kc


def test_equality_and_randomness() -> None:
    ev = Evaluator(2)
    assert ev == ev and not (ev != ev)
    assert Evaluator(2) != Evaluator(2)
    assert (ev == 2) is False
    with pytest.raises(TypeError):
        hash(ev)


@pytest.mark.parametrize(
    ("n", "error", "message"),
    [
        (32, "internal", "^Number of qubits too large, resulting in overflow for state vector size.$"),
        (9, "internal", "^Evaluator supports at most 8 qubits, got 9$"),
        (-1, OverflowError, None),
        (2**32, OverflowError, None),
        (2.0, TypeError, "^argument 'nqubits': "),
    ],
)
def test_constructor_refusals(n: object, error: object, message: str | None) -> None:
    expected = internal_error_type() if error == "internal" else error
    with pytest.raises(expected, match=message):  # type: ignore[call-overload]
        Evaluator(n)  # type: ignore[arg-type]


def test_evaluate_refusals() -> None:
    ev = Evaluator(3)
    with pytest.raises(TypeError, match="^argument 'instrs': "):
        ev.evaluate("h")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="^argument 'instrs': "):
        ev.evaluate([Instr(gate("h"), [0]), 3])  # type: ignore[list-item]
    with pytest.raises(internal_error_type(), match="^Qubit index 3 is out of range for a state of 3 qubits$"):
        ev.evaluate([Instr(gate("h"), [0]), Instr(gate("cx"), [3, 0])])
    assert isinstance(ev.evaluate(instrs=[])[0], StateVec)
