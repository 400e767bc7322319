"""StateVec: construction, normalisation, quantised equality and hashing, item access, text form."""

from __future__ import annotations

import math
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

from varnok import StateVec


def internal_error_type() -> type[BaseException]:
    """The module does not export its internal-error class; a failing check reveals it."""
    try:
        StateVec([], [])
    except BaseException as e:  # noqa: BLE001 - the class is what we are after
        return type(e)
    raise AssertionError("an empty state vector was accepted")


def siphash13_zero_key(payload: bytes) -> int:
    """Independent oracle: CPython hashes bytes with SipHash-1-3, keyed with zeros under PYTHONHASHSEED=0."""
    if sys.hash_info.algorithm != "siphash13":
        pytest.skip(f"this interpreter hashes bytes with {sys.hash_info.algorithm}")
    env = dict(os.environ, PYTHONHASHSEED="0")
    code = f"print(hash(bytes.fromhex({payload.hex()!r})))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return int(out.stdout.strip().splitlines()[-1])



def amplitudes(sv: StateVec) -> np.ndarray:
    return np.array([sv[i] for i in range(sv.len())])


def test_basic_vector() -> None:
    sv = StateVec([1, 0], [0, 0])
    assert (sv.nqubits(), sv.len(), sv.check()) == (1, 2, True)
    assert str(sv) == "[1.0000, 0.0000]"
    assert sv[1] == 0j and type(sv[1]) is complex


@pytest.mark.parametrize(
    ("re", "im", "text"),
    [
        ([1, 0], [0, 0.5], "[1.0000, 0.5000j]"),
        ([0.5, 0.5, 0, 1e-9], [0.25, -0.25, -0.5, 1e-9], "[0.5000+0.2500j, 0.5000-0.2500j, -0.5000j, 0.0000]"),
        ([-0.0, 1 / 3], [0, 0], "[-0.0000, 0.3333]"),
    ],
)
def test_text_form(re: list[float], im: list[float], text: str) -> None:
    assert str(StateVec(re, im)) == text


@pytest.mark.parametrize(
    ("re", "im", "message"),
    [
        ([1, 0, 0], [0, 0, 0], "Length must be a power of 2"),
        ([], [], "Length must be a power of 2"),
        ([1, 0], [0], "Real and imaginary parts must have the same length"),
    ],
)
def test_construction_errors(re: list[float], im: list[float], message: str) -> None:
    with pytest.raises(internal_error_type(), match=message) as info:
        StateVec(re, im)
    if len(re) != len(im):
        assert "left: 2" in str(info.value) and "right: 1" in str(info.value)


def test_arguments_are_float_sequences_or_arrays() -> None:
    expected = StateVec([0.5, 0.25, 0, 1], [0, 0, -1, 0])
    re = np.array([[0.5, 9], [0.25, 9], [0.0, 9], [1.0, 9]])[:, 0]  # strided view
    assert StateVec(re, np.array([0, 0, -1, 0])) == expected  # int array read item by item
    assert StateVec((0.5, 0.25, 0, 1), [0.0, 0.0, -1.0, 0.0]) == expected
    with pytest.raises(TypeError, match="^argument 're': "):
        StateVec("1010", [0, 0, 0, 0])
    with pytest.raises(TypeError, match="^argument 'im': "):
        StateVec([1, 0], [0, "x"])
    with pytest.raises(TypeError, match="^argument 'im': "):
        StateVec([1, 0], np.array([0j, 1j]))


def test_random_states() -> None:
    assert StateVec.random(0) == StateVec([1], [0])
    a, b = StateVec.random(4), StateVec.random(4)
    assert a != b  # fresh entropy each time
    for sv in (a, StateVec.random_symmetric(4)):
        assert sv.check() and sv.nqubits() == 4
        assert sv[0].imag == 0.0 and sv[0].real > 0
    sym = StateVec.random_symmetric(3)
    assert sym[3] == sym[5] == sym[6] and sym[1] == sym[2] == sym[4]
    assert len({sym[0], sym[1], sym[3], sym[7]}) == 4
    for make in (StateVec.random, StateVec.random_symmetric):
        with pytest.raises(internal_error_type(), match="^Number of qubits too large, resulting in overflow for state vector size.$"):
            make(32)
    with pytest.raises(OverflowError):
        StateVec.random(-1)


def test_normalize_matches_numpy_model() -> None:
    v = np.array([0.3 - 0.1j, 2j, -1.5, 0.25 + 0.5j])
    sv = StateVec(v.real, v.imag)
    sv.normalize()
    model = v / np.linalg.norm(v)
    model *= np.conj(model[0]) / abs(model[0])
    assert np.allclose(amplitudes(sv), model, atol=1e-12)
    assert sv.check() and sv[0].imag == 0.0


@pytest.mark.parametrize(
    ("re", "im"),
    [([0, 0, 0, 0], [0, 0, 0, 0]), ([1e-9, 0, 0, -1e-9], [0, 0, 1e-10, 0]), ([0.5, math.nan, 0, 0], [0] * 4),
     ([0.5, 0, math.inf, 0], [0] * 4)],
    ids=["zeros", "near-zero", "nan", "inf"],
)
def test_normalize_without_direction_gives_basis_state(re: list[float], im: list[float]) -> None:
    sv = StateVec(re, im)
    sv.normalize()
    assert sv == StateVec([1, 0, 0, 0], [0, 0, 0, 0])
    assert not any(math.isnan(x) for a in amplitudes(sv) for x in (a.real, a.imag))


def test_normalize_huge_amplitudes_keeps_direction() -> None:
    sv = StateVec([3e300, 0], [0, 4e300])
    sv.normalize()
    assert sv == StateVec([0.6, 0], [0, 0.8]) and sv.check()


def test_global_phase_normalisation() -> None:
    a, b = StateVec([0.6, 0.8], [0, 0]), StateVec([0, 0], [0.6, 0.8])
    assert a != b
    a.normalize_arg()
    b.normalize_arg()
    assert a == b and a.hash_value() == b.hash_value()
    # Amplitude 0 is zero: the phase comes from the last amplitude.
    c = StateVec([0, 0, 0, -1], [0, 0, 0, 0])
    c.normalize_arg()
    assert c == StateVec([0, 0, 0, 1], [0, 0, 0, 0])
    assert math.copysign(1.0, c[0].imag) == 1.0
    # Amplitudes 0 and 3 are zero: the phase comes from the sum of all amplitudes.
    d = StateVec([0, 0.6, 0.0, 0], [0, 0.0, 0.8, 0])
    d.normalize_arg()
    total = 0.6 + 0.8j
    assert np.allclose(amplitudes(d), np.array([0, 0.6, 0.8j, 0]) * np.conj(total) / abs(total))


def relabelled(amps: np.ndarray, perm: tuple[int, ...]) -> np.ndarray:
    """The amplitudes with qubit q moved to perm[q]."""
    out = np.zeros_like(amps)
    for idx, a in enumerate(amps):
        out[sum(((idx >> q) & 1) << perm[q] for q in range(len(perm)))] = a
    return out


@pytest.mark.parametrize(
    "amps, reference",
    [
        # Amplitudes 0 and 7 are zero and the sum cancels: the popcount-1 sum is the reference.
        (np.array([0, 0.3 + 0.1j, -0.2 + 0.4j, 0.1j, 0.25, 0.3 - 0.2j, -0.65 - 0.4j, 0]), "weight1"),
        # Every popcount-class sum is zero too: the sum of a_i |a_i|^2 over popcount 1 is.
        (np.array([0, 0.5, 0.3, 0, -0.8, 0, 0, 0]) * np.exp(0.4j), "cubic1"),
    ],
)
def test_cancelling_sum_takes_an_invariant_reference(amps: np.ndarray, reference: str) -> None:
    # The sum is zero in exact arithmetic but, as in evaluator states, only rounding noise in floats:
    # the phase must not follow that noise, whatever the global phase or qubit labels.
    weight1 = [1, 2, 4]
    ref = sum(amps[weight1]) if reference == "weight1" else sum(amps[i] * abs(amps[i]) ** 2 for i in weight1)
    assert abs(ref) > 0.1
    expected = amps * np.conj(ref) / abs(ref)
    for theta, perm in [(0.0, (0, 1, 2)), (1.1, (0, 1, 2)), (2.7, (2, 0, 1)), (-0.9, (1, 0, 2))]:
        v = relabelled(amps * np.exp(1j * theta), perm)
        sv = StateVec(list(v.real), list(v.imag))
        sv.normalize_arg()
        assert np.allclose(amplitudes(sv), relabelled(expected, perm), atol=1e-12)


def test_normalize_arg_without_reference_leaves_vector_alone() -> None:
    sv = StateVec([0, 0.6, -0.6, 0], [0, 0.2, -0.2, 0])
    before = amplitudes(sv)
    sv.normalize_arg()
    assert np.array_equal(amplitudes(sv), before)


def test_equality_is_quantised() -> None:
    base = StateVec([0.1, 0.2], [0, 0])
    near = StateVec([0.1 + 1e-9, 0.2], [0, 0])
    far = StateVec([0.1 + 1e-7, 0.2], [0, 0])
    assert base == near and base.hash_value() == near.hash_value()
    assert base != far and base.hash_value() != far.hash_value()
    assert StateVec([0.0, 1], [0, 0]) == StateVec([-0.0, 1], [0, 0])
    assert (base == 3) is False and (base != "x") is True
    with pytest.raises(TypeError):
        base < near  # noqa: B015
    with pytest.raises(TypeError, match="unhashable"):
        hash(base)


def test_hash_value_byte_layout() -> None:
    re, im = [0.1, -0.25, 1e300, 0.5], [math.nan, -(2**-25), 0.0, 2**-26]
    width = struct.calcsize("P")

    def image(x: float) -> int:
        if math.isnan(x):
            return 0
        scaled = x * 2**24
        r = math.floor(abs(scaled) + 0.5) * (1 if scaled >= 0 else -1)
        return max(min(r, 2**63 - 1), -(2**63))

    def part(xs: list[float]) -> bytes:
        return len(xs).to_bytes(width, "little") + b"".join(struct.pack("<q", image(x)) for x in xs)

    payload = part(re) + part(im)
    assert len(payload) == 2 * width + 64
    expected = siphash13_zero_key(payload)
    digest = StateVec(re, im).hash_value()
    assert 0 <= digest < 2**64
    reduced = digest - 2**64 if digest >= 2**63 else digest
    assert (-2 if reduced == -1 else reduced) == expected


def test_check_detects_scaling() -> None:
    sv = StateVec.random(3)
    assert sv.check()
    scaled = StateVec([sv[i].real * 1.001 for i in range(8)], [sv[i].imag * 1.001 for i in range(8)])
    assert not scaled.check()


def test_item_access() -> None:
    sv = StateVec([1, 0], [0, 0])
    sv[0] = 0.5
    assert sv[0] == 0.5 + 0j
    sv[1] = 1 - 2j
    sv[0] = np.complex128(0.25j)
    assert amplitudes(sv).tolist() == [0.25j, 1 - 2j]
    with pytest.raises(internal_error_type(), match="index out of bounds"):
        sv[2]
    with pytest.raises(internal_error_type(), match="index out of bounds"):
        sv[2] = 1
    with pytest.raises(OverflowError):
        sv[-1]
    with pytest.raises(TypeError):
        sv[0] = "x"
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del sv[0]
    assert amplitudes(sv).tolist() == [0.25j, 1 - 2j]


def test_clone_is_independent() -> None:
    sv = StateVec.random(2)
    copy = sv.clone()
    assert copy == sv and copy is not sv
    copy[0] = 0
    assert copy != sv

