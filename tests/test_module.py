"""Module-wide conventions: namespace, errors, argument conversion, hashing, comparison, stub."""

from __future__ import annotations

import importlib
import inspect
import os
import struct
import subprocess
import sys
import weakref
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import varnok
import varnok.varnok as native
from _helpers import internal_error_type, run_python, siphash13_zero_key

Gate = native.Gate
Instr = native.Instr

# Registration order of the classes; those that exist must appear in this order.
CLASS_ORDER = [
    "Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "Evaluator",
    "Circ", "IdentityCirc", "IdentityProver", "Proof",
]

H = Gate.from_name("h")
CX = Gate.from_name("cx")
assert H is not None and CX is not None


@pytest.fixture(scope="module")
def internal_error() -> type[BaseException]:
    return internal_error_type()


# ---------------------------------------------------------------------------------------------
# The module object


def test_namespace_holds_classes_in_order_and_no_functions() -> None:
    public = {k: v for k, v in vars(native).items() if not k.startswith("_")}
    assert {"Gate", "Instr"} <= set(public)
    assert all(isinstance(v, type) for v in public.values()), public
    assert not any(inspect.isroutine(v) for v in vars(native).values())
    assert list(public) == [name for name in CLASS_ORDER if name in public]
    for name, cls in public.items():
        assert cls.__name__ == name
    assert native.__name__ == "varnok"
    assert native.__doc__ is not None and len(native.__doc__.split("\n\n")) == 2


def test_import_is_silent_under_warnings_as_errors() -> None:
    # Creating a class must not warn: under -W error a warning would fail the import.
    names = run_python("import varnok.varnok as m\nresult = [m.Gate.__module__, m.Instr.__module__]", warnings="error")
    assert names == ["varnok", "varnok"]


def test_type_names_are_bare() -> None:
    # The type name shows in the interpreter's own messages.
    with pytest.raises(TypeError, match="instances of 'Gate' and 'Gate'"):
        H < H  # noqa: B015
    with pytest.raises(TypeError, match="'Instr' and 'Instr'"):
        Instr(H, [0]) < Instr(H, [1])  # noqa: B015


def test_package_reexports_the_native_classes() -> None:
    assert varnok.Gate is native.Gate
    assert varnok.Instr is native.Instr


def test_reimport_returns_the_same_module(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delitem(sys.modules, "varnok.varnok")
    again = importlib.import_module("varnok.varnok")
    assert again is native
    assert again.Gate is Gate and again.Instr is Instr
    assert Gate.from_name("h") == H  # instances made before still work with the same classes


# ---------------------------------------------------------------------------------------------
# Internal errors


def test_internal_error_is_a_direct_base_exception_subclass(internal_error: type[BaseException]) -> None:
    assert internal_error.__bases__ == (BaseException,)
    assert not issubclass(internal_error, Exception)
    assert internal_error.__name__ == "InternalError"
    # Not exported, by the native module or by the package.
    assert internal_error not in vars(native).values()
    assert internal_error not in vars(varnok).values()
    # One class for the process: a different failing check raises the same class.
    with pytest.raises(internal_error):
        Instr(CX, [2, 2])


def test_internal_error_passes_an_exception_handler(internal_error: type[BaseException]) -> None:
    caught_by = None
    try:
        try:
            Gate("not squared", [], np.zeros((2, 4), dtype=np.complex128))
        except Exception:  # must not catch a failed check
            caught_by = "Exception"
    except BaseException as e:  # noqa: BLE001
        caught_by = "BaseException"
        assert type(e) is internal_error
        assert str(e) == "Matrix must be squared"
        assert e.__cause__ is None
    assert caught_by == "BaseException"


# ---------------------------------------------------------------------------------------------
# Classes


@pytest.mark.parametrize("cls", [Gate, Instr])
def test_classes_cannot_be_subclassed(cls: type) -> None:
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("make", [lambda: H, lambda: Instr(CX, [0, 1])], ids=["Gate", "Instr"])
def test_instances_refuse_weak_references_and_new_attributes(make: Callable[[], object]) -> None:
    obj = make()
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not hasattr(obj, "__dict__")


@pytest.mark.parametrize(
    ("obj", "prop"),
    [(H, "name"), (H, "params"), (H, "matrix"), (H, "nqargs"), (Instr(CX, [0, 1]), "gate"), (Instr(CX, [0, 1]), "qargs")],
)
def test_read_only_properties_refuse_assignment_and_deletion(obj: object, prop: str) -> None:
    before = getattr(obj, prop)
    with pytest.raises(AttributeError):
        setattr(obj, prop, before)
    with pytest.raises(AttributeError):
        delattr(obj, prop)


# Every callable with its parameter names, and a keyword call that must equal the positional one.
SIGNATURES: list[tuple[Callable[..., Any], list[str], dict[str, Any]]] = [
    (Gate, ["name", "params", "matrix"], {"name": "sig", "params": ["a"], "matrix": np.diag([1, np.exp(0.31j)])}),
    (Gate.from_name, ["name"], {"name": "h"}),
    (Gate.adjoint, ["self"], {}),
    (Instr, ["gate", "qargs"], {"gate": CX, "qargs": [1, 0]}),
    (Instr.apply_permutation, ["self", "perm"], {"perm": [1, 0]}),
    (Instr.permut, ["self", "perm"], {"perm": [1, 0]}),
    (Instr.arg_mask, ["self"], {}),
    (Instr.pass_mask, ["self", "mask"], {"mask": 1}),
    (Instr.largest_qubit, ["self"], {}),
    (Instr.disjoint, ["self", "other"], {"other": Instr(H, [2])}),
    (Instr.adjoint, ["self"], {}),
    (Instr.position_of_qubit, ["self", "qubit"], {"qubit": 1}),
]


@pytest.mark.parametrize(("func", "names", "kwargs"), SIGNATURES, ids=lambda v: getattr(v, "__qualname__", None))
def test_signatures_report_parameter_names_and_accept_keywords(
    func: Callable[..., Any], names: list[str], kwargs: dict[str, Any]
) -> None:
    assert list(inspect.signature(func).parameters) == names
    if names[:1] == ["self"]:
        receiver = H if func.__qualname__.startswith("Gate.") else Instr(CX, [0, 1])
        by_keyword = func(receiver, **kwargs)
        by_position = func(receiver, *kwargs.values())
    else:
        by_keyword = func(**kwargs)
        by_position = func(*kwargs.values())
    assert str(by_keyword) == str(by_position)


def test_missing_and_surplus_arguments_are_type_errors() -> None:
    with pytest.raises(TypeError):
        Gate.from_name()
    with pytest.raises(TypeError):
        Instr(CX, [0, 1]).pass_mask(1, 2)
    with pytest.raises(TypeError):
        Instr(CX, [0, 1]).arg_mask(mask=1)
    with pytest.raises(TypeError):
        Instr(CX, qargs=[0, 1], gate=CX)


DOCSTRINGS: list[tuple[Any, str]] = [
    (Gate, "Parameterized quantum gate definition used by both search and Python APIs."),
    (Instr, "A compact, index-only quantum instruction used internally by the search/prover."),
    (Gate.name, "Gate name."),
    (Gate.params, "Symbolic parameter list."),
    (Gate.matrix, "Dense unitary matrix."),
    (Gate.nqargs, "Number of qubit arguments required by this gate."),
    (Gate.from_name, "Looks up a built-in gate by display name."),
    (Gate.adjoint, "Returns the adjoint (inverse) gate."),
    (Instr.gate, "Underlying gate."),
    (Instr.qargs, "Qubit arguments as dense integer indices."),
    (Instr.apply_permutation, "Applies a qubit permutation."),
    (Instr.permut, "Alias of `apply_permutation`."),
    (Instr.arg_mask, "Bitmask of qubits touched by this instruction."),
    (Instr.pass_mask, "Updates a frontier mask for left-to-right scheduling checks."),
    (Instr.largest_qubit, "Largest qubit index touched by this instruction."),
    (Instr.disjoint, "Returns `true` when this and `other` touch disjoint qubits."),
    (Instr.adjoint, "Returns the adjoint instruction."),
    (Instr.position_of_qubit, "Returns position of `qubit` in argument list, if present."),
]


@pytest.mark.parametrize(("obj", "doc"), DOCSTRINGS, ids=[d[1][:30] for d in DOCSTRINGS])
def test_docstrings(obj: Any, doc: str) -> None:
    # The text signature line is split off into __text_signature__; the rest is the docstring.
    assert obj.__doc__ == doc


# ---------------------------------------------------------------------------------------------
# Argument conversion

INSTR = Instr(CX, [0, 1])

# Calls that convert one unsigned 8-bit value, by parameter name.
EIGHT_BIT_SITES: list[tuple[str, Callable[[Any], object]]] = [
    ("qargs", lambda v: Instr(CX, [0, v])),
    ("mask", lambda v: INSTR.pass_mask(v)),
    ("qubit", lambda v: INSTR.position_of_qubit(v)),
    ("perm", lambda v: INSTR.apply_permutation([v, 0])),
]


class _Index:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


@pytest.mark.parametrize(("name", "call"), EIGHT_BIT_SITES, ids=[s[0] for s in EIGHT_BIT_SITES])
@pytest.mark.parametrize("value", [256, -1, 2**70, _Index(300)], ids=["256", "-1", "2**70", "__index__300"])
def test_eight_bit_out_of_range_is_an_unprefixed_overflow_error(
    name: str, call: Callable[[Any], object], value: Any
) -> None:
    with pytest.raises(OverflowError) as info:
        call(value)
    assert str(info.value) == "out of range integral type conversion attempted"
    assert info.value.__cause__ is None


@pytest.mark.parametrize(("name", "call"), EIGHT_BIT_SITES, ids=[s[0] for s in EIGHT_BIT_SITES])
@pytest.mark.parametrize("value", [1.0, "1", None], ids=["float", "str", "None"])
def test_eight_bit_non_integer_is_a_prefixed_type_error(name: str, call: Callable[[Any], object], value: Any) -> None:
    with pytest.raises(TypeError) as info:
        call(value)
    cause = info.value.__cause__
    assert type(cause) is TypeError
    assert str(info.value) == f"argument '{name}': {cause}"


def test_eight_bit_accepts_index_objects_and_numpy_integers() -> None:
    assert INSTR.position_of_qubit(_Index(1)) == 1
    assert INSTR.pass_mask(np.uint8(0)) == 3
    assert str(Instr(CX, np.array([2, 255 - 250]))) == "cx(2, 5)"


def test_type_error_raised_by_an_item_becomes_the_cause() -> None:
    original = TypeError("no index here")

    class Refuses:
        def __index__(self) -> int:
            raise original

    with pytest.raises(TypeError) as info:
        Instr(CX, [0, Refuses()])
    assert info.value.__cause__ is original
    assert str(info.value) == "argument 'qargs': no index here"


@pytest.mark.parametrize("exc", [ValueError("odd"), KeyboardInterrupt(), MemoryError()], ids=lambda e: type(e).__name__)
def test_other_conversion_failures_pass_unchanged(exc: BaseException) -> None:
    class Raises:
        def __index__(self) -> int:
            raise exc

    with pytest.raises(type(exc)) as info:
        INSTR.pass_mask(Raises())
    assert info.value is exc


# Sequence parameters with a str value that would convert item by item if taken as a sequence.
STR_AS_SEQUENCE: list[tuple[str, Callable[[str], object]]] = [
    ("params", lambda s: Gate("str params", s, np.diag([1, 1j]))),
    ("qargs", lambda s: Instr(CX, s)),
    ("perm", lambda s: INSTR.apply_permutation(s)),
]


@pytest.mark.parametrize(("name", "call"), STR_AS_SEQUENCE, ids=[s[0] for s in STR_AS_SEQUENCE])
def test_str_is_never_a_sequence(name: str, call: Callable[[str], object]) -> None:
    with pytest.raises(TypeError) as info:
        call("01")
    assert str(info.value).startswith(f"argument '{name}': ")
    assert type(info.value.__cause__) is TypeError
    # Refused as a whole, before any character is looked at as an item.
    assert "interpreted as an integer" not in str(info.value)


@pytest.mark.parametrize("value", [iter([0, 1]), {0, 1}, (q for q in [0, 1]), 7], ids=["iterator", "set", "generator", "int"])
def test_non_sequences_are_refused(value: Any) -> None:
    with pytest.raises(TypeError) as info:
        Instr(CX, value)
    assert str(info.value).startswith("argument 'qargs': ")


class _Boastful:
    """Claims far more items than it yields: the claim must not size an allocation."""

    def __init__(self, items: list[Any]) -> None:
        self.items = items

    def __len__(self) -> int:
        return 2**60

    def __length_hint__(self) -> int:
        return 2**60

    def __getitem__(self, i: int) -> Any:
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]


def test_absurd_length_hint_is_not_reserved() -> None:
    assert str(Instr(CX, _Boastful([1, 0]))) == "cx(1, 0)"
    assert str(INSTR.apply_permutation(_Boastful([1, 0]))) == "cx(1, 0)"
    g = Gate("boastful", _Boastful(["a", "b"]), np.diag([1, np.exp(0.123j)]))
    assert g.params == ["a", "b"]


# ---------------------------------------------------------------------------------------------
# Hashing and comparison

# (expression evaluated in both processes, bytes the hash is defined over)
HASHED = [
    ('Gate.from_name("i")', struct.pack("<H", 0)),
    ('Gate.from_name("h")', struct.pack("<H", 1)),
    ('Gate.from_name("rz(pi/3)")', struct.pack("<H", 17)),
    ('Gate.from_name("rz(-pi/16)")', struct.pack("<H", 22)),
    ('Instr(Gate.from_name("cx"), [0, 1])', struct.pack("<HQBB", 9, 2, 0, 1)),
    ('Instr(Gate.from_name("cx"), [7, 3])', struct.pack("<HQBB", 9, 2, 7, 3)),
    ('Instr(Gate.from_name("h"), [3])', struct.pack("<HQBB", 1, 2, 3, 255)),
    ('Instr(Gate.from_name("swap"), [254, 0])', struct.pack("<HQBB", 14, 2, 254, 0)),
]


def test_hashes_are_siphash13_and_equal_across_processes() -> None:
    exprs = [e for e, _ in HASHED]
    here = [hash(eval(e, {"Gate": Gate, "Instr": Instr})) for e in exprs]  # noqa: S307 - fixed test expressions
    # A child with a random string-hash seed: the module's hashes must not depend on it.
    there = run_python(f"from varnok import Gate, Instr\nresult = [hash(eval(e)) for e in {exprs!r}]", hashseed="random")
    assert here == there
    assert here == siphash13_zero_key([b for _, b in HASHED])


def test_foreign_comparisons_are_not_implemented() -> None:
    assert H.__eq__(1) is NotImplemented
    assert (H == 1) is False
    assert (H != 1) is True
    assert (1 == H) is False
    assert (H == Instr(H, [0])) is False
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(H, op)(H) is NotImplemented
    with pytest.raises(TypeError):
        H < H  # noqa: B015
    with pytest.raises(TypeError):
        H >= H  # noqa: B015


# ---------------------------------------------------------------------------------------------
# Type stub


STUBTEST_ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


# The native modules alone, and the whole package (its Python modules carry inline annotations).
@pytest.mark.parametrize("target", ["varnok.varnok", "varnok", "varnok._tools"])
def test_stub_matches_the_built_module(target: str, tmp_path: Path) -> None:
    pytest.importorskip("mypy.stubtest")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", target, "--allowlist", str(STUBTEST_ALLOWLIST), "--ignore-unused-allowlist"],
        cwd=tmp_path,  # away from the source tree, whose python/ folder would be a second copy
        capture_output=True,
        text=True,
        check=False,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found" in proc.stdout


# ---------------------------------------------------------------------------------------------
# The worker pool under limits


def _pool_child(env: dict[str, str], preexec: Any = None) -> subprocess.CompletedProcess[str]:
    code = (
        "import varnok, varnok.verification as v\n"
        "g = [varnok.Gate.from_name(n) for n in ('h', 'cx')]\n"
        "eccs = varnok.RawECCs.generate(varnok.Evaluator(2), g, 3)[0].simplify()\n"
        "print('unsound', len(v.verify_eccs(eccs)), flush=True)\n"
    )
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OPENBLAS_NUM_THREADS="1", **env), preexec_fn=preexec)


def test_threads_the_system_refuses_leave_a_smaller_pool_not_a_hang() -> None:
    import resource

    def limits() -> None:
        # Every new thread asks for a 1 GB stack; the address space holds one or two of them.
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, resource.RLIM_INFINITY))
        resource.setrlimit(resource.RLIMIT_AS, (2000 << 20, resource.RLIM_INFINITY))

    proc = _pool_child({"VARNOK_NUM_THREADS": "4"}, limits)
    assert proc.returncode == 0, proc.stderr
    assert "unsound 0" in proc.stdout
    assert "the system refused worker threads" in proc.stderr and "threads instead of 4" in proc.stderr


@pytest.mark.parametrize(
    ("value", "outcome"),
    [
        ("0", "refused"), ("-1", "refused"), ("abc", "refused"), ("2x", "refused"), ("10^20", "refused"),
        ("", "refused"), ("3", "ok"), ("100000", "capped"), ("1" + "0" * 30, "capped"),
    ],
)
def test_thread_count_setting(value: str, outcome: str) -> None:
    proc = _pool_child({"VARNOK_NUM_THREADS": value})
    if outcome == "refused":
        assert proc.returncode != 0
        assert (f"ValueError: VARNOK_NUM_THREADS must be a positive whole number of worker threads, got '{value}'"
                in proc.stderr)
    else:
        assert proc.returncode == 0, proc.stderr
        assert "unsound 0" in proc.stdout
        capped = f"varnok: warning: VARNOK_NUM_THREADS={value[:40]} is more than 4 per processor; using "
        assert (capped in proc.stderr) == (outcome == "capped"), proc.stderr
