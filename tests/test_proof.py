"""Proof export and the Proof class: soundness of exported DAGs, display, comparison, construction."""

from __future__ import annotations

import subprocess
import sys

import pytest

import varnok
from _circ_model import is_identity

Circ = varnok.Circ
Gate = varnok.Gate
Instr = varnok.Instr
IdentityCirc = varnok.IdentityCirc
IdentityProver = varnok.IdentityProver
Proof = varnok.Proof


def ins(name: str, *qubits: int) -> Instr:
    gate = Gate.from_name(name)
    assert gate is not None
    return Instr(gate, list(qubits))


@pytest.fixture(scope="module")
def eccs() -> varnok.ECCs:
    gates = [Gate.from_name(n) for n in ["h", "x", "t", "s", "cx"]]
    raw, _ = varnok.RawECCs.generate(varnok.Evaluator(2), gates, 3)
    return raw.simplify()


@pytest.fixture(scope="module")
def prover(eccs: varnok.ECCs) -> IdentityProver:
    return IdentityProver.build_from_eccs(eccs)


def check_proof(proof: Proof, goal: IdentityCirc, assumed: list[IdentityCirc]) -> None:
    """Entry 0 is the goal, indices are in range, the graph is acyclic, leaves are assumptions (or the
    empty identity), and every entry is an identity by the numpy model."""
    raw = proof.raw
    assert raw[0][0] == goal
    state = [0] * len(raw)  # 0 new, 1 on the current path, 2 done

    def visit(i: int) -> None:
        state[i] = 1
        dep = raw[i][1]
        if dep is not None:
            for j in dep:
                assert 0 <= j < len(raw)
                assert state[j] != 1, "cycle"
                if state[j] == 0:
                    visit(j)
        state[i] = 2

    visit(0)
    assert all(s == 2 for s in state), "unreachable entries"
    for ident, dep in raw:
        assert is_identity(ident.inner)
        if dep is None:
            assert len(ident) == 0 or ident in assumed


def test_exported_proofs_are_sound(prover: IdentityProver, eccs: varnok.ECCs) -> None:
    assumed = prover.get_assumed()
    targets = sorted({i for i, _, _ in eccs.to_identity_circuits()})
    targets.append(Circ([ins("t", 0)] * 8).rotate_representative())
    derived = 0
    for goal in targets:
        proof = prover.export_proof(goal, 2, 20000)
        assert (proof is None) == (prover.prove_identity(goal, 2, 20000) is not None)
        if proof is None:
            continue
        check_proof(proof, goal, assumed)
        derived += len(proof.raw) > 1
    assert derived >= 5


def test_assumed_goal_has_a_one_entry_proof(prover: IdentityProver) -> None:
    for goal in prover.get_assumed():
        proof = prover.export_proof(goal, 2, 20000)
        if proof is not None:
            assert proof.raw == [(goal, None)]
            assert str(proof) == f"0: {goal} <- ASSUME\n"
            assert repr(proof) == "1"
            return
    pytest.fail("no assumption is derivable from the others")


def test_empty_goal_is_a_leaf(prover: IdentityProver) -> None:
    empty = IdentityCirc(Circ([]))
    proof = prover.export_proof(empty, 0, 0)
    assert proof is not None and proof.raw == [(empty, None)]


def test_proof_search_lines_go_to_stdout() -> None:
    code = """
from varnok import *
gates = [Gate.from_name(n) for n in ["h", "x", "t", "s", "cx"]]
raw, _ = RawECCs.generate(Evaluator(2), gates, 3)
p = IdentityProver.build_from_eccs(raw.simplify())
print("start", flush=True)
t8 = Circ([Instr(Gate.from_name("t"), [0])] * 8).rotate_representative()
print(len(p.export_proof(t8, 3, 20000).raw))
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    lines = proc.stdout.split("start\n", 1)[1].splitlines()
    assert lines[0].startswith("Exploring ")
    key, length = lines[0].split()[1:3]
    assert int(key, 16) == Circ([Instr(Gate.from_name("t"), [0])] * 8).rotate_representative().hash_value()
    assert length == "8"
    assert lines[0].endswith("queued)")
    assert int(lines[-1]) > 1


def test_proof_class() -> None:
    hh = Circ([ins("h", 0), ins("h", 0)]).rotate_representative()
    xx = Circ([ins("x", 0), ins("x", 0)]).rotate_representative()
    empty = Proof([])
    assert str(empty) == "" and repr(empty) == "0" and empty.raw == []
    p = Proof([(hh, (1, 7)), (xx, None)])  # indices are stored unchecked
    assert p.raw == [(hh, (1, 7)), (xx, None)]
    assert str(p) == f"0: {hh} <- 1, 7\n1: {xx} <- ASSUME\n"
    assert empty < p and p > empty
    assert Proof([(hh, None)]) < Proof([(hh, (0, 0))]) < Proof([(hh, (0, 1))]) < Proof([(xx, None)])
    assert Proof([(hh, None)]) < Proof([(hh, None), (xx, None)])  # a proper prefix is smaller
    assert p == Proof(list(p.raw)) and p != empty
    assert (p == 3) is False and p != "x"
    with pytest.raises(TypeError):
        _ = p < 3  # type: ignore[operator]


@pytest.mark.parametrize(
    "data",
    ["ab", 5, [(1, None)], [("x",)], [(None, (1, 2))]],
    ids=["str", "int", "not-identity", "short-tuple", "none-identity"],
)
def test_proof_refuses_bad_data(data: object) -> None:
    with pytest.raises(TypeError, match="^argument 'data': "):
        Proof(data)  # type: ignore[arg-type]


def test_proof_refuses_negative_indices() -> None:
    hh = Circ([ins("h", 0), ins("h", 0)]).rotate_representative()
    with pytest.raises(OverflowError):
        Proof([(hh, (-1, 0))])
