"""The optimiser: outputs equal to their inputs under an independent numpy model, the gate sets it
targets, the command's summary, files and errors, and the rules cache."""

from __future__ import annotations

import math
import os
import random
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import varnok
from _circ_model import equal_up_to_phase, gate_unitary
from varnok import optimizer

# ---------------------------------------------------------------------------------------------
# The model: qelib1.inc's matrices, written down here; a gate's first qubit is the high bit.

S2 = 1 / math.sqrt(2)


def _rz(t: float) -> np.ndarray:
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def _rx(t: float) -> np.ndarray:
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def _ry(t: float) -> np.ndarray:
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array([[c, -s], [s, c]])


def _u3(t: float, p: float, lam: float) -> np.ndarray:
    c, s = math.cos(t / 2), math.sin(t / 2)
    return np.array([[c, -np.exp(1j * lam) * s], [np.exp(1j * p) * s, np.exp(1j * (p + lam)) * c]])


X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1, -1]).astype(complex)
CX = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=complex)
SX = np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2


def _pauli2(p: np.ndarray, t: float) -> np.ndarray:
    return math.cos(t / 2) * np.eye(4) - 1j * math.sin(t / 2) * np.kron(p, p)


MODEL = {
    "h": lambda: np.array([[S2, S2], [S2, -S2]]),
    "x": lambda: X, "y": lambda: Y, "z": lambda: Z,
    "s": lambda: np.diag([1, 1j]), "sdg": lambda: np.diag([1, -1j]),
    "t": lambda: np.diag([1, np.exp(0.25j * np.pi)]), "tdg": lambda: np.diag([1, np.exp(-0.25j * np.pi)]),
    "sx": lambda: SX, "sxdg": lambda: SX.conj().T,
    "cx": lambda: CX, "cz": lambda: np.diag([1, 1, 1, -1]).astype(complex),
    "swap": lambda: np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=complex),
    # Qiskit's ECR on (q0, q1), q0 the high bit here: (X⊗I − Y⊗X)/√2.
    "ecr": lambda: (np.kron(X, np.eye(2)) - np.kron(Y, X)) / math.sqrt(2),
    "rz": _rz, "rx": _rx, "ry": _ry,
    "u1": lambda t: np.diag([1, np.exp(1j * t)]), "p": lambda t: np.diag([1, np.exp(1j * t)]),
    "u2": lambda p, lam: _u3(np.pi / 2, p, lam), "u3": _u3,
    "rxx": lambda t: _pauli2(X, t), "ryy": lambda t: _pauli2(Y, t), "rzz": lambda t: _pauli2(Z, t),
    "cp": lambda t: np.diag([1, 1, 1, np.exp(1j * t)]),
    "ccx": lambda: np.eye(8)[[0, 1, 2, 3, 4, 5, 7, 6]].astype(complex),
    "ccz": lambda: np.diag([1, 1, 1, 1, 1, 1, 1, -1]).astype(complex),
}
LINE = re.compile(r"^([a-z0-9]+)(?:\(([^)]*)\))?\s+(q\[\d+\](?:\s*,\s*q\[\d+\])*);$")


def qasm_unitary(text: str) -> np.ndarray:
    """The unitary of a one-register, gate-only OpenQASM file of this model's gates (one per line)."""
    n = int(re.search(r"qreg q\[(\d+)\];", text).group(1))  # type: ignore[union-attr]
    u = np.eye(1 << n, dtype=complex)
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("OPENQASM", "include", "qreg", "creg", "//", "gate ")):
            continue
        m = LINE.match(line)
        assert m, f"not a gate line: {line!r}"
        name, params, qubits = m.groups()
        angles = [float(eval(a, {"__builtins__": {}}, {"pi": math.pi})) for a in params.split(",")] if params else []
        qs = [int(q) for q in re.findall(r"\d+", qubits)]
        u = gate_unitary(MODEL[name](*angles), qs, n) @ u
    return u


def qasm(n: int, gates: list[tuple[str, list[int], list[float]]]) -> str:
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{n}];"]
    for name, qs, angles in gates:
        params = f"({','.join(repr(a) for a in angles)})" if angles else ""
        lines.append(f"{name}{params} {','.join(f'q[{q}]' for q in qs)};")
    return "\n".join(lines) + "\n"


# What each target set's circuits may start from: gates of the set and gates translated into it.
SOURCE_GATES = {
    "nam": ["h", "x", "cx", "rz", "t", "s", "cz", "swap", "rx"],
    "clifford-t": ["h", "x", "t", "tdg", "cx", "s", "z", "cz", "swap"],
    "ibm": ["u1", "u2", "u3", "cx", "h", "rz"],
    "ibm-falcon": ["rz", "sx", "x", "cx", "h", "t"],
    "ibm-eagle": ["rz", "sx", "x", "ecr", "cx", "h"],
    "ibm-heron": ["rz", "sx", "x", "cz", "cx", "h"],
    "rigetti": ["rx", "rz", "cz", "cx", "h"],
    "ion": ["rx", "ry", "rz", "rxx", "cx", "h"],
}
ANGLES = {"rz": 1, "rx": 1, "ry": 1, "u1": 1, "u2": 2, "u3": 3, "rxx": 1, "p": 1}
TWO = {"cx", "cz", "swap", "ecr", "rxx"}


def random_circuit(rng: random.Random, n: int, size: int, names: list[str]) -> list[tuple[str, list[int], list[float]]]:
    out = []
    for _ in range(size):
        name = rng.choice(names)
        qs = rng.sample(range(n), 2 if name in TWO else 1)
        # Angles that merge exactly (multiples of pi/4) beside arbitrary ones.
        angles = [rng.choice([math.pi / 4, -math.pi / 2, rng.uniform(-3, 3)]) for _ in range(ANGLES.get(name, 0))]
        out.append((name, qs, angles))
    return out


def set_gates(name: str) -> set[str]:
    return set(optimizer.TARGET_SETS[name][0])


# ---------------------------------------------------------------------------------------------
# Outputs equal inputs


@pytest.mark.parametrize("gate_set", list(optimizer.TARGET_SETS))
def test_outputs_equal_inputs_in_every_target_set(gate_set: str, small_rules: dict[str, varnok.ECCs]) -> None:
    rng = random.Random(gate_set)
    for trial in range(3):
        n = 3 + trial
        text = qasm(n, random_circuit(rng, n, 40, SOURCE_GATES[gate_set]))
        result = varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=1, verify=True)
        assert result.verified is True
        assert equal_up_to_phase(qasm_unitary(result.qasm), qasm_unitary(text)), (text, result.qasm)
        assert set(result.output.by_kind) <= set_gates(gate_set)
        assert result.output.cost <= result.translated.cost
        assert result.output.gates == sum(result.output.by_kind.values()) == len(result.operations)


def test_redundant_gates_go_and_counts_add_up(small_rules: dict[str, varnok.ECCs]) -> None:
    text = qasm(2, [("h", [0], []), ("h", [0], []), ("cx", [0, 1], []), ("cx", [0, 1], []),
                    ("rz", [1], [math.pi / 4]), ("rz", [1], [math.pi / 4]), ("x", [0], [])])
    result = varnok.optimize(text, gate_set="nam", rules=small_rules["nam"], budget=0)
    assert (result.input.gates, result.output.gates) == (7, 2)
    assert result.output.by_kind == {"rz": 1, "x": 1}
    assert "rz(pi/2) q[1];" in result.qasm  # merged angles come out exact
    assert result.input.two_qubit == 2 and result.output.two_qubit == 0
    assert "equals the input up to global phase" in result.summary()


def test_fences_hold_gates_on_their_side(small_rules: dict[str, varnok.ECCs]) -> None:
    text = ("OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\ncreg c[2];\nh q[0];\nbarrier q[0],q[1];\nh q[0];\n"
            "x q[1];\nmeasure q[1] -> c[1];\nx q[1];\nreset q[0];\ncx q[0],q[1];\n")
    result = varnok.optimize(text, gate_set="nam", rules=small_rules["nam"], budget=0)
    assert result.output.gates == result.input.gates == 5
    ops = [op[0] for op in result.operations]
    assert ops == ["h", "barrier", "h", "x", "measure", "x", "reset", "cx"] or ops.index("barrier") == 1
    assert ops.count("measure") == 1 and ops.count("reset") == 1


def test_rotations_merge_across_cx_and_x_networks_and_passes_switch_off(small_rules: dict[str, varnok.ECCs]) -> None:
    # Phase-polynomial networks (cx, x, rz) with rotations on the same parities far apart, which no
    # rule of a few gates brings together: x rz(t) x is rz(-t) on the same parity.
    rng = random.Random(3)
    gates: list[tuple[str, list[int], list[float]]] = []
    for _ in range(60):
        a, b = rng.sample(range(4), 2)
        kind = rng.choice(["cx", "cx", "x", "rz", "rz"])
        gates.append((kind, [a, b] if kind == "cx" else [a], [rng.choice([1, 3, 5]) * math.pi / 8] if kind == "rz" else []))
    text = qasm(4, gates)
    results = {str(p): varnok.optimize(text, gate_set="nam", rules=small_rules["nam"], budget=0, passes=p)
               for p in ("none", "euler", "all", ["rotations"])}
    for p, r in results.items():
        assert equal_up_to_phase(qasm_unitary(r.qasm), qasm_unitary(text)), p
    assert results["none"].moves["rotations"] == results["euler"].moves["rotations"] == 0
    assert results["all"].moves["rotations"] > 0 and results["all"].output.gates < results["none"].output.gates
    assert "moves: rules " in results["all"].summary()
    with pytest.raises(ValueError, match="unknown pass 'phase'"):
        varnok.optimize(text, gate_set="nam", rules=small_rules["nam"], budget=0, passes="euler,phase")


@pytest.mark.parametrize("gate_set", optimizer.STAGED_SETS)
def test_a_first_stage_in_the_nam_set_cancels_what_the_sets_own_rules_cannot(
        gate_set: str, small_rules: dict[str, varnok.ECCs], tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # Two cx pairs that reduce to one cx: with cz or ecr, each cx brings one-qubit gates along that
    # hide the identity from rules of a few gates; in the Nam set it is four gates.
    monkeypatch.setenv("VARNOK_CACHE_DIR", str(tmp_path))
    text = qasm(3, [("cx", [0, 1], []), ("cx", [1, 2], []), ("cx", [0, 1], []), ("cx", [1, 2], [])])
    staged, alone = (varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=0.3, passes=p)
                     for p in ("all", "toffoli,euler,rotations,kak"))
    for r in (staged, alone):
        assert equal_up_to_phase(qasm_unitary(r.qasm), qasm_unitary(text))
        assert set(r.output.by_kind) <= set_gates(gate_set)
        # What the run started from is the input written in the set, whichever stage came first.
        assert (r.translated.two_qubit, set(r.translated.by_kind) <= set_gates(gate_set)) == (4, True)
    assert staged.output.two_qubit == 1 < alone.output.two_qubit
    assert [p.name for p in tmp_path.iterdir()] == [f"rules-nam-q3-s6-v{optimizer.CACHE_FORMAT}.bin"]


@pytest.mark.parametrize("gate_set", ["nam", "clifford-t"])
def test_toffoli_polarities_let_shared_control_terms_cancel(gate_set: str, small_rules: dict[str, varnok.ECCs]) -> None:
    # A ladder of Toffolis on shared controls: written alike, their control terms add up to S-like
    # gates; with the polarities chosen they cancel.
    gates = [("ccx", [0, 1, 2], []), ("ccx", [0, 1, 3], []), ("ccz", [1, 2, 3], []), ("ccx", [1, 2, 0], [])]
    text = qasm(4, gates)
    without = varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=0, cost="t-count",
                              passes="euler,rotations")
    chosen = varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=0, cost="t-count")
    for r in (without, chosen):
        assert equal_up_to_phase(qasm_unitary(r.qasm), qasm_unitary(text))
    assert chosen.moves["toffoli"] > 0 and without.moves["toffoli"] == 0
    assert (chosen.output.t_count, chosen.output.gates) < (without.output.t_count, without.output.gates)


def _non_clifford_t(text: str) -> int:
    """Runs of t and tdg on a wire, counted when their sum is an odd multiple of pi/4."""
    runs: dict[str, int] = {}
    count = 0
    for line in text.splitlines():
        m = re.match(r"(\w+)(?:\(.*\))?\s+(.*);$", line.strip())
        if not m or m.group(1) in ("OPENQASM", "include", "qreg", "creg"):
            continue
        wires = [w.strip() for w in m.group(2).split(",")]
        if m.group(1) in ("t", "tdg"):
            runs[wires[0]] = runs.get(wires[0], 0) + (1 if m.group(1) == "t" else -1)
            continue
        for w in wires:
            count += runs.pop(w, 0) % 2
    return count + sum(r % 2 for r in runs.values())


def test_t_gates_on_one_parity_meet_as_a_clifford_gate_in_clifford_t(small_rules: dict[str, varnok.ECCs]) -> None:
    # Two Toffolis written out with seven T gates each, on the same controls, the target changed
    # between: their control terms (a, b, a xor b) are equal, and t + t on each is an s, which
    # Clifford+T writes t t. Gate for gate no cheaper, but six non-Clifford phases fewer.
    toffoli = [("h", [2], []), ("cx", [1, 2], []), ("tdg", [2], []), ("cx", [0, 2], []), ("t", [2], []),
               ("cx", [1, 2], []), ("tdg", [2], []), ("cx", [0, 2], []), ("t", [1], []), ("t", [2], []),
               ("h", [2], []), ("cx", [0, 1], []), ("t", [0], []), ("tdg", [1], []), ("cx", [0, 1], [])]
    text = qasm(4, toffoli + [("cx", [3, 2], [])] + toffoli)
    assert _non_clifford_t(text) == 14
    r = varnok.optimize(text, gate_set="clifford-t", rules=small_rules["clifford-t"], budget=0, passes="rotations")
    assert equal_up_to_phase(qasm_unitary(r.qasm), qasm_unitary(text))
    assert _non_clifford_t(r.qasm) == 8
    assert r.output.gates <= r.translated.gates


@pytest.mark.parametrize(("gate_set", "two_qubit_first"), [("ion", True), ("nam", False), ("rigetti", False)])
def test_without_a_cost_each_set_uses_its_own(gate_set: str, two_qubit_first: bool,
                                              small_rules: dict[str, varnok.ECCs]) -> None:
    text = qasm(3, [("cx", [0, 1], []), ("h", [1], []), ("cx", [1, 2], []), ("rz", [2], [0.3]), ("cx", [0, 1], [])])
    default = varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=0)
    named = varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=0,
                            cost="two-qubit" if two_qubit_first else "gates")
    assert default.qasm == named.qasm
    out = default.output
    assert out.cost == (out.two_qubit * 2**32 + out.gates if two_qubit_first else out.gates)


@pytest.mark.parametrize("gate_set", ["nam", "ibm-heron", "ion"])
def test_a_long_two_qubit_block_shrinks_to_three_entanglers(small_rules: dict[str, varnok.ECCs],
                                                             gate_set: str) -> None:
    # Forty cx each way between rotations on two qubits: the rules see a few gates at a time, the
    # block as a whole needs at most three entangling gates.
    rng = random.Random(8)
    gates: list[tuple[str, list[int], list[float]]] = []
    for k in range(40):
        gates.append(("cx", [k % 2, 1 - k % 2], []))
        for q in range(2):
            gates.append((rng.choice(["rx", "rz"]), [q], [rng.uniform(-3, 3)]))
    text = qasm(2, gates)
    with_kak = varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=0)
    without = varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=0,
                              passes="euler,rotations")
    for r in (with_kak, without):
        assert equal_up_to_phase(qasm_unitary(r.qasm), qasm_unitary(text))
    assert with_kak.moves["kak"] > 0 and without.moves["kak"] == 0
    assert with_kak.output.two_qubit <= 3 < without.output.two_qubit
    assert with_kak.output.gates < without.output.gates


def test_the_output_reads_back_to_the_same_text(small_rules: dict[str, varnok.ECCs]) -> None:
    rng = random.Random(5)
    text = qasm(3, random_circuit(rng, 3, 30, SOURCE_GATES["ibm-falcon"]))
    first = varnok.optimize(text, gate_set="ibm-falcon", rules=small_rules["ibm-falcon"], budget=0)
    again = varnok.optimize(first.qasm, gate_set="ibm-falcon", rules=small_rules["ibm-falcon"], budget=0)
    assert varnok._tools.translate_qasm(first.qasm, "ibm-falcon") == first.qasm
    assert again.output.gates <= first.output.gates


def test_an_empty_circuit_stays_empty(small_rules: dict[str, varnok.ECCs]) -> None:
    result = varnok.optimize("OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\n", gate_set="nam",
                             rules=small_rules["nam"], budget=0, verify=True)
    assert result.output.gates == 0 and result.operations == [] and "qreg q[2];" in result.qasm


@pytest.mark.parametrize(("text", "message"), [
    ("OPENQASM 2.0;\nqreg q[1];\nh q[0]\n", r"line \d+, column \d+"),
    ("OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n", r"line 3, column \d+: .*foo"),
    ("OPENQASM 2.0;\nqreg q[2];\ncx q[0];\n", r"line 3, column \d+: .*cx"),
    ("OPENQASM 2.0;\nqreg q[2];\nh q[2];\n", r"line 3, column \d+: .*q\[2\]"),
    ("OPENQASM 2.0;\nqreg q[1];\nrz(abc) q[0];\n", r"line 3, column \d+: .*abc"),
])
def test_bad_circuits_are_refused_with_their_place(text: str, message: str, small_rules: dict[str, varnok.ECCs]) -> None:
    with pytest.raises(ValueError, match=message):
        varnok.optimize(text, gate_set="nam", rules=small_rules["nam"], budget=0)


def test_a_gate_with_no_exact_translation_is_refused(small_rules: dict[str, varnok.ECCs]) -> None:
    text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[1];\nh q[0];\nrz(0.3) q[0];\n"
    with pytest.raises(ValueError, match=r"no exact translation of rz\(0\.29+\d*\) \(line 5\)"):
        varnok.optimize(text, gate_set="clifford-t", rules=small_rules["clifford-t"], budget=0)


def test_rules_for_another_gate_set_are_refused(small_rules: dict[str, varnok.ECCs]) -> None:
    with pytest.raises(ValueError, match="rules are for another gate set: they use h"):
        varnok.optimize(qasm(1, [("x", [0], [])]), gate_set="ibm-heron", rules=small_rules["nam"], budget=0)


# ---------------------------------------------------------------------------------------------
# A coupling: two-qubit gates stay on the device's pairs


def _line(n: int) -> list[tuple[int, int]]:
    return [(q, q + 1) for q in range(n - 1)]


# A piece of heavy-hex: degree-3 qubits joined through degree-2 ones.
HEAVY_HEX_PIECE = [(0, 1), (1, 2), (2, 3), (3, 4), (2, 5), (5, 6)]
COUPLINGS = {"line5": (5, _line(5)), "star5": (5, [(0, 1), (0, 2), (0, 3), (0, 4)]),
             "heavy-hex-piece": (7, HEAVY_HEX_PIECE)}


def _coupled_circuit(rng: random.Random, n: int, pairs: list[tuple[int, int]], size: int,
                     names: list[str]) -> list[tuple[str, list[int], list[float]]]:
    """Random gates of `names` whose two-qubit gates all sit on `pairs` (either way round)."""
    out = []
    for name, _, angles in random_circuit(rng, n, size, names):
        qs = list(rng.choice(pairs)) if name in TWO else [rng.randrange(n)]
        out.append((name, qs[::rng.choice([1, -1])], angles))
    return out


def _off(operations: list[tuple[str, tuple[int, ...], tuple[float, ...], tuple[int, ...]]],
         pairs: list[tuple[int, int]]) -> list[tuple[str, tuple[int, ...]]]:
    allowed = {frozenset(p) for p in pairs}
    return sorted((name, qs) for name, qs, _, _ in operations if len(qs) == 2 and name != "barrier"
                  and frozenset(qs) not in allowed)


@pytest.mark.parametrize("gate_set", ["nam", "ibm-heron"])
@pytest.mark.parametrize("device", list(COUPLINGS))
def test_a_coupling_keeps_every_two_qubit_gate_on_its_pairs(device: str, gate_set: str,
                                                            small_rules: dict[str, varnok.ECCs]) -> None:
    n, pairs = COUPLINGS[device]
    rng = random.Random(device + gate_set)
    moved = 0  # gates the same runs put off the coupling when not given it
    for trial in range(4):
        text = qasm(n, _coupled_circuit(rng, n, pairs, 50, SOURCE_GATES[gate_set]))
        result = varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=0.5, seed=trial,
                                 coupling=pairs)
        assert _off(result.operations, pairs) == [], (text, result.qasm)
        assert equal_up_to_phase(qasm_unitary(result.qasm), qasm_unitary(text)), (text, result.qasm)
        assert result.output.cost <= result.translated.cost
        free = varnok.optimize(text, gate_set=gate_set, rules=small_rules[gate_set], budget=0.5, seed=trial)
        moved += len(_off(free.operations, pairs))
    if gate_set == "nam":  # cx moves to new pairs (cx01 cx12 cx01 = cx12 cx02); cz rarely does
        assert moved > 0, "without the coupling no gate left it: these circuits test nothing"


def test_gates_already_off_the_coupling_may_stay_but_none_is_added(small_rules: dict[str, varnok.ECCs]) -> None:
    rng = random.Random(8)
    pairs = _line(4)
    for trial in range(6):
        gates = _coupled_circuit(rng, 4, pairs, 40, SOURCE_GATES["nam"][:4])
        for _ in range(3):  # stray cx on pairs the line lacks
            a, b = rng.choice([(0, 2), (2, 0), (1, 3), (0, 3)])
            gates.insert(rng.randrange(len(gates) + 1), ("cx", [a, b], []))
        text = qasm(4, gates)
        before = _off([(name, tuple(qs), (), ()) for name, qs, _ in gates], pairs)
        result = varnok.optimize(text, gate_set="nam", rules=small_rules["nam"], budget=0.3, seed=trial,
                                 coupling=pairs)
        after = _off(result.operations, pairs)
        assert all(after.count(g) <= before.count(g) for g in after), (before, after)
        assert equal_up_to_phase(qasm_unitary(result.qasm), qasm_unitary(text))


def test_a_coupling_without_pairs_adds_no_two_qubit_gate_and_pairs_may_repeat_or_turn(
        small_rules: dict[str, varnok.ECCs]) -> None:
    text = qasm(3, [("cx", [0, 1], []), ("cx", [1, 2], []), ("cx", [0, 1], [])])
    free = varnok.optimize(text, gate_set="nam", rules=small_rules["nam"], budget=0)
    assert free.output.two_qubit == 2 and _off(free.operations, _line(3))  # cx(0,2) appears
    for coupling in ([], [(1, 0), (2, 1), (0, 1)], iter([(0, 1), (1, 2)])):
        result = varnok.optimize(text, gate_set="nam", rules=small_rules["nam"], budget=0.2, coupling=coupling)
        assert [(name, qs) for name, qs, _, _ in result.operations] == [("cx", (0, 1)), ("cx", (1, 2)), ("cx", (0, 1))]


@pytest.mark.parametrize(("coupling", "message"), [
    ([(0, 0)], "two distinct non-negative"),
    ([(0, -1)], "two distinct non-negative"),
    ([(0, 1, 2)], "a pair of qubits"),
    ([(0,)], "a pair of qubits"),
    ([3], "a pair of qubits"),
    ([(0, 1.0)], "integers"),
    ([(True, 1)], "integers"),
    ("0-1", "qubit pairs"),
    (5, "iterable"),
    ([(0, 1), (1, 3)], "qubit 3 is not in the circuit, which has 3 qubits"),
])
def test_bad_couplings_are_refused(coupling: object, message: str, small_rules: dict[str, varnok.ECCs]) -> None:
    with pytest.raises(ValueError, match=message):
        varnok.optimize(qasm(3, [("cx", [0, 1], [])]), gate_set="nam", rules=small_rules["nam"], budget=0,
                        coupling=coupling)  # type: ignore[arg-type]


@pytest.mark.parametrize(("text", "pairs"), [
    ("0-1,1-2", [(0, 1), (1, 2)]),
    (" 2:1 0-1\n", [(0, 1), (1, 2)]),
    ("[[1, 0], [1, 2], [0, 1]]", [(0, 1), (1, 2)]),
    ("", []),
])
def test_couplings_are_read_from_text(text: str, pairs: list[tuple[int, int]]) -> None:
    assert optimizer.parse_coupling(text) == pairs


@pytest.mark.parametrize("text", ["0-1,1", "0-0", "[[0, 1], [2]]", "{\"0\": 1}", "[0, 1"])
def test_bad_coupling_text_is_refused(text: str) -> None:
    with pytest.raises(ValueError, match="coupling"):
        optimizer.parse_coupling(text)


# ---------------------------------------------------------------------------------------------
# The command


def run_cli(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "varnok", *args], capture_output=True, text=True, check=False,
                          env=dict(os.environ, **(env or {})))


@pytest.fixture(scope="module")
def nam_rules(tmp_path_factory: pytest.TempPathFactory, small_rules: dict[str, varnok.ECCs]) -> Path:
    path = tmp_path_factory.mktemp("rules") / "nam.bin"
    small_rules["nam"].dump_postcard(str(path))
    return path


def test_command_writes_the_circuit_and_a_summary(tmp_path: Path, nam_rules: Path) -> None:
    source = tmp_path / "in.qasm"
    rng = random.Random(11)
    source.write_text(qasm(4, random_circuit(rng, 4, 60, SOURCE_GATES["nam"])))
    out = tmp_path / "out.qasm"
    proc = run_cli("optimize", str(source), "-o", str(out), "--gate-set", "nam", "--rules", str(nam_rules),
                   "--budget", "1", "--verify")
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"gates: \d+ -> \d+; two-qubit: \d+ -> \d+", proc.stdout)
    assert "by kind: " in proc.stdout and "verified: equal to the input up to global phase" in proc.stdout
    assert equal_up_to_phase(qasm_unitary(out.read_text()), qasm_unitary(source.read_text()))
    assert sorted(os.listdir(tmp_path)) == ["in.qasm", "out.qasm"]


@pytest.mark.parametrize(("args", "status", "message"), [
    (["--gate-set", "nam", "--gates", "h,cx"], 2, "one of them"),
    (["--gate-set", "nope"], 2, "invalid choice"),
    (["--gates", "h,foo"], 2, "foo"),
    (["--gate-set", "nam", "--budget", "-1"], 2, "--budget"),
    (["--gate-set", "nam", "--cost", "depth"], 2, "--cost"),
    (["--gate-set", "nam", "--cost", "cx=heavy"], 1, "weight"),
    (["--gate-set", "nam", "--passes", "euler,peephole"], 2, "unknown pass 'peephole'"),
    (["--gate-set", "ibm-heron"], 1, "another gate set"),
    (["--gate-set", "nam", "--coupling", "0-0"], 2, "--coupling"),
    (["--gate-set", "nam", "--coupling", "0-1,1-5"], 1, "qubit 5 is not in the circuit"),
])
def test_command_refuses_bad_arguments_and_writes_nothing(tmp_path: Path, nam_rules: Path, args: list[str],
                                                          status: int, message: str) -> None:
    source = tmp_path / "in.qasm"
    source.write_text(qasm(2, [("h", [0], []), ("cx", [0, 1], [])]))
    proc = run_cli("optimize", str(source), "-o", str(tmp_path / "out.qasm"), "--rules", str(nam_rules), *args)
    assert proc.returncode == status, proc.stderr
    assert message in proc.stderr
    assert os.listdir(tmp_path) == ["in.qasm"]


@pytest.mark.parametrize("form", ["list", "file"])
def test_command_keeps_gates_on_the_coupling(tmp_path: Path, nam_rules: Path, form: str) -> None:
    source = tmp_path / "in.qasm"
    source.write_text(qasm(3, [("cx", [0, 1], []), ("cx", [1, 2], []), ("cx", [0, 1], [])]))
    coupling = "0-1,1-2"
    if form == "file":
        (tmp_path / "line.json").write_text("[[0, 1], [1, 2]]\n")
        coupling = str(tmp_path / "line.json")
    out = tmp_path / "out.qasm"
    proc = run_cli("optimize", str(source), "-o", str(out), "--gate-set", "nam", "--rules", str(nam_rules),
                   "--budget", "0.2", "--verify", "--coupling", coupling)
    assert proc.returncode == 0, proc.stderr
    assert "q[0],q[2]" not in out.read_text() and "q[2],q[0]" not in out.read_text()
    assert "two-qubit: 3 -> 3" in proc.stdout
    assert equal_up_to_phase(qasm_unitary(out.read_text()), qasm_unitary(source.read_text()))


@pytest.mark.parametrize("case", ["malformed", "not rules", "unwritable", "missing input"])
def test_command_refuses_bad_files_and_leaves_the_output_alone(tmp_path: Path, nam_rules: Path, case: str) -> None:
    source = tmp_path / "in.qasm"
    source.write_text("OPENQASM 2.0;\nqreg q[1];\nh q[0]\n" if case == "malformed" else qasm(1, [("h", [0], [])]))
    rules = tmp_path / "rules.bin"
    if case == "not rules":
        rules.write_bytes(b"not a rule file at all")
    else:
        rules.write_bytes(nam_rules.read_bytes())
    out = tmp_path / "out.qasm"
    if case == "unwritable":
        out.mkdir()  # a folder where the file should go (root writes anywhere else)
    else:
        out.write_text("previous")
    inp = tmp_path / "absent.qasm" if case == "missing input" else source
    proc = run_cli("optimize", str(inp), "-o", str(out), "--gate-set", "nam", "--rules", str(rules))
    if case == "unwritable":
        assert proc.returncode == 2 and "cannot write" in proc.stderr
        assert out.is_dir() and list(out.iterdir()) == []
        return
    assert proc.returncode == 1, proc.stderr
    assert out.read_text() == "previous"
    assert {"malformed": "line 4, column 1: expected ';'", "not rules": str(rules), "missing input": "absent.qasm"}[case] in proc.stderr


def test_rules_are_generated_once_and_cached(tmp_path: Path) -> None:
    source = tmp_path / "in.qasm"
    source.write_text(qasm(2, [("h", [0], []), ("h", [0], []), ("cx", [0, 1], [])]))
    cache = tmp_path / "cache"
    env = {"VARNOK_CACHE_DIR": str(cache)}
    args = ["optimize", str(source), "-o", str(tmp_path / "out.qasm"), "--gates", "h,cx", "--budget", "0"]
    first = run_cli(*args, env=env)
    assert first.returncode == 0, first.stderr
    assert "generating the rules" in first.stderr
    (cached,) = cache.iterdir()
    assert re.fullmatch(r"rules-gates-cx-h-q3-s\d+-v\d+\.bin", cached.name)
    second = run_cli(*args, env=env)
    assert second.returncode == 0 and "generating" not in second.stderr
    cached.write_bytes(b"damaged")  # made again, not trusted
    third = run_cli(*args, env=env)
    assert third.returncode == 0 and "generating the rules" in third.stderr
    assert "gates: 3 -> 1" in third.stdout


@pytest.mark.parametrize(("names", "key", "sxdg"), [
    (["rz", "sx", "x", "cz"], "ibm-heron", False),  # a device's set: its own gates only
    (["rz", "sx", "x", "cz"], "gates-cz-rz-sx-x-p2", True),  # gates by name: with their adjoints
])
def test_generated_rules_of_a_named_set_hold_only_its_gates(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                          names: list[str], key: str, sxdg: bool) -> None:
    monkeypatch.setenv("VARNOK_CACHE_DIR", str(tmp_path))
    eccs = optimizer.rules_for_set(names, 2, 3, key)
    used = {str(i.gate).split("(")[0] for ecc in eccs.to_list() for c in ecc.circuits() for i in c}
    assert ("sxdg" in used) == sxdg
    assert used - {"sxdg"} <= set(names)
    assert varnok.verify_eccs(eccs) == []


def test_the_same_seed_gives_the_same_circuit(small_rules: dict[str, varnok.ECCs]) -> None:
    rng = random.Random(3)
    text = qasm(4, random_circuit(rng, 4, 80, SOURCE_GATES["nam"]))
    runs = [varnok.optimize(text, gate_set="nam", rules=small_rules["nam"], budget=0.5, seed=seed).qasm
            for seed in (7, 7)]
    assert runs[0] == runs[1]


def _big_circuit(path: Path, gates: int) -> None:
    rng = random.Random(2)
    path.write_text(qasm(12, random_circuit(rng, 12, gates, SOURCE_GATES["nam"])))


@pytest.mark.parametrize(("sig", "word"), [("SIGINT", "interrupted"), ("SIGTERM", "terminated")])
def test_a_signal_ends_the_search_and_writes_the_best_circuit_so_far(tmp_path: Path, nam_rules: Path, sig: str,
                                                                     word: str) -> None:
    import signal
    import time

    from _helpers import start_interruptible

    source, out = tmp_path / "in.qasm", tmp_path / "out.qasm"
    _big_circuit(source, 3000)
    proc = start_interruptible([sys.executable, "-m", "varnok", "optimize", str(source), "-o", str(out), "--gate-set",
                                "nam", "--rules", str(nam_rules), "--budget", "600"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(3)
        assert proc.poll() is None, "the run ended before the signal"
        sent = time.monotonic()
        proc.send_signal(getattr(signal, sig))
        stdout, stderr = proc.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        proc.kill()
    assert proc.returncode == 0, stderr
    assert took < 10
    assert f"{word}: the search ended early; the best circuit found so far was written" in stderr
    assert "stopped early" in stdout
    assert varnok._tools.qasm_equal(out.read_text(), source.read_text())
    assert sorted(os.listdir(tmp_path)) == ["in.qasm", "out.qasm"]
