"""Register-level instructions (`Argument`, `Instruction`) and binding arguments by calling a `Gate`."""

from __future__ import annotations

import ast
import os
import struct
import subprocess
import sys
from typing import Any, Callable

import numpy as np
import pytest

from varnok import Argument, Gate, Instr, Instruction

H = Gate.from_name("h")
CX = Gate.from_name("cx")
RZ = Gate.from_name("rz(pi/3)")


def internal_error_type() -> type[BaseException]:
    """The module does not export its internal-error class; a failing check reveals it."""
    try:
        Gate("not a power of two", [], np.zeros((3, 3), dtype=np.complex128))
    except BaseException as e:  # noqa: BLE001 - the class is what we are after
        assert not isinstance(e, Exception)
        return type(e)
    raise AssertionError("a 3x3 matrix was accepted")


InternalError = internal_error_type()


# ---------------------------------------------------------------------------------------------
# SipHash-1-3 with the all-zero key, written from the algorithm's definition.

_MASK = (1 << 64) - 1


def _rotl(x: int, b: int) -> int:
    return ((x << b) | (x >> (64 - b))) & _MASK


def siphash13(data: bytes) -> int:
    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def sipround() -> None:
        v[0] = (v[0] + v[1]) & _MASK
        v[1] = _rotl(v[1], 13) ^ v[0]
        v[0] = _rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & _MASK
        v[3] = _rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & _MASK
        v[3] = _rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & _MASK
        v[1] = _rotl(v[1], 17) ^ v[2]
        v[2] = _rotl(v[2], 32)

    whole = len(data) - len(data) % 8
    words = [int.from_bytes(data[k : k + 8], "little") for k in range(0, whole, 8)]
    words.append((len(data) & 0xFF) << 56 | int.from_bytes(data[whole:], "little"))
    for m in words:
        v[3] ^= m
        sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def py_hash(digest: int) -> int:
    """A 64-bit digest as Python receives it: the low bits as a signed value, -1 made -2."""
    h = digest - (1 << 64) if digest >= 1 << 63 else digest
    return -2 if h == -1 else h


def test_siphash_reference_matches_the_interpreters_own() -> None:
    # CPython hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 makes the key zero.
    payloads = [b"", b"q", b"abcdefg", b"abcdefgh", bytes(range(37))]
    code = f"print([hash(p) for p in {payloads!r}])"
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True).stdout
    expected = [0] + [py_hash(siphash13(p)) for p in payloads[1:]]  # the interpreter hashes b"" to 0
    assert ast.literal_eval(out) == expected


def arg_bytes(regid: str, index: int) -> bytes:
    return regid.encode() + b"\xff" + struct.pack("<Q", index)


def instruction_bytes(handle: int, qargs: list[tuple[str, int]], cargs: list[tuple[str, int]]) -> bytes:
    out = struct.pack("<H", handle)
    for args in (qargs, cargs):
        out += struct.pack("<Q", len(args)) + b"".join(arg_bytes(r, i) for r, i in args)
    return out


# ---------------------------------------------------------------------------------------------
# Argument


@pytest.mark.parametrize(
    ("regid", "index", "text", "debug"),
    [
        ("q", 0, "q[0]", 'Argument { regid: "q", index: 0 }'),
        ("c", 2, "c[2]", 'Argument { regid: "c", index: 2 }'),
        ("", 18446744073709551615, "[18446744073709551615]", 'Argument { regid: "", index: 18446744073709551615 }'),
        ('a"b\\c', 1, 'a"b\\c[1]', 'Argument { regid: "a\\"b\\\\c", index: 1 }'),
        ("l\n\t\r\x00", 3, "l\n\t\r\x00[3]", 'Argument { regid: "l\\n\\t\\r\\0", index: 3 }'),
        ("\x1b\x7f\x85", 4, "\x1b\x7f\x85[4]", 'Argument { regid: "\\u{1b}\\u{7f}\\u{85}", index: 4 }'),
        ("régistre'", 5, "régistre'[5]", "Argument { regid: \"régistre'\", index: 5 }"),
    ],
)
def test_argument_text_and_hash(regid: str, index: int, text: str, debug: str) -> None:
    a = Argument(regid, index)
    assert (a.regid, a.index) == (regid, index)
    assert str(a) == text
    assert repr(a) == debug
    assert hash(a) == py_hash(siphash13(arg_bytes(regid, index)))


def test_argument_equality() -> None:
    a = Argument("q", 1)
    assert a == Argument("q", 1) and not (a != Argument("q", 1))
    for other in (Argument("q", 2), Argument("r", 1), Argument("q1", 1)):
        assert a != other and not (a == other)
    assert a != ("q", 1) and a != "q[1]"
    with pytest.raises(TypeError):
        a < a  # noqa: B015
    # The name's end marker keeps ("ab", 1) and ("a", ...) apart in the hash.
    assert hash(Argument("ab", 1)) != hash(Argument("a", 1))


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        (("q", -1), OverflowError, None),
        (("q", 1 << 64), OverflowError, None),
        (("q", 1.0), TypeError, "argument 'index': "),
        ((0, 0), TypeError, "argument 'regid': "),
        ((b"q", 0), TypeError, "argument 'regid': "),
    ],
)
def test_argument_constructor_refuses(args: tuple[Any, Any], error: type[Exception], message: str | None) -> None:
    with pytest.raises(error) as info:
        Argument(*args)
    if message is not None:
        assert str(info.value).startswith(message)


def test_argument_setters_check_types_and_keep_the_value_on_failure() -> None:
    a = Argument("q", 1)
    a.regid = "anc"
    a.index = 7
    assert (str(a), hash(a)) == ("anc[7]", hash(Argument("anc", 7)))
    for name, bad, error in [("regid", 3, TypeError), ("index", -1, OverflowError), ("index", "1", TypeError)]:
        with pytest.raises(error):
            setattr(a, name, bad)
    assert (a.regid, a.index) == ("anc", 7)
    for name in ("regid", "index"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(a, name)
    with pytest.raises(AttributeError):
        a.other = 1  # type: ignore[attr-defined]


# ---------------------------------------------------------------------------------------------
# Instruction


@pytest.mark.parametrize(
    ("gate", "qargs", "cargs", "text"),
    [
        (CX, [("q", 0), ("q", 1)], [], "cx q[0], q[1];"),
        (RZ, [("q", 2)], [], "rz(pi/3) q[2];"),
        (H, [("q", 0)], [("c", 0)], "h q[0], c[0];"),
        (H, [], [], "h ;"),
        (H, [("q", 0), ("q", 1)], [], "h q[0], q[1];"),  # no check against the gate's arity
        (H, [], [("c", 3), ("c", 3)], "h c[3], c[3];"),  # nor against repeats
    ],
)
def test_instruction_text_and_hash(
    gate: Gate, qargs: list[tuple[str, int]], cargs: list[tuple[str, int]], text: str
) -> None:
    x = Instruction(gate, qargs, cargs)
    assert str(x) == text
    handle = {"h": 1, "cx": 9, "rz(pi/3)": 17}[str(gate)]

    def debug_list(args: list[tuple[str, int]]) -> str:
        return "[" + ", ".join(f'Argument {{ regid: "{r}", index: {i} }}' for r, i in args) + "]"

    assert repr(x) == (
        f"Instruction {{ gate: Gate({handle} -> {gate}), qargs: {debug_list(qargs)}, cargs: {debug_list(cargs)} }}"
    )
    assert hash(x) == py_hash(siphash13(instruction_bytes(handle, qargs, cargs)))


def test_instruction_forms_of_arguments_build_equal_values() -> None:
    pairs = Instruction(CX, [("q", 0), ("q", 1)])
    objects = Instruction(CX, [Argument("q", 0), Argument("q", 1)], cargs=[])
    mixed = Instruction(gate=CX, qargs=(Argument("q", 0), ("q", 1)))
    assert pairs == objects == mixed and hash(pairs) == hash(objects) == hash(mixed)
    assert pairs.cargs == []
    assert not (pairs != objects)


@pytest.mark.parametrize(
    "other",
    [
        Instruction(CX, [("q", 0), ("q", 1)], [("c", 0)]),  # classical arguments differ
        Instruction(CX, [("q", 1), ("q", 0)]),
        Instruction(CX, [("q", 0)], [("q", 1)]),  # same arguments, split differently
        Instruction(Gate.from_name("cz"), [("q", 0), ("q", 1)]),
    ],
)
def test_instruction_inequality(other: Instruction) -> None:
    x = Instruction(CX, [("q", 0), ("q", 1)])
    assert x != other and not (x == other)
    assert hash(x) != hash(other)


def test_instruction_comparison_with_other_types() -> None:
    x = Instruction(H, [("q", 0)])
    assert x != "h q[0];" and not (x == H(Argument("q", 0), Argument("c", 0)))
    with pytest.raises(TypeError):
        x < x  # noqa: B015


@pytest.mark.parametrize(
    ("call", "prefix", "bad_item"),
    [
        (lambda: Instruction(CX, "q0"), "argument 'qargs': ", False),
        (lambda: Instruction(CX, 3), "argument 'qargs': ", False),
        (lambda: Instruction(CX, [], "c"), "argument 'cargs': ", False),
        (lambda: Instruction(CX, [["q", 0]]), "argument 'qargs': ", True),
        (lambda: Instruction(CX, [("q", 0, 1)]), "argument 'qargs': ", True),
        (lambda: Instruction(CX, [("q",)]), "argument 'qargs': ", True),
        (lambda: Instruction(CX, [("q", -1)]), "argument 'qargs': ", True),
        (lambda: Instruction(CX, [(0, "q")]), "argument 'qargs': ", True),
        (lambda: Instruction(CX, [Argument("q", 0), "q[1]"]), "argument 'qargs': ", True),
        (lambda: Instruction(CX, [], [("c", 1 << 64)]), "argument 'cargs': ", True),
        (lambda: Instruction("cx", []), "argument 'gate': ", False),
        (lambda: Instruction(CX), "", False),
        (lambda: Instruction(CX, [], [], []), "", False),
    ],
)
def test_instruction_constructor_refuses(call: Callable[[], Any], prefix: str, bad_item: bool) -> None:
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    assert message.startswith(prefix)
    if bad_item:
        assert "Argument" in message and "tuple" in message  # both accepted forms are named


def test_instruction_reads_and_writes_copies() -> None:
    a = Argument("q", 0)
    x = Instruction(H, [a], [("c", 0)])
    a.index = 5  # the instruction took a copy
    assert str(x) == "h q[0], c[0];"
    x.qargs[0].index = 9  # a read is a copy
    x.qargs.append(Argument("q", 3))
    assert str(x) == "h q[0], c[0];"
    new = [Argument("r", 1)]
    x.qargs = new
    new[0].index = 2
    assert str(x) == "h r[1], c[0];"
    x.cargs = ()
    x.gate = RZ
    assert str(x) == "rz(pi/3) r[1];" and x.gate == RZ
    assert x == Instruction(RZ, [("r", 1)])


@pytest.mark.parametrize(
    ("name", "bad", "error"),
    [
        ("qargs", [("q", 1)], TypeError),  # pairs are for the constructor only
        ("qargs", [Argument("q", 1), ("q", 2)], TypeError),  # a bad item after a good one
        ("cargs", "c", TypeError),
        ("cargs", None, TypeError),
        ("gate", "h", TypeError),
        ("gate", 1, TypeError),
    ],
)
def test_instruction_setters_refuse_and_change_nothing(name: str, bad: Any, error: type[Exception]) -> None:
    x = Instruction(CX, [("q", 0), ("q", 1)], [("c", 0)])
    before = (repr(x), hash(x))
    with pytest.raises(error):
        setattr(x, name, bad)
    assert (repr(x), hash(x)) == before


@pytest.mark.parametrize("name", ["gate", "qargs", "cargs"])
def test_instruction_properties_cannot_be_deleted(name: str) -> None:
    x = Instruction(H, [("q", 0)])
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(x, name)
    assert str(x) == "h q[0];"


# ---------------------------------------------------------------------------------------------
# Calling a gate

_fresh = iter(range(10**6))


def fresh_gate(nqubits: int) -> Gate:
    """A diagonal gate on `nqubits` qubits that no other gate shares."""
    k = next(_fresh)
    phases = np.ones(2**nqubits, dtype=np.complex128)
    phases[-1] = np.exp(1j * (2.7 + 1e-4 * k))
    return Gate(f"call{nqubits}_{k}", [], np.diag(phases))


def test_integer_call_binds_a_compact_instruction() -> None:
    i = CX(0, 1)
    assert type(i) is Instr and str(i) == "cx(0, 1)" and i.qargs == b"\x00\x01"
    assert hash(i) == hash(Instr(CX, [0, 1]))
    assert str(H(3)) == "h(3)" and str(RZ(254)) == "rz(pi/3)(254)"
    assert str(CX(True, 0)) == "cx(1, 0)"  # bool is an int
    zero = fresh_gate(0)
    assert type(zero()) is Instr and str(zero()) == f"{zero}()"  # no arguments: the integer path


def test_register_call_splits_quantum_and_classical_arguments() -> None:
    q0, c0, c1 = Argument("q", 0), Argument("c", 0), Argument("c", 1)
    x = H(q0, c0, c1)
    assert type(x) is Instruction
    assert x == Instruction(H, [q0], [c0, c1])
    assert CX(q0, c0) == Instruction(CX, [q0, c0])
    zero = fresh_gate(0)
    assert zero(q0) == Instruction(zero, [], [q0])


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: CX(0), "Number of arguments not match for gate cx"),
        (lambda: CX(0, 1, 2), "Number of arguments not match for gate cx"),
        (lambda: H(), "Number of arguments not match for gate h"),
        (lambda: RZ(0, 1), "Number of arguments not match for gate rz(pi/3)"),
        # Gate kernels assume distinct qubits, so a call refuses what the constructor refuses.
        (lambda: CX(1, 1), "Qubit arguments must be unique"),
        (lambda: H(255), None),  # 255 marks an unused slot
        (lambda: fresh_gate(3)(0, 1, 2), None),  # a compact instruction holds two qubits
        (lambda: CX(Argument("q", 0)), None),  # fewer arguments than quantum arguments
    ],
)
def test_call_internal_errors(call: Callable[[], Any], message: str | None) -> None:
    with pytest.raises(InternalError) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_call_on_a_three_qubit_gate_checks_the_count_first() -> None:
    g = fresh_gate(3)
    with pytest.raises(InternalError, match=rf"^Number of arguments not match for gate {g}$"):
        g(0, 1)
    a = [Argument("q", k) for k in range(4)]
    assert g(*a) == Instruction(g, a[:3], a[3:])


@pytest.mark.parametrize(
    "call",
    [
        lambda: CX(0, Argument("q", 1)),  # a mixture
        lambda: CX(Argument("q", 1), 0),
        lambda: CX(0, 256),
        lambda: CX(-1, 0),
        lambda: H(1.0),
        lambda: H("q"),
        lambda: H(("q", 0)),  # pairs only for the Instruction constructor
        lambda: H(qubit=0),
        lambda: H(0, qubit=1),
    ],
)
def test_call_type_errors(call: Callable[[], Any]) -> None:
    with pytest.raises(TypeError):
        call()
