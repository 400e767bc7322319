"""Numeric gate parameters: the expression grammar, its evaluation and `Gate.params_f`.

Results are compared with a reference evaluator written here: a recursive-descent parser of the same
grammar that calls the C library's maths functions through ctypes (Python's `math` raises where C
returns infinity or NaN), compared bit for bit.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import itertools
import random
import re
import struct
import sys
from dataclasses import dataclass
from typing import Callable, Union

import numpy as np
import pytest

from varnok import Gate

# ---------------------------------------------------------------------------------------------
# Reference evaluator

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_FUNCS: dict[str, Callable[[float], float]] = {}
for _py_name, _c_name in [("sin", "sin"), ("cos", "cos"), ("tan", "tan"), ("exp", "exp"), ("ln", "log"), ("sqrt", "sqrt")]:
    _fn = getattr(_libm, _c_name)
    _fn.restype = ctypes.c_double
    _fn.argtypes = [ctypes.c_double]
    _FUNCS[_py_name] = _fn
_c_pow = _libm.pow
_c_pow.restype = ctypes.c_double
_c_pow.argtypes = [ctypes.c_double, ctypes.c_double]

PI = 3.141592653589793
MAX_NESTING = 256
TOO_DEEP = "Expression nested too deeply"

_WS = " \t\n\r"
_REAL = re.compile(r"[0-9]+\.[0-9]*")
_INT = re.compile(r"[1-9][0-9]*|0")
_CALL = re.compile(r"(sin|cos|tan|exp|ln|sqrt)[ \t\n\r]*\(")
_ID = re.compile(r"[A-Za-z][A-Za-z0-9_]*")


class _SyntaxFail(Exception):
    pass


class _TooDeep(Exception):
    pass


@dataclass
class RefError:
    """An expected failure: "parse" (any syntax message), TOO_DEEP, or the exact ValueError text."""

    text: str


Node = Callable[[], float]


class _EvalFail(Exception):
    def __init__(self, text: str) -> None:
        self.text = text


class _RefParser:
    """Builds closures while parsing, so a syntax error anywhere wins over evaluation errors."""

    def __init__(self, s: str) -> None:
        self.s, self.i, self.depth = s, 0, 0

    def ws(self) -> None:
        while self.i < len(self.s) and self.s[self.i] in _WS:
            self.i += 1

    def peek(self, chars: str) -> str | None:
        self.ws()
        if self.i < len(self.s) and self.s[self.i] in chars:
            self.i += 1
            return self.s[self.i - 1]
        return None

    def whole(self) -> Node:
        node = self.exp()
        self.ws()
        if self.i != len(self.s):
            raise _SyntaxFail
        return node

    def binary(self, operand: Callable[[], Node], ops: str) -> Node:
        first = operand()
        rest: list[tuple[str, Node]] = []
        while True:
            save = self.i
            op = self.peek(ops)
            if op is None:
                self.i = save
                return _fold(first, rest)
            rest.append((op, operand()))

    def exp(self) -> Node:
        return self.binary(self.term, "+-")

    def term(self) -> Node:
        return self.binary(self.factor, "*/")

    def factor(self) -> Node:
        return self.binary(self.power, "^")

    def power(self) -> Node:
        if self.depth == MAX_NESTING:
            raise _TooDeep
        self.depth += 1
        try:
            self.ws()
            s, i = self.s, self.i
            for literal in (_REAL, _INT):
                if m := literal.match(s, i):
                    self.i = m.end()
                    value = float(m.group())
                    return lambda: value
            if s.startswith("(", i):
                self.i += 1
                inner = self.exp()
                if self.peek(")") is None:
                    raise _SyntaxFail
                return inner
            if m := _CALL.match(s, i):
                self.i = m.end()
                arg = self.exp()
                if self.peek(")") is None:
                    raise _SyntaxFail
                fn = _FUNCS[m.group(1)]
                return lambda: fn(arg())
            if s.startswith("-", i):
                self.i += 1
                operand = self.power()
                return lambda: -operand()
            if m := _ID.match(s, i):
                self.i = m.end()
                name = m.group()

                def var() -> float:
                    if name != "pi":
                        raise _EvalFail(name)
                    return PI

                return var
            raise _SyntaxFail
        finally:
            self.depth -= 1


def _fold(first: Node, rest: list[tuple[str, Node]]) -> Node:
    """Left to right, each operand evaluated after everything on its left."""

    def run() -> float:
        a = first()
        for op, right in rest:
            b = right()
            if op == "+":
                a = a + b
            elif op == "-":
                a = a - b
            elif op == "*":
                a = a * b
            elif op == "/":
                if b == 0.0:
                    raise _EvalFail("DivisionByZero")
                a = a / b
            else:
                a = _c_pow(a, b)
        return a

    return first if not rest else run


def reference(text: str) -> Union[float, RefError]:
    # 256 nested powers take a few thousand Python frames in this parser.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20_000))
    try:
        try:
            node = _RefParser(text).whole()
        except _SyntaxFail:
            return RefError("parse")
        except _TooDeep:
            return RefError(TOO_DEEP)
        try:
            return node()
        except _EvalFail as e:
            return RefError(e.text)
    finally:
        sys.setrecursionlimit(limit)


# ---------------------------------------------------------------------------------------------
# Gates carrying arbitrary parameters

_fresh = itertools.count()


def gate_with_params(params: list[str]) -> Gate:
    """A gate whose matrix no other gate has, so it keeps the parameters given (a known matrix
    would return the existing gate with its own parameters)."""
    while True:
        k = next(_fresh)
        theta = 2.0 + 1e-5 * k
        # Display names identify gates in files, so each gate gets a name of its own.
        g = Gate(f"expr{k}", params, np.array([[1, 0], [0, np.exp(1j * theta)]], dtype=np.complex128))
        if g.params == params:
            return g


def bits(x: float) -> bytes:
    return struct.pack("<d", x)


def check_against_reference(exprs: list[str]) -> None:
    """Evaluates the expressions through `params_f` and compares each with the reference."""
    expected = [reference(e) for e in exprs]
    ok = [(e, v) for e, v in zip(exprs, expected) if isinstance(v, float)]
    for chunk in (ok[k : k + 200] for k in range(0, len(ok), 200)):
        got = gate_with_params([e for e, _ in chunk]).params_f
        for (e, want), value in zip(chunk, got):
            assert bits(value) == bits(want), (e, value, want)
    for e, want in zip(exprs, expected):
        if isinstance(want, RefError):
            with pytest.raises(ValueError) as info:
                gate_with_params([e]).params_f
            message = str(info.value)
            if want.text == "parse":
                assert re.match(r" +--> \d+:\d+\n", message), (e, message)
            else:
                assert message == want.text, (e, message)


# ---------------------------------------------------------------------------------------------
# Tables


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("pi/2", 1.5707963267948966),
        ("-pi/4", -0.7853981633974483),
        ("2*pi", 6.283185307179586),
        (" pi", PI),
        ("2^3^2", 64.0),
        ("8/2/2", 2.0),
        ("2-3-4", -5.0),
        ("(1+2)*3", 9.0),
        ("-(2)", -2.0),
        ("--2", 2.0),
        ("sqrt(4)", 2.0),
        ("ln(0)", float("-inf")),
        ("sin(pi)", 1.2246467991473532e-16),
        ("-1", -1.0),
        ("-2^2", 4.0),  # the sign belongs to the power, then "^" applies
        ("2^-1", 0.5),
        ("pi \t\r\n", PI),  # trailing whitespace is not trailing text
    ],
)
def test_known_values(text: str, value: float) -> None:
    assert reference(text) == value  # the reference agrees with these known values
    assert gate_with_params([text]).params_f == [value]


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("1/0", "DivisionByZero"),
        ("1/(1-1)", "DivisionByZero"),
        ("0/0.0", "DivisionByZero"),
        ("1/-0.0", "DivisionByZero"),
        ("theta", "theta"),
        ("PI", "PI"),  # names are case-sensitive
        ("sinx", "sinx"),  # a function name without "(" is an identifier
        ("x + 1/0", "x"),  # the first failure, left to right
        ("1/0 + x", "DivisionByZero"),
    ],
)
def test_evaluation_errors_carry_their_text(text: str, error: str) -> None:
    assert reference(text) == RefError(error)
    with pytest.raises(ValueError, match=f"^{re.escape(error)}$"):
        gate_with_params([text]).params_f


@pytest.mark.parametrize(
    "text",
    [
        "",
        "+1",  # a term cannot start with "+"
        ")",
        "*2",
        ".5",  # a real needs digits before the point
        "(1",
        "sin(",
        "2^",
        # Text after a complete expression is refused rather than silently dropped:
        "pi )",
        "1e3",
        "2pi",
        "1,5",
        "007",
        "1/0 )",  # a syntax error is reported before any evaluation
        "sinh(1)",
    ],
)
def test_syntax_errors(text: str) -> None:
    assert reference(text) == RefError("parse")
    with pytest.raises(ValueError) as info:
        gate_with_params([text]).params_f
    message = str(info.value)
    assert message.startswith(" --> 1:")
    assert "expected" in message.splitlines()[-1]


def test_syntax_message_is_exactly_the_parsers_text() -> None:
    with pytest.raises(ValueError) as info:
        gate_with_params(["pi )"]).params_f
    assert str(info.value) == (
        " --> 1:4\n"
        "  |\n"
        "1 | pi )\n"
        "  |    ^---\n"
        "  |\n"
        "  = expected plus, mul, or end of input"
    )


@pytest.mark.parametrize(
    "text",
    [
        "sin (pi)",
        "sin(pi)^2 + cos(pi)^2",
        "exp(1)",
        "exp(710)",  # overflows to infinity
        "ln(-1)",
        "sqrt(-1)",  # NaN, not an error
        "0^-1",  # infinity
        "tan(pi/2)",
        "sqrt(2)/2 - 1/sqrt(2)",
        "2.",
        "0.25",
        "00.5",
        "1" * 400,  # beyond the double range: infinity
        "1" * 400 + "." + "9" * 50,
        "0." + "0" * 400 + "1",  # below the double range: zero
        "0." + "0" * 320 + "5",  # a subnormal
        "9007199254740993",  # halfway between two doubles: rounds to even
        "0.1 + 0.2",
        "exp(710) - exp(710)",  # inf - inf is NaN
        "-sqrt(-1)",
        " \n 1 \t- \r- 2",
    ],
)
def test_values_match_the_c_library(text: str) -> None:
    check_against_reference([text])


def test_nesting_is_capped_instead_of_overflowing_the_stack() -> None:
    def nest(depth: int, open_: str, close: str) -> str:
        return open_ * depth + "1" + close * depth

    for open_, close in [("(", ")"), ("-", ""), ("sin(", ")"), ("2^(", ")")]:
        # 255 wrappers make 256 nested powers: accepted; one more is refused.
        check_against_reference([nest(MAX_NESTING - 1, open_, close)])
        for depth in (MAX_NESTING, 100_000):
            for text in (nest(depth, open_, close), open_ * depth):
                assert reference(text) == RefError(TOO_DEEP)
                with pytest.raises(ValueError, match=f"^{TOO_DEEP}$"):
                    gate_with_params([text]).params_f


def test_long_flat_expressions() -> None:
    check_against_reference(["1" + " + 1" * 100_000, "2" + "^1" * 100_000, "pi" + "*1" * 50_000 + "/3"])


# ---------------------------------------------------------------------------------------------
# Gate.params_f


def test_params_f_of_builtin_gates() -> None:
    assert Gate.from_name("rz(pi/3)").params_f == [1.0471975511965976]
    assert Gate.from_name("rz(-pi/16)").params_f == [-PI / 16]
    assert Gate.from_name("h").params_f == []


def test_params_f_stops_at_the_first_failing_parameter() -> None:
    g = gate_with_params(["pi", "1/0", "theta"])
    with pytest.raises(ValueError, match="^DivisionByZero$"):
        g.params_f
    assert gate_with_params(["pi/2", "2*pi"]).params_f == [PI / 2, 2 * PI]
    assert gate_with_params([]).params_f == []


def test_params_f_reports_the_parameters_of_the_gate_it_got() -> None:
    # The z matrix is a built-in gate's: the new gate is z, without the parameters passed.
    z = Gate("zz", ["1/0"], np.diag([1, -1]).astype(np.complex128))
    assert z.params == [] and z.params_f == []


# ---------------------------------------------------------------------------------------------
# Differential fuzzing


def _random_tree(rng: random.Random, depth: int) -> str:
    def sp() -> str:
        return rng.choice(["", "", "", " ", "\t", "\n ", "\r\n"])

    if depth <= 0 or rng.random() < 0.25:
        return rng.choice(
            ["pi", "0", "1", "2", "3", "10", "0.5", "2.", "1.25", "007.5", "x", "theta", "123456789012345678901234"]
        )
    kind = rng.randrange(6)
    a = _random_tree(rng, depth - 1)
    if kind == 0:
        return a + sp() + rng.choice("+-*/^") + sp() + _random_tree(rng, depth - 1)
    if kind == 1:
        return "(" + sp() + a + sp() + ")"
    if kind == 2:
        return rng.choice(["sin", "cos", "tan", "exp", "ln", "sqrt"]) + sp() + "(" + a + ")"
    if kind == 3:
        return "-" + sp() + a if a[:1] != "-" or rng.random() < 0.5 else "-(" + a + ")"
    return a + sp() + rng.choice("+-*/^") + sp() + _random_tree(rng, depth - 1)


def _mutate(rng: random.Random, text: str) -> str:
    pieces = ["(", ")", "-", "+", "*", "/", "^", ".", "e", " ", "0", "9", "sin", "pi", "_", "é", "\x00", "1e3", ","]
    for _ in range(rng.randint(1, 3)):
        at = rng.randint(0, len(text))
        op = rng.randrange(3)
        if op == 0:
            text = text[:at] + rng.choice(pieces) + text[at:]
        elif op == 1 and text:
            text = text[:at] + text[at + 1 :]
        else:
            text = text[:at] + chr(rng.randrange(32, 127)) + text[at + 1 :]
    return text


def test_differential_fuzz() -> None:
    rng = random.Random(9)
    trees = [_random_tree(rng, rng.randint(1, 6)) for _ in range(3000)]
    mutated = [_mutate(rng, rng.choice(trees)) for _ in range(800)]
    noise = ["".join(rng.choice("()-+*/^.0123456789 pisnqrtxe") for _ in range(rng.randint(0, 12))) for _ in range(300)]
    inputs = trees + mutated + noise
    # Mostly failures among mutations and noise: each failure needs a gate of its own, so keep them few.
    check_against_reference(inputs)
    outcomes = [reference(t) for t in inputs]
    assert sum(isinstance(o, float) for o in outcomes) > 1500  # the generator mostly makes valid input
    assert sum(o == RefError("parse") for o in outcomes) > 300
