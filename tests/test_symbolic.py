"""Symbolic rotation angles: the gate model, the search over symbolic gate sets, and bad input."""

from __future__ import annotations

import itertools
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from _circ_model import equal_up_to_phase
from _symbolic_model import class_holds, family_matrix, symbols_of
from varnok import ECCs, Evaluator, Gate, Instr, RawECCs, StateVec

RNG = np.random.default_rng()


def gate(name: str) -> Gate:
    g = Gate.from_name(name)
    assert g is not None, name
    return g


def fresh_values(k: int = 8) -> list[float]:
    """Angle values drawn here, independently of any evaluator."""
    return list(RNG.uniform(-2 * np.pi, 2 * np.pi, size=k))


NAM = ["h", "x", "cx", ("rz", 2)]
RIGETTI = ["cz", ("rx", 2), ("rz", 2)]


def gate_set(spec: list[object]) -> list[Gate]:
    out: list[Gate] = []
    for item in spec:
        if isinstance(item, tuple):
            out += Gate.symbolic_gates(*item)
        else:
            out.append(gate(str(item)))
    return out


def as_text(circuit: list[Instr]) -> tuple[str, ...]:
    return tuple(str(i) for i in circuit)


# ---------------------------------------------------------------------------------------------
# The gate model


@pytest.mark.parametrize("family", ["rz", "rx", "ry"])
@pytest.mark.parametrize("expr", ["p0", "p3", "p0+p1", "p2+p2", "p6+p7"])
def test_family_matrix_at_values_matches_the_model(family: str, expr: str) -> None:
    g = gate(f"{family}({expr})")
    assert g.symbolic and g.nqargs == 1 and str(g) == f"{family}({expr})"
    assert (g.name, g.params) == (family, [expr])
    for _ in range(3):
        values = fresh_values()
        theta = sum(values[k] for k in symbols_of(str(g)))
        np.testing.assert_allclose(g.matrix_at(values), family_matrix(family, theta), atol=1e-12)


def test_symbolic_gates_are_keyed_by_expression_never_merged_by_matrix() -> None:
    pool = Gate.symbolic_gates("rz", 2)
    assert [str(g) for g in pool] == ["rz(p0)", "rz(p1)", "rz(p0+p0)", "rz(p0+p1)", "rz(p1+p1)"]
    assert Gate.symbolic_gates("rz", 2) == pool  # the same handles on every call
    assert len({*pool, *Gate.symbolic_gates("rx", 2)}) == 10
    # A fixed gate with the matrix that rz(p0) takes at p0 = pi/3 stays the built-in rz(pi/3).
    fixed = Gate("u", [], np.diag([1, np.exp(1j * np.pi / 3)]))
    assert fixed == gate("rz(pi/3)") and fixed != gate("rz(p0)")
    assert not fixed.symbolic
    np.testing.assert_allclose(gate("rz(p0)").matrix_at([np.pi / 3]), fixed.matrix, atol=1e-12)


def test_the_evaluator_binds_its_own_values_and_they_do_not_leak() -> None:
    rz = gate("rz(p0)")
    a = Evaluator(1, symbol_values=[np.pi / 3])
    b = Evaluator(1, symbol_values=[np.pi / 5])
    assert a.symbol_values()[0] == np.pi / 3 and len(a.symbol_values()) == 8
    keys = []
    for ev in (a, b, a, b):
        keys.append(ev.evaluate([rz(0)])[0].hash_value())
    assert keys[0] == keys[2] != keys[1] == keys[3]
    # Under each evaluator rz(p0) acts as the built-in fixed gate of its value.
    assert keys[0] == a.evaluate([gate("rz(pi/3)")(0)])[0].hash_value()
    assert keys[1] == b.evaluate([gate("rz(pi/5)")(0)])[0].hash_value()
    # Fresh evaluators draw their own values.
    assert Evaluator(1).symbol_values() != Evaluator(1).symbol_values()


# ---------------------------------------------------------------------------------------------
# Bad input: a clear ValueError before any work


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("rz(p8)", "symbol p8 is out of range"),
        ("rz(p0+p12)", "symbol p12 is out of range"),
        ("h(p0)", "gate h takes no symbolic parameter"),
        ("cx(p1)", "gate cx takes no symbolic parameter"),
        ("rz(p1+p0)", "write the lower symbol first, rz(p0+p1)"),
        ("rz(2*p0)", "written p<i> or p<i>+p<j>"),
        ("rz(p0 + p1)", "written p<i> or p<i>+p<j>"),
        ("rz(p0+p1+p2)", "written p<i> or p<i>+p<j>"),
        ("rx(p0, p1)", "written p<i> or p<i>+p<j>"),
        ("rz(p0", "written p<i> or p<i>+p<j>"),
        ("rz(pi/2+p0)", "written p<i> or p<i>+p<j>"),
        ("rz(p01)", "written p<i> or p<i>+p<j>"),
    ],
)
def test_malformed_symbolic_names_are_refused(name: str, message: str) -> None:
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")):
        Gate.from_name(name)


@pytest.mark.parametrize("name", ["rz", "rz(pi)", "rx(pi/2)", "pi", "p0", "rz(pi/3) "])
def test_names_that_name_no_symbol_are_looked_up_as_before(name: str) -> None:
    assert Gate.from_name(name) is None


def test_symbolic_gates_refused_where_a_fixed_matrix_is_needed() -> None:
    rz = gate("rz(p0+p1)")
    cases = [
        (lambda: rz.matrix, "has no fixed matrix"),
        (lambda: rz.params_f, "has a symbolic angle"),
        (rz.adjoint, "no adjoint gate"),
        (lambda: rz(0).adjoint(), "no adjoint gate"),
        (lambda: StateVec.random(1).__imul__(rz(0)), "has no fixed matrix"),
        (lambda: rz.matrix_at([0.5]), "uses p1 but only 1 values were given"),
        (lambda: rz.matrix_at([0.0] * 9), "at most 8 values"),
        (lambda: rz.matrix_at([0.0, float("nan")]), "must be finite"),
        (lambda: Gate("rz", ["p0"], np.eye(2, dtype=complex)), "names a symbol"),
        (lambda: Gate("rx", ["pi", "2*p3"], np.eye(2, dtype=complex)), "names a symbol"),
        (lambda: Gate.symbolic_gates("rz", 9), "at most 8 symbols"),
        (lambda: Gate.symbolic_gates("h", 1), "not a symbolic family"),
        (lambda: Evaluator(1, symbol_values=[0.0] * 9), "at most 8 values"),
        (lambda: Evaluator(1, symbol_values=[math.inf]), "must be finite"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


def test_a_symbolic_set_is_refused_by_the_prover_with_a_clear_error() -> None:
    raw, _ = RawECCs.generate(Evaluator(1), gate_set([("rz", 2)]), 2)
    with pytest.raises(ValueError, match="no adjoint gate"):
        raw.simplify().to_identity_circuits()


# ---------------------------------------------------------------------------------------------
# The search


def generate(spec: list[object], nqubits: int, size: int, ev: Evaluator | None = None) -> ECCs:
    raw, _ = RawECCs.generate(ev or Evaluator(nqubits), gate_set(spec), size)
    return raw.simplify()


SETS = {"nam": (NAM, 3, 4), "rigetti": (RIGETTI, 2, 4)}


@pytest.fixture(scope="module", params=sorted(SETS))
def generated(request: pytest.FixtureRequest) -> tuple[str, ECCs]:
    spec, n, size = SETS[request.param]
    return request.param, generate(spec, n, size)


def test_every_class_holds_at_fresh_angles(generated: tuple[str, ECCs]) -> None:
    _, eccs = generated
    multi = [ecc for ecc in eccs.to_list() if len(ecc.circuits()) > 1]
    assert len(multi) > 30
    draws = [fresh_values() for _ in range(3)]
    unsound = [ecc for ecc in multi if not all(class_holds(ecc.circuits(), eccs.nqubits, v) for v in draws)]
    assert unsound == []


def test_no_circuit_uses_a_symbol_twice_and_no_negated_angle_appears(generated: tuple[str, ECCs]) -> None:
    _, eccs = generated
    seen_symbolic = 0
    for ecc in eccs.to_list():
        for circuit in ecc.circuits():
            used: list[int] = []
            for instr in circuit:
                used += sorted(set(symbols_of(str(instr.gate))))
                assert "-" not in str(instr.gate) and "\u2020" not in str(instr.gate)
            assert len(used) == len(set(used)), as_text(circuit)
            seen_symbolic += bool(used)
    assert seen_symbolic > 30


def classes_with(eccs: ECCs, circuit: tuple[str, ...]) -> list[set[tuple[str, ...]]]:
    """The classes holding `circuit` up to a relabelling of qubits, as sets of circuit texts
    relabelled the same way."""
    n = eccs.nqubits
    out = []
    for ecc in eccs.to_list():
        circuits = ecc.circuits()
        for perm in itertools.permutations(range(n)):
            texts = {as_text([i.apply_permutation(list(perm)) for i in c]) for c in circuits}
            if circuit in texts:
                out.append(texts)
                break
    return out


@pytest.mark.parametrize(
    ("spec", "nqubits", "size", "circuit", "equivalent"),
    [
        # rz(a) rz(b) = rz(a+b)
        (["h", ("rz", 2)], 1, 2, ("rz(p0+p1)(0)",), [("rz(p0)(0)", "rz(p1)(0)"), ("rz(p1)(0)", "rz(p0)(0)")]),
        # rz on a cx control commutes through it
        (NAM, 2, 2, ("rz(p0)(0)", "cx(0, 1)"), [("cx(0, 1)", "rz(p0)(0)")]),
        # h rz h = rx up to phase
        (["h", ("rx", 1), ("rz", 1)], 1, 3, ("rx(p0)(0)",), [("h(0)", "rz(p0)(0)", "h(0)")]),
        # rz commutes with cz on either qubit (Rigetti)
        (RIGETTI, 2, 2, ("rz(p1)(0)", "cz(0, 1)"), [("cz(0, 1)", "rz(p1)(0)")]),
    ],
)
def test_the_search_finds_the_textbook_identities(
    spec: list[object], nqubits: int, size: int, circuit: tuple[str, ...], equivalent: list[tuple[str, ...]]
) -> None:
    eccs = generate(spec, nqubits, size)
    found = classes_with(eccs, circuit)
    assert len(found) == 1, f"{circuit} should be in exactly one class"
    assert any(e in found[0] for e in equivalent), found[0]


def test_a_symbolic_class_is_not_an_accident_of_one_draw() -> None:
    # rz(p0) and rz(p1) agree only where p0 = p1: an evaluator drawn there merges them (and the three
    # sums), a fresh one does not.
    assert len(generate([("rz", 2)], 1, 1, Evaluator(1, symbol_values=[0.4, 0.4])).filter_single()) == 2
    assert len(generate([("rz", 2)], 1, 1).filter_single()) == 0


def class_counts_in_child(threads: str) -> list[int]:
    code = (
        "import varnok\n"
        "g = [varnok.Gate.from_name(n) for n in ('h', 'x', 'cx')] + varnok.Gate.symbolic_gates('rz', 2)\n"
        "counts = []\n"
        "for _ in range(2):\n"
        "    raw, _ = varnok.RawECCs.generate(varnok.Evaluator(3), g, 4)\n"
        "    e = raw.simplify()\n"
        "    counts += [len(e), len(e.filter_single())]\n"
        "print('counts', *counts)\n"
    )
    env = dict(os.environ, VARNOK_NUM_THREADS=threads)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    line = next(line for line in proc.stdout.splitlines() if line.startswith("counts "))
    return [int(x) for x in line.split()[1:]]


def test_class_counts_are_the_same_for_every_thread_count_and_draw() -> None:
    one, two = class_counts_in_child("1"), class_counts_in_child("2")
    assert one == two
    assert one[0:2] == one[2:4], "two evaluator draws"
    assert one[1] > 100


def test_symbolic_circuits_evaluate_like_the_model_under_the_evaluator_values() -> None:
    ev = Evaluator(2)
    values = ev.symbol_values()
    circuit = [gate("h")(0), gate("rx(p0+p1)")(1), gate("cx")(0, 1), gate("ry(p2+p2)")(0), gate("rz(p3)")(1)]
    from _symbolic_model import circuit_unitary

    # Equal operators under the evaluator's values give equal keys: compare with a fixed gate of the same matrix.
    u = circuit_unitary(circuit, 2, values)
    blob = Gate(f"blob_{RNG.integers(1 << 62)}", [], u[np.ix_([0, 2, 1, 3], [0, 2, 1, 3])])
    assert ev.evaluate(circuit)[0].hash_value() == ev.evaluate([blob(0, 1)])[0].hash_value()


# ---------------------------------------------------------------------------------------------
# Files and the command line


def test_binary_files_hold_symbolic_sets_and_read_back_in_a_fresh_process(tmp_path: object) -> None:
    from _helpers import run_python

    eccs = generate(NAM, 2, 3)
    path = f"{tmp_path}/nam.bin"
    eccs.dump_postcard(path)
    assert ECCs.from_postcard(path) == eccs
    # A fresh process has none of the symbolic gates registered: names bring them back, and the
    # classes still hold at the values of that process.
    texts = sorted(tuple(as_text(c) for c in ecc.circuits()) for ecc in eccs.to_list())
    result = run_python(
        "import varnok\n"
        f"e = varnok.ECCs.from_postcard({path!r})\n"
        "result = [sorted(tuple(tuple(str(i) for i in c) for c in ecc.circuits()) for ecc in e.to_list()),"
        " len(e.check())]\n"
    )
    assert [tuple(tuple(c) for c in ecc) for ecc in result[0]] == texts
    assert result[1] == 0


def test_generate_with_a_named_gate_set(tmp_path: object) -> None:
    path = f"{tmp_path}/rigetti.bin"
    proc = subprocess.run(
        [sys.executable, "-m", "varnok", "generate", "--gate-set", "rigetti", "--qubits", "2", "--max-size", "3",
         "--binary", path, "--check"],
        capture_output=True, text=True, check=False,
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "gates: rx(p0), rx(p1), rx(p0+p0), rx(p0+p1), rx(p1+p1), rz(p0), rz(p1), rz(p0+p0), rz(p0+p1), rz(p1+p1), cz"
    assert lines[1] == "symbols: 2 (p0, p1)"
    eccs = ECCs.from_postcard(path)
    assert len(eccs) == int(lines[3].split()[1])
    assert {str(i.gate) for ecc in eccs.to_list() for c in ecc.circuits() for i in c} <= {
        "cz", "swap", *lines[0][len("gates: "):].split(", ")}


# ---------------------------------------------------------------------------------------------
# Exact verification for all angles


def test_verification_refuses_a_class_that_holds_at_the_drawn_angle_only() -> None:
    from varnok import verify_eccs

    # Drawn at p0 = p1, rz(p0) and rz(p1) fall into one class, and so do the three sums. Exact
    # verification settles it for all angles (the random check does too, at fresh values).
    planted = generate([("rz", 2)], 1, 1, Evaluator(1, symbol_values=[0.4, 0.4]))
    unsound = verify_eccs(planted)
    gates_of = [frozenset(str(c[0].gate) for c in u.ecc.circuits()) for u in unsound]
    assert sorted(gates_of, key=len) == [{"rz(p0)", "rz(p1)"}, {"rz(p0+p0)", "rz(p0+p1)", "rz(p1+p1)"}]
    assert sorted(len(u.members) for u in unsound) == [1, 2]
    assert len(planted.check()) == 2
    assert verify_eccs(generate(NAM, 3, 4)) == []
    assert verify_eccs(generate(RIGETTI, 2, 4)) == []
