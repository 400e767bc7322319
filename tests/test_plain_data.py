"""IdentityCirc.pythonize and IdentityCirc.from_python: the plain-data form of identities."""

from __future__ import annotations

import json
import pickle
import types
from typing import Any

import pytest

from _circ_model import is_identity
from _helpers import internal_error_type
from varnok import Circ, Evaluator, Gate, IdentityCirc, Instr, RawECCs


def gate(name: str) -> Gate:
    g = Gate.from_name(name)
    assert g is not None
    return g


H, CX, T, SWAP = gate("h"), gate("cx"), gate("t"), gate("swap")


def perm_word(entries: list[int]) -> int:
    """The packed permutation word: 3 bits per entry, the length in bits 24 to 27."""
    return sum(e << (3 * i) for i, e in enumerate(entries)) | len(entries) << 24


ID2 = perm_word([0, 1])  # 33554440


def plain(instrs: list[Any], raw: int = ID2) -> dict[str, Any]:
    return {"instrs": instrs, "perm": {"raw": raw}}


@pytest.fixture(scope="module")
def identities() -> list[IdentityCirc]:
    """Canonical identities of a real search, with permutations and two-qubit gates."""
    raw, _ = RawECCs.generate(Evaluator(3), [H, T, CX], 3)
    found = [t[0] for t in raw.simplify().to_identity_circuits()]
    assert len(found) > 20
    return found


def test_plain_form_is_built_ins_only() -> None:
    ident = IdentityCirc(Circ([Instr(H, [1]), Instr(CX, [0, 1]), Instr(CX, [0, 1]), Instr(H, [1])], [0, 1]))
    assert ident.pythonize() == {
        "instrs": [("h", (1, 255)), ("cx", (0, 1)), ("cx", (0, 1)), ("h", (1, 255))],
        "perm": {"raw": ID2},
    }
    data = ident.pythonize()
    assert type(data) is dict and type(data["instrs"]) is list and type(data["instrs"][0]) is tuple
    assert type(data["perm"]["raw"]) is int


def test_round_trip_of_searched_identities_through_json_and_pickle(identities: list[IdentityCirc]) -> None:
    for ident in identities:
        data = ident.pythonize()
        assert IdentityCirc.from_python(data) == ident
        # Python's own tools store it: JSON turns tuples into lists, which read back the same.
        assert IdentityCirc.from_python(json.loads(json.dumps(data))) == ident
        assert IdentityCirc.from_python(pickle.loads(pickle.dumps(data))) == ident
        assert IdentityCirc.from_python(data).pythonize() == data


def test_reading_is_lenient_about_containers() -> None:
    want = IdentityCirc.from_python(plain([("h", (3, 255))], perm_word([0, 1, 2, 3])))
    assert [str(i) for i in want] == ["h(3)"]
    variants = [
        plain([["h", [3, 255]]], perm_word([0, 1, 2, 3])),  # lists for tuples
        plain({("h", (3, 255))}, perm_word([0, 1, 2, 3])),  # a set for the instruction list
        plain(frozenset({("h", (3, 255))}), perm_word([0, 1, 2, 3])),
        plain((("h", (3, 255)),), perm_word([0, 1, 2, 3])),  # a tuple for the instruction list
        {**plain([("h", (3, 255))], perm_word([0, 1, 2, 3])), "note": "ignored", "perm_x": 1},  # extra keys
        types.MappingProxyType(plain([("h", (3, 255))], perm_word([0, 1, 2, 3]))),  # a non-dict mapping
    ]
    for v in variants:
        assert IdentityCirc.from_python(v) == want


def test_reading_neither_checks_nor_canonicalises() -> None:
    # A stored identity is taken as it is: no randomized check, no rotation to a canonical form.
    not_identity = IdentityCirc.from_python(plain([("h", (0, 255))], perm_word([0])))
    assert not is_identity(not_identity.inner)
    assert [str(i) for i in not_identity] == ["h(0)"]
    rotated = plain([("cx", (0, 1)), ("h", (1, 255)), ("h", (1, 255)), ("cx", (0, 1))])
    got = IdentityCirc.from_python(rotated)
    assert got.pythonize() == {"instrs": [tuple(i) for i in rotated["instrs"]], "perm": {"raw": ID2}}
    assert list(got.inner.perm) == [0, 1]
    # The permutation read back is the one stored, also when it is not the identity.
    swapped = IdentityCirc.from_python(plain([("swap", (0, 1))], perm_word([1, 0])))
    assert list(swapped.inner.perm) == [1, 0] and is_identity(swapped.inner)


BAD_PERMS = {
    "bits above the length field": perm_word([0, 1]) | 1 << 28,
    "length 9": 9 << 24,
    "repeated entry": perm_word([0, 0]),
    "entry out of range": perm_word([0, 2]),
    "entry past the length": perm_word([0, 1]) | 5 << 9,
}


@pytest.mark.parametrize(
    ("obj", "exc", "message"),
    [
        # wrong kinds of object
        (3, TypeError, None),
        ("instrs", TypeError, None),
        ([], TypeError, None),
        (plain("h"), TypeError, None),  # a str is never a sequence
        (plain([3]), TypeError, None),
        (plain([(5, (0, 255))]), TypeError, None),
        (plain([("h", "ab")]), TypeError, None),
        (plain([("h", (0.0, 255))]), TypeError, None),
        ({"instrs": [], "perm": 5}, TypeError, None),
        ({"instrs": [], "perm": {"raw": "5"}}, TypeError, None),
        ({"instrs": [], "perm": {"raw": 1.0}}, TypeError, None),
        # record keys and fields
        ({1: [], "instrs": [], "perm": {"raw": ID2}}, TypeError, "dict keys must have type str"),
        ({"instrs": [], "perm": {"raw": ID2, 0: 1}}, TypeError, "dict keys must have type str"),
        ({"instrs": []}, Exception, "missing field `perm`"),
        ({"perm": {"raw": ID2}}, Exception, "missing field `instrs`"),
        ({"instrs": [], "perm": {"word": ID2}}, Exception, "missing field `raw`"),
        # fixed lengths
        (plain([("h", (3,))]), ValueError, "expected sequence of length 2, got 1"),
        (plain([("h",)]), ValueError, "expected sequence of length 2, got 1"),
        (plain([("h", (0, 255), 0)]), ValueError, "expected sequence of length 2, got 3"),
        (plain([("cx", (0, 1, 2))]), ValueError, "expected sequence of length 2, got 3"),
        # integers out of range
        (plain([("h", (256, 255))]), OverflowError, None),
        (plain([("h", (-1, 255))]), OverflowError, None),
        ({"instrs": [], "perm": {"raw": 2**32}}, OverflowError, None),
        ({"instrs": [], "perm": {"raw": -1}}, OverflowError, None),
        # values the later operations could not index with
        *[({"instrs": [], "perm": {"raw": raw}}, ValueError, "permutation word") for raw in BAD_PERMS.values()],
        (plain([("cx", (0, 255))]), ValueError, "takes 2 qubits"),
        (plain([("h", (0, 1))]), ValueError, "takes 1 qubits"),
        (plain([("h", (255, 0))]), ValueError, "unused qubit slot before a used one"),
        (plain([("cx", (1, 1))]), ValueError, "repeats qubit 1"),
        (plain([("h", (2, 255))]), ValueError, "qubit 2 of instruction 0 is not below the permutation length 2"),
        (plain([("h", (0, 255))], 0), ValueError, "not below the permutation length 0"),
    ],
    ids=lambda v: None if not isinstance(v, str) else v[:40],
)
def test_malformed_plain_data_fails_cleanly(obj: Any, exc: type[BaseException], message: str | None) -> None:
    with pytest.raises(exc) as info:
        IdentityCirc.from_python(obj)
    if exc is Exception:
        assert type(info.value) is Exception  # the base class itself, not a subclass
    if message is not None:
        assert message in str(info.value)


def test_unknown_gate_name_is_an_internal_error() -> None:
    internal_error = internal_error_type()
    with pytest.raises(internal_error, match=r"^Failed to deserialize Gate16 from no such gate$"):
        IdentityCirc.from_python(plain([("no such gate", (0, 255))]))


def test_a_registered_gate_reads_back_by_its_name() -> None:
    import numpy as np

    # A matrix no other test registers: gates with equal matrices share one handle and name.
    g = Gate("plaindata_u", [], np.diag([1, np.exp(0.4321j)]))
    assert str(g) == "plaindata_u"
    data = plain([("plaindata_u", (0, 255)), (str(g.adjoint()), (0, 255))], perm_word([0]))
    ident = IdentityCirc.from_python(data)
    assert [(i.gate, bytes(i.qargs)) for i in ident] == [(g, b"\x00"), (g.adjoint(), b"\x00")]
    assert ident.check()
