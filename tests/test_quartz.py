"""Quartz-ready rule files, Quartz sets read back, exact verification and set comparison.

The rule files are checked by a reader of this file that applies the reading rules measured on the
Quartz optimiser (shape, names, qubit counts), and a numpy model with its own gate matrices.
"""

from __future__ import annotations

import json
import os
import random
import re
import subprocess
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import varnok
from _circ_model import equal_up_to_phase, gate_unitary
from varnok import ECCs, Evaluator, Gate, Instr, RawECCs, quartz
from varnok.cli import main

# ---------------------------------------------------------------------------------------------
# The model: Quartz's reading rules and the gates' matrices, written down independently.

S2 = 1 / np.sqrt(2)
MATRICES = {
    "h": np.array([[S2, S2], [S2, -S2]]),
    "x": np.array([[0, 1], [1, 0]]),
    "y": np.array([[0, -1j], [1j, 0]]),
    "z": np.diag([1, -1]),
    "s": np.diag([1, 1j]),
    "sdg": np.diag([1, -1j]),
    "t": np.diag([1, np.exp(1j * np.pi / 4)]),
    "tdg": np.diag([1, np.exp(-1j * np.pi / 4)]),
    "sx": np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2,
    # The first qubit is the high bit of the matrix index: cx's control.
    "cx": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
    "cz": np.diag([1, 1, 1, -1]),
    "swap": np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
}
ARITY = {name: int(np.log2(m.shape[0])) for name, m in MATRICES.items()}
KEY = re.compile(r"[0-9a-f]+_[0-9]+")

ModelGate = tuple[str, tuple[int, ...]]


@dataclass
class ModelCircuit:
    qubits: int
    gates: list[ModelGate]


def read_like_quartz(text: str) -> list[tuple[str, list[ModelCircuit]]]:
    """The entries of a rule file, refusing what would crash Quartz or be misread by it."""
    pairs: list[tuple[str, Any]] = []
    top = json.loads(text, object_pairs_hook=lambda items: pairs.extend(items) or dict(items))
    assert isinstance(top, list) and len(top) == 2
    assert top[0] == [[0], [0]], "no parameters"
    entries = pairs[-len(top[1]) :] if top[1] else []
    assert len(entries) == len(top[1]), "repeated keys"
    out = []
    for key, circuits in entries:
        assert KEY.fullmatch(key), key
        assert isinstance(circuits, list) and circuits
        declared = {c[0][0] for c in circuits}
        assert len(declared) == 1, f"{key}: circuits declare different qubit counts {declared}"
        model = []
        for (q, g), gates in circuits:
            assert g == len(gates)
            parsed = []
            for name, outputs, inputs in gates:
                assert name in MATRICES, f"{key}: Quartz would read {name!r} as h"
                assert outputs == inputs
                qubits = tuple(int(s[1:]) for s in inputs)
                assert all(re.fullmatch(r"Q(0|[1-9][0-9]*)", s) for s in inputs)
                assert len(qubits) == ARITY[name] and len(set(qubits)) == len(qubits)
                assert all(k < q for k in qubits), f"{key}: qubit past the declared {q}"
                parsed.append((name, qubits))
            model.append(ModelCircuit(q, parsed))
        out.append((key, model))
    return out


def model_unitary(gates: Sequence[ModelGate], n: int) -> np.ndarray:
    u = np.eye(1 << n, dtype=complex)
    for name, qubits in gates:
        u = gate_unitary(MATRICES[name], list(qubits), n) @ u
    return u


def as_model(circuit: Sequence[Instr]) -> list[ModelGate]:
    return [(str(i.gate), tuple(i.qargs)) for i in circuit]


# ---------------------------------------------------------------------------------------------
# Generated sets


@dataclass
class Generated:
    n: int
    names: list[str]
    eccs: ECCs
    fixed_wires: bool = False


CONFIGS = [
    (3, ["h", "x", "t", "s", "cx"], 4, False),
    (2, ["h", "t", "cx"], 3, False),
    (2, ["x", "s", "cz", "y"], 3, False),
    # Gates Quartz cannot read soundly beside ones it can.
    (2, ["x", "h", "cy", "rz(pi/3)"], 3, False),
    # Fixed-wire classes, as the command line writes the Quartz-ready file from them.
    (3, ["h", "x", "t", "s", "cx"], 4, True),
    # Members with sxdg or ecr beside members Quartz reads: sx sx = x is written without sxdg sxdg.
    (2, ["sx", "sxdg", "x", "cx"], 3, True),
    (2, ["h", "x", "cx", "ecr"], 2, True),
]


def gate(name: str) -> Gate:
    g = Gate.from_name(name)
    assert g is not None
    return g


@pytest.fixture(scope="module", params=CONFIGS,
                ids=lambda c: f"{c[0]}q-{'-'.join(c[1])}-{c[2]}" + ("-fixed-wires" if c[3] else ""))
def generated(request: pytest.FixtureRequest) -> Generated:
    n, names, size, fixed_wires = request.param
    search = RawECCs.generate_fixed_wires if fixed_wires else RawECCs.generate
    raw, _ = search(Evaluator(n), [gate(x) for x in names], size)
    return Generated(n, names, raw.simplify(), fixed_wires)


def perm_groups(circuits: list[list[Instr]]) -> list[list[int]]:
    """Members grouped by permutation, in order of first member, for sets without SWAP gates: the
    trailing swaps of `ECC.circuits` realise each member's permutation relative to the first."""
    groups: dict[tuple[str, ...], list[int]] = {}
    for j, c in enumerate(circuits):
        suffix = tuple(str(i) for i in c if str(i.gate) == "swap")
        groups.setdefault(suffix, []).append(j)
    return list(groups.values())


def body(circuit: list[Instr]) -> list[ModelGate]:
    return [g for g in as_model(circuit) if g[0] != "swap"]


def test_entries_are_sound_for_quartz_and_lose_no_class(generated: Generated, tmp_path: Path) -> None:
    path = tmp_path / "rules.json"
    summary = quartz.write(generated.eccs, path)
    entries = dict(read_like_quartz(path.read_text()))
    assert len(entries) == summary.entries

    for key, circuits in entries.items():
        q = circuits[0].qubits
        first = model_unitary(circuits[0].gates, q)
        for c in circuits[1:]:
            assert equal_up_to_phase(model_unitary(c.gates, q), first), key
            assert all(name != "swap" for name, _ in c.gates), "no swap in a set without SWAP"
        # The declared count is the largest the entry uses.
        assert q == max([1] + [max(qs) + 1 for c in circuits for _, qs in c.gates])

    # A member with a gate Quartz lacks is left out alone; its class goes when fewer than two remain.
    expected: dict[str, list[list[ModelGate]]] = {}
    skipped = swap_only = skipped_members = 0
    unsupported: dict[str, int] = {}
    unsupported_members: dict[str, int] = {}
    for k, ecc in enumerate(generated.eccs.to_list()):
        circuits = ecc.circuits()
        if len(circuits) < 2:
            continue
        kept = []
        class_bad: set[str] = set()
        for j, c in enumerate(circuits):
            bad = {str(i.gate) for i in c} - set(MATRICES)
            if not bad:
                kept.append(j)
            skipped_members += bool(bad)
            for name in bad:
                unsupported_members[name] = unsupported_members.get(name, 0) + 1
            class_bad |= bad
        if len(kept) < 2:
            skipped += bool(class_bad)
            for name in class_bad:
                unsupported[name] = unsupported.get(name, 0) + 1
                unsupported_members.setdefault(name, 0)
            continue
        groups = [[j for j in g if j in kept] for g in perm_groups(circuits)]
        groups = [g for g in groups if len(g) >= 2]
        swap_only += not groups
        for number, group in enumerate(groups):
            expected[f"{k:x}_{number}"] = [body(circuits[j]) for j in group]
    assert {key: [c.gates for c in circuits] for key, circuits in entries.items()} == expected
    # Quartz tries rules in file order: smallest first, then by the largest circuit, ties in key order.
    def rule_order(key: str) -> tuple[int, int, bytes]:
        sizes = [len(c.gates) for c in entries[key]]
        return min(sizes), max(sizes), key.encode()

    assert list(entries) == sorted(entries, key=rule_order)
    assert (summary.skipped_classes, summary.swap_only_classes, summary.skipped_members) == (skipped, swap_only,
                                                                                          skipped_members)
    assert summary.unsupported_members == unsupported_members
    assert summary.unsupported == {name: unsupported.get(name, 0) for name in unsupported_members}
    assert summary.circuits == sum(len(v) for v in expected.values())
    assert len(summary.warnings) == len(unsupported_members)
    assert all(f"gate {name} " in line for name, line in zip(summary.unsupported, summary.warnings))


def test_swap_rules_add_the_exact_entries_of_permuted_classes(generated: Generated, tmp_path: Path) -> None:
    plain = dict(read_like_quartz(quartz.dumps(generated.eccs)))
    summary = quartz.write(generated.eccs, tmp_path / "swaps.json", swap_rules=True)
    with_swaps = dict(read_like_quartz((tmp_path / "swaps.json").read_text()))
    assert summary.swap_only_classes == 0
    extra = {k: v for k, v in with_swaps.items() if k not in plain or [c.gates for c in v] != [c.gates for c in plain[k]]}
    assert len(extra) == summary.swap_entries
    exact = json.loads(_exact_text(generated.eccs))[1]
    exact_by_class: dict[str, list[list[ModelGate]]] = {}
    for key, circuits in exact.items():
        exact_by_class.setdefault(key.split("_")[0], []).append(
            [[(name, tuple(int(s[1:]) for s in ins)) for name, _, ins in gates] for _, gates in circuits]
        )
    for key, circuits in extra.items():
        cls = key.split("_")[0]
        assert [c.gates for c in circuits] in exact_by_class[cls], key
        assert any(name == "swap" for c in circuits for name, _ in c.gates)
        q = circuits[0].qubits
        first = model_unitary(circuits[0].gates, q)
        assert all(equal_up_to_phase(model_unitary(c.gates, q), first) for c in circuits)


def _exact_text(eccs: ECCs) -> str:
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        eccs.dump_quartz(os.path.join(d, "exact.json"))
        return Path(d, "exact.json").read_text()


def test_export_read_verify_round_trips(generated: Generated, tmp_path: Path) -> None:
    path = tmp_path / "rules.json"
    quartz.write(generated.eccs, path)
    entries = read_like_quartz(path.read_text())
    back = quartz.read(path)
    assert len(back) == len(entries)
    assert back.nqubits == max([1] + [cs[0].qubits for _, cs in entries])
    for (_, circuits), ecc in zip(entries, back.to_list()):
        assert [as_model(c) for c in ecc.circuits()] == [c.gates for c in circuits]
    assert varnok.verify_eccs(back) == []
    # Every class read back is a class of the set; only the set's left-out classes are missing.
    summary = quartz.write(generated.eccs, path)
    c = varnok.compare_eccs(generated.eccs, back)
    assert c.only_b == 0
    # Fixed-wire classes that differ only in their wires share one class key, so a left-out one may
    # share it with one written.
    left_out = summary.skipped_classes + summary.swap_only_classes
    assert c.only_a == left_out or (generated.fixed_wires and c.only_a < left_out)
    assert c.common == summary.classes or (generated.fixed_wires and c.common < summary.classes)


def test_generated_sets_verify_sound(generated: Generated) -> None:
    assert varnok.verify_eccs(generated.eccs) == []


def test_strict_refuses_unsupported_gates_and_writes_nothing(tmp_path: Path) -> None:
    raw, _ = RawECCs.generate(Evaluator(2), [gate("x"), gate("cy")], 2)
    eccs = raw.simplify()
    target = tmp_path / "rules.json"
    target.write_text("previous")
    with pytest.raises(ValueError, match=r"cy \(\d+ members?, \d+ class"):
        quartz.write(eccs, target, strict=True)
    assert target.read_text() == "previous"
    assert os.listdir(tmp_path) == ["rules.json"]
    summary = quartz.write(eccs, target)
    assert summary.skipped_classes > 0 and set(summary.unsupported) == {"cy"}
    assert json.loads(target.read_text())[0] == [[0], [0]]


def _quartz_ready_file(tmp_path: Path, *args: str) -> tuple[str, str]:
    target = tmp_path / "rules.json"
    proc = subprocess.run([sys.executable, "-m", "varnok", "generate", *args, "--qubits", "2", "--json", str(target)],
                          capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr
    return target.read_text(), proc.stderr


def test_a_class_keeps_the_members_quartz_reads_beside_one_with_sxdg(tmp_path: Path) -> None:
    from _quartz_model import QuartzFile

    text, err = _quartz_ready_file(tmp_path, "--gates", "sx,x,cx", "--max-size", "3")
    f = QuartzFile(text)
    entries = [sorted(tuple(g[0] for g in f.gates(c)) for c in circuits) for _, circuits in f.entries]
    assert any({("x",), ("sx", "sx")} <= set(e) for e in entries), "sx sx = x is missing"
    assert all(name != "sxdg" for e in entries for c in e for name in c)
    assert re.search(r"warning: gate sxdg cannot be written soundly for Quartz; \d+ members using it left out, "
                     r"and \d+ class(es)? left with fewer than two members", err), err


@pytest.mark.parametrize(("gates", "left_out"), [
    (["--gates", "h,x,cx,ecr", "--max-size", "2"], "ecr"),
    (["--gates", "h,x,cz,rxx", "--symbols", "1", "--max-size", "3"], "rxx"),
])
def test_members_with_gates_quartz_lacks_are_left_out_and_the_rest_rewrites_soundly(
    tmp_path: Path, gates: list[str], left_out: str
) -> None:
    from _quartz_model import QuartzFile

    text, err = _quartz_ready_file(tmp_path, *gates)
    f = QuartzFile(text)
    assert f.entries
    rng = np.random.default_rng(7)
    for key, circuits in f.entries:
        assert all(g[0] != left_out for c in circuits for g in f.gates(c)), key
        for source, target in f.rewrites(circuits):
            values = list(rng.uniform(-np.pi, np.pi, f.nsymbols))
            assert f.holds(source, target, values), key
    assert re.search(rf"warning: .*{left_out}.* cannot be written soundly for Quartz; \d+ members using (it|them) "
                     r"left out", err), err


def test_write_errors(tmp_path: Path) -> None:
    raw, _ = RawECCs.generate(Evaluator(1), [gate("h")], 2)
    with pytest.raises(OSError, match="Failed to create file"):
        quartz.write(raw.simplify(), tmp_path / "missing" / "rules.json")
    with pytest.raises(OSError, match="Failed to open file"):
        quartz.read(tmp_path / "missing.json")


# ---------------------------------------------------------------------------------------------
# Reading: what Quartz files may hold, and what we refuse


def circuit(q: int, *gates: tuple[str, Sequence[str]]) -> list[Any]:
    return [[q, len(gates)], [[name, list(ins), list(ins)] for name, ins in gates]]


def quartz_file(entries: dict[str, list[Any]], header: Any = ((0,), (0,))) -> str:
    return json.dumps([header, entries])


def test_read_keeps_file_order_repeated_keys_and_identity_permutations() -> None:
    text = (
        '[[[0],[0]],{"1_0":[' + json.dumps(circuit(2, ("cx", ["Q1", "Q0"]), ("cx", ["Q1", "Q0"]))) + ","
        + json.dumps(circuit(2)) + '],"1_0":[' + json.dumps(circuit(1, ("h", ["Q0"]))) + "]}]"
    )
    eccs = quartz.loads(text)
    assert eccs.nqubits == 2 and len(eccs) == 2
    first, second = eccs.to_list()
    assert [as_model(c) for c in first.circuits()] == [[("cx", (1, 0)), ("cx", (1, 0))], []]
    assert [as_model(c) for c in second.circuits()] == [[("h", (0,))]]
    # Identity permutations: the identities are the members' own products.
    for identity, _, c in eccs.to_identity_circuits():
        assert list(c.perm) == [0, 1]


def test_read_accepts_whitespace_escapes_and_parameter_vectors_without_use() -> None:
    text = ' [ [ [2, "a", 1.5e3], [0] ] ,\n{ "A_0" : [ [[1,1],[["\\u0068",["Q0"],["Q0"]]]] ] } ] \n'
    eccs = quartz.loads(text)
    assert [as_model(c) for c in eccs.to_list()[0].circuits()] == [[("h", (0,))]]


BAD_FILES = [
    ("not json", "{", "expected '\\['"),
    ("trailing text", quartz_file({}) + "x", "after the end"),
    ("one header vector", json.dumps([[[0]], {}]), "second vector"),
    ("header count mismatch", json.dumps([[[1], [0]], {}]), "declares 1 items but holds 0"),
    ("key of another shape", quartz_file({"class_zero": [circuit(1)]}), 'entry "class_zero".*<hex>_<decimal>'),
    ("empty entry", quartz_file({"0_0": []}), 'entry "0_0": the entry has no circuits'),
    ("unknown gate", quartz_file({"0_0": [circuit(1, ("i", ["Q0"]))]}), 'entry "0_0", circuit 0, gate 0: unknown gate "i"'),
    ("user gate name", quartz_file({"0_1": [circuit(1), circuit(1, ("t1/2", ["Q0"]))]}), 'circuit 1, gate 0: unknown gate "t1/2"'),
    ("undeclared parameter", quartz_file({"0_0": [circuit(1, ("rz", ["Q0", "P0"]))]}), "P0 is not declared"),
    ("parametrised gate", quartz_file({"0_0": [circuit(2, ("cu1", ["Q0", "Q1", "P0"]))]}, [[1, ""], [1, 0.5]]),
     'gate "cu1" has no counterpart here'),
    ("u3 short of an angle", quartz_file({"0_0": [circuit(1, ("u3", ["Q0", "P0", "P1"]))]}, [[2, "", ""], [2, 0.5, 1]]),
     'gate "u3" takes 3 parameters, not 2'),
    ("cp on one qubit", quartz_file({"0_0": [circuit(2, ("cp", ["Q0", "P0"]))]}, [[1, ""], [1, 0.5]]),
     'gate "cp" takes 2 qubits, not 1'),
    ("a symbol in two angles", quartz_file({"0_0": [circuit(1, ("u2", ["Q0", "P0", "P1"]))]},
                                           [[2, "", ["add", ["P1"], ["P0", "P0"]]], [2, 0.5, 1]]),
     'gate "u2" uses a symbol in two of its parameters'),
    # rz(P0+P1) beside u1(P0): as half angles P0 has no place in u1, as whole angles rz's is 2·P0+2·P1.
    ("no reading as angles", quartz_file({"0_0": [circuit(1, ("rz", ["Q0", "P2"])), circuit(1, ("u1", ["Q0", "P0"]))]},
                                         [[3, "", "", ["add", ["P2"], ["P0", "P1"]]], [3, 1, 2, 3]]),
     'entry "0_0", circuit 1, gate 0: no reading of the entry\'s symbols as angles or half angles makes every angle of u1'),
    ("parameter input", quartz_file({"0_0": [circuit(1, ("h", ["P0"]))]}), "on a gate that takes no parameter"),
    ("rz without its parameter", quartz_file({"0_0": [circuit(1, ("rz", ["Q0"]))]}), 'gate "rz" takes one parameter, not 0'),
    ("sum of a sum", quartz_file({"0_0": [circuit(1, ("rz", ["Q0", "P3"]))]},
                                 [[4, "", "", ["add", ["P2"], ["P0", "P1"]], ["add", ["P3"], ["P2", "P0"]]], [4, 1, 2, 3, 4]]),
     "P3 adds the sum P2: sums of more than two symbols"),
    ("negation", quartz_file({"0_0": [circuit(1, ("rx", ["Q0", "P1"]))]}, [[2, "", ["neg", ["P1"], ["P0"]]], [2, 1, -1]]),
     'operation "neg" cannot be represented'),
    ("nine symbols", quartz_file({"0_0": [circuit(1, ("ry", ["Q0", "P8"]))]}, [[9] + [""] * 9, [9] + [0.5] * 9]),
     "more than 8 free symbols"),
    ("three-qubit gate", quartz_file({"0_0": [circuit(3, ("ccx", ["Q0", "Q1", "Q2"]))]}), "three qubits"),
    ("wrong arity", quartz_file({"0_0": [circuit(2, ("cx", ["Q0"]))]}), 'gate "cx" takes 2 qubits, not 1'),
    ("repeated qubit", quartz_file({"0_0": [circuit(2, ("cz", ["Q1", "Q1"]))]}), "Q1 appears twice"),
    ("qubit past the header", quartz_file({"7_0": [circuit(2, ("h", ["Q2"]))]}), 'entry "7_0", circuit 0, gate 0: qubit Q2 is past'),
    ("nine qubits", quartz_file({"0_0": [circuit(9, ("h", ["Q8"]))]}), "at most 8"),
    ("huge qubit count", '[[[0],[0]],{"0_0":[[[99999999999999999999999,0],[]]]}]', "too large"),
    ("huge qubit index", quartz_file({"0_0": [circuit(2, ("h", ["Q99999999999999999999"]))]}), "past the 8 qubits"),
    ("negative count", '[[[0],[0]],{"0_0":[[[-1,0],[]]]}]', "must not be negative"),
    ("fractional count", '[[[0],[0]],{"0_0":[[[1.5,0],[]]]}]', "whole number"),
    ("not a qubit", quartz_file({"0_0": [circuit(1, ("h", ["q0"]))]}), 'input "q0" is not a qubit'),
    ("deep nesting", "[[[0," + "[" * 100000 + "]" * 100000 + "],[0]],{}]", "nested too deeply"),
    ("control character", '[[[0],[0]],{"0\n_0":[]}]', "control character"),
    ("unterminated", '[[[0],[0]],{"0_0":[[[1,1],[["h",["Q0"],["Q0"', "expected"),
]


@pytest.mark.parametrize(("text", "message"), [(t, m) for _, t, m in BAD_FILES], ids=[n for n, _, _ in BAD_FILES])
def test_bad_files_are_value_errors_naming_the_place(text: str, message: str) -> None:
    with pytest.raises(ValueError, match=message) as info:
        quartz.loads(text)
    assert str(info.value).startswith("Failed to read Quartz JSON: ")


def test_fuzzed_files_load_or_fail_cleanly() -> None:
    """Mutations of valid files: each loads as a sound or unsound set, or raises ValueError."""
    raw, _ = RawECCs.generate(Evaluator(2), [gate("h"), gate("t"), gate("cx")], 3)
    seeds = [quartz.dumps(raw.simplify()).encode(), _exact_text(raw.simplify()).encode()]
    rng = random.Random(20251212)
    tokens = [b"[", b"]", b"{", b"}", b",", b":", b'"', b"\\", b"0", b"9" * 30, b"-", b"1e9", b"Q7", b"P0", b"cx", b"\x00", b"\xff"]
    ran = loaded = 0
    for _ in range(3000):
        data = bytearray(rng.choice(seeds)[: rng.randrange(200, 3000)] if rng.random() < 0.2 else rng.choice(seeds))
        for _ in range(rng.randrange(1, 4)):
            pos = rng.randrange(len(data))
            action = rng.random()
            if action < 0.4:
                data[pos] = rng.randrange(256)
            elif action < 0.7:
                data[pos:pos] = rng.choice(tokens)
            else:
                del data[pos : pos + rng.randrange(1, 8)]
        ran += 1
        try:
            eccs = varnok._tools.parse_quartz(bytes(data))
        except ValueError as e:
            assert str(e).startswith("Failed to read Quartz JSON: ")
            continue
        loaded += 1
        varnok.verify_eccs(eccs)
        assert eccs.nqubits <= 8
    assert ran == 3000 and 0 < loaded < ran


# ---------------------------------------------------------------------------------------------
# Verification: planted faults, and agreement with the model


def test_planted_unsound_class_is_caught() -> None:
    eccs = quartz.loads(
        quartz_file(
            {
                "0_0": [circuit(1, ("h", ["Q0"]), ("h", ["Q0"])), circuit(1)],
                "1_0": [circuit(2, ("cx", ["Q0", "Q1"])), circuit(2, ("cx", ["Q0", "Q1"])), circuit(2, ("cx", ["Q1", "Q0"]))],
                "2_0": [circuit(1, ("s", ["Q0"]), ("s", ["Q0"])), circuit(1, ("z", ["Q0"])), circuit(1, ("x", ["Q0"]))],
            }
        )
    )
    bad = varnok.verify_eccs(eccs)
    assert [(b.index, b.members) for b in bad] == [(1, [2]), (2, [2])]
    assert bad[0].ecc == eccs.to_list()[1]
    assert "class 1" in str(bad[0])


def random_circuit(rng: random.Random, n: int, size: int) -> list[tuple[str, list[str]]]:
    gates = []
    for _ in range(size):
        name = rng.choice(list(MATRICES) if n >= 2 else [g for g in MATRICES if ARITY[g] == 1])
        gates.append((name, [f"Q{q}" for q in rng.sample(range(n), ARITY[name])]))
    return gates


def test_verify_agrees_with_the_model() -> None:
    """Random pairs of circuits, some equal by construction (a gate and its inverse inserted, or a
    commuting pair exchanged), most not: verify's verdict is the model's."""
    rng = random.Random(7)
    entries: dict[str, list[Any]] = {}
    expected_bad = []
    for k in range(300):
        n = rng.choice([1, 2, 3])
        a = random_circuit(rng, n, rng.randrange(0, 5))
        kind = rng.random()
        if kind < 0.4:
            b = list(a)
            q = f"Q{rng.randrange(n)}"
            b[rng.randrange(len(b) + 1) : 0] = [("s", [q]), ("sdg", [q])]
        else:
            b = random_circuit(rng, n, rng.randrange(0, 5))
        entries[f"{k:x}_0"] = [circuit(n, *a), circuit(n, *b)]
        ua = model_unitary([(g, tuple(int(s[1:]) for s in qs)) for g, qs in a], n)
        ub = model_unitary([(g, tuple(int(s[1:]) for s in qs)) for g, qs in b], n)
        if not equal_up_to_phase(ub, ua):
            expected_bad.append(k)
    eccs = quartz.loads(quartz_file(entries))
    assert [b.index for b in varnok.verify_eccs(eccs)] == expected_bad
    assert 0 < len(expected_bad) < 300


def test_verify_cli_reports_unsound_classes_with_status_1(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    bad = tmp_path / "bad.bin"
    quartz.loads(quartz_file({"0_0": [circuit(1, ("h", ["Q0"])), circuit(1, ("x", ["Q0"]))]})).dump_postcard(str(bad))
    assert main(["verify", str(bad)]) == 1
    out = capsys.readouterr().out
    assert "unsound: 1" in out and "class 0: member 1 differ" in out and "h(0)" in out

    raw, _ = RawECCs.generate(Evaluator(2), [gate("h"), gate("t"), gate("cx")], 3)
    good = tmp_path / "good.bin"
    raw.simplify().dump_postcard(str(good))
    assert main(["verify", str(good)]) == 0
    assert "unsound: 0" in capsys.readouterr().out

    rules = tmp_path / "rules.json"
    quartz.write(raw.simplify(), rules)
    assert main(["verify", str(rules)]) == 0
    assert main(["verify", "--format", "binary", str(rules)]) == 1
    assert capsys.readouterr().err.startswith("varnok: ")


@pytest.mark.parametrize(
    "near_a, near_b, only_a, only_b",
    [
        ((), (), 2, 2),  # keys 3 and 30 are one class only if a boundary says so
        (((3, 30),), (), 1, 1),  # A's representative may round to B's key
        ((), ((30, 3),), 1, 1),  # or B's to A's
        (((3, 31),), ((30, 4),), 2, 2),  # other keys that neither set holds match nothing
    ],
)
def test_compare_matches_keys_across_a_grid_boundary(
    near_a: tuple[tuple[int, int], ...], near_b: tuple[tuple[int, int], ...], only_a: int, only_b: int
) -> None:
    from varnok.verification import KeyedSet, compare_keyed

    a = KeyedSet(frozenset({1, 2, 3}), 3, 6, frozenset(near_a))
    b = KeyedSet(frozenset({1, 30, 40}), 3, 6, frozenset(near_b))
    c = compare_keyed(a, b, 2)
    assert (c.only_a, c.only_b, c.common) == (only_a, only_b, 3 - only_a)


def test_compare_cli(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    raw, _ = RawECCs.generate(Evaluator(2), [gate("h"), gate("t"), gate("cx")], 3)
    eccs = raw.simplify()
    ours = tmp_path / "ours.bin"
    eccs.dump_postcard(str(ours))
    rules = tmp_path / "rules.json"
    summary = quartz.write(eccs, rules)
    assert main(["compare", str(ours), str(rules)]) == 0
    out = capsys.readouterr().out.splitlines()
    multi = [e for e in eccs.to_list() if len(e.circuits()) >= 2]
    assert out[0] == f"A: {ours}: {len(multi)} classes, {sum(len(e.circuits()) for e in multi)} circuits"
    assert out[1] == f"B: {rules}: {summary.entries} classes, {summary.circuits} circuits"
    assert out[2:] == [f"only in A: {summary.swap_only_classes}", "only in B: 0", f"in both: {summary.classes}"]
    assert main(["compare", str(rules), str(tmp_path / "none.bin")]) == 1


@pytest.mark.parametrize("smaller_first", [True, False])
def test_compare_cli_keys_one_set_at_a_time_on_the_larger_qubit_count(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], smaller_first: bool
) -> None:
    # The command reads, keys and drops each set in turn; when the second set has more qubits the
    # first is keyed again under the larger evaluator. The library's comparison is the reference.
    one, _ = RawECCs.generate(Evaluator(1), [gate("h"), gate("x"), gate("t")], 4)
    two, _ = RawECCs.generate(Evaluator(2), [gate("h"), gate("t"), gate("cx")], 3)
    small, large = one.simplify(), two.simplify()
    paths = {"small": tmp_path / "small.bin", "large": tmp_path / "large.bin"}
    small.dump_postcard(str(paths["small"]))
    large.dump_postcard(str(paths["large"]))
    a, b = ("small", "large") if smaller_first else ("large", "small")
    assert main(["compare", str(paths[a]), str(paths[b])]) == 0
    out = capsys.readouterr().out.splitlines()
    sets = {"small": small, "large": large}
    ref = varnok.compare_eccs(sets[a], sets[b])
    assert out[0].startswith(f"note: {paths[a]} has {sets[a].nqubits} qubits")
    assert out[1:] == [
        f"A: {paths[a]}: {ref.classes_a} classes, {ref.circuits_a} circuits",
        f"B: {paths[b]}: {ref.classes_b} classes, {ref.circuits_b} circuits",
        f"only in A: {ref.only_a}",
        f"only in B: {ref.only_b}",
        f"in both: {ref.common}",
    ]
    assert ref.common > 0 and ref.nqubits == 2


def test_private_module_shares_the_main_module() -> None:
    import varnok.varnok as native

    assert sys.modules["varnok._tools"] is varnok._tools
    assert varnok._tools.__file__ == native.__file__
    # A gate registered through the main module is known to the helpers.
    u = Gate("shared probe", [], np.diag([1, np.exp(0.4321j)]))
    proc = subprocess.run([sys.executable, "-c", "import varnok._tools as t; print(t.__name__)"], capture_output=True, text=True)
    assert proc.stdout.strip() == "varnok._tools", proc.stderr
    raw, _ = RawECCs.generate(Evaluator(1), [u], 3)
    eccs = raw.simplify()
    assert varnok.verify_eccs(eccs) == []
    assert quartz.write(eccs, os.devnull).unsupported == {str(u): 1, str(u.adjoint()): 1}


def test_reading_stops_at_the_first_byte_that_cannot_continue_the_file(tmp_path: Path) -> None:
    # A FIFO whose writer never closes it: a reader that wanted the whole input first would wait
    # forever; this one answers as soon as a byte breaks the shape.
    fifo = tmp_path / "endless.json"
    os.mkfifo(fifo)
    text = b'[[[0],[0]],{"0_0":[[[1,1],[["h",["Q0"],["Q0"]]]]\x00'
    writer = subprocess.Popen([sys.executable, "-c", "import sys, time\n"
                               "with open(sys.argv[1], 'wb') as f:\n"
                               f"    f.write({text!r}); f.flush(); time.sleep(120)\n", str(fifo)])
    try:
        with pytest.raises(ValueError, match=rf"expected ',' or '\]' after a circuit \(at byte {len(text) - 1}\)"):
            quartz.read(str(fifo))
    finally:
        writer.kill()
        writer.wait()


def test_a_large_file_of_zeros_fails_at_byte_0(tmp_path: Path) -> None:
    sparse = tmp_path / "sparse.json"
    with open(sparse, "wb") as f:
        f.truncate(1 << 31)  # 2 GB without a block on disk
    with pytest.raises(ValueError, match=r"expected '\[' opening the file \(at byte 0\)"):
        quartz.read(str(sparse))


@pytest.mark.parametrize("form", ["read", "loads"])
def test_strings_are_bounded(tmp_path: Path, form: str) -> None:
    text = '[[[0],[0]],{"' + "a" * 100_000 + '":[]}]'
    path = tmp_path / "long.json"
    path.write_text(text)
    with pytest.raises(ValueError, match="a string longer than 65536 bytes"):
        quartz.read(str(path)) if form == "read" else quartz.loads(text)


@pytest.mark.parametrize("padding", [65_520, 65_530, 65_535, 131_070])
def test_streamed_reading_agrees_with_reading_text_across_its_window(tmp_path: Path, padding: int) -> None:
    # A parameter declaration the reader cannot represent is read again to be skipped; spanning the
    # edge of the streamed window, it must read exactly as from memory.
    text = ('[[[2,' + " " * padding + '"nonsense(P0)", "P9 + [1, {\\"a\\": 2}]"],[0]],'
            '{"0_0":[[[1,1],[["h",["Q0"],["Q0"]]]],[[1,1],[["h",["Q0"],["Q0"]]]]]}]')
    path = tmp_path / "padded.json"
    path.write_text(text)

    def outcome(read: Any) -> str:
        try:
            return str(read())
        except ValueError as e:
            return f"ValueError: {e}"

    assert outcome(lambda: quartz.read(str(path))) == outcome(lambda: quartz.loads(text))
