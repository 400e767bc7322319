"""The reversible arithmetic circuits of bench/optimize (bench/optimize_suite.py), run classically on
basis states against the arithmetic they stand for, and the bench's handling of inputs that keep
their Toffolis whole: counted as the 7-T expansion, checked against outputs by exact unitary.
Needs Qiskit (skipped without it, unless VARNOK_REQUIRE_QISKIT=1)."""

from __future__ import annotations

import itertools
import math
import random
import sys
from pathlib import Path

import pytest
from _helpers import qiskit_available


pytestmark = pytest.mark.skipif(not qiskit_available(), reason="Qiskit is not installed (pip install 'varnok[qiskit]')")

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
import optimize_suite as suite  # noqa: E402


def run(qc, bits: list[int]) -> list[int]:
    """The basis state `bits` (bit q of qubit q) after qc, which may use only x, cx and ccx."""
    bits = list(bits)
    for inst in qc.data:
        q = [qc.find_bit(b).index for b in inst.qubits]
        name = inst.operation.name
        if name == "x":
            bits[q[0]] ^= 1
        elif name == "cx":
            bits[q[1]] ^= bits[q[0]]
        elif name == "ccx":
            bits[q[2]] ^= bits[q[0]] & bits[q[1]]
        else:
            raise AssertionError(f"{name} in a reversible circuit")
    return bits


def put(bits: list[int], qubits, value: int) -> None:
    for i, q in enumerate(qubits):
        bits[q] = value >> i & 1


def get(bits: list[int], qubits) -> int:
    return sum(bits[q] << i for i, q in enumerate(qubits))


def r(lo: int, hi: int) -> range:
    return range(lo, hi)


def samples(limits: list[int], count: int = 40, seed: int = 1):
    """Every tuple below `limits` when there are few, else the corners and `count` random ones."""
    if math.prod(limits) <= 4096:
        yield from itertools.product(*(range(m) for m in limits))
        return
    yield tuple(0 for _ in limits)
    yield tuple(m - 1 for m in limits)
    rng = random.Random(seed)
    for _ in range(count):
        yield tuple(rng.randrange(m) for m in limits)


def check(qc, registers: list[range], limits: list[int], expected) -> None:
    """For the sampled values of the registers (every other qubit at 0), the registers after qc equal
    expected(*values) and every other qubit is back at 0."""
    rest = [q for q in range(qc.num_qubits) if not any(q in reg for reg in registers)]
    for values in samples(limits):
        bits = [0] * qc.num_qubits
        for reg, v in zip(registers, values):
            put(bits, reg, v)
        out = run(qc, bits)
        got = tuple(get(out, reg) for reg in registers)
        assert got == tuple(expected(*values)), (qc.name, values)
        assert not any(out[q] for q in rest), (qc.name, values, "an ancilla is left set")


@pytest.mark.parametrize("n", [1, 2, 5])
def test_cuccaro_adder(n: int) -> None:
    m = 2 ** n
    check(suite.cuccaro_adder(n), [r(0, 1), r(1, n + 1), r(n + 1, 2 * n + 1), r(2 * n + 1, 2 * n + 2)],
          [2, m, m, 2], lambda c, b, a, z: (c, (a + b + c) % m, a, z ^ (a + b + c) // m))


@pytest.mark.parametrize("n", [1, 2, 4, 9])
def test_vedral_adder(n: int) -> None:
    # b has n+1 bits and its top bit may start set: the sum is then modulo 2^(n+1).
    m = 2 ** n
    check(suite.vedral_adder(n), [r(0, n), r(n, 2 * n + 1)], [m, 2 * m],
          lambda a, b: (a, (a + b) % (2 * m)))


@pytest.mark.parametrize("n", [2, 3, 5, 12])
def test_takahashi_adder(n: int) -> None:
    m = 2 ** n
    check(suite.takahashi_adder(n), [r(0, n), r(n, 2 * n), r(2 * n, 2 * n + 1)], [m, m, 2],
          lambda a, b, z: (a, (a + b) % m, z ^ (a + b) // m))


@pytest.mark.parametrize("make,k,target", [(suite.toffoli_ladder, 3, 4), (suite.toffoli_ladder, 6, 10),
                                           (suite.barenco_toffoli, 3, 3), (suite.barenco_toffoli, 4, 4),
                                           (suite.barenco_toffoli, 5, 5), (suite.barenco_toffoli, 8, 8),
                                           (suite.barenco_toffoli, 11, 11)])
def test_many_controlled_x(make, k: int, target: int) -> None:
    # The controls are qubits 0..k-1; the ancillas start and end at 0.
    full = 2 ** k - 1
    check(make(k), [r(0, k), r(target, target + 1)], [2 ** k, 2],
          lambda c, t: (c, t ^ (c == full)))


@pytest.mark.parametrize("qubits", [5, 10])
def test_toffoli_chain_is_not_the_identity(qubits: int) -> None:
    # A sweep followed by its own inverse would leave the optimisers nothing to measure.
    qc = suite.toffoli_chain(qubits)
    moved = [state for state in range(2 ** qubits)
             if run(qc, [state >> q & 1 for q in range(qubits)]) != [state >> q & 1 for q in range(qubits)]]
    assert len(moved) >= 2 ** qubits // 8


@pytest.mark.parametrize("m", [3, 4, 5, 6])
def test_borrowed_qubits_end_as_they_began(m: int) -> None:
    # Lemma 7.2's point: the borrowed qubits may hold anything; every basis state is tried.
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(2 * m - 1)
    controls, target, dirty = list(range(m)), m, list(range(m + 1, 2 * m - 1))
    suite._mcx_dirty(qc, controls, target, dirty)
    assert qc.count_ops()["ccx"] == 4 * (m - 2)
    for state in range(2 ** qc.num_qubits):
        bits = [state >> q & 1 for q in range(qc.num_qubits)]
        want = list(bits)
        want[target] ^= all(bits[c] for c in controls)
        assert run(qc, bits) == want, (m, bits)


# The full polynomials, written out apart from GF2_POLYNOMIALS.
FIELD = {4: 0x13, 8: 0x11B, 16: 0x1002B, 32: 0x10000008D}


def gf_mul(a: int, b: int, n: int) -> int:
    # Shift and add, reducing as the product grows.
    out = 0
    while b:
        if b & 1:
            out ^= a
        b >>= 1
        a <<= 1
        if a >> n & 1:
            a ^= FIELD[n]
    return out


def poly_mod(a: int, p: int) -> int:
    while a and a.bit_length() >= p.bit_length():
        a ^= p << (a.bit_length() - p.bit_length())
    return a


def poly_gcd(a: int, b: int) -> int:
    while b:
        a, b = b, poly_mod(a, b)
    return a


@pytest.mark.parametrize("n", [4, 8, 16, 32])
def test_gf2_polynomial_is_irreducible(n: int) -> None:
    # Rabin's test for a degree that is a power of two: x^(2^n) = x mod p, and gcd(x^(2^(n/2)) - x, p) = 1.
    p = FIELD[n]
    assert p == 1 << n | suite.GF2_POLYNOMIALS[n]
    x = 2
    power = x
    for step in range(1, n + 1):
        power = poly_mod(gf_mul_raw(power, power), p)
        if step == n // 2:
            assert poly_gcd(p, power ^ x) == 1
    assert power == x


def gf_mul_raw(a: int, b: int) -> int:
    out = 0
    while b:
        if b & 1:
            out ^= a
        a, b = a << 1, b >> 1
    return out


@pytest.mark.parametrize("n", [4, 8, 16, 32])
def test_gf2_multiplier(n: int) -> None:
    m = 2 ** n
    check(suite.gf2_multiplier(n), [r(0, n), r(n, 2 * n), r(2 * n, 3 * n)], [m, m, m],
          lambda a, b, c: (a, b, c ^ gf_mul(a, b, n)))


@pytest.mark.parametrize("modulus", [3, 5, 7, 11, 15])
def test_modular_adder(modulus: int) -> None:
    n = modulus.bit_length()
    check(suite.modular_adder(modulus), [r(0, n), r(n, 2 * n + 1)], [modulus, modulus],
          lambda a, b: (a, (a + b) % modulus))


@pytest.mark.parametrize("modulus,factor", [(5, 3), (7, 4), (13, 7)])
def test_modular_multiplier(modulus: int, factor: int) -> None:
    n = modulus.bit_length()
    check(suite.modular_multiplier(modulus, factor), [r(0, n), r(2 * n, 3 * n + 1)], [2 ** n, modulus],
          lambda x, y: (x, (y + factor * x) % modulus))


def test_arith_tables_get_reversible_circuits_with_their_toffolis(tmp_path) -> None:
    specs = [s for s in suite.suite() if suite.belongs(s, "nam-arith")]
    assert {"gf2-mult-4", "mod-adder-5", "adder-cuccaro-4", "toffoli-barenco-5"} <= {s.name for s in specs}
    assert not any(suite.belongs(s, "nam") for s in specs if s.name.startswith(("gf2-", "mod-")))
    for spec in specs:
        if spec.name == "gf2-mult-32":
            continue  # the largest: the same generator as the others
        qc = suite.load_qasm(open(suite.cached_input(str(tmp_path), spec, "nam-arith")).read())
        assert set(qc.count_ops()) <= {"ccx", "cx", "x"}, spec.name
        assert qc.count_ops().get("ccx", 0) > 0


def _ccx_in_nam(a: int, b: int, c: int, flip: int | None = None):
    """The 7-T Toffoli in {h, rz, cx}; `flip` negates that one of its rz."""
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(3)
    k = 0
    for name, qs in suite._ccx(a, b, c):
        if name in ("t", "tdg"):
            angle = (1 if name == "t" else -1) * math.pi / 4
            qc.rz(-angle if k == flip else angle, *qs)
            k += 1
        else:
            getattr(qc, name)(*qs)
    return qc


@pytest.mark.parametrize("flip,target,same", [(None, 2, True), (None, 0, False), (3, 2, False), (6, 2, False)])
def test_exact_check_reads_whole_toffolis(flip, target: int, same: bool) -> None:
    from qiskit import QuantumCircuit
    whole = QuantumCircuit(3)
    whole.cx(0, 1)
    whole.ccx(0, 1, 2)
    written = QuantumCircuit(3)
    written.cx(0, 1)
    others = [q for q in range(3) if q != target]
    written.compose(_ccx_in_nam(*others, target, flip=flip), inplace=True)
    assert suite.equal_up_to_phase(whole, written) is same
    assert suite.equal_up_to_phase(written, whole) is same


def test_input_counts_a_whole_toffoli_as_its_expansion() -> None:
    qc = suite.gf2_multiplier(4)
    qc.x(0)
    ccx = qc.count_ops()["ccx"]
    as_input = suite.count(qc, "nam-arith", as_input=True)
    assert (as_input.gates, as_input.two_qubit, as_input.outside) == (15 * ccx + 1, 6 * ccx, [])
    assert suite.count(_ccx_in_nam(0, 1, 2), "nam-arith", as_input=True).gates == 15
    # An output still holding a ccx is outside the set.
    assert suite.count(qc, "nam-arith").outside == ["ccx"]


@pytest.mark.parametrize(("ops", "t"), [
    ([("t", [0]), ("t", [0])], 0),  # s written t t: a Clifford phase
    ([("t", [0]), ("tdg", [0]), ("t", [0])], 1),
    ([("t", [0]), ("cx", [0, 1]), ("t", [0])], 2),  # the cx ends the run on qubit 0
    ([("t", [0]), ("cx", [1, 2]), ("t", [0])], 0),  # a gate on other wires does not
    ([("t", [0]), ("t", [1]), ("t", [0]), ("t", [0]), ("t", [0])], 1),  # four on 0 make z; one on 1
    ([("t", [1]), ("h", [1]), ("tdg", [1]), ("tdg", [1]), ("tdg", [1])], 2),
])
def test_the_t_count_counts_only_non_clifford_phases(ops: list[tuple[str, list[int]]], t: int) -> None:
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(3)
    for name, qubits in ops:
        getattr(qc, name)(*qubits)
    counts = suite.count(qc, "clifford-t")
    assert counts.t == t
    assert counts.gates == len(ops)

