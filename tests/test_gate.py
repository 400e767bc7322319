"""The gate table: built-in gates, their matrices and adjoints, registration of user gates."""

from __future__ import annotations

import struct
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest
from numpy.typing import NDArray

from _helpers import internal_error_type, siphash13_zero_key
from varnok import Gate

Matrix = NDArray[np.complex128]

# ---------------------------------------------------------------------------------------------
# An independent model of the built-in gates: the first qubit is the most significant bit of the
# matrix index, so a controlled gate puts the target block in the lower right corner.

I2 = np.eye(2, dtype=np.complex128)
R = np.sqrt(0.5)  # the double nearest 1/sqrt(2)


def phase(theta: float) -> Matrix:
    return np.diag([1, np.exp(1j * theta)]).astype(np.complex128)


def controlled(u: Matrix) -> Matrix:
    m = np.eye(4, dtype=np.complex128)
    m[2:, 2:] = u
    return m


X = np.array([[0, 1], [1, 0]], dtype=np.complex128)
Y = np.array([[0, -1j], [1j, 0]], dtype=np.complex128)
Z = np.diag([1, -1]).astype(np.complex128)
S = phase(np.pi / 2)
SWAP = np.eye(4, dtype=np.complex128)[[0, 2, 1, 3]]

# display name, name, params, matrix, display name of the adjoint; in handle order.
BUILTINS: list[tuple[str, str, list[str], Matrix, str]] = [
    ("i", "i", [], I2, "i"),
    ("h", "h", [], np.array([[R, R], [R, -R]], dtype=np.complex128), "h"),
    ("x", "x", [], X, "x"),
    ("z", "z", [], Z, "z"),
    ("y", "y", [], Y, "y"),
    ("s", "s", [], S, "sdg"),
    ("sdg", "sdg", [], S.conj(), "s"),
    ("t", "t", [], phase(np.pi / 4), "tdg"),
    ("tdg", "tdg", [], phase(-np.pi / 4), "t"),
    ("cx", "cx", [], controlled(X), "cx"),
    ("cz", "cz", [], controlled(Z), "cz"),
    ("cy", "cy", [], controlled(Y), "cy"),
    ("cs", "cs", [], controlled(S), "csdg"),
    ("csdg", "csdg", [], controlled(S.conj()), "cs"),
    ("swap", "swap", [], SWAP, "swap"),
    ("t1/2", "t1/2", [], phase(np.pi / 8), "tdg1/2"),
    ("tdg1/2", "tdg1/2", [], phase(-np.pi / 8), "t1/2"),
    ("rz(pi/3)", "rz", ["pi/3"], phase(np.pi / 3), "rz(-pi/3)"),
    ("rz(-pi/3)", "rz", ["-pi/3"], phase(-np.pi / 3), "rz(pi/3)"),
    ("rz(pi/5)", "rz", ["pi/5"], phase(np.pi / 5), "rz(-pi/5)"),
    ("rz(-pi/5)", "rz", ["-pi/5"], phase(-np.pi / 5), "rz(pi/5)"),
    ("rz(pi/16)", "rz", ["pi/16"], phase(np.pi / 16), "rz(-pi/16)"),
    ("rz(-pi/16)", "rz", ["-pi/16"], phase(-np.pi / 16), "rz(pi/16)"),
]
BUILTIN_IDS = [b[0] for b in BUILTINS]


def lookup(display: str) -> Gate:
    g = Gate.from_name(display)
    assert g is not None, display
    return g


def unitary(n: int, seed: int) -> Matrix:
    """A random n x n unitary: no symmetry, so any mix-up of rows, columns or strides shows."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))
    return q.astype(np.complex128)


@pytest.fixture(scope="module")
def internal_error() -> type[BaseException]:
    return internal_error_type()


# ---------------------------------------------------------------------------------------------
# Built-in table


@pytest.mark.parametrize(("display", "name", "params", "model", "adjoint"), BUILTINS, ids=BUILTIN_IDS)
def test_builtin_record(display: str, name: str, params: list[str], model: Matrix, adjoint: str) -> None:
    g = lookup(display)
    assert str(g) == display
    assert g.name == name
    assert g.params == params
    assert g.nqargs == int(np.log2(model.shape[0]))
    m = g.matrix
    assert m.dtype == np.complex128 and m.shape == model.shape
    np.testing.assert_allclose(m, model, rtol=0, atol=1e-15)


def test_builtin_handles_are_in_table_order() -> None:
    # A gate hashes its handle (2 bytes little-endian), so the hashes reveal the handles.
    expected = siphash13_zero_key([struct.pack("<H", i) for i in range(len(BUILTINS))])
    assert [hash(lookup(d)) for d in BUILTIN_IDS] == expected


def test_exact_entries_of_builtins() -> None:
    # Entries that are exactly 0, +-1, +-i or the double nearest 1/sqrt(2) are stored exactly.
    assert np.array_equal(lookup("h").matrix, np.array([[R, R], [R, -R]]))
    assert np.array_equal(lookup("y").matrix, Y)
    assert np.array_equal(lookup("cs").matrix, np.diag([1, 1, 1, 1j]))
    assert lookup("rz(pi/3)").matrix[1, 1] == complex(0.5000000000000001, 0.8660254037844386)
    assert lookup("t1/2").matrix[1, 1] == complex(0.9238795325112867, 0.3826834323650898)


@pytest.mark.parametrize("text", ["rz", "H", "rz(pi/3) ", " h", "rz(pi / 3)", "", "h\u2020", "cnot"])
def test_from_name_without_match_is_none(text: str) -> None:
    assert Gate.from_name(text) is None


def test_matrix_is_a_fresh_fortran_ordered_copy() -> None:
    g = lookup("cy")
    m = g.matrix
    assert m.flags.f_contiguous and not m.flags.c_contiguous
    assert m.flags.writeable and m.flags.owndata
    m[:] = 7
    again = g.matrix
    assert again is not m
    np.testing.assert_array_equal(again, controlled(Y))


@pytest.mark.parametrize(("display", "name", "params", "model", "adjoint"), BUILTINS, ids=BUILTIN_IDS)
def test_builtin_adjoint(display: str, name: str, params: list[str], model: Matrix, adjoint: str) -> None:
    g = lookup(display)
    a = g.adjoint()
    assert str(a) == adjoint
    assert a == lookup(adjoint)  # the existing gate, not a new daggered record
    np.testing.assert_allclose(a.matrix, g.matrix.conj().T, rtol=0, atol=1e-15)
    assert a.adjoint() == g


# ---------------------------------------------------------------------------------------------
# User gates


@pytest.mark.parametrize(
    ("name", "params", "matrix", "expected"),
    [
        ("my_h", [], np.array([[R, R], [R, -R]], dtype=np.complex128), "h"),
        ("my_h", ["a", "b"], [[R + 0j, R], [R, -R]], "h"),  # asarray makes the nested list complex128
        ("anything", ["whatever"], phase(np.pi / 3), "rz(pi/3)"),
        ("my_cx", [], controlled(X), "cx"),
        ("my_swap", [], SWAP, "swap"),
        # Differences far below the quantisation step are the same gate.
        ("almost_t", [], phase(np.pi / 4) + 1e-12, "t"),
    ],
)
def test_a_matrix_twin_returns_the_existing_gate(name: str, params: list[str], matrix: Any, expected: str) -> None:
    g = Gate(name, params, matrix)
    builtin = lookup(expected)
    assert g == builtin and hash(g) == hash(builtin)
    assert str(g) == expected
    assert g.params == builtin.params  # the existing record's, not the ones passed
    assert Gate.from_name(name) is None


def test_user_gate_registers_and_is_found_by_display_name() -> None:
    u = unitary(2, seed=1)
    g = Gate("user_a", ["p", "q"], u)
    assert (str(g), g.name, g.params, g.nqargs) == ("user_a(p, q)", "user_a", ["p", "q"], 1)
    np.testing.assert_array_equal(g.matrix, u)
    assert Gate.from_name("user_a(p, q)") == g
    assert Gate.from_name("user_a") is None
    assert Gate("user_a", ["p", "q"], u.copy()) == g
    assert g != lookup("h")
    params = g.params
    params.append("r")
    assert g.params == ["p", "q"]  # a copy each time


def _strided(u: Matrix) -> Matrix:
    # Every third column, every second row, of a larger buffer.
    big = np.zeros((2 * u.shape[0], 3 * u.shape[1]), dtype=np.complex128)
    big[::2, ::3] = u
    return big[::2, ::3]


LAYOUTS: list[tuple[str, Callable[[Matrix], Matrix]]] = [
    ("c_order", np.ascontiguousarray),
    ("fortran_order", np.asfortranarray),
    ("transposed_view", lambda u: u.T.copy().T),
    ("strided_view", _strided),
    ("reversed_rows_view", lambda u: u[::-1].copy()[::-1]),
    ("reversed_both_view", lambda u: u[::-1, ::-1].copy()[::-1, ::-1]),
]


@pytest.mark.parametrize("n", [2, 4])
def test_any_array_layout_gives_the_same_gate(n: int) -> None:
    u = unitary(n, seed=10 + n)
    gates = []
    for label, layout in LAYOUTS:
        view = layout(u)
        np.testing.assert_array_equal(view, u, err_msg=label)
        gates.append(Gate(f"layout{n}", [], view))
    assert all(g == gates[0] for g in gates)
    np.testing.assert_array_equal(gates[0].matrix, u)


@pytest.mark.parametrize(
    "matrix",
    [
        np.eye(2),
        np.eye(2, dtype=np.int64),
        np.eye(2, dtype=np.complex64),
        np.eye(2, dtype=np.complex128).reshape(1, 2, 2),
        np.ones(2, dtype=np.complex128),
        np.complex128(1),
        [[1, 0], [0, 1]],  # asarray makes int64: refused, not cast
        "eye",
        None,
        [[1, 0], [0]],
    ],
    ids=["float64", "int64", "complex64", "3d", "1d", "scalar", "int_list", "str", "None", "ragged"],
)
def test_matrix_that_is_not_2d_complex128_is_a_type_error(matrix: Any) -> None:
    with pytest.raises(TypeError) as info:
        Gate("not_complex", [], matrix)
    assert str(info.value).startswith("argument 'matrix': ")
    assert isinstance(info.value.__cause__, TypeError)
    assert Gate.from_name("not_complex") is None


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, complex(0, np.nan), complex(0, -np.inf)])
def test_non_finite_entries_are_refused(bad: complex, internal_error: type[BaseException]) -> None:
    m = np.eye(2, dtype=np.complex128)
    m[1, 0] = bad
    with pytest.raises(internal_error):
        Gate("non_finite", [], m)
    assert Gate.from_name("non_finite") is None


@pytest.mark.parametrize(
    ("shape", "message"),
    [
        ((3, 3), "Matrix must have a number of rows that is a power of two"),
        ((0, 0), "Matrix must have a number of rows that is a power of two"),
        ((6, 6), "Matrix must have a number of rows that is a power of two"),
        ((3, 4), "Matrix must have a number of rows that is a power of two"),
        ((2, 4), "Matrix must be squared"),
        ((4, 2), "Matrix must be squared"),
        ((1, 2), "Matrix must be squared"),
        ((2, 0), "Matrix must be squared"),
    ],
)
def test_shape_errors(shape: tuple[int, int], message: str, internal_error: type[BaseException]) -> None:
    m = np.zeros(shape, dtype=np.complex128)
    m.flat[:: shape[1] + 1] = 1
    with pytest.raises(internal_error) as info:
        Gate("bad_shape", [], m)
    assert str(info.value) == message
    assert Gate.from_name("bad_shape") is None


def test_one_by_one_matrix_takes_no_qubits() -> None:
    g = Gate("global_phase", [], np.array([[np.exp(0.4j)]]))
    assert g.nqargs == 0
    assert g.matrix.shape == (1, 1)
    assert g.adjoint().matrix[0, 0] == pytest.approx(np.exp(-0.4j))


def test_three_qubit_gate() -> None:
    u = unitary(8, seed=3)
    g = Gate("user_ccz_like", [], u)
    assert g.nqargs == 3
    np.testing.assert_array_equal(g.matrix, u)


def test_user_gate_adjoint_is_daggered_and_involutive() -> None:
    u = unitary(4, seed=4)
    g = Gate("user_b", ["theta"], u)
    a = g.adjoint()
    assert a.name == "user_b\u2020"
    assert a.params == ["theta"]
    assert str(a) == "user_b\u2020(theta)"
    np.testing.assert_allclose(a.matrix, u.conj().T, rtol=0, atol=0)
    assert a != g
    assert a.adjoint() == g
    assert g.adjoint() == a  # cached, not registered twice
    assert Gate.from_name("user_b\u2020(theta)") == a


def test_self_adjoint_user_gate_is_its_own_adjoint() -> None:
    # A reflection: Hermitian and unitary.
    v = np.array([[1], [1j]]) / np.sqrt(2)
    refl = (np.eye(2) - 2 * v @ v.conj().T).astype(np.complex128)
    g = Gate("reflection", [], refl)
    assert g.adjoint() == g
    assert Gate.from_name("reflection\u2020") is None


def test_a_different_gate_under_a_taken_display_name_is_refused(internal_error: type[BaseException]) -> None:
    first, second = unitary(2, seed=5), unitary(2, seed=6)
    g = Gate("taken", [], first)
    with pytest.raises(internal_error):
        Gate("taken", [], second)
    with pytest.raises(internal_error):
        Gate("h", [], second)  # built-in names are taken too
    np.testing.assert_array_equal(Gate.from_name("taken").matrix, first)
    np.testing.assert_allclose(lookup("h").matrix, BUILTINS[1][3], atol=1e-15)
    # The same name with different parameters is a different display name.
    Gate("taken", ["2"], second)
    # A matrix twin under a taken name is still the existing gate.
    assert Gate("taken", [], first) == g
    assert Gate("other_name", [], first) == g


@pytest.mark.parametrize(
    ("args", "name"),
    [
        (("bad_params", "pi/3", np.diag([1, 1j])), "params"),
        (("bad_params", [1], np.diag([1, 1j])), "params"),
        (("bad_params", None, np.diag([1, 1j])), "params"),
        ((b"bytes", [], np.diag([1, 1j])), "name"),
        ((None, [], np.diag([1, 1j])), "name"),
    ],
    ids=["str_params", "int_param", "None_params", "bytes_name", "None_name"],
)
def test_wrong_argument_types(args: tuple[Any, ...], name: str) -> None:
    with pytest.raises(TypeError) as info:
        Gate(*args)
    assert str(info.value).startswith(f"argument '{name}': ")
    assert isinstance(info.value.__cause__, TypeError)


def test_equality_and_hash_follow_the_handle() -> None:
    a, b = lookup("rz(pi/5)"), lookup("rz(pi/5)")
    assert a is not b
    assert a == b and not (a != b)
    assert hash(a) == hash(b)
    assert a != lookup("rz(-pi/5)")
    assert len({a, b, lookup("rz(-pi/5)")}) == 2
    assert a != 19  # never equal to its handle number


_H = np.array([[1, 1], [1, -1]], dtype=np.complex128) / np.sqrt(2)


@pytest.mark.parametrize(
    ("name", "matrix"),
    [
        ("shear", np.array([[1, 1], [0, 1]], dtype=np.complex128)),
        ("all_zero", np.zeros((2, 2), dtype=np.complex128)),
        ("huge", _H * 1e300),
        ("doubled", 2 * np.eye(4, dtype=np.complex128)),
        ("nearly", _H * (1 + 1e-5)),
        ("phase_only_row", np.array([[1, 0], [0, 0.5]], dtype=np.complex128)),
    ],
)
def test_matrices_that_are_not_unitary_are_refused_naming_the_gate(name: str, matrix: NDArray[np.complex128]) -> None:
    with pytest.raises(ValueError, match=f"^Gate {name}: the matrix is not unitary"):
        Gate(name, [], matrix)
    assert Gate.from_name(name) is None


@pytest.mark.parametrize("noise", [1e-10, -1e-9, 3e-7])
def test_rounding_noise_is_still_unitary(noise: float) -> None:
    # A Hadamard computed with some rounding is taken; within the quantisation it is the Hadamard.
    gate = Gate(f"noisy_hadamard_{noise}", [], _H * (1 + noise))
    assert (str(gate) == "h") == (abs(noise) < 2**-24)


def test_shape_checks_come_before_the_unitary_check(internal_error: type[BaseException]) -> None:
    with pytest.raises(internal_error, match="Matrix must be squared"):
        Gate("wide", [], np.zeros((2, 4), dtype=np.complex128))
    with pytest.raises(internal_error, match="Matrix entries must be finite"):
        Gate("nan", [], np.array([[np.nan, 0], [0, 1]], dtype=np.complex128))
