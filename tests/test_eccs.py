"""ECC and ECCs: finished classes from RawECCs.simplify, checked against a numpy model of circuits."""

from __future__ import annotations

import itertools
import re
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import pytest

from _circ_model import circ_unitary, instrs_unitary, is_identity, perm_unitary
from _helpers import interrupted_after
from varnok import ECC, ECCs, Circ, Evaluator, Gate, IdentityCirc, Instr, RawECCs


def gate(name: str) -> Gate:
    g = Gate.from_name(name)
    assert g is not None
    return g


SWAP = gate("swap")


def phase_free(u: np.ndarray) -> bytes:
    """A hashable image of u up to global phase."""
    flat = np.asarray(u, dtype=complex).flatten(order="F")
    ref = flat[np.argmax(abs(flat) > 1e-6)]
    v = flat * (abs(ref) / ref)
    return (np.round(v, 6) + 0.0).tobytes()  # + 0.0 turns -0.0 into +0.0, which differ as bytes


def relabel_free(u: np.ndarray, n: int) -> bytes:
    """A hashable image of u up to global phase and relabelling of its input and output qubits."""
    perms = [perm_unitary(p, n) for p in itertools.permutations(range(n))]
    return min(phase_free(po @ u @ pi) for po in perms for pi in perms)


def same_up_to_phase(a: np.ndarray, b: np.ndarray) -> bool:
    return phase_free(a) == phase_free(b)


def brute_force_classes(gates: Sequence[Gate], n: int, max_size: int) -> set[bytes]:
    """Images of every circuit of at most max_size instructions over every gate (and adjoint) on
    every qubit tuple, up to phase and relabelling."""
    full = list(gates)
    for g in gates:
        if g.adjoint() not in full:
            full.append(g.adjoint())
    instrs = [Instr(g, list(qs)) for g in full for qs in itertools.permutations(range(n), g.nqargs)]
    mats = [instrs_unitary([i], n) for i in instrs]
    seen = {phase_free(np.eye(2**n)): np.eye(2**n, dtype=complex)}
    layer = list(seen.values())
    for _ in range(max_size):
        nxt = []
        for u in layer:
            for m in mats:
                v = m @ u
                key = phase_free(v)
                if key not in seen:
                    seen[key] = v
                    nxt.append(v)
        layer = nxt
    return {relabel_free(u, n) for u in seen.values()}


@dataclass
class Generated:
    n: int
    names: list[str]
    max_size: int
    raw: RawECCs
    eccs: ECCs


CONFIGS = [(2, ["h", "t", "cx"], 3), (3, ["h", "x", "cx"], 2), (2, ["x", "t", "swap"], 3)]


@pytest.fixture(scope="module", params=CONFIGS, ids=lambda c: f"{c[0]}q-{'-'.join(c[1])}-{c[2]}")
def generated(request: pytest.FixtureRequest) -> Generated:
    n, names, max_size = request.param
    raw, _ = RawECCs.generate(Evaluator(n), [gate(x) for x in names], max_size)
    return Generated(n, names, max_size, raw, raw.simplify())


@pytest.fixture(scope="module")
def htcx() -> ECCs:
    """{h, t, cx} on 2 qubits up to 3 instructions: has classes whose members differ by a permutation."""
    raw, _ = RawECCs.generate(Evaluator(2), [gate("h"), gate("t"), gate("cx")], 3)
    return raw.simplify()


def strip_swaps(circuit: list[Instr]) -> list[Instr]:
    """A member's own instructions: the circuit without its trailing swaps (for sets without SWAP)."""
    return [i for i in circuit if i.gate != SWAP]


def qubits_of(circuit: Sequence[Instr]) -> set[int]:
    return {q for i in circuit for q in i.qargs}


# ---------------------------------------------------------------------------------------------
# Soundness and completeness against the model


def test_circuits_of_a_class_have_equal_unitaries(generated: Generated) -> None:
    for ecc in generated.eccs.to_list():
        circuits = ecc.circuits()
        assert circuits
        first = instrs_unitary(circuits[0], generated.n)
        for c in circuits[1:]:
            assert same_up_to_phase(instrs_unitary(c, generated.n), first), str(ecc)


def test_classes_are_the_distinct_unitaries_up_to_relabelling(generated: Generated) -> None:
    images = [relabel_free(instrs_unitary(e.circuits()[0], generated.n), generated.n) for e in generated.eccs.to_list()]
    assert len(set(images)) == len(images), "two classes hold equivalent circuits"
    assert set(images) == brute_force_classes([gate(x) for x in generated.names], generated.n, generated.max_size)


def test_later_members_end_with_swaps_that_realise_their_permutation(htcx: ECCs) -> None:
    with_swaps = [c for e in htcx.to_list() for c in e.circuits()[1:] if c and c[-1].gate == SWAP]
    assert with_swaps
    for ecc in htcx.to_list():
        circuits = ecc.circuits()
        assert SWAP not in [i.gate for i in circuits[0]]
        for c in circuits:
            # Swaps only trail: none is followed by a gate of the set.
            own = strip_swaps(c)
            assert c[: len(own)] == own


# ---------------------------------------------------------------------------------------------
# Sorting and relabelling


def test_first_member_uses_the_lowest_qubits(generated: Generated) -> None:
    for ecc in generated.eccs.to_list():
        used = qubits_of(ecc.circuits()[0])
        assert used == set(range(len(used))), str(ecc)


def test_members_are_ordered_shortest_first(htcx: ECCs) -> None:
    for ecc in htcx.to_list():
        lengths = [len(strip_swaps(c)) for c in ecc.circuits()]
        assert lengths == sorted(lengths), str(ecc)


def instr_key(i: Instr) -> tuple[int, int]:
    qargs = list(i.qargs) + [255] * (2 - len(i.qargs))
    return qargs[0], qargs[1]


def test_classes_are_ordered_by_their_members(generated: Generated) -> None:
    eccs = generated.eccs.to_list()
    # The empty circuit is a prefix of every list, so its class comes first.
    assert eccs[0].circuits()[0] == []
    firsts = [e.circuits()[0] for e in eccs]
    for a, b in itertools.pairwise(firsts):
        # At the first differing instruction the qubit bytes decide before the gate; a proper prefix
        # sorts first.
        for x, y in zip(a, b, strict=False):
            if x != y:
                assert instr_key(x) <= instr_key(y), (a, b)
                break
        else:
            assert len(a) <= len(b), (a, b)


def test_simplify_is_deterministic(generated: Generated) -> None:
    again = generated.raw.simplify()
    assert again == generated.eccs
    assert [str(e) for e in again.to_list()] == [str(e) for e in generated.eccs.to_list()]


# ---------------------------------------------------------------------------------------------
# check, filter_single, to_list, to_identity_circuits


def test_check_passes_a_sound_search(generated: Generated) -> None:
    assert generated.eccs.check() == []


def test_filter_single_keeps_classes_of_two_or_more(generated: Generated) -> None:
    eccs = generated.eccs
    before = len(eccs)
    filtered = eccs.filter_single()
    assert isinstance(filtered, ECCs)
    assert filtered.nqubits == eccs.nqubits == generated.n
    assert filtered.to_list() == [e for e in eccs.to_list() if len(e.circuits()) >= 2]
    assert 0 < len(filtered) < len(eccs)
    assert len(eccs) == before  # the receiver is unchanged
    assert str(filtered) == str(eccs)


def test_to_list_returns_fresh_copies(htcx: ECCs) -> None:
    a, b = htcx.to_list(), htcx.to_list()
    assert a == b
    assert all(x is not y for x, y in zip(a, b, strict=True))
    assert all(isinstance(x, ECC) for x in a)


def test_to_identity_circuits_against_the_model(generated: Generated) -> None:
    items = generated.eccs.to_identity_circuits()
    assert len(items) == sum(len(e.circuits()) - 1 for e in generated.eccs.to_list())
    assert items == sorted(items)
    firsts: dict[bytes, Circ] = {}
    for identity, initial, c in items:
        assert isinstance(identity, IdentityCirc)
        assert is_identity(identity.inner)
        assert identity == (initial + c).rotate_representative()
        n = generated.n
        # initial undoes the class's first member, and c acts as that member does.
        first = initial.inverse()
        assert same_up_to_phase(circ_unitary(c, n), circ_unitary(first, n))
        assert same_up_to_phase(circ_unitary(initial, n) @ circ_unitary(first, n), np.eye(2**n))
        firsts.setdefault(phase_free(circ_unitary(first, n)), first)
    # Every class with two or more members contributes through its own first member.
    assert len(firsts) == len(generated.eccs.filter_single())


# ---------------------------------------------------------------------------------------------
# The map of the empty circuit only


def test_map_of_the_empty_circuit_alone() -> None:
    eccs = RawECCs(Evaluator(2)).simplify()
    assert len(eccs) == 1
    assert eccs.nqubits == 2
    assert [e.circuits() for e in eccs.to_list()] == [[[]]]
    assert str(eccs) == ""  # classes of one member are not shown, though len counts them
    assert len(eccs.filter_single()) == 0
    assert eccs.to_identity_circuits() == []
    assert eccs.check() == []


# ---------------------------------------------------------------------------------------------
# Displays, equality and the Python conventions


def test_displays() -> None:
    raw, _ = RawECCs.generate(Evaluator(1), [gate("x")], 2)
    eccs = raw.simplify()
    assert [str(e) for e in eccs.to_list()] == ["ECC {\n\t,\n\tx(0) x(0),\n}", "ECC {\n\tx(0),\n}"]
    assert str(eccs) == "ECC {\n\t,\n\tx(0) x(0),\n}"


def test_display_of_many_classes(htcx: ECCs) -> None:
    shown = [e for e in htcx.to_list() if len(e.circuits()) >= 2]
    assert str(htcx) == " & ".join(str(e) for e in shown)
    swapped = next(e for e in shown if any(c and c[-1].gate == SWAP for c in e.circuits()))
    lines = str(swapped).split("\n")
    assert lines[0] == "ECC {" and lines[-1] == "}"
    assert lines[1:-1] == ["\t" + " ".join(str(i) for i in c) + "," for c in swapped.circuits()]
    assert any(re.search(r" swap\(\d, \d\),$", line) for line in lines[2:-1])


def test_equality(htcx: ECCs) -> None:
    classes = htcx.to_list()
    assert classes[0] == htcx.to_list()[0]
    assert classes[0] != classes[1]
    assert htcx != htcx.filter_single()
    assert htcx.filter_single() == htcx.filter_single()
    one_qubit = RawECCs(Evaluator(1)).simplify()
    assert one_qubit != RawECCs(Evaluator(2)).simplify()  # the empty circuit's permutation differs
    assert (classes[0] == 3) is False
    assert (htcx != "x") is True
    with pytest.raises(TypeError):
        classes[0] < classes[1]  # noqa: B015
    with pytest.raises(TypeError):
        htcx <= htcx  # noqa: B015
    with pytest.raises(TypeError):
        hash(classes[0])


@pytest.mark.parametrize("cls", [ECC, ECCs])
def test_no_constructor(cls: type) -> None:
    with pytest.raises(TypeError):
        cls()


def test_nqubits_is_read_only(htcx: ECCs) -> None:
    with pytest.raises(AttributeError):
        htcx.nqubits = 3  # type: ignore[misc]


def test_methods_take_no_arguments(htcx: ECCs) -> None:
    with pytest.raises(TypeError):
        htcx.check(1)  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        htcx.to_list()[0].circuits(x=1)  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        RawECCs(Evaluator(1)).simplify(2)  # type: ignore[call-arg]


def test_simplify_of_a_large_map_stops_on_ctrl_c() -> None:
    raw, _ = RawECCs.generate(Evaluator(3), [Gate.from_name(n) for n in ("h", "t", "cx")], 7)  # 265,000 classes
    assert interrupted_after(0.05, raw.simplify)
    assert len(raw.simplify()) > 200_000  # the map is untouched and simplifies afterwards
