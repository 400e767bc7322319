"""Compact instructions: construction, text, qubit masks, relabelling, adjoints, hashing."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from _helpers import internal_error_type
from varnok import Gate, Instr


def gate(display: str) -> Gate:
    g = Gate.from_name(display)
    assert g is not None, display
    return g


H, CX, S, T = gate("h"), gate("cx"), gate("s"), gate("t")
# A gate on no qubit and one on three, both outside the built-in table.
PHASE = Gate("instr_phase", [], np.array([[np.exp(0.9j)]]))
CCZ = Gate("instr_ccz", [], np.diag([1, 1, 1, 1, 1, 1, 1, -1]).astype(np.complex128))


def ins(g: Gate, *qubits: int) -> Instr:
    return Instr(g, list(qubits))


@pytest.fixture(scope="module")
def internal_error() -> type[BaseException]:
    return internal_error_type()


# ---------------------------------------------------------------------------------------------
# Construction and text


@pytest.mark.parametrize(
    ("instr", "text", "qargs"),
    [
        (ins(CX, 0, 1), "cx(0, 1)", b"\x00\x01"),
        (ins(CX, 7, 3), "cx(7, 3)", b"\x07\x03"),
        (ins(H, 3), "h(3)", b"\x03"),
        (ins(H, 254), "h(254)", b"\xfe"),
        (ins(gate("rz(pi/3)"), 0), "rz(pi/3)(0)", b"\x00"),
        (ins(PHASE), "instr_phase()", b""),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_text_and_qargs(instr: Instr, text: str, qargs: bytes) -> None:
    assert str(instr) == text
    assert repr(instr) == text
    assert instr.qargs == qargs and type(instr.qargs) is bytes
    assert instr.gate == Gate.from_name(text[: text.rindex("(")])


def test_accepts_any_sequence_of_integers() -> None:
    assert str(Instr(CX, (4, 2))) == "cx(4, 2)"
    assert str(Instr(CX, range(2))) == "cx(0, 1)"
    assert str(Instr(gate=H, qargs=[5])) == "h(5)"


@pytest.mark.parametrize(
    ("g", "qubits", "message"),
    [
        (CX, [2, 2], "Qubit arguments must be unique"),
        (CX, [2], "Number of qubit arguments does not match gate arity"),
        (CX, [0, 1, 2], "Number of qubit arguments does not match gate arity"),
        (H, [], "Number of qubit arguments does not match gate arity"),
        (PHASE, [0], "Number of qubit arguments does not match gate arity"),
    ],
)
def test_construction_errors(
    g: Gate, qubits: list[int], message: str, internal_error: type[BaseException]
) -> None:
    with pytest.raises(internal_error) as info:
        Instr(g, qubits)
    assert str(info.value) == message


@pytest.mark.parametrize(("g", "qubits"), [(H, [255]), (CX, [255, 0]), (CX, [0, 255])])
def test_qubit_255_is_refused(g: Gate, qubits: list[int], internal_error: type[BaseException]) -> None:
    # 255 marks an unused slot; taken as a qubit it would shorten the instruction.
    with pytest.raises(internal_error):
        Instr(g, qubits)


def test_gate_with_more_than_two_qubits_cannot_be_an_instr(internal_error: type[BaseException]) -> None:
    assert CCZ.nqargs == 3
    with pytest.raises(internal_error):
        Instr(CCZ, [0, 1, 2])


@pytest.mark.parametrize(
    ("kwargs", "name", "exc"),
    [
        ({"gate": "cx", "qargs": [0, 1]}, "gate", TypeError),
        ({"gate": CX.adjoint, "qargs": [0, 1]}, "gate", TypeError),
        ({"gate": CX, "qargs": "01"}, "qargs", TypeError),
        ({"gate": CX, "qargs": [0, 1.0]}, "qargs", TypeError),
        ({"gate": CX, "qargs": [0, 256]}, None, OverflowError),
        ({"gate": CX, "qargs": [-1, 0]}, None, OverflowError),
    ],
)
def test_argument_errors(kwargs: dict[str, Any], name: str | None, exc: type[Exception]) -> None:
    with pytest.raises(exc) as info:
        Instr(**kwargs)
    if name is not None:
        assert str(info.value).startswith(f"argument '{name}': ")
    else:
        assert str(info.value) == "out of range integral type conversion attempted"


# ---------------------------------------------------------------------------------------------
# Masks and qubit queries


@pytest.mark.parametrize(
    ("instr", "mask"),
    [(ins(CX, 0, 3), 9), (ins(H, 9), 2), (ins(H, 7), 128), (ins(CX, 8, 1), 3), (ins(PHASE), 0)],
    ids=str,
)
def test_arg_mask(instr: Instr, mask: int) -> None:
    assert instr.arg_mask() == mask


@pytest.mark.parametrize(
    ("a", "b", "expected"),
    [
        (ins(CX, 0, 1), ins(H, 2), True),
        (ins(CX, 0, 1), ins(H, 1), False),
        (ins(CX, 0, 1), ins(CX, 1, 0), False),
        (ins(H, 9), ins(H, 1), False),  # masks alias qubit 9 to bit 1
        (ins(PHASE), ins(CX, 0, 1), True),
        (ins(PHASE), ins(PHASE), True),
    ],
    ids=str,
)
def test_disjoint(a: Instr, b: Instr, expected: bool) -> None:
    assert a.disjoint(b) is expected
    assert b.disjoint(other=a) is expected


def test_disjoint_needs_an_instr() -> None:
    with pytest.raises(TypeError, match="^argument 'other': "):
        ins(H, 0).disjoint(H)


@pytest.mark.parametrize(
    ("instr", "largest"),
    [(ins(CX, 5, 2), 5), (ins(CX, 2, 5), 5), (ins(H, 0), 0), (ins(H, 254), 254), (ins(PHASE), 0)],
    ids=str,
)
def test_largest_qubit(instr: Instr, largest: int) -> None:
    assert instr.largest_qubit() == largest


@pytest.mark.parametrize(
    ("instr", "qubit", "position"),
    [
        (ins(CX, 5, 2), 5, 0),
        (ins(CX, 5, 2), 2, 1),
        (ins(CX, 5, 2), 7, None),
        (ins(H, 3), 3, 0),
        (ins(H, 3), 255, None),  # the unused slot holds 255 but is not a position
        (ins(PHASE), 255, None),
        (ins(PHASE), 0, None),
    ],
    ids=str,
)
def test_position_of_qubit(instr: Instr, qubit: int, position: int | None) -> None:
    assert instr.position_of_qubit(qubit) == position


@pytest.mark.parametrize(
    ("instr", "mask", "expected"),
    [
        (ins(H, 0), 0, 0b1),
        (ins(H, 1), 0, None),
        (ins(CX, 0, 1), 0, 0b11),
        (ins(CX, 1, 0), 0, None),
        (ins(CX, 0, 2), 0, None),  # updated between the qubits: 2 is not the lowest new one
        (ins(CX, 2, 0), 0b11, 0b111),
        (ins(CX, 3, 0), 0b11, None),
        (ins(CX, 1, 0), 0b11, 0b11),  # known qubits leave the mask unchanged
        (ins(H, 2), 0b101, 0b101),
        (ins(H, 1), 0b101, 0b111),  # a gap in the mask is filled first
        (ins(H, 3), 0b101, None),
        (ins(H, 7), 0x7F, 0xFF),
        (ins(H, 5), 0xFF, 0xFF),
        (ins(H, 8), 0, None),
        (ins(H, 8), 0b1, 0b1),  # qubit 8 is bit 0: known
        (ins(PHASE), 0b1010, 0b1010),
    ],
    ids=lambda v: str(v) if isinstance(v, Instr) else None,
)
def test_pass_mask(instr: Instr, mask: int, expected: int | None) -> None:
    assert instr.pass_mask(mask) == expected


def test_pass_mask_accepts_only_the_scheduling_order() -> None:
    # Of all relabellings of a circuit, only the one numbering qubits by first use passes throughout.
    def passes(circuit: list[Instr]) -> bool:
        mask: int | None = 0
        for instr in circuit:
            assert mask is not None
            mask = instr.pass_mask(mask)
            if mask is None:
                return False
        return True

    circuit = [ins(H, 2), ins(CX, 2, 0), ins(CX, 1, 0)]
    perms = [[0, 1, 2], [0, 2, 1], [1, 0, 2], [1, 2, 0], [2, 0, 1], [2, 1, 0]]
    passing = [p for p in perms if passes([i.apply_permutation(p) for i in circuit])]
    assert passing == [[1, 2, 0]]  # first use 2, 0, 1 becomes 0, 1, 2


# ---------------------------------------------------------------------------------------------
# Relabelling

METHODS: list[Callable[[Instr, Any], Instr]] = [Instr.apply_permutation, Instr.permut]


@pytest.mark.parametrize("method", METHODS, ids=["apply_permutation", "permut"])
@pytest.mark.parametrize(
    ("instr", "perm", "expected"),
    [
        (ins(CX, 0, 1), [1, 0], "cx(1, 0)"),
        (ins(CX, 0, 1), (0, 1), "cx(0, 1)"),
        (ins(CX, 3, 1), [2, 0, 3, 1], "cx(1, 0)"),
        (ins(CX, 7, 0), [7, 6, 5, 4, 3, 2, 1, 0], "cx(0, 7)"),
        (ins(H, 2), [1, 0], "h(0)"),  # position 2 lies past the permutation and reads 0
        (ins(H, 0), [], "h(0)"),
        (ins(PHASE), [1, 0], "instr_phase()"),
        (ins(H, 1), np.array([1, 0]), "h(0)"),
    ],
    ids=lambda v: str(v) if isinstance(v, Instr) else None,
)
def test_apply_permutation(method: Callable[[Instr, Any], Instr], instr: Instr, perm: Any, expected: str) -> None:
    before = str(instr)
    out = method(instr, perm)
    assert str(out) == expected
    assert out.gate == instr.gate
    assert str(instr) == before  # the receiver is unchanged


@pytest.mark.parametrize("method", METHODS, ids=["apply_permutation", "permut"])
@pytest.mark.parametrize(
    ("instr", "perm", "message"),
    [
        (ins(CX, 1, 2), [1, 0], "Qubit arguments must be unique"),  # both qubits would become 0
        (ins(CX, 2, 3), [0, 1], "Qubit arguments must be unique"),
        (ins(H, 9), [1, 0], "assertion failed: idx < 8"),
        (ins(H, 0), [0, 8], "Permutation values must be less than 8"),
        (ins(H, 0), [0, 255], "Permutation values must be less than 8"),
        (ins(H, 0), [1, 1], "Permutation values must be unique"),
        (ins(H, 0), list(range(9)), "Permutation values must be less than 8"),
        (ins(H, 0), [*range(8), 0], "Permutation values must be unique"),
        (ins(H, 0), [9, 1, 1], "Permutation values must be less than 8"),  # checked value by value
        (ins(H, 0), [1, 1, 9], "Permutation values must be unique"),
        # distinct and below 8, but not an arrangement of 0..n-1
        (ins(H, 0), [0, 5], "Permutation values must be less than the permutation length"),
        (ins(H, 0), [1], "Permutation values must be less than the permutation length"),
    ],
    ids=lambda v: str(v) if isinstance(v, Instr) else None,
)
def test_apply_permutation_errors(
    method: Callable[[Instr, Any], Instr],
    instr: Instr,
    perm: list[int],
    message: str,
    internal_error: type[BaseException],
) -> None:
    with pytest.raises(internal_error) as info:
        method(instr, perm)
    assert str(info.value) == message


@pytest.mark.parametrize("perm", ["10", 3, None, [0, 1.0]], ids=["str", "int", "None", "float_item"])
def test_permutation_type_errors(perm: Any) -> None:
    with pytest.raises(TypeError, match="^argument 'perm': "):
        ins(CX, 0, 1).apply_permutation(perm)


def test_eight_wide_permutation_matches_a_model() -> None:
    # Entry q is where qubit q goes; check every pair of qubits through one permutation.
    perm = [3, 6, 0, 7, 1, 5, 2, 4]
    for a in range(8):
        for b in range(8):
            if a != b:
                assert ins(CX, a, b).apply_permutation(perm).qargs == bytes([perm[a], perm[b]])


# ---------------------------------------------------------------------------------------------
# Adjoint, hashing, identity


@pytest.mark.parametrize(
    ("instr", "expected"),
    [
        (ins(S, 0), "sdg(0)"),
        (ins(T, 4), "tdg(4)"),
        (ins(CX, 0, 1), "cx(0, 1)"),
        (ins(gate("cs"), 3, 2), "csdg(3, 2)"),
        (ins(gate("rz(pi/16)"), 1), "rz(-pi/16)(1)"),
    ],
    ids=str,
)
def test_adjoint(instr: Instr, expected: str) -> None:
    adj = instr.adjoint()
    assert str(adj) == expected
    assert adj.gate == instr.gate.adjoint()
    assert adj.qargs == instr.qargs
    assert str(adj.adjoint()) == str(instr)


def test_adjoint_of_a_user_gate_instruction() -> None:
    g = Gate("instr_user", [], np.array([[0, 1j], [np.exp(0.2j), 0]]))
    adj = ins(g, 6).adjoint()
    assert str(adj) == "instr_user\u2020(6)"
    assert adj.adjoint().gate == g


def test_equal_instructions_hash_alike_but_compare_by_identity() -> None:
    a, b = ins(CX, 0, 1), ins(CX, 0, 1)
    assert hash(a) == hash(b)
    assert a == a
    assert a != b
    assert len({a, b}) == 2
    # Different gate, qubits or order: different hashes.
    others = [ins(CX, 1, 0), ins(gate("cz"), 0, 1), ins(CX, 0, 2), ins(H, 0)]
    assert len({hash(x) for x in [a, *others]}) == 5
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    with pytest.raises(TypeError):
        a >= b  # noqa: B015
