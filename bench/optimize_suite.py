"""The circuits of bench/optimize and their translations into the named gate sets.

Every circuit is made deterministically (fixed seeds), so a cached QASM file stays valid for as long
as SUITE_VERSION does: raise it whenever a generator or a translation changes.
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass
from typing import Callable

import numpy as np

SUITE_VERSION = 2

# name -> the gates a circuit in that set may use (OpenQASM 2.0 names).
GATE_SETS: dict[str, tuple[str, ...]] = {
    "nam": ("h", "x", "rz", "cx"),
    "clifford-t": ("h", "x", "t", "tdg", "cx"),
    "ibm": ("u1", "u2", "u3", "cx"),
    "ibm-falcon": ("rz", "sx", "x", "cx"),
    "ibm-heron": ("rz", "sx", "x", "cz"),
    "ibm-eagle": ("rz", "sx", "x", "ecr"),
    "ion": ("rx", "ry", "rz", "rxx"),
    "rigetti": ("rx", "rz", "cz"),
    # Reversible arithmetic in the nam set: the inputs keep their Toffolis whole (each optimiser
    # picks its own decomposition), the outputs must be in {h, x, rz, cx}.
    "nam-arith": ("h", "x", "rz", "cx"),
}

# Sets whose inputs keep these gates whole; the input is counted as if each were written out in the
# set: ccx as the standard 7-T Toffoli (7 rz(+-pi/4), 2 h, 6 cx), i.e. (gates, two-qubit, T).
KEPT_WHOLE: dict[str, dict[str, tuple[int, int, int]]] = {"nam-arith": {"ccx": (15, 6, 7)}}

# The set each optimiser is asked for, where a table's name is not itself a set.
TARGET_SET = {"nam-arith": "nam"}

# Tables of reversible arithmetic: only circuits made for them (Spec.arith) go there.
ARITH_SETS = {"nam-arith"}

# Not gates: left out of every count.
NON_GATES = {"barrier", "measure", "reset", "delay"}


@dataclass(frozen=True)
class Spec:
    name: str
    make: Callable[[], "object"]  # -> qiskit.QuantumCircuit
    source: str  # "own" or "mqt.bench"
    general: bool = True  # in the tables of every set but ARITH_SETS
    arith: bool = False  # in the tables of ARITH_SETS


def belongs(spec: Spec, gate_set: str) -> bool:
    return spec.arith if gate_set in ARITH_SETS else spec.general


# --- generators of our own -------------------------------------------------------------------------

def cuccaro_adder(n: int):
    """|c, b, a, z> -> |c, a+b+c (n bits), a, z xor carry>: Cuccaro et al.'s ripple-carry adder, 2n+2
    qubits, only cx and ccx, so it is exactly Clifford+T."""
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(2 * n + 2, name=f"adder-cuccaro-{n}")
    c0, b, a, z = 0, list(range(1, n + 1)), list(range(n + 1, 2 * n + 1)), 2 * n + 1

    def maj(x: int, y: int, w: int) -> None:
        qc.cx(w, y)
        qc.cx(w, x)
        qc.ccx(x, y, w)

    def uma(x: int, y: int, w: int) -> None:
        qc.ccx(x, y, w)
        qc.cx(w, x)
        qc.cx(x, y)

    carry = [c0] + a[:-1]
    for i in range(n):
        maj(carry[i], b[i], a[i])
    qc.cx(a[-1], z)
    for i in reversed(range(n)):
        uma(carry[i], b[i], a[i])
    return qc


def toffoli_ladder(controls: int):
    """An x on one target controlled by `controls` qubits, computed through a V-chain of ccx on
    controls-2 ancillas and uncomputed again."""
    from qiskit import QuantumCircuit
    k = controls
    qc = QuantumCircuit(2 * k, name=f"toffoli-ladder-{k}")
    ctl, anc, target = list(range(k)), list(range(k, 2 * k - 2)), 2 * k - 2
    chain = [(ctl[0], ctl[1], anc[0])] + [(ctl[i + 1], anc[i - 1], anc[i]) for i in range(1, k - 2)]
    for t in chain:
        qc.ccx(*t)
    qc.ccx(ctl[-1], anc[-1], target)
    for t in reversed(chain):
        qc.ccx(*t)
    return qc


def toffoli_chain(qubits: int, rounds: int = 2):
    """ccx on every three neighbouring qubits, `rounds` sweeps forward and back: little to cancel
    outright but plenty of T gates to merge across the overlaps. The way back targets the other end
    of each triple; the same Toffolis in reverse order would be the inverse of the way out."""
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(qubits, name=f"toffoli-chain-{qubits}")
    for r in range(rounds):
        if r % 2 == 0:
            for i in range(qubits - 2):
                qc.ccx(i, i + 1, i + 2)
        else:
            for i in reversed(range(qubits - 2)):
                qc.ccx(i + 2, i + 1, i)
    return qc


def qft(n: int):
    """The textbook QFT with its closing swaps; controlled phases down to 2*pi/2^n."""
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(n, name=f"qft-{n}")
    for i in reversed(range(n)):
        qc.h(i)
        for j in reversed(range(i)):
            qc.cp(math.pi / 2 ** (i - j), j, i)
    for i in range(n // 2):
        qc.swap(i, n - 1 - i)
    return qc


def grover(n: int, seed: int = 7):
    """Grover search for one marked n-bit string (drawn with `seed`) with the optimal number of
    iterations; the n-controlled z of oracle and diffusion are Toffoli V-chains on n-2 ancillas,
    so the circuit is exactly Clifford+T."""
    from qiskit import QuantumCircuit
    rng = np.random.default_rng(seed)
    marked = [int(bit) for bit in rng.integers(0, 2, n)]
    anc = n - 2
    qc = QuantumCircuit(n + anc, name=f"grover-{n}")
    data, ancillas = list(range(n)), list(range(n, n + anc))

    def mcz() -> None:
        # z on the last data qubit controlled by the others; h-ccx-h in the middle of the chain.
        ctl, target = data[:-1], data[-1]
        if len(ctl) == 1:
            qc.cz(ctl[0], target)
            return
        chain = [(ctl[0], ctl[1], ancillas[0])] + [(ctl[i + 1], ancillas[i - 1], ancillas[i])
                                                    for i in range(1, len(ctl) - 1)]
        for t in chain:
            qc.ccx(*t)
        qc.h(target)
        qc.cx(chain[-1][2], target)
        qc.h(target)
        for t in reversed(chain):
            qc.ccx(*t)

    qc.h(data)
    for _ in range(max(1, int(math.pi / 4 * math.sqrt(2 ** n)))):
        flips = [q for q, bit in zip(data, marked) if bit == 0]
        if flips:
            qc.x(flips)
        mcz()
        if flips:
            qc.x(flips)
        qc.h(data)
        qc.x(data)
        mcz()
        qc.x(data)
        qc.h(data)
    return qc


def qaoa(n: int, layers: int = 2, seed: int = 11):
    """QAOA for MaxCut on a random graph with n nodes and about 1.5 n edges (drawn with `seed`), with
    random angles: h on all, then per layer rzz on every edge and rx on every node."""
    from qiskit import QuantumCircuit
    rng = np.random.default_rng(seed)
    edges: set[tuple[int, int]] = {(i, i + 1) for i in range(n - 1)}
    while len(edges) < min(n * (n - 1) // 2, (3 * n) // 2):
        i, j = sorted(int(v) for v in rng.choice(n, 2, replace=False))
        edges.add((i, j))
    qc = QuantumCircuit(n, name=f"qaoa-{n}")
    qc.h(range(n))
    for _ in range(layers):
        gamma, beta = rng.uniform(0, math.pi, 2)
        for i, j in sorted(edges):
            qc.rzz(2 * gamma, i, j)
        for q in range(n):
            qc.rx(2 * beta, q)
    return qc


def real_amplitudes(n: int, reps: int = 3, seed: int = 13):
    """A real-amplitudes ansatz: ry layers with random angles between full cx entanglement."""
    from qiskit import QuantumCircuit
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n, name=f"vqe-realamp-{n}")
    for r in range(reps + 1):
        for q in range(n):
            qc.ry(float(rng.uniform(-math.pi, math.pi)), q)
        if r < reps:
            for i in range(n):
                for j in range(i + 1, n):
                    qc.cx(i, j)
    return qc


def two_local(n: int, reps: int = 3, seed: int = 17):
    """A two-local ansatz: ry and rz layers with random angles between linear cz entanglement."""
    from qiskit import QuantumCircuit
    rng = np.random.default_rng(seed)
    qc = QuantumCircuit(n, name=f"vqe-twolocal-{n}")
    for r in range(reps + 1):
        for q in range(n):
            qc.ry(float(rng.uniform(-math.pi, math.pi)), q)
            qc.rz(float(rng.uniform(-math.pi, math.pi)), q)
        if r < reps:
            for i in range(n - 1):
                qc.cz(i, i + 1)
    return qc


# --- reversible arithmetic (ccx, cx and x only) ---------------------------------------------------

def _vedral_add(qc, a: list[int], b: list[int], c: list[int]) -> None:
    """b += a on registers of qc (Vedral, Barenco and Ekert's plain adder): a has n bits, b n+1 (its
    last bit takes the carry out), c n carry qubits at |0> that end at |0> again; 4n-2 ccx."""
    n = len(a)
    assert len(b) == n + 1 and len(c) == n

    def carry(ci: int, ai: int, bi: int, co: int) -> None:
        qc.ccx(ai, bi, co)
        qc.cx(ai, bi)
        qc.ccx(ci, bi, co)

    def carry_inverse(ci: int, ai: int, bi: int, co: int) -> None:
        qc.ccx(ci, bi, co)
        qc.cx(ai, bi)
        qc.ccx(ai, bi, co)

    def add_bit(ci: int, ai: int, bi: int) -> None:
        qc.cx(ai, bi)
        qc.cx(ci, bi)

    outs = c[1:] + [b[n]]
    for i in range(n):
        carry(c[i], a[i], b[i], outs[i])
    qc.cx(a[n - 1], b[n - 1])
    add_bit(c[n - 1], a[n - 1], b[n - 1])
    for i in reversed(range(n - 1)):
        carry_inverse(c[i], a[i], b[i], c[i + 1])
        add_bit(c[i], a[i], b[i])


def _inverse_into(qc, build) -> None:
    """Appends the inverse of what build(sub) writes on a circuit like qc: for x, cx and ccx only,
    the same gates in reverse order."""
    from qiskit import QuantumCircuit
    sub = QuantumCircuit(qc.num_qubits)
    build(sub)
    qc.compose(sub.inverse(), inplace=True)


def vedral_adder(n: int):
    """|a, b, c> -> |a, a+b (n+1 bits), c>: Vedral, Barenco and Ekert's ripple-carry adder on 3n+1
    qubits (a: 0..n-1, b: n..2n, carries: 2n+1..3n, which start and end at |0>)."""
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(3 * n + 1, name=f"adder-vedral-{n}")
    _vedral_add(qc, list(range(n)), list(range(n, 2 * n + 1)), list(range(2 * n + 1, 3 * n + 1)))
    return qc


def takahashi_adder(n: int):
    """|a, b, z> -> |a, a+b (n bits), z xor carry>: Takahashi, Tani and Kunihiro's ripple-carry adder
    without ancillas, 2n+1 qubits (a: 0..n-1, b: n..2n-1, z: 2n), 2n-1 ccx."""
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(2 * n + 1, name=f"adder-takahashi-{n}")
    a, b, z = list(range(n)), list(range(n, 2 * n)), 2 * n
    for i in range(1, n):
        qc.cx(a[i], b[i])
    qc.cx(a[n - 1], z)
    for i in reversed(range(1, n - 1)):
        qc.cx(a[i], a[i + 1])
    for i in range(n - 1):
        qc.ccx(b[i], a[i], a[i + 1])
    qc.ccx(b[n - 1], a[n - 1], z)
    for i in reversed(range(1, n)):
        qc.cx(a[i], b[i])
        qc.ccx(b[i - 1], a[i - 1], a[i])
    for i in range(1, n - 1):
        qc.cx(a[i], a[i + 1])
    for i in range(n):
        qc.cx(a[i], b[i])
    return qc


def _mcx_dirty(qc, controls: list[int], target: int, dirty: list[int]) -> None:
    """x on target controlled by all of controls, with len(controls)-2 borrowed qubits in any state,
    which end as they began: Barenco et al.'s lemma 7.2, 4(m-2) ccx for m >= 3 controls."""
    m = len(controls)
    if m == 1:
        qc.cx(controls[0], target)
        return
    if m == 2:
        qc.ccx(controls[0], controls[1], target)
        return
    x, anc = controls, dirty[: m - 2]
    # steps[i] puts x[i+2] AND anc[i] onto anc[i+1] (onto the target for the last).
    steps = [(x[i + 2], anc[i], anc[i + 1]) for i in range(m - 3)]
    top = (x[m - 1], anc[m - 3], target)
    bottom = (x[0], x[1], anc[0])
    down, up = list(reversed(steps)), steps
    for t in [top] + down + [bottom] + up + [top] + down + [bottom] + up:
        qc.ccx(*t)


def barenco_toffoli(controls: int):
    """An x on one target controlled by `controls` qubits with a single ancilla (Barenco et al.'s
    lemma 7.3): two halves of the controls each act through one big Toffoli made of ccx with borrowed
    qubits (lemma 7.2). Qubits: controls 0..k-1, target k, ancilla k+1 (starts and ends at |0>)."""
    from qiskit import QuantumCircuit
    k = controls
    qc = QuantumCircuit(k + 2, name=f"toffoli-barenco-{k}")
    ctl, target, anc = list(range(k)), k, k + 1
    first, second = ctl[: (k + 1) // 2], ctl[(k + 1) // 2:]
    for _ in range(2):
        _mcx_dirty(qc, first, anc, second + [target])
        _mcx_dirty(qc, second + [anc], target, first)
    return qc


# Irreducible polynomials over GF(2) as bit masks without the leading term.
GF2_POLYNOMIALS = {4: 0b11, 8: 0b11011, 16: 0b101011, 32: 0b10001101}  # x^4+x+1, x^8+x^4+x^3+x+1, ...


def gf2_reduce(power: int, n: int) -> list[int]:
    """The exponents of x^power mod the polynomial GF2_POLYNOMIALS[n] (with its x^n)."""
    low, value = GF2_POLYNOMIALS[n], 1 << power
    for d in reversed(range(n, power + 1)):
        if value >> d & 1:
            value ^= (1 << d) | (low << (d - n))
    return [k for k in range(n) if value >> k & 1]


def gf2_multiplier(n: int):
    """|a, b, c> -> |a, b, c xor a*b> in GF(2^n) (a: 0..n-1, b: n..2n-1, c: 2n..3n-1, bit i the
    coefficient of x^i): one ccx(a_i, b_j, c_k) per k in x^(i+j) reduced."""
    from qiskit import QuantumCircuit
    qc = QuantumCircuit(3 * n, name=f"gf2-mult-{n}")
    for i in range(n):
        for j in range(n):
            for k in gf2_reduce(i + j, n):
                qc.ccx(i, n + j, 2 * n + k)
    return qc


def _modular_add(qc, a: list[int], b: list[int], c: list[int], reg: list[int], flag: int, modulus: int) -> None:
    """b <- (a + b) mod modulus for a, b < modulus (Vedral, Barenco and Ekert's modular adder: add,
    subtract the modulus, add it back when that went below zero, and clear the flag by comparing
    with a). b has one more bit than a; c, reg and flag start and end at |0>."""
    n = len(a)
    ones = [reg[k] for k in range(n) if modulus >> k & 1]

    def load(sub) -> None:
        for q in ones:
            sub.x(q)

    _vedral_add(qc, a, b, c)
    load(qc)
    _inverse_into(qc, lambda sub: _vedral_add(sub, reg, b, c))  # b = a + b - modulus
    load(qc)
    qc.cx(b[n], flag)  # the sign: set when a + b < modulus
    for q in ones:
        qc.cx(flag, q)
    _vedral_add(qc, reg, b, c)
    for q in ones:
        qc.cx(flag, q)
    _inverse_into(qc, lambda sub: _vedral_add(sub, a, b, c))  # below zero just when the flag is clear
    qc.x(b[n])
    qc.cx(b[n], flag)
    qc.x(b[n])
    _vedral_add(qc, a, b, c)


def _modular_layout(n: int, offset: int = 0):
    a = list(range(offset, offset + n))
    b = list(range(offset + n, offset + 2 * n + 1))
    c = list(range(offset + 2 * n + 1, offset + 3 * n + 1))
    reg = list(range(offset + 3 * n + 1, offset + 4 * n + 1))
    return a, b, c, reg, offset + 4 * n + 1


def modular_adder(modulus: int):
    """|a, b> -> |a, (a+b) mod modulus> for a, b < modulus, on n-bit registers (n the modulus's bit
    length): a 0..n-1, b n..2n (its top bit stays 0), then n carries, an n-bit register for the
    modulus and one flag, all starting and ending at |0>; 4n+2 qubits."""
    from qiskit import QuantumCircuit
    n = modulus.bit_length()
    qc = QuantumCircuit(4 * n + 2, name=f"mod-adder-{modulus}")
    _modular_add(qc, *_modular_layout(n), modulus)
    return qc


def modular_multiplier(modulus: int, factor: int):
    """|x, y> -> |x, (y + factor*x) mod modulus> for y < modulus: per bit x_i of the n-bit x, the
    constant factor*2^i mod modulus loaded into a register under x_i and added modulo. Qubits: x
    0..n-1, then as modular_adder (the loaded register, y with one more bit, ...) from n; 5n+2."""
    from qiskit import QuantumCircuit
    n = modulus.bit_length()
    qc = QuantumCircuit(5 * n + 2, name=f"mod-mult-{modulus}x{factor}")
    a, b, c, reg, flag = _modular_layout(n, offset=n)
    for i in range(n):
        addend = factor * 2 ** i % modulus
        for k in range(n):
            if addend >> k & 1:
                qc.cx(i, a[k])
        _modular_add(qc, a, b, c, reg, flag, modulus)
        for k in range(n):
            if addend >> k & 1:
                qc.cx(i, a[k])
    return qc


def _mqt(benchmark: str, size: int):
    def make():
        from mqt.bench import BenchmarkLevel, get_benchmark
        qc = get_benchmark(benchmark, BenchmarkLevel.INDEP, size)
        qc.remove_final_measurements(inplace=True)
        qc.name = f"mqt-{benchmark}-{size}"
        return qc
    return make


def suite() -> list[Spec]:
    """Every circuit, smallest first within a family; sizes from ~10 to ~10^4 gates once translated."""
    own: list[tuple[str, Callable[[], object]]] = [
        ("adder-cuccaro-2", lambda: cuccaro_adder(2)),
        ("adder-cuccaro-4", lambda: cuccaro_adder(4)),
        ("adder-cuccaro-32", lambda: cuccaro_adder(32)),
        ("adder-cuccaro-256", lambda: cuccaro_adder(256)),
        ("toffoli-ladder-3", lambda: toffoli_ladder(3)),
        ("toffoli-ladder-5", lambda: toffoli_ladder(5)),
        ("toffoli-ladder-64", lambda: toffoli_ladder(64)),
        ("toffoli-chain-5", lambda: toffoli_chain(5)),
        ("toffoli-chain-10", lambda: toffoli_chain(10)),
        ("toffoli-chain-200", lambda: toffoli_chain(200)),
        ("qft-4", lambda: qft(4)),
        ("qft-8", lambda: qft(8)),
        ("qft-24", lambda: qft(24)),
        ("qft-64", lambda: qft(64)),
        ("grover-3", lambda: grover(3)),
        ("grover-4", lambda: grover(4)),
        ("grover-6", lambda: grover(6)),
        ("qaoa-6", lambda: qaoa(6)),
        ("qaoa-10", lambda: qaoa(10)),
        ("qaoa-64", lambda: qaoa(64, layers=4)),
        ("vqe-realamp-4", lambda: real_amplitudes(4)),
        ("vqe-realamp-8", lambda: real_amplitudes(8)),
        ("vqe-realamp-40", lambda: real_amplitudes(40)),
        ("vqe-twolocal-6", lambda: two_local(6)),
        ("vqe-twolocal-100", lambda: two_local(100, reps=8)),
    ]
    # Circuits of both kinds of table: plain adders and Toffoli ladders and chains.
    shared = {"adder-cuccaro-4", "adder-cuccaro-32", "adder-cuccaro-256", "toffoli-ladder-5",
              "toffoli-ladder-64", "toffoli-chain-10", "toffoli-chain-200"}
    specs = [Spec(name, make, "own", arith=name in shared) for name, make in own]
    # Reversible arithmetic for ARITH_SETS only, ~100 to ~10^4 gates once each ccx counts 15
    # (gf2-mult-32: ~3.6 x 10^4, past the default --max-gates).
    arith: list[tuple[str, Callable[[], object]]] = [
        ("adder-vedral-4", lambda: vedral_adder(4)),
        ("adder-vedral-32", lambda: vedral_adder(32)),
        ("adder-takahashi-8", lambda: takahashi_adder(8)),
        ("adder-takahashi-128", lambda: takahashi_adder(128)),
        ("toffoli-barenco-5", lambda: barenco_toffoli(5)),
        ("toffoli-barenco-16", lambda: barenco_toffoli(16)),
        ("toffoli-barenco-64", lambda: barenco_toffoli(64)),
        ("gf2-mult-4", lambda: gf2_multiplier(4)),
        ("gf2-mult-8", lambda: gf2_multiplier(8)),
        ("gf2-mult-16", lambda: gf2_multiplier(16)),
        ("gf2-mult-32", lambda: gf2_multiplier(32)),
        ("mod-adder-5", lambda: modular_adder(5)),
        ("mod-adder-15", lambda: modular_adder(15)),
        ("mod-adder-29", lambda: modular_adder(29)),
        ("mod-mult-5x3", lambda: modular_multiplier(5, 3)),
        ("mod-mult-13x7", lambda: modular_multiplier(13, 7)),
    ]
    specs += [Spec(name, make, "own", general=False, arith=True) for name, make in arith]
    for benchmark, sizes in [("cdkm_ripple_carry_adder", (4, 16)), ("ghz", (8, 64)), ("qft", (6, 16)),
                             ("grover", (4, 6)), ("qaoa", (6, 12)), ("vqe_real_amp", (6, 12)),
                             ("vqe_two_local", (6, 12)), ("qpeexact", (6, 10)), ("wstate", (8,))]:
        specs += [Spec(f"mqt-{benchmark}-{size}", _mqt(benchmark, size), "mqt.bench") for size in sizes]
    return specs


# --- translation into a gate set ---------------------------------------------------------------

_QUARTER = math.pi / 4


def _eighths(angle: float) -> int | None:
    """k with angle = k*pi/4 (mod 2*pi), k in 0..7, or None when the angle is no such multiple."""
    k = angle / _QUARTER
    r = round(k)
    return r % 8 if abs(k - r) < 1e-8 else None


def _phase_gates(k: int) -> list[str]:
    # diag(1, e^(i k pi/4)) as few T / Tdg as it takes; s = t t and z = t t t t in this set.
    return ["t"] * k if k <= 4 else ["tdg"] * (8 - k)


def _ccx(a: int, b: int, c: int) -> list[tuple[str, tuple[int, ...]]]:
    # The standard 7-T Toffoli (Nielsen and Chuang, figure 4.9).
    return [("h", (c,)), ("cx", (b, c)), ("tdg", (c,)), ("cx", (a, c)), ("t", (c,)), ("cx", (b, c)),
            ("tdg", (c,)), ("cx", (a, c)), ("t", (b,)), ("t", (c,)), ("h", (c,)), ("cx", (a, b)),
            ("t", (a,)), ("tdg", (b,)), ("cx", (a, b))]


def clifford_t_gates(name: str, params: list[float], qubits: tuple[int, ...]) -> list[tuple[str, tuple[int, ...]]] | None:
    """One gate exactly (up to global phase) in {h, x, t, tdg, cx}, or None when it is not exactly
    Clifford+T in this table."""
    q = qubits
    if name in ("h", "x", "t", "tdg", "cx"):
        return [(name, q)]
    if name == "id":
        return []
    fixed = {"s": 2, "sdg": 6, "z": 4}
    if name in fixed:
        return [(g, q) for g in _phase_gates(fixed[name])]
    if name in ("rz", "p", "u1"):
        k = _eighths(float(params[0]))
        return None if k is None else [(g, q) for g in _phase_gates(k)]
    if name == "y":  # Y = i X Z
        return [("t", q)] * 4 + [("x", q)]
    if name == "sx":  # H S H up to phase
        return [("h", q), ("t", q), ("t", q), ("h", q)]
    if name == "sxdg":
        return [("h", q), ("tdg", q), ("tdg", q), ("h", q)]
    if name == "cz":
        return [("h", (q[1],)), ("cx", q), ("h", (q[1],))]
    if name == "swap":
        return [("cx", q), ("cx", (q[1], q[0])), ("cx", q)]
    if name == "ccx":
        return _ccx(*q)
    if name == "ccz":
        return [("h", (q[2],))] + _ccx(*q) + [("h", (q[2],))]
    return None


def to_clifford_t(qc):
    """(circuit in {h, x, t, tdg, cx}, names of the gates that could not be rewritten exactly)."""
    from qiskit import QuantumCircuit
    out = QuantumCircuit(qc.num_qubits, name=qc.name)
    bad: set[str] = set()
    for inst in qc.data:
        name = inst.operation.name
        if name in NON_GATES:
            continue
        qubits = tuple(qc.find_bit(b).index for b in inst.qubits)
        try:
            params = [float(p) for p in inst.operation.params]
        except TypeError:
            params = []
        gates = clifford_t_gates(name, params, qubits)
        if gates is None:
            bad.add(name)
            continue
        for g, qs in gates:
            getattr(out, g)(*qs)
    return out, sorted(bad)


# Gates the exact Clifford+T rewriting reads; the first step leaves a circuit in these.
_CLIFFORD_T_SOURCE = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "cx", "cz", "swap", "ccx",
                      "ccz", "rz", "p", "u1", "id"]


def translate(qc, gate_set: str):
    """`qc` in `gate_set` without optimising (the gates of KEPT_WHOLE left as they are), or None when
    it has no exact translation there (only Clifford+T can lack one)."""
    from qiskit import transpile
    if gate_set == "clifford-t":
        # Toffolis stay whole for the 7-T form; what else is left must be exactly Clifford+T.
        pre = transpile(qc, basis_gates=_CLIFFORD_T_SOURCE, optimization_level=0)
        out, bad = to_clifford_t(pre)
        return None if bad else out
    keep = list(KEPT_WHOLE.get(gate_set, {}))
    out = transpile(qc, basis_gates=list(GATE_SETS[gate_set]) + keep, optimization_level=0)
    out.name = qc.name
    return out


# --- QASM and counting --------------------------------------------------------------------------

_ECR_DEFINITION = re.compile(r"gate\s+ecr\b[^{]*\{[^}]*\}\s*")


def without_ecr_definition(text: str) -> str:
    """The QASM text without a `gate ecr` block: exporters write one since ecr is not in qelib1.inc,
    but every reader here knows ecr as a built-in gate and a definition would hide it."""
    return _ECR_DEFINITION.sub("", text)


def load_qasm(text: str):
    """An OpenQASM 2.0 text as a qiskit circuit, with ecr as qiskit's own gate."""
    from qiskit import qasm2
    from qiskit.circuit.library import ECRGate
    custom = list(qasm2.LEGACY_CUSTOM_INSTRUCTIONS) + [qasm2.CustomInstruction("ecr", 0, 2, ECRGate, builtin=True)]
    return qasm2.loads(without_ecr_definition(text), custom_instructions=custom)


def dump_qasm(qc) -> str:
    from qiskit import qasm2
    return qasm2.dumps(qc)


@dataclass
class Counts:
    gates: int
    two_qubit: int
    t: int
    outside: list[str]  # names of gates outside the set, each once


def count(qc, gate_set: str, as_input: bool = False) -> Counts:
    """The gates of qc in gate_set; as_input counts a gate the set's inputs keep whole (KEPT_WHOLE)
    as its standard expansion, where an output would have it outside the set.

    `t` is the non-Clifford T-count: each run of t and tdg on one wire (no other operation on that
    wire between them) counts once when it sums to an odd multiple of pi/4. A set without s writes
    s as t t; counting those would charge a peer for its Clifford phases."""
    allowed = set(GATE_SETS[gate_set])
    whole = KEPT_WHOLE.get(gate_set, {}) if as_input else {}
    gates = two = t = 0
    runs: dict[int, int] = {}  # qubit -> the open run's sum in units of pi/4

    def close(qubits: list[int]) -> None:
        nonlocal t
        for q in qubits:
            t += runs.pop(q, 0) % 2

    outside: set[str] = set()
    for inst in qc.data:
        name = inst.operation.name
        qubits = [qc.find_bit(b).index for b in inst.qubits]
        if name in ("t", "tdg"):
            runs[qubits[0]] = runs.get(qubits[0], 0) + (1 if name == "t" else -1)
        else:
            close(qubits)
        if name in NON_GATES:
            continue
        if name in whole:
            g, q, tees = whole[name]
            gates, two, t = gates + g, two + q, t + tees
            continue
        gates += 1
        two += len(inst.qubits) == 2
        if name not in allowed:
            outside.add(name)
    close(list(runs))
    return Counts(gates, two, t, sorted(outside))


def cached_input(folder: str, spec: Spec, gate_set: str) -> str | None:
    """The path of `spec` translated into `gate_set`, made on first use; None when it has no exact
    translation (recorded as an empty marker file so it is not tried again)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"{spec.name}.{gate_set}.qasm")
    skip = path + ".none"
    if os.path.exists(path):
        return path
    if os.path.exists(skip):
        return None
    source = os.path.join(folder, f"{spec.name}.qasm")
    if not os.path.exists(source):
        _write(source, dump_qasm(spec.make()))
    # Always from the file, so a set asked for in a later run is translated from the same circuit.
    with open(source) as f:
        qc = load_qasm(f.read())
    out = translate(qc, gate_set)
    if out is None:
        open(skip, "w").close()
        return None
    _write(path, dump_qasm(out))
    return path


def _write(path: str, text: str) -> None:
    # Through a temporary name, so an interrupted run never leaves half a file in the cache.
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


# --- exact unitaries ----------------------------------------------------------------------------

def _gate_matrix(op, cache: dict) -> np.ndarray:
    from qiskit.quantum_info import Operator
    try:
        key = (op.name, tuple(float(p) for p in op.params))
    except TypeError:
        key = None
    if key is not None and key in cache:
        return cache[key]
    m = Operator(op).data
    if key is not None:
        cache[key] = m
    return m


def _apply(u: np.ndarray, m: np.ndarray, axes: list[int], n: int) -> np.ndarray:
    """`u` (one axis per qubit, then columns) with the gate `m` applied on `axes`; `m` reads its
    first qubit (axes[0]) as the low bit. One and two qubits by slices, skipping the zeros of m."""
    k = len(axes)
    if k > 2:
        g = m.reshape((2,) * (2 * k))
        order = list(reversed(axes))  # the matrix's high bit first
        return np.ascontiguousarray(np.moveaxis(np.tensordot(g, u, axes=(list(range(k, 2 * k)), order)),
                                                list(range(k)), order))
    out = np.zeros_like(u)
    if k == 1:
        a = axes[0]
        v, w = u.reshape(2 ** a, 2, -1), out.reshape(2 ** a, 2, -1)
        for i in range(2):
            for j in range(2):
                if m[i, j] != 0:
                    w[:, i] += m[i, j] * v[:, j]
        return out
    lo, hi = axes  # matrix index = 2*bit(hi) + bit(lo)
    first, second = sorted(axes)
    shape = (2 ** first, 2, 2 ** (second - first - 1), 2, -1)
    v, w = u.reshape(shape), out.reshape(shape)
    for row in range(4):
        for col in range(4):
            if m[row, col] == 0:
                continue
            # (bit of the first axis, bit of the second axis) for a matrix index
            r = (row >> 1, row & 1) if hi == first else (row & 1, row >> 1)
            c = (col >> 1, col & 1) if hi == first else (col & 1, col >> 1)
            w[:, r[0], :, r[1]] += m[row, col] * v[:, c[0], :, c[1]]
    return out


def equal_up_to_phase(before, after, atol: float = 1e-7) -> bool:
    """Whether two circuits on the same qubits have the same unitary up to global phase.

    Applies `before` and then the inverse of `after` to the identity, gate by gate on a tensor
    with one axis per qubit, and checks that a multiple of the identity is left: far quicker than
    qiskit's Operator on thousands of gates over ten qubits.
    """
    n = before.num_qubits
    dim = 2 ** n
    # Axis i is qubit n-1-i (qiskit numbers qubits from the low bit); the last axis counts columns.
    u = np.eye(dim, dtype=complex).reshape((2,) * n + (dim,))
    cache: dict = {}

    def apply(qc, inverse: bool) -> None:
        nonlocal u
        data = list(qc.data)
        for inst in reversed(data) if inverse else data:
            if inst.operation.name in NON_GATES:
                continue
            m = _gate_matrix(inst.operation, cache)
            if inverse:
                m = m.conj().T
            qs = [qc.find_bit(b).index for b in inst.qubits]
            u = _apply(u, m, [n - 1 - q for q in qs], n)

    apply(before, False)
    apply(after, True)
    w = u.reshape(dim, dim)
    phase = w[0, 0]
    if abs(abs(phase) - 1) > atol * 10:
        return False
    return bool(np.allclose(w, phase * np.eye(dim), atol=atol * 10, rtol=0))
