"""An independent reader of Quartz ECC files, following what was measured of how Quartz reads them.

Parameters are Quartz's stored values: its rz(s) is diag(e^{-is}, e^{is}), rx(s) = exp(-isX), ry(s) =
exp(-isY), and u3's first parameter enters as cos s, sin s (all of them half of the textbook angle),
while u1 = p, u2, u3's other two parameters and cp take whole angles. The header declares free
symbols ("") and sums ["add", ["P<k>"], ["P<i>", "P<j>"]] of earlier parameters. Matrices are
written here from those definitions, not taken from the module; a gate's first qubit is the high
bit of its matrix index, as in _circ_model.
"""

from __future__ import annotations

import itertools
import json
import re
from collections.abc import Sequence

import numpy as np

from _circ_model import equal_up_to_phase, gate_unitary

I2 = np.eye(2, dtype=complex)
PAULI_X = np.array([[0, 1], [1, 0]], dtype=complex)
PAULI_Y = np.array([[0, -1j], [1j, 0]])


def _u2(phi: float, lam: float) -> np.ndarray:
    return np.array([[1, -np.exp(1j * lam)], [np.exp(1j * phi), np.exp(1j * (phi + lam))]]) / np.sqrt(2)


def _u3(theta: float, phi: float, lam: float) -> np.ndarray:
    c, s = np.cos(theta), np.sin(theta)
    return np.array([[c, -np.exp(1j * lam) * s], [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]])


# name: (qubits, its parameters' kinds, True where Quartz stores half the angle, matrix of the stored values)
PARAMETRIC = {
    "rz": (1, (True,), lambda s: np.diag([np.exp(-1j * s), np.exp(1j * s)])),
    "rx": (1, (True,), lambda s: np.cos(s) * I2 - 1j * np.sin(s) * PAULI_X),
    "ry": (1, (True,), lambda s: np.cos(s) * I2 - 1j * np.sin(s) * PAULI_Y),
    "u1": (1, (False,), lambda lam: np.diag([1, np.exp(1j * lam)])),
    "p": (1, (False,), lambda lam: np.diag([1, np.exp(1j * lam)])),
    "u2": (1, (False, False), _u2),
    "u3": (1, (True, False, False), _u3),
    "cp": (2, (False,), lambda phi: np.diag([1, 1, 1, np.exp(1j * phi)])),
}

T = np.exp(1j * np.pi / 4)
FIXED = {
    "h": np.array([[1, 1], [1, -1]]) / np.sqrt(2),
    "x": PAULI_X,
    "y": PAULI_Y,
    "z": np.diag([1, -1]),
    "s": np.diag([1, 1j]),
    "sdg": np.diag([1, -1j]),
    "t": np.diag([1, T]),
    "tdg": np.diag([1, np.conj(T)]),
    "sx": np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2,
    "cx": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
    "cz": np.diag([1, 1, 1, -1]),
    "swap": np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
}

# Our families and the angles Quartz's parameters stand for, as our display names write them.
OUR_NAME = {"rz": "rz", "rx": "rx", "ry": "ry", "u1": "u1", "p": "u1", "u2": "u2", "u3": "u3", "cp": "cp"}

Gate = tuple[str, list[int], list[list[int]]]  # name, qubits, per parameter the free symbols it sums


class QuartzFile:
    """A Quartz ECC file as Quartz reads it."""

    def __init__(self, text: str) -> None:
        (decl, samples), entries = json.loads(text)
        assert decl[0] == len(decl) - 1 and samples[0] == len(samples) - 1 == decl[0], "counts match the items"
        self.params: list[list[int]] = []  # each parameter as the free symbols it sums, with repeats
        self.nsymbols = 0
        for k, d in enumerate(decl[1:]):
            if d == "":
                assert all(len(p) == 1 for p in self.params), "symbols come first"
                self.params.append([self.nsymbols])
                self.nsymbols += 1
            else:
                op, (out,), (a, b) = d
                assert op == "add" and out == f"P{k}"
                i, j = int(a[1:]), int(b[1:])
                assert i < k and j < k, "sums over earlier parameters only"
                self.params.append(sorted(self.params[i] + self.params[j]))
        values = samples[1:]
        for p, v in zip(self.params, values):
            assert abs(sum(values[s] for s in p) - v) < 1e-9, "sample values agree with the sums"
        self.entries: list[tuple[str, list[list]]] = list(entries.items())

    def gates(self, circuit: list) -> list[Gate]:
        out = []
        for name, outputs, inputs in circuit[1]:
            qubits = [int(x[1:]) for x in inputs if x.startswith("Q")]
            params = [self.params[int(x[1:])] for x in inputs if x.startswith("P")]
            assert inputs == [f"Q{q}" for q in qubits] + [x for x in inputs if x.startswith("P")], "qubits, then parameters"
            assert outputs == inputs[: len(qubits)], "the outputs are the qubits"
            if name in PARAMETRIC:
                nq, kinds, _ = PARAMETRIC[name]
                assert (len(qubits), len(params)) == (nq, len(kinds)), (name, inputs)
            else:
                assert name in FIXED, f"{name} is not a gate Quartz knows with this meaning"
                assert not params and 1 << len(qubits) == len(FIXED[name]), (name, inputs)
            out.append((name, qubits, params))
        return out

    def unitary(self, circuit: list, values: Sequence[float]) -> np.ndarray:
        n = circuit[0][0]
        u = np.eye(1 << n, dtype=complex)
        for name, qubits, params in self.gates(circuit):
            if name in PARAMETRIC:
                m = PARAMETRIC[name][2](*(sum(values[s] for s in p) for p in params))
            else:
                m = FIXED[name]
            u = gate_unitary(m, qubits, n) @ u
        return u

    def used(self, circuit: list) -> set[int]:
        """The free symbols a circuit uses (a sum uses each of its symbols)."""
        return {s for _, _, params in self.gates(circuit) for p in params for s in p}

    def rewrites(self, circuits: list[list]) -> list[tuple[list, list]]:
        """The rewrites Quartz builds from an entry: from its smallest circuit (fewest qubits, then
        fewest gates) to each other one and back, less those whose target uses a qubit or symbol
        that their source leaves unused."""
        rep = min(circuits, key=lambda c: (c[0][0], c[0][1]))

        def qubits(c: list) -> set[int]:
            return {q for _, qs, _ in self.gates(c) for q in qs}

        out = []
        for other in circuits:
            if other is rep:
                continue
            for source, target in ((rep, other), (other, rep)):
                if self.used(target) <= self.used(source) and qubits(target) <= qubits(source):
                    out.append((source, target))
        return out

    def holds(self, source: list, target: list, values: Sequence[float]) -> bool:
        return equal_up_to_phase(self.unitary(source, values), self.unitary(target, values))

    def as_angles(self, circuits: list[list]) -> list[tuple[str, ...]] | None:
        """The entry in our display names, e.g. ("rz(p0)(0)", "cx(0, 1)"): each stored value turned
        into an angle, the entry's free symbols that fill a halved slot read as half angles, the others
        as angles. None when an angle is then not a symbol or a sum of two."""
        halved = {s for c in circuits for name, _, params in self.gates(c) if name in PARAMETRIC
                  for p, half in zip(params, PARAMETRIC[name][1]) if half for s in p}
        out = []
        for c in circuits:
            texts = []
            for name, qubits, params in self.gates(c):
                where = "(" + ", ".join(map(str, qubits)) + ")"
                if name not in PARAMETRIC:
                    texts.append(name + where)
                    continue
                angles = []
                for p, half in zip(params, PARAMETRIC[name][1]):
                    # angle = (2 if half else 1) * sum of P_s, with P_s = p_s / 2 for the halved symbols
                    twice = {s: 0 for s in p}
                    for s in p:
                        twice[s] += (2 if half else 1) * (1 if s in halved else 2)
                    if any(t % 2 for t in twice.values()):
                        return None
                    terms = [s for s in sorted(twice) for _ in range(twice[s] // 2)]
                    if not 1 <= len(terms) <= 2:
                        return None
                    angles.append("+".join(f"p{s}" for s in terms))
                texts.append(f"{OUR_NAME[name]}({','.join(angles)})" + where)
            out.append(tuple(texts))
        return out


SYMBOL = re.compile(r"p\d")
SUM = re.compile(r"p(\d)\+p(\d)")


def _rename(gate: str, names: dict[str, str]) -> str:
    """One gate's text with its symbols renamed, in one pass, sums written lower symbol first."""
    text = SYMBOL.sub(lambda m: names[m.group(0)], gate)
    return SUM.sub(lambda m: "+".join(f"p{k}" for k in sorted((m.group(1), m.group(2)))), text)


def first_use_order(circuits: Sequence[Sequence[str]]) -> tuple[tuple[str, ...], ...]:
    """The circuits with their symbols renamed p0, p1, ... in order of first use."""
    names: dict[str, str] = {}
    for c in circuits:
        for g in c:
            for s in SYMBOL.findall(g):
                names.setdefault(s, f"p{len(names)}")
    return tuple(tuple(_rename(g, names) for g in c) for c in circuits)


def relabellings(circuits: Sequence[Sequence[str]], nqubits: int) -> set[tuple[tuple[str, ...], ...]]:
    """Every form of the entry under renaming its symbols and relabelling its qubits, each with its
    circuits sorted."""
    symbols = sorted({s for c in circuits for g in c for s in SYMBOL.findall(g)})
    out = set()
    for qperm in itertools.permutations(range(nqubits)):
        for sperm in itertools.permutations(range(len(symbols))):
            names = {s: f"p{sperm[k]}" for k, s in enumerate(symbols)}

            def gate(g: str) -> str:
                name, _, qubits = g.rpartition("(")
                return _rename(name, names) + "(" + ", ".join(str(qperm[int(q)]) for q in qubits[:-1].split(", ")) + ")"

            out.add(tuple(sorted(tuple(gate(g) for g in c) for c in circuits)))
    return out
