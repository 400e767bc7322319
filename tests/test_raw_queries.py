"""Queries on raw maps (find_equivalents, compute_next_key, switch_evaluator) and the checked
equivalence of one map against another (check_identity_subset), against a kron-built unitary model."""

from __future__ import annotations

import functools
import itertools
import random
import re
from collections.abc import Sequence

import numpy as np
import pytest

from _helpers import internal_error_type
from varnok import ECC, Evaluator, Gate, Instr, RawECCs


def gate(name: str) -> Gate:
    g = Gate.from_name(name)
    assert g is not None
    return g


H, S, T, CX, I1 = (gate(n) for n in ("h", "s", "t", "cx", "i"))
CLIFFORD_T = [H, S, T, CX]
SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=complex)


@pytest.fixture(scope="module")
def internal_error() -> type[BaseException]:
    return internal_error_type()


# ---------------------------------------------------------------------------------------------
# Two-qubit unitaries from Kronecker products: qubit q is bit q of the state index, so qubit 1 is
# the left factor; a gate's first qubit is the most significant bit of its matrix index.


def instr_unitary(instr: Instr) -> np.ndarray:
    m = instr.gate.matrix
    qargs = list(instr.qargs)
    if len(qargs) == 1:
        return np.kron(m, np.eye(2)) if qargs[0] == 1 else np.kron(np.eye(2), m)
    return m if qargs == [1, 0] else SWAP @ m @ SWAP


def unitary(instrs: Sequence[Instr]) -> np.ndarray:
    u = np.eye(4, dtype=complex)
    for instr in instrs:
        u = instr_unitary(instr) @ u
    return u


def same_up_to_phase(a: np.ndarray, b: np.ndarray) -> bool:
    k = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    phase = a[k] / b[k]
    return abs(abs(phase) - 1) < 1e-9 and bool(np.allclose(a, phase * b, atol=1e-9))


def same_up_to_relabelling(a: np.ndarray, b: np.ndarray) -> bool:
    """a equals b up to phase after relabelling the qubits of a's output (identity or swap)."""
    return same_up_to_phase(a, b) or same_up_to_phase(SWAP @ a, b)


# ---------------------------------------------------------------------------------------------
# Maps


@functools.cache
def clifford_t(size: int, gates: tuple[Gate, ...] = tuple(CLIFFORD_T)) -> tuple[Evaluator, RawECCs]:
    ev = Evaluator(2)
    raw, _ = RawECCs.generate(ev, list(gates), size)
    return ev, raw


@functools.cache
def other_map(size: int, gates: tuple[Gate, ...]) -> RawECCs:
    """A map of the same evaluator as clifford_t(3), with other gates or size."""
    ev, _ = clifford_t(3)
    raw, _ = RawECCs.generate(ev, list(gates), size)
    return raw


def all_circuits(raw: RawECCs) -> list[tuple[int, list[Instr]]]:
    """Every circuit of every simplified class, with the class's member count."""
    out = []
    for ecc in raw.simplify().to_list():
        circuits = ecc.circuits()
        out += [(len(circuits), c) for c in circuits]
    return out


def generating_instrs() -> list[Instr]:
    """The search's instruction list: every gate and its adjoint on every qubit placement."""
    gates = CLIFFORD_T + [S.adjoint(), T.adjoint()]
    places = {1: [[0], [1]], 2: [[0, 1], [1, 0]]}
    return [Instr(g, q) for g in gates for q in places[g.nqargs]]


# ---------------------------------------------------------------------------------------------
# find_equivalents


def check_equivalents(result: ECC | None, count: int, candidate: Sequence[Instr]) -> None:
    assert result is not None, candidate
    circuits = result.circuits()
    assert len(circuits) == count, candidate
    first = unitary(circuits[0])
    assert all(same_up_to_phase(unitary(c), first) for c in circuits), candidate
    assert same_up_to_relabelling(first, unitary(candidate)), candidate


def test_find_equivalents_returns_every_member_acting_as_the_candidate() -> None:
    ev, raw = clifford_t(3)
    circuits = all_circuits(raw)
    assert len(circuits) > 300
    for count, c in circuits:
        check_equivalents(raw.find_equivalents(ev, c), count, c)


def test_find_equivalents_of_the_empty_circuit_and_of_unknown_keys() -> None:
    ev, raw = clifford_t(3)
    root = raw.find_equivalents(ev, [])
    assert root is not None
    circuits = root.circuits()
    assert circuits[0] == [] and len(circuits) > 1
    assert all(same_up_to_phase(unitary(c), np.eye(4)) for c in circuits)
    assert raw.find_equivalents(ev, (Instr(H, [0]), Instr(H, [0]))) == root
    # Keys of another evaluator are not in the map.
    assert raw.find_equivalents(Evaluator(2), []) is None
    assert raw.find_equivalents(Evaluator(2), [Instr(H, [0])]) is None
    # Four t gates make a class the size-3 search never reached.
    assert raw.find_equivalents(ev, [Instr(H, [0])] + [Instr(T, [0])] * 4 + [Instr(H, [0])]) is None


# ---------------------------------------------------------------------------------------------
# compute_next_key


def test_compute_next_key_from_the_initial_key_is_the_key_of_one_instruction() -> None:
    ev, raw = clifford_t(3)
    for x in generating_instrs():
        assert raw.compute_next_key(ev, ev.initial_key(), x) == ev.evaluate([x])[0].hash_value(), x


def test_compute_next_key_follows_the_first_member() -> None:
    ev, raw = clifford_t(3)
    h0, t0 = Instr(H, [0]), Instr(T, [0])
    k = raw.compute_next_key(ev, ev.initial_key(), h0)
    assert k is not None
    assert raw.compute_next_key(ev, k, t0) == ev.evaluate([h0, t0])[0].hash_value()
    # h h is the identity, so from h's class one more h returns to the empty circuit's class.
    assert raw.compute_next_key(ev, k, h0) == ev.initial_key()


def test_compute_next_key_of_unknown_keys_and_of_the_bare_map() -> None:
    ev, raw = clifford_t(3)
    rng = random.Random(5)
    x = Instr(H, [0])
    for key in [0, 2**64 - 1, *(rng.getrandbits(64) for _ in range(20))]:
        assert raw.compute_next_key(ev, key, x) is None
    bare = RawECCs(ev)
    for y in generating_instrs():
        assert bare.compute_next_key(ev, ev.initial_key(), y) is None, y
    identity = Instr(I1, [1])
    assert bare.compute_next_key(ev, ev.initial_key(), identity) == ev.initial_key()


# ---------------------------------------------------------------------------------------------
# switch_evaluator


def class_sizes(raw: RawECCs) -> list[int]:
    return sorted(len(e.circuits()) for e in raw.simplify().to_list())


def test_switch_evaluator_keeps_the_classes() -> None:
    ev, raw = clifford_t(3)
    ev2 = Evaluator(2)
    switched = raw.switch_evaluator(ev2)
    assert class_sizes(switched) == class_sizes(raw)
    assert switched.simplify().check() == []
    for count, c in all_circuits(raw):
        check_equivalents(switched.find_equivalents(ev2, c), count, c)
        assert switched.find_equivalents(ev, c) is None  # the old keys are gone
    # Under the same evaluator the keys stay: the classes of one instruction keep theirs.
    same = raw.switch_evaluator(ev)
    for x in generating_instrs():
        assert same.compute_next_key(ev, ev.initial_key(), x) == raw.compute_next_key(ev, ev.initial_key(), x)
    assert class_sizes(same) == class_sizes(raw)


def test_switched_maps_outlive_their_sources() -> None:
    ev, raw = clifford_t(2)
    source, _ = RawECCs.generate(ev, CLIFFORD_T, 2)
    ev2, ev3 = Evaluator(2), Evaluator(2)
    first = source.switch_evaluator(ev2)
    second = first.switch_evaluator(ev3)
    del source
    expected = class_sizes(raw)
    assert class_sizes(first) == expected
    del first
    assert class_sizes(second) == expected
    assert second.simplify().check() == []


def test_switch_of_the_bare_map_and_to_fewer_qubits(internal_error: type[BaseException]) -> None:
    ev = Evaluator(2)
    switched = RawECCs(ev).switch_evaluator(Evaluator(3))
    eccs = switched.simplify().to_list()
    assert len(eccs) == 1 and eccs[0].circuits() == [[]]
    _, raw = clifford_t(2)
    with pytest.raises(internal_error, match="^Cannot switch a map on 2 qubits to an evaluator on 1 qubits$"):
        raw.switch_evaluator(Evaluator(1))
    assert class_sizes(raw) == class_sizes(clifford_t(2)[1])


# ---------------------------------------------------------------------------------------------
# check_identity_subset


def test_check_identity_subset_passes_against_itself_and_larger_maps() -> None:
    ev, raw = clifford_t(3)
    assert raw.check_identity_subset(raw, ev) is None
    assert raw.check_identity_subset(ecc1=raw, evaluator=ev) is None
    assert other_map(2, tuple(CLIFFORD_T)).check_identity_subset(raw, ev) is None
    assert raw.check_identity_subset(other_map(4, tuple(CLIFFORD_T)), ev) is None


@pytest.mark.parametrize(
    ("self_size", "self_gates", "ecc1_size", "ecc1_gates"),
    [
        pytest.param(3, (H, S, T, CX), 3, (H, S, CX), id="t-missing-from-ecc1"),
        pytest.param(3, (H, S, T, CX), 2, (H, S, T, CX), id="size-3-against-size-2"),
    ],
)
def test_check_identity_subset_names_the_missing_key(
    internal_error: type[BaseException],
    self_size: int,
    self_gates: tuple[Gate, ...],
    ecc1_size: int,
    ecc1_gates: tuple[Gate, ...],
) -> None:
    ev, _ = clifford_t(3)
    self_map, ecc1 = other_map(self_size, self_gates), other_map(ecc1_size, ecc1_gates)
    with pytest.raises(BaseException) as info:
        try:
            self_map.check_identity_subset(ecc1, ev)
        except Exception:  # noqa: BLE001 - an internal error must not be an Exception
            pytest.fail("an Exception handler caught the internal error")
    assert type(info.value) is internal_error
    m = re.fullmatch(r"Key (\d+) of the circuit .* is missing from ecc1", str(info.value))
    assert m is not None, str(info.value)
    key = int(m.group(1))
    # The key is that of a circuit of self that ecc1 knows nothing of.
    witnesses = [c for _, c in all_circuits(self_map) if ev.evaluate(c)[0].hash_value() == key]
    assert witnesses and all(ecc1.find_equivalents(ev, c) is None for c in witnesses)


def test_check_identity_subset_under_another_evaluator_fails(internal_error: type[BaseException]) -> None:
    _, raw = clifford_t(3)
    with pytest.raises(internal_error, match="is missing from ecc1$"):
        raw.check_identity_subset(raw, Evaluator(2))


def test_check_identity_subset_of_a_switched_map() -> None:
    # A switched map's circuits check against a fresh search under its new evaluator. (Not the other
    # way round: a switched member keeps only its first permutation pair, so the switched map may
    # lack the relabelled forms a derivation needs.)
    _, raw = clifford_t(2)
    ev2 = Evaluator(2)
    switched = raw.switch_evaluator(ev2)
    fresh, _ = RawECCs.generate(ev2, CLIFFORD_T, 2)
    switched.check_identity_subset(fresh, ev2)


# ---------------------------------------------------------------------------------------------
# Bad input: the error, and both maps unchanged afterwards.


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda r, ev: r.find_equivalents(None, []), TypeError, "argument 'evaluator': "),
        (lambda r, ev: r.find_equivalents(ev, "h0"), TypeError, "argument 'instrs': "),
        (lambda r, ev: r.find_equivalents(ev, [1]), TypeError, "argument 'instrs': "),
        (lambda r, ev: r.find_equivalents(ev, None), TypeError, "argument 'instrs': "),
        (lambda r, ev: r.compute_next_key(ev, -1, Instr(H, [0])), OverflowError, ""),
        (lambda r, ev: r.compute_next_key(ev, 2**64, Instr(H, [0])), OverflowError, ""),
        (lambda r, ev: r.compute_next_key(ev, 1.0, Instr(H, [0])), TypeError, "argument 'current_key': "),
        (lambda r, ev: r.compute_next_key(ev, 0, [Instr(H, [0])]), TypeError, "argument 'instr': "),
        (lambda r, ev: r.compute_next_key("ev", 0, Instr(H, [0])), TypeError, "argument 'evaluator': "),
        (lambda r, ev: r.switch_evaluator(3), TypeError, "argument 'new_evaluator': "),
        (lambda r, ev: r.check_identity_subset(r.simplify(), ev), TypeError, "argument 'ecc1': "),
        (lambda r, ev: r.check_identity_subset(r, None), TypeError, "argument 'evaluator': "),
        (lambda r, ev: r.find_equivalents(ev, [], 1), TypeError, ""),
        (lambda r, ev: r.check_identity_subset(r), TypeError, ""),
    ],
)
def test_bad_arguments(call, error: type[BaseException], message: str) -> None:  # type: ignore[no-untyped-def]
    ev, raw = clifford_t(2)
    before = class_sizes(raw)
    with pytest.raises(error) as info:
        call(raw, ev)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    assert class_sizes(raw) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda r, ev: r.find_equivalents(ev, [Instr(H, [2])]),
        lambda r, ev: r.find_equivalents(ev, [Instr(CX, [0, 5])]),
        lambda r, ev: r.compute_next_key(ev, ev.initial_key(), Instr(H, [2])),
        lambda r, ev: r.find_equivalents(Evaluator(1), [Instr(H, [1])]),
    ],
)
def test_qubits_outside_the_evaluator_are_internal_errors(internal_error: type[BaseException], call) -> None:  # type: ignore[no-untyped-def]
    ev, raw = clifford_t(2)
    before = class_sizes(raw)
    with pytest.raises(internal_error, match="out of range"):
        call(raw, ev)
    assert class_sizes(raw) == before


def test_keys_are_unsigned_64_bit_both_ways() -> None:
    # Keys at and above 2**63 go in and come out as non-negative ints.
    ev, raw = clifford_t(3)
    keys = [raw.compute_next_key(ev, ev.initial_key(), x) for x in generating_instrs()] + [ev.initial_key()]
    assert all(isinstance(k, int) and 0 <= k < 2**64 for k in keys)
    high = [k for k in keys if k is not None and k >= 2**63]
    if not high:
        pytest.skip("this evaluator drew no key at or above 2**63")
    for k in high:
        if k == ev.initial_key():
            assert raw.compute_next_key(ev, k, Instr(H, [0])) == ev.evaluate([Instr(H, [0])])[0].hash_value()
            continue
        # The class's first member is one instruction; followed by its adjoint it is the identity.
        reached = {raw.compute_next_key(ev, k, y) for y in generating_instrs()}
        assert ev.initial_key() in reached
        assert all(r is None or 0 <= r < 2**64 for r in reached)


def test_methods_have_their_signatures() -> None:
    import inspect

    assert str(inspect.signature(RawECCs.find_equivalents)) == "(self, /, evaluator, instrs)"
    assert str(inspect.signature(RawECCs.compute_next_key)) == "(self, /, evaluator, current_key, instr)"
    assert str(inspect.signature(RawECCs.switch_evaluator)) == "(self, /, new_evaluator)"
    assert str(inspect.signature(RawECCs.check_identity_subset)) == "(self, /, ecc1, evaluator)"
    names = [n for n in vars(RawECCs) if not n.startswith("_")]
    assert names[-4:] == ["find_equivalents", "compute_next_key", "switch_evaluator", "check_identity_subset"]


@pytest.mark.parametrize(
    "query",
    [
        lambda r, ev: r.find_equivalents(ev, [Instr(H, [0])]),
        lambda r, ev: r.compute_next_key(ev, 0, Instr(H, [0])),
    ],
    ids=["find_equivalents", "compute_next_key"],
)
@pytest.mark.parametrize("nqubits", [1, 3])
def test_an_evaluator_of_another_qubit_count_is_refused(query, nqubits: int) -> None:  # type: ignore[no-untyped-def]
    # Its keys can never match the map's: answering None would hide the caller's mistake.
    _, raw = clifford_t(2)
    with pytest.raises(ValueError, match=f"the evaluator works on {nqubits} qubits but the map on 2"):
        query(raw, Evaluator(nqubits))
