"""IdentityCirc: the randomized identity check, neighbour queries, hashing, attributes, protocols."""

from __future__ import annotations

import gc
import inspect
import struct

import pytest

import varnok
from _circ_model import is_identity
from _helpers import internal_error_type, run_python, siphash13_zero_key

Circ = varnok.Circ
IdentityCirc = varnok.IdentityCirc
Gate = varnok.Gate
Instr = varnok.Instr
InternalError = internal_error_type()


def ins(name: str, *qubits: int) -> Instr:
    gate = Gate.from_name(name)
    assert gate is not None
    return Instr(gate, list(qubits))


CX2 = Circ([ins("cx", 0, 1), ins("cx", 0, 1)])
# h on qubit 0, a swap, h on the wire now carrying qubit 0; the permutation undoes the swap.
SWAPPED = Circ([ins("h", 0), ins("swap", 0, 1), ins("h", 1)], [1, 0])


@pytest.mark.parametrize(
    "circ",
    [
        Circ([]),
        Circ([ins("h", 0), ins("h", 0)]),
        Circ([ins("x", 0), ins("z", 0), ins("x", 0), ins("z", 0)]),  # -I: global phase only
        Circ([ins("swap", 0, 1)], [1, 0]),
        SWAPPED,
        Circ([ins("t", 2), ins("cx", 2, 0), ins("tdg", 2), ins("cx", 2, 0)], [0, 1, 2]),  # t commutes with cx control
    ],
    ids=str,
)
def test_identities_pass_the_check_unchanged(circ: Circ) -> None:
    assert is_identity(circ)  # the numpy model agrees
    ident = IdentityCirc(circ)
    assert ident.inner == circ  # no canonicalisation
    assert ident.check() is True
    assert ident.nqubits() == circ.nqubits()


@pytest.mark.parametrize(
    "circ",
    [
        Circ([ins("x", 0)]),
        Circ([ins("t", 0), ins("t", 0), ins("tdg", 0)]),
        Circ([ins("swap", 0, 1)]),
        Circ([ins("h", 0), ins("h", 0)], [1, 0]),
        Circ([ins("rz(pi/5)", 0), ins("rz(pi/5)", 0)]),
        Circ([ins("cx", 0, 1), ins("cx", 1, 0)]),
    ],
    ids=str,
)
def test_non_identities_fail_the_check(circ: Circ) -> None:
    assert not is_identity(circ)
    with pytest.raises(InternalError) as info:
        IdentityCirc(circ)
    message = str(info.value)
    assert message.startswith("IdentityCirc: circuit is not identity [")
    assert message.endswith("] " + str(circ).replace("Circuit", "Identity", 1))


def test_check_message_lists_two_different_states() -> None:
    with pytest.raises(InternalError) as info:
        IdentityCirc(Circ([ins("x", 0)]))
    body = str(info.value)[len("IdentityCirc: circuit is not identity ") : -len(" Identity { x(0) (0) }")]
    first, second = body.split("] [")
    assert first + "]" != "[" + second


def test_neighbour_queries() -> None:
    ident = IdentityCirc(CX2)
    assert ident.qargs_forward(0) == [1, 1] and ident.qargs_backward(0) == [1, 1] and ident.qargs_forward(1) == [0, 0]
    swapped = IdentityCirc(SWAPPED)
    assert swapped.qargs_forward(0) == [1]
    assert swapped.qargs_backward(0) == [2]  # h(1) at the end reaches qubit 0 through the permutation
    assert swapped.qargs_forward(gate_id=1) == [1, 2]
    assert swapped.qargs_backward(gate_id=1) == [0, 1]
    with pytest.raises(InternalError, match="gate index 2 is out of range"):
        ident.qargs_forward(2)
    with pytest.raises(OverflowError):
        ident.qargs_backward(-1)


def test_hash_is_the_circuit_hash_and_stable() -> None:
    ident = IdentityCirc(CX2)
    digest = ident.hash_value()
    assert 0 <= digest < 2**64
    payload = struct.pack("<QHQBBHQBBI", 2, 9, 2, 0, 1, 9, 2, 0, 1, 0 | 1 << 3 | 2 << 24)
    assert hash(ident) == hash(ident.inner) == siphash13_zero_key([payload])[0]
    signed = digest - 2**64 if digest >= 2**63 else digest
    assert hash(ident) == (-2 if signed == -1 else signed)
    there = run_python(
        "from varnok import Circ, Gate, IdentityCirc, Instr\n"
        "cx = Gate.from_name('cx')\n"
        "result = IdentityCirc(Circ([Instr(cx, [0, 1]), Instr(cx, [0, 1])])).hash_value()",
        hashseed="random",
    )
    assert there == digest


def test_order_and_equality_follow_the_circuit() -> None:
    a = IdentityCirc(Circ([ins("h", 0), ins("h", 0)]))
    b = IdentityCirc(CX2)
    assert (a < b) == (a.inner < b.inner)
    assert a == IdentityCirc(Circ([ins("h", 0), ins("h", 0)])) and a != b and a <= a and b < a  # cx(0, 1) sorts before h(0)
    assert (a == a.inner) is False
    with pytest.raises(TypeError):
        a < a.inner  # type: ignore[operator]  # noqa: B015
    # Commuting gates in another order: a different identity until canonicalised.
    x = Circ([ins("h", 0), ins("x", 1), ins("h", 0), ins("x", 1)])
    y = Circ([ins("x", 1), ins("h", 0), ins("h", 0), ins("x", 1)])
    assert IdentityCirc(x) != IdentityCirc(y)


def test_sequence_protocol() -> None:
    ident = IdentityCirc(SWAPPED)
    assert len(ident) == 3
    assert str(ident[-1]) == "h(1)" and str(ident[3]) == "h(0)"
    assert [str(i) for i in ident] == ["h(0)", "swap(0, 1)", "h(1)"]
    assert [str(i) for i in reversed(ident)] == ["h(1)", "swap(0, 1)", "h(0)"]
    assert ins("swap", 0, 1) in ident and ins("swap", 1, 0) not in ident
    empty = IdentityCirc(Circ([]))
    assert list(empty) == [] and len(empty) == 0 and empty.nqubits() == 0
    with pytest.raises(InternalError, match="remainder by zero"):
        empty[0]


def test_attributes_and_garbage_collection() -> None:
    ident = IdentityCirc(CX2)
    ident.label = "cx pair"  # type: ignore[attr-defined]
    assert ident.__dict__ == {"label": "cx pair"}
    freed = []

    class Sentinel:
        def __del__(self) -> None:
            freed.append(True)

    # A cycle through the instance dictionary is collectable only if the class takes part in GC.
    s = Sentinel()
    s.back = ident  # type: ignore[attr-defined]
    ident.sentinel = s  # type: ignore[attr-defined]
    del s, ident
    gc.collect()
    assert freed == [True]
    with pytest.raises(AttributeError):
        Circ([]).label = 1  # type: ignore[attr-defined]


def test_text_forms_signatures_and_docstrings() -> None:
    ident = IdentityCirc(Circ([ins("h", 0), ins("h", 0)]))
    assert str(ident) == "Identity { h(0) h(0) (0) }"
    assert repr(ident) == "IdentityCirc(Circ { instrs: [h(0), h(0)], perm: (0) })"
    assert list(inspect.signature(IdentityCirc).parameters) == ["circuit"]
    assert list(inspect.signature(IdentityCirc.qargs_forward).parameters) == ["self", "gate_id"]
    assert IdentityCirc.__doc__ == "Canonical identity circuit (a circuit proven equivalent to identity)."
    assert IdentityCirc.inner.__doc__ == "Underlying circuit representation."
    assert IdentityCirc.hash_value.__doc__ == "Stable hash of the canonical identity representation."
    with pytest.raises(TypeError, match="^argument 'circuit': "):
        IdentityCirc([ins("h", 0), ins("h", 0)])  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        type("Sub", (IdentityCirc,), {})
