"""Circ: circuits with a trailing permutation, checked against a numpy model of their unitary."""

from __future__ import annotations

import inspect
import random
import struct
from typing import Any

import numpy as np
import pytest

import varnok
from _circ_model import circ_unitary, equal_up_to_phase, is_identity, perm_unitary
from _helpers import internal_error_type, interrupted_after, siphash13_zero_key

Circ = varnok.Circ
Gate = varnok.Gate
Instr = varnok.Instr

G = {name: Gate.from_name(name) for name in ["h", "x", "z", "t", "tdg", "s", "cx", "cz", "cs", "swap", "rz(pi/5)"]}
ONE = ["h", "x", "t", "s", "tdg", "rz(pi/5)"]
TWO = ["cx", "cz", "cs", "swap"]
InternalError = internal_error_type()


def ins(name: str, *qubits: int) -> Instr:
    gate = G[name]
    assert gate is not None
    return Instr(gate, list(qubits))


def random_circ(rng: random.Random, n: int, length: int, with_perm: bool = True) -> Circ:
    instrs = []
    for _ in range(length):
        if n > 1 and rng.random() < 0.5:
            a, b = rng.sample(range(n), 2)
            instrs.append(ins(rng.choice(TWO), a, b))
        else:
            instrs.append(ins(rng.choice(ONE), rng.randrange(n)))
    perm = list(range(n))
    if with_perm:
        rng.shuffle(perm)
    return Circ(instrs, perm)


def random_identity(rng: random.Random, n: int, half: int) -> Circ:
    a = random_circ(rng, n, half)
    return a + a.inverse()


def text(instrs: list[Instr]) -> list[str]:
    return [str(i) for i in instrs]


SEEDS = range(12)


# ---------------------------------------------------------------------------------------------
# Meaning of the structural operations


@pytest.mark.parametrize("seed", SEEDS)
def test_structural_operations_against_the_unitary_model(seed: int) -> None:
    rng = random.Random(seed)
    n = rng.randint(1, 3)
    c = random_circ(rng, n, rng.randint(0, 5))
    u = circ_unitary(c)
    assert equal_up_to_phase(circ_unitary(c.inverse()), u.conj().T)
    assert equal_up_to_phase(circ_unitary(c.remove_swaps()), u)
    assert equal_up_to_phase(circ_unitary(Circ(c.instrs_with_swaps(), list(range(n)))), u)
    p = list(range(n))
    rng.shuffle(p)
    pu = perm_unitary(p, n)
    assert equal_up_to_phase(circ_unitary(c.permut(p)), pu @ u @ pu.T)
    # Concatenation with a circuit on more qubits: a first, then b, on the common width.
    b = random_circ(rng, n + 1, rng.randint(0, 4))
    assert equal_up_to_phase(circ_unitary(c + b), circ_unitary(b) @ circ_unitary(c, n + 1))
    assert (c + b).nqubits() == n + 1


@pytest.mark.parametrize("seed", SEEDS)
def test_rotations_of_an_identity_stay_identities(seed: int) -> None:
    rng = random.Random(100 + seed)
    ident = random_identity(rng, rng.randint(1, 3), rng.randint(1, 3))
    assert is_identity(ident)
    for k in range(-len(ident), len(ident) + 1):
        assert is_identity(ident.rotate(k)), k


@pytest.mark.parametrize("seed", SEEDS)
def test_rotate_representative_is_an_identity_invariant_under_relabelling_and_rotation(seed: int) -> None:
    rng = random.Random(200 + seed)
    n = rng.randint(2, 3)
    ident = random_identity(rng, n, rng.randint(2, 3))
    canon = ident.rotate_representative()
    assert is_identity(canon.inner)
    p = list(range(n))
    rng.shuffle(p)
    assert ident.permut(p).rotate_representative() == canon
    assert ident.rotate(rng.randint(-len(ident), len(ident))).rotate_representative() == canon
    assert ident.representative() == ident.permut(p).representative()


# ---------------------------------------------------------------------------------------------
# Worked cases


def test_empty_circuit() -> None:
    c = Circ([])
    assert c.perm == () and c.nqubits() == 0 and c.len() == 0 and len(c) == 0 and c.is_empty()
    assert c.representative() == c
    assert c.representative_with_perm() == (c, ())
    assert list(c) == [] and ins("h", 0) not in c
    with pytest.raises(InternalError, match="remainder by zero"):
        c[0]


def test_constructor_permutations() -> None:
    assert Circ([ins("h", 0), ins("h", 2)]).perm == (0, 1, 2)
    assert Circ([ins("h", 0)], [1, 0]).perm == (1, 0)
    assert Circ([ins("h", 0)], None).perm == (0,)
    with pytest.raises(InternalError) as info:
        Circ([ins("cx", 0, 2)], [0, 1])
    assert str(info.value) == "Permutation length must be greater than the max qubit index."
    with pytest.raises(InternalError) as info:
        Circ([ins("h", 8)])
    assert str(info.value) == "Permutation length must be less than or equal to 8"
    with pytest.raises(InternalError, match="Permutation values must be unique"):
        Circ([], [1, 1])


@pytest.mark.parametrize(
    ("instrs", "perm", "message"),
    [("h", None, "argument 'instrs': "), ([ins("h", 0)], "10", "argument 'perm': "), ([G["h"]], None, "argument 'instrs': ")],
)
def test_constructor_argument_types(instrs: Any, perm: Any, message: str) -> None:
    with pytest.raises(TypeError) as info:
        Circ(instrs, perm)
    assert str(info.value).startswith(message)


def test_cyclic_indexing_and_finite_iteration() -> None:
    c = Circ([ins("h", 0), ins("cx", 0, 1), ins("t", 1)])
    assert str(c[-1]) == "t(1)" and str(c[3]) == "h(0)" and str(c[-4]) == "t(1)" and str(c[10**12]) == str(c[10**12 % 3])
    # Iteration stops after the instructions even though every index is valid.
    assert text(list(c)) == ["h(0)", "cx(0, 1)", "t(1)"]
    assert text(list(reversed(c))) == ["t(1)", "cx(0, 1)", "h(0)"]
    assert ins("cx", 0, 1) in c  # by value: Instr objects themselves compare by identity
    assert ins("cx", 1, 0) not in c and "h(0)" not in c


def test_rotate() -> None:
    c = Circ([ins("h", 0), ins("cx", 0, 2), ins("t", 1)], [1, 2, 0])
    assert text(c.rotate(1).instrs) == ["cx(0, 2)", "t(1)", "h(2)"]
    assert text(c.rotate(-1).instrs) == ["t(2)", "h(0)", "cx(0, 2)"]
    assert c.rotate(3) == c.permut([2, 0, 1])  # rotating by the length relabels through inv(perm)
    assert c.rotate(-3) == c.permut([1, 2, 0])
    with pytest.raises(InternalError) as info:
        c.rotate(4)
    assert str(info.value) == "rotate: shift 4 is out of range for a circuit of 3 instructions"


def test_remove_swaps_cases() -> None:
    twice = Circ([ins("swap", 0, 1), ins("swap", 0, 1)], [1, 0])
    assert twice.remove_swaps() == Circ([], [1, 0])
    assert Circ([ins("swap", 0, 1)]).remove_swaps() == Circ([], [1, 0])


def test_add_widens_to_the_longer_permutation() -> None:
    assert (Circ([ins("h", 0)], [1, 0]) + Circ([ins("t", 2)], [0, 2, 1])).perm == (2, 0, 1)
    with pytest.raises(TypeError):
        Circ([]) + [ins("h", 0)]  # type: ignore[operator]


def test_representative_with_perm_prefers_the_smaller_word() -> None:
    c = Circ([ins("h", 0), ins("h", 1)])
    rep, perm = c.representative_with_perm()
    assert rep == c == c.representative()
    assert perm == (1, 0)  # (0 1) comes first in Heap order, (1 0) has the smaller packed word


def test_rotate_representative_cases() -> None:
    hh = Circ([ins("h", 0), ins("h", 0)])
    canon = hh.rotate_representative()
    assert isinstance(canon, varnok.IdentityCirc) and canon.inner == hh
    with pytest.raises(InternalError, match="^IdentityCirc: circuit is not identity"):
        Circ([ins("x", 0)]).rotate_representative()
    with pytest.raises(InternalError, match="^IdentityCirc: circuit is not identity"):
        Circ([ins("swap", 0, 1)]).rotate_representative()


# ---------------------------------------------------------------------------------------------
# Order, hash, text


def test_order() -> None:
    ordered = [
        Circ([ins("cx", 0, 1)], [0, 1]),  # second qubit 1 before the unused 255
        Circ([ins("x", 0)], [0]),  # instructions first, then the permutation word
        Circ([ins("x", 0)], [0, 1]),
        Circ([ins("h", 1)], [0, 1]),  # qubits before gate handles
        Circ([ins("h", 0), ins("h", 0)], [0]),  # longer circuits last
    ]
    assert sorted(reversed(ordered)) == ordered
    assert ordered[1] <= ordered[1] and ordered[2] > ordered[1] and ordered[3] > ordered[2] and ordered[2] >= ordered[2]
    assert Circ([ins("h", 0)]) == Circ([ins("h", 0)]) and Circ([ins("h", 0)]) != Circ([ins("h", 0)], [0, 1])
    assert Circ([]).__eq__([]) is NotImplemented and (Circ([]) == []) is False
    with pytest.raises(TypeError):
        Circ([]) < 1  # type: ignore[operator]  # noqa: B015


def test_hash_is_siphash_over_the_circuit_bytes() -> None:
    cases = [
        (Circ([]), struct.pack("<QI", 0, 0)),
        (Circ([ins("cx", 1, 0), ins("h", 2)], [2, 0, 1]), struct.pack("<QHQBBHQBBI", 2, 9, 2, 1, 0, 1, 2, 2, 255, 2 | 0 << 3 | 1 << 6 | 3 << 24)),
    ]
    assert [hash(c) for c, _ in cases] == siphash13_zero_key([b for _, b in cases])
    assert hash(Circ([ins("h", 0)])) == hash(Circ([ins("h", 0)]))


def test_text_forms() -> None:
    c = Circ([ins("cx", 0, 1), ins("h", 2)])
    assert str(c) == "Circuit { cx(0, 1) h(2) (0 1 2) }"
    assert repr(c) == "Circ { instrs: [cx(0, 1), h(2)], perm: (0 1 2) }"
    assert str(Circ([])) == "Circuit { () }"


def test_signatures_and_docstrings() -> None:
    assert list(inspect.signature(Circ).parameters) == ["instrs", "perm"]
    assert list(inspect.signature(Circ.rotate).parameters) == ["self", "n"]
    assert list(inspect.signature(Circ.permut).parameters) == ["self", "perm"]
    assert Circ.__doc__ == "Circuit with an explicit trailing qubit permutation."
    assert Circ.rotate_representative.__doc__ == "Returns canonical identity representative across rotations/permutations."
    c = Circ([ins("h", 0), ins("h", 1)])
    assert c.rotate(n=1) == c.rotate(1) and c.permut(perm=[1, 0]) == c.permut([1, 0])
    assert text(Circ(instrs=[ins("h", 0)], perm=[1, 0]).instrs_with_swaps()) == ["h(0)", "swap(0, 1)"]


@pytest.mark.parametrize("method", ["representative", "rotate_representative"])
def test_canonical_forms_of_long_circuits_stop_on_ctrl_c(method: str) -> None:
    # 1,000 instructions on 8 qubits: 40,320 relabellings, seconds of work.
    rng = random.Random(7)
    names = ["h", "t", "cx", "s"]
    instrs = []
    for _ in range(1000):
        g = varnok.Gate.from_name(rng.choice(names))
        instrs.append(varnok.Instr(g, rng.sample(range(8), g.nqargs)))
    circ = varnok.Circ(instrs, list(range(8)))
    assert interrupted_after(0.2, getattr(circ, method))
