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
from _circ_model import gate_unitary
from _symbolic_model import ECR_QISKIT, SX, angle_symbols, class_holds, family_matrix, from_qiskit_order, symbols_of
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
IBM = ["cx", ("u1", 4), ("u2", 4), ("u3", 4)]
# Three symbols: with two, a set of symbolic gates only has circuits of two gates.
ION = [("rx", 3), ("ry", 3), ("rz", 3), ("rxx", 3)]
IBM_EAGLE = ["sx", "x", "ecr", ("rz", 2)]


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


@pytest.mark.parametrize(
    ("name", "nqargs"),
    [("u1(p2+p2)", 1), ("u2(p0,p1+p2)", 1), ("u2(p6+p7,p0)", 1), ("u3(p0,p1,p2)", 1), ("u3(p1+p2,p0+p0,p7)", 1),
     ("rxx(p0)", 2), ("ryy(p0+p1)", 2), ("rzz(p5+p5)", 2), ("cp(p3)", 2)],
)
def test_multi_angle_and_two_qubit_families_match_the_model(name: str, nqargs: int) -> None:
    g = gate(name)
    angles = angle_symbols(name)
    assert angles is not None
    assert g.symbolic and g.nqargs == nqargs and str(g) == name
    assert (g.name, g.params) == (name.split("(")[0], name[name.index("(") + 1 : -1].split(","))
    for _ in range(3):
        values = fresh_values()
        want = family_matrix(g.name, *(sum(values[k] for k in a) for a in angles))
        np.testing.assert_allclose(g.matrix_at(values), want, atol=1e-12)


def test_the_ibm_fixed_gates_are_qiskits() -> None:
    sx, sxdg, ecr = gate("sx"), gate("sxdg"), gate("ecr")
    np.testing.assert_allclose(sx.matrix, SX, atol=1e-15)
    np.testing.assert_allclose(sxdg.matrix, SX.conj().T, atol=1e-15)
    np.testing.assert_allclose(sx.matrix @ sx.matrix, gate("x").matrix, atol=1e-15)
    np.testing.assert_allclose(ecr.matrix, from_qiskit_order(ECR_QISKIT), atol=1e-15)
    assert (sx.adjoint(), sxdg.adjoint(), ecr.adjoint()) == (sxdg, sx, ecr)
    assert (sx.nqargs, ecr.nqargs) == (1, 2)
    # Qiskit's decomposition of ECR on (q0, q1): s on q0, sx on q1, cx(q0, q1), x on q0, up to phase.
    # Built from the module's other gates and its qubit convention, this ties ecr's qubit order down.
    steps = [(gate("s"), [0]), (gate("sx"), [1]), (gate("cx"), [0, 1]), (gate("x"), [0])]
    u = np.eye(4, dtype=complex)
    for g, qubits in steps:
        u = gate_unitary(g.matrix, qubits, 2) @ u
    assert equal_up_to_phase(u, gate_unitary(ecr.matrix, [0, 1], 2))
    assert not equal_up_to_phase(u, gate_unitary(ecr.matrix, [1, 0], 2))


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
    # u1 has rz's matrix but is a gate of its own: files name the two apart.
    assert gate("u1(p0)") != gate("rz(p0)")
    # Multi-angle pools: no symbol in two angles of one gate, and each angle takes every expression.
    u2 = Gate.symbolic_gates("u2", 2)
    assert [str(g) for g in u2] == ["u2(p0,p1)", "u2(p0,p1+p1)", "u2(p1,p0)", "u2(p1,p0+p0)", "u2(p0+p0,p1)",
                                    "u2(p0+p0,p1+p1)", "u2(p1+p1,p0)", "u2(p1+p1,p0+p0)"]
    for family in ("u2", "u3"):
        for g in Gate.symbolic_gates(family, 4):
            assert all(len(set(a) & set(b)) == 0 for a, b in itertools.combinations(angle_symbols(str(g)) or [], 2))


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
        ("u3(p0,p1)", "u3 takes 3 angles, got 2"),
        ("u2(p0,p1,p2)", "u2 takes 2 angles, got 3"),
        ("rxx(p0,p1)", "rxx takes 1 angle, got 2"),
        ("u3(p0,p0,p1)", "symbol p0 appears in two angles"),
        ("u2(p0,p0+p1)", "symbol p0 appears in two angles"),
        ("u3(p2,p0+p1,p1+p3)", "symbol p1 appears in two angles"),
        ("u2(p0, p1)", "written p<i> or p<i>+p<j>"),
        ("u3(p0,,p1)", "written p<i> or p<i>+p<j>"),
        ("u3(p0,p1,p9)", "symbol p9 is out of range"),
        ("u2(p0,p2+p1)", "write the lower symbol first, p1+p2"),
        ("rzx(p0)", "gate rzx takes no symbolic parameter; the symbolic families are rz, rx, ry, u1, u2, u3"),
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
        (lambda: Gate.symbolic_gates("rzx", 1), "the families are rz, rx, ry, u1, u2, u3, rxx, ryy, rzz and cp"),
        (lambda: Gate.symbolic_gates("u3", 2), "u3 takes 3 angles .* at least 3 symbols, got 2"),
        (lambda: Gate.symbolic_gates("u2", 9), "at most 8 symbols"),
        (lambda: gate("u3(p0,p1,p2)").matrix_at([0.1, 0.2]), "uses p2 but only 2 values were given"),
        (lambda: Gate("u3", ["p0", "p1", "p2"], np.eye(2, dtype=complex)), "names a symbol"),
        (lambda: Gate("cp", ["p0"], np.eye(4, dtype=complex)), "names a symbol"),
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


def generate(spec: list[object], nqubits: int, size: int, ev: Evaluator | None = None,
             fixed_wires: bool = False, renamed_copies: bool = False) -> ECCs:
    search = RawECCs.generate_fixed_wires if fixed_wires else RawECCs.generate
    raw, _ = search(ev or Evaluator(nqubits), gate_set(spec), size, renamed_copies=renamed_copies)
    return raw.simplify()


SETS = {"nam": (NAM, 3, 4), "rigetti": (RIGETTI, 2, 4), "ibm": (IBM, 1, 2), "ion": (ION, 2, 3),
        "ibm-eagle": (IBM_EAGLE, 2, 3)}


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
                # p_k+p_k is one use of p_k; two angles of one gate count as two uses.
                used += [k for angle in angle_symbols(str(instr.gate)) or [] for k in sorted(set(angle))]
                assert "-" not in str(instr.gate) and "\u2020" not in str(instr.gate)
            assert len(used) == len(set(used)), as_text(circuit)
            seen_symbolic += bool(used)
    assert seen_symbolic > 30


def classes_with(eccs: ECCs, circuit: tuple[str, ...]) -> list[set[tuple[str, ...]]]:
    """The classes holding `circuit` up to a relabelling of qubits, as sets of circuit texts
    relabelled the same way; the classes' copies with symbols renamed included."""
    n = eccs.nqubits
    out = []
    for ecc in eccs.with_renamings().to_list():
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
        # u1 is the phase gate, as rz
        ([("u1", 1), ("rz", 1)], 1, 1, ("u1(p0)(0)",), [("rz(p0)(0)",)]),
        # a phase after u3 adds to its φ
        ([("u1", 4), ("u3", 4)], 1, 2, ("u3(p1,p0+p2,p3)(0)",),
         [("u3(p1,p2,p3)(0)", "u1(p0)(0)"), ("u3(p1,p0,p3)(0)", "u1(p2)(0)")]),
        # rzz is cx rz cx up to phase
        (["cx", ("rzz", 1), ("rz", 1)], 2, 3, ("rzz(p0)(0, 1)",),
         [("cx(0, 1)", "rz(p0)(1)", "cx(0, 1)"), ("cx(1, 0)", "rz(p0)(0)", "cx(1, 0)")]),
        # rxx angles add, on either qubit order
        ([("rxx", 2)], 2, 2, ("rxx(p0+p1)(0, 1)",),
         [(f"rxx({a})({q})", f"rxx({b})({r})") for a, b in (("p0", "p1"), ("p1", "p0"))
          for q in ("0, 1", "1, 0") for r in ("0, 1", "1, 0")]),
    ],
)
def test_the_search_finds_the_textbook_identities(
    spec: list[object], nqubits: int, size: int, circuit: tuple[str, ...], equivalent: list[tuple[str, ...]]
) -> None:
    eccs = generate(spec, nqubits, size)
    found = classes_with(eccs, circuit)
    assert len(found) == 1, f"{circuit} should be in exactly one class"
    assert any(e in found[0] for e in equivalent), found[0]


SYMBOLS = {"nam": 2, "rigetti": 2, "ibm": 4, "ion": 3, "ibm-eagle": 2}


@pytest.mark.parametrize("name", sorted(SYMBOLS))
@pytest.mark.parametrize("fixed_wires", [False, True])
def test_one_class_per_renamed_group_gives_back_the_search_of_every_copy(
    name: str, fixed_wires: bool, tmp_path: object
) -> None:
    from varnok import quartz

    spec, n, size = SETS[name]
    ev = Evaluator(n)
    full = generate(spec, n, size, ev, fixed_wires, renamed_copies=True)
    reduced = generate(spec, n, size, ev, fixed_wires)
    assert len(reduced) < len(full)
    # Each stored class is the copy whose first circuit takes its symbols in order.
    for ecc in reduced.to_list():
        first = [k for instr in ecc.circuits()[0] for angle in angle_symbols(str(instr.gate)) or [] for k in angle]
        assert sorted(set(first)) == list(range(len(set(first)))), ecc
    expanded = reduced.with_renamings(SYMBOLS[name])
    assert expanded == full
    quartz.write(full, f"{tmp_path}/full.json")
    quartz.write(expanded, f"{tmp_path}/expanded.json")
    assert open(f"{tmp_path}/full.json").read() == open(f"{tmp_path}/expanded.json").read()
    # The same set twice is once.
    assert full.with_renamings(SYMBOLS[name]) == full


def test_a_class_s_renamings_are_sound_and_distinct() -> None:
    eccs = generate(IBM, 1, 2)
    # u3(p1, p0+p2, p3) = u3(p1, p2, p3) u1(p0) and its copies with the four symbols renamed.
    ecc = next(e for e in eccs.to_list() if any(len(c) == 1 and str(c[0].gate).startswith("u3") and "+" in str(c[0].gate)
                                                  for c in e.circuits()) and len(e.circuits()) > 1)
    copies = ecc.renamings(4)
    assert copies[0] == ecc and len(copies) > 1
    texts = [sorted(as_text(c) for c in copy.circuits()) for copy in copies]
    assert len({tuple(t) for t in texts}) == len(copies), "each copy once"
    for copy in copies:
        assert class_holds(copy.circuits(), 1, fresh_values())
    # The symbols used are every choice of as many symbols of p0 ... p3.
    used = {frozenset(k for c in copy.circuits() for i in c for a in angle_symbols(str(i.gate)) or [] for k in a)
            for copy in copies}
    width = len(next(iter(used)))
    assert {len(u) for u in used} == {width} and len(used) == math.comb(4, width)
    assert ecc.renamings(0) == [ecc]
    with pytest.raises(ValueError, match="symbols"):
        ecc.renamings(9)


def test_queries_find_a_class_stored_as_another_renamed_copy() -> None:
    ev = Evaluator(2)
    gates = gate_set(NAM)
    reduced, _ = RawECCs.generate(ev, gates, 3)
    full, _ = RawECCs.generate(ev, gates, 3, renamed_copies=True)
    asked = 0
    for ecc in full.simplify().to_list():
        for circuit in ecc.circuits():
            found = reduced.find_equivalents(ev, circuit)
            expected = full.find_equivalents(ev, circuit)
            assert found is not None and expected is not None, as_text(circuit)
            # The class as the search of every copy stores it: the same circuits, in the query's
            # symbols, each acting as the query does.
            assert sorted(map(as_text, found.circuits())) == sorted(map(as_text, expected.circuits()))
            assert class_holds([circuit, *found.circuits()], 2, fresh_values())
            asked += any("p1" in str(i.gate) for i in circuit) and not any("p0" in str(i.gate) for i in circuit)
    assert asked > 10  # circuits whose class is stored only with p0
    # Four gates make a class that the size-3 search never reached, in any copy.
    h, rz0, rz1 = Instr(gate("h"), [0]), Instr(gate("rz(p0)"), [0]), Instr(gate("rz(p1)"), [0])
    for circuit in ([h, rz0, h, rz1], [h, rz1, h, rz0]):
        assert full.find_equivalents(ev, circuit) is None and reduced.find_equivalents(ev, circuit) is None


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


@pytest.mark.parametrize(
    "names",
    [
        [("h", (0,)), ("rx(p0+p1)", (1,)), ("cx", (0, 1)), ("ry(p2+p2)", (0,)), ("rz(p3)", (1,))],
        [("u2(p0,p1+p2)", (1,)), ("rxx(p3)", (1, 0)), ("u3(p4,p5,p6+p6)", (0,)), ("ecr", (1, 0)), ("sx", (0,)),
         ("cp(p7)", (0, 1)), ("ryy(p0+p0)", (0, 1))],
        [("u1(p1)", (0,)), ("rzz(p2+p3)", (1, 0)), ("ecr", (0, 1)), ("sxdg", (1,)), ("u3(p0+p5,p4,p6)", (1,))],
    ],
)
def test_symbolic_circuits_evaluate_like_the_model_under_the_evaluator_values(
    names: list[tuple[str, tuple[int, ...]]]
) -> None:
    ev = Evaluator(2)
    values = ev.symbol_values()
    circuit = [gate(name)(*qubits) for name, qubits in names]
    from _symbolic_model import circuit_unitary

    # Equal operators under the evaluator's values give equal keys: compare with a fixed gate of the same matrix.
    u = circuit_unitary(circuit, 2, values)
    blob = Gate(f"blob_{RNG.integers(1 << 62)}", [], u[np.ix_([0, 2, 1, 3], [0, 2, 1, 3])])
    assert ev.evaluate(circuit)[0].hash_value() == ev.evaluate([blob(0, 1)])[0].hash_value()


# ---------------------------------------------------------------------------------------------
# Files and the command line


@pytest.mark.parametrize("spec", [NAM, ["cx", ("u2", 2), ("u3", 3)], ["ecr", "sx", ("cp", 2), ("ryy", 2)]])
def test_binary_files_hold_symbolic_sets_and_read_back_in_a_fresh_process(tmp_path: object, spec: list[object]) -> None:
    from _helpers import run_python

    eccs = generate(spec, 2, 3)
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
    assert lines[0] == "gates: rx, rz over p0..p1 (10 gates), cz"
    assert lines[1] == "symbols: 2 (p0, p1)"
    eccs = ECCs.from_postcard(path)
    assert len(eccs) == int(lines[3].split()[1])
    searched = {str(g) for g in Gate.symbolic_gates("rx", 2) + Gate.symbolic_gates("rz", 2)} | {"cz", "swap"}
    assert {str(i.gate) for ecc in eccs.to_list() for c in ecc.circuits() for i in c} <= searched


@pytest.mark.parametrize(
    ("args", "line"),
    [
        (["--gate-set", "ibm"], "gates: u1, u2, u3 over p0..p3 (452 gates), cx"),
        # A named set is searched as it stands; --gates adds the adjoints of fixed gates.
        (["--gate-set", "ibm-eagle"], "gates: rz over p0..p1 (5 gates), sx, x, ecr"),
        (["--gates", "rz,sx,x,ecr", "--symbols", "2"], "gates: rz over p0..p1 (5 gates), sx, x, ecr, sxdg"),
        # A named set without symbolic gates: no symbols, t's adjoint already in it.
        (["--gate-set", "clifford-t"], "gates: h, x, t, tdg, cx"),
        (["--gates", "h,rz,t", "--symbols", "1"], "gates: h, rz over p0 (2 gates), t, tdg"),
        # Gates of a family named one by one are listed as they are.
        (["--gates", "h,rz(p0),rz(p0+p1)"], "gates: h, rz(p0), rz(p0+p1)"),
        (["--gates", "rz(p0),u1,cx", "--symbols", "2"], "gates: rz(p0), u1 over p0..p1 (5 gates), cx"),
    ],
)
def test_the_gates_line_names_each_whole_symbolic_family_once(tmp_path: object, args: list[str], line: str) -> None:
    proc = subprocess.run(
        [sys.executable, "-m", "varnok", "generate", *args, "--qubits", "2", "--max-size", "1",
         "--binary", f"{tmp_path}/out.bin"],
        capture_output=True, text=True, check=False,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == line


@pytest.mark.parametrize("name", ["ibm-falcon", "ibm-heron", "ibm-eagle"])
def test_a_named_hardware_set_searches_the_devices_gates_only(tmp_path: object, name: str) -> None:
    from varnok import verify_eccs
    from varnok.cli import GATE_SETS

    # The device runs no sxdg: its rules must neither match it nor produce it. The same gates given
    # with --gates are searched with their adjoints, as before.
    gates, symbols = GATE_SETS[name]
    used: dict[str, set[str]] = {}
    for form, args in (("named", ["--gate-set", name]),
                       ("given", ["--gates", ",".join(gates), "--symbols", str(symbols)])):
        path = f"{tmp_path}/{form}.bin"
        proc = subprocess.run(
            [sys.executable, "-m", "varnok", "generate", *args, "--qubits", "2", "--max-size", "3", "--binary", path,
             "--json", f"{tmp_path}/{form}.json"],
            capture_output=True, text=True, check=False,
        )
        assert proc.returncode == 0, proc.stderr
        eccs = ECCs.from_postcard(path)
        assert verify_eccs(eccs) == []
        used[form] = {str(i.gate).split("(")[0] for ecc in eccs.to_list() for c in ecc.circuits() for i in c}
        if form == "named":
            # Nothing is left out of the Quartz-ready file for sxdg any more.
            assert "sxdg" not in proc.stderr
    assert used["named"] <= set(gates) | {"swap"}
    assert "sxdg" in used["given"]
    assert {"sx", "x", "rz"} <= used["named"]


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


@pytest.mark.parametrize("name", sorted(SETS))
def test_verification_finds_the_new_sets_sound(name: str) -> None:
    from varnok import verify_eccs

    spec, n, size = SETS[name]
    assert verify_eccs(generate(spec, n, size)) == []


@pytest.mark.parametrize(
    ("spec", "nqubits", "merged"),
    [
        # Drawn at p0 = p1, u2(p0,p1) and u2(p1,p0) agree; so do rxx(p0) and rxx(p1), and u3's angles.
        ([("u2", 2)], 1, {"u2(p0,p1)", "u2(p1,p0)"}),
        ([("rxx", 2)], 2, {"rxx(p0)", "rxx(p1)"}),
        ([("u3", 3)], 1, {"u3(p0,p1,p2)", "u3(p1,p0,p2)"}),
    ],
)
def test_verification_refuses_new_families_merged_at_the_drawn_angles_only(
    spec: list[object], nqubits: int, merged: set[str]
) -> None:
    from varnok import verify_eccs

    planted = generate(spec, nqubits, 1, Evaluator(nqubits, symbol_values=[0.4, 0.4, 0.4]))
    unsound = verify_eccs(planted)
    gates_of = [{str(c[0].gate) for c in u.ecc.circuits()} for u in unsound]
    assert any(merged <= g for g in gates_of), gates_of
    assert len(planted.check()) == len(unsound) > 0


# ---------------------------------------------------------------------------------------------
# Quartz files of symbolic sets, read by an independent reader that follows Quartz's own rules


IBM_FALCON = [("rz", 2), "sx", "x", "cx"]
IBM_HERON = [("rz", 2), "sx", "x", "cz"]
# rz and u1 share our matrix, so their classes mix Quartz's halved and whole slots everywhere; cp
# and u3 add whole-angle slots on two qubits and beside a halved one.
MIXED_SLOTS = ["h", ("rz", 3), ("u1", 3), ("cp", 3)]
U3_RZ = [("rz", 3), ("u1", 3), ("u3", 3)]

# (gates, qubits, size, fixed-wire classes, the Quartz names the file uses). Given to generate(),
# the ibm-* gates are searched with sxdg beside sx, and Quartz lacks it: every member holding it is left out, and so is every member
# with ecr or rxx, the rest of their classes written. Where rz meets u1, most classes mix slots.
QUARTZ_SETS = {
    "nam (2, 4)": (NAM, 2, 4, False, {"h", "x", "rz", "cx"}),
    "nam (2, 4) fixed wires": (NAM, 2, 4, True, {"h", "x", "rz", "cx"}),
    "ibm (3, 3)": (IBM, 3, 3, True, {"u1", "u2", "u3", "cx"}),
    "ibm-falcon (3, 3)": (IBM_FALCON, 3, 3, True, {"rz", "sx", "x", "cx"}),
    "ibm-eagle (3, 3)": (IBM_EAGLE, 3, 3, True, {"rz", "sx", "x"}),
    "ibm-heron (3, 3)": (IBM_HERON, 3, 3, True, {"rz", "sx", "x", "cz"}),
    "ion (2, 3)": (ION, 2, 3, True, {"rx", "ry", "rz"}),
    "rz, u1, cp (2, 2)": (MIXED_SLOTS, 2, 2, False, {"h", "rz", "u1", "cp"}),
    "rz, u1, u3 (1, 2)": (U3_RZ, 1, 2, False, {"rz", "u1"}),
}


def our_slots(text: str) -> list[tuple[list[int], bool]]:
    """Per angle of one of our gates ("u3(p0,p1+p2,p3)(0)"): its symbols, and whether Quartz stores
    it halved (rz, rx, ry and u3's θ)."""
    name = text.split("(")[0]
    angles = angle_symbols(text[: text.rindex("(")]) or []
    return [(a, name in ("rz", "rx", "ry") or (name == "u3" and k == 0)) for k, a in enumerate(angles)]


def left_out_reason(circuits: list[tuple[str, ...]]) -> set[str]:
    """Why Quartz's rules leave an entry out, decided from our angles: a symbol only ever inside one
    sum ("sum only"), or a symbol of a halved slot inside a sum in a whole-angle slot, which in
    Quartz's stored values is a sum of three or four ("mixed")."""
    slots = [slot for c in circuits for g in c for slot in our_slots(g)]
    reasons = set()
    for k in {s for symbols, _ in slots for s in symbols}:
        places = {tuple(symbols) for symbols, _ in slots if k in symbols}
        if len(places) == 1 and len(next(iter(places))) == 2:
            reasons.add("sum only")
    halved = {s for symbols, half in slots if half for s in symbols}
    if any(not half and len(symbols) == 2 and halved & set(symbols) for symbols, half in slots):
        reasons.add("mixed")
    return reasons


@pytest.mark.parametrize("name", list(QUARTZ_SETS))
def test_quartz_ready_files_rewrite_soundly_at_fresh_angles_and_account_for_every_class(
    name: str, tmp_path: object
) -> None:
    from _quartz_model import QuartzFile, first_use_order, relabellings
    from varnok import quartz, verify_eccs

    spec, nqubits, size, fixed_wires, names = QUARTZ_SETS[name]
    eccs = generate(spec, nqubits, size, fixed_wires=fixed_wires)
    summary = quartz.write(eccs, f"{tmp_path}/rules.json")
    text = open(f"{tmp_path}/rules.json").read()
    f = QuartzFile(text)
    assert summary.entries == len(f.entries) and summary.circuits == sum(len(c) for _, c in f.entries)
    assert {g[0] for _, circuits in f.entries for c in circuits for g in f.gates(c)} == names

    written: dict[tuple[tuple[str, ...], ...], str] = {}
    rewrites = 0
    for key, circuits in f.entries:
        assert len({c[0][0] for c in circuits}) == 1, f"{key}: one qubit count per entry"
        used = set().union(*(f.used(c) for c in circuits))
        assert used == set(range(len(used))), f"{key}: the entry's symbols are P0..Pk"
        for c in circuits:
            # A sum uses each of its symbols; P+P uses P once.
            uses = [s for _, _, params in f.gates(c) for p in params for s in set(p)]
            assert len(uses) == len(set(uses)), f"{key}: a symbol used twice in one circuit"
        for s in used:
            places = {tuple(p) for c in circuits for _, _, params in f.gates(c) for p in params if s in p}
            assert not (len(places) == 1 and len(next(iter(places))) > 1), f"{key}: P{s} only inside one sum"
        # Every rewrite Quartz builds from the entry holds at fresh values of the stored parameters.
        directions = f.rewrites(circuits)
        assert directions, f"{key}: Quartz builds no rewrite from it"
        for source, target in directions:
            for _ in range(2):
                assert f.holds(source, target, fresh_values(f.nsymbols)), (key, source, target)
        rewrites += len(directions)
        # Turned back into our angles, the entry is a group of members of a class, unchanged.
        angles = f.as_angles(circuits)
        assert angles is not None, key
        written[first_use_order(angles)] = key

    # Every group of two or more members sharing a permutation, of the members made of gates Quartz
    # holds, is written or left out for a reason: an instance of another entry through a sum, a
    # mixed-slot sum, or the same entry as a written one up to renaming symbols and relabelling
    # qubits. A class goes only when fewer than two such members remain.
    ready = set(quartz.READY_GATES) | set(quartz.READY_FAMILIES)
    groups, skipped, skipped_members = [], 0, 0
    for ecc in eccs.to_list():
        members = ecc.circuits()
        if len(members) < 2:
            continue
        kept = [c for c in members if not {str(i.gate).split("(")[0] for i in c} - ready]
        skipped_members += len(members) - len(kept)
        if len(kept) < 2:
            skipped += len(kept) < len(members)
            continue
        by_perm: dict[tuple[str, ...], list[tuple[str, ...]]] = {}
        for c in kept:
            swaps = tuple(str(i) for i in c if str(i.gate) == "swap")
            by_perm.setdefault(swaps, []).append(tuple(str(i) for i in c if str(i.gate) != "swap"))
        groups += [first_use_order(g) for g in by_perm.values() if len(g) >= 2]
    assert set(written) <= set(groups)
    assert (summary.skipped_classes, summary.skipped_members) == (skipped, skipped_members)
    forms = set().union(*(relabellings(w, eccs.nqubits) for w in written))
    reasons = {"sum only": 0, "mixed": 0, "renamed": 0}
    for g in groups:
        if g in written:
            continue
        why = left_out_reason(list(g))
        if not why:
            assert tuple(sorted(g)) in forms, f"{g} is left out for no reason"
            why = {"renamed"}
        for r in why:
            reasons[r] += 1
    left_out = summary.sum_only_entries + summary.mixed_slot_entries + summary.renamed_duplicate_entries
    assert len(groups) - len(written) == left_out
    assert summary.mixed_slot_entries <= reasons["mixed"]
    assert summary.sum_only_entries <= reasons["sum only"]
    assert rewrites >= len(f.entries)

    # Read back by the package, the file is a sound set with every entry in it.
    back = quartz.loads(text)
    assert len(back) == len(f.entries) and verify_eccs(back) == []


def test_mixed_slot_entries_are_written_in_stored_values_or_left_out() -> None:
    from _quartz_model import QuartzFile
    from varnok import quartz

    eccs = generate(MIXED_SLOTS, 2, 2)
    summary = quartz.write(eccs, os.devnull)
    f = QuartzFile(quartz.dumps(eccs))
    # rz(p0) = u1(p0): Quartz's rz(P0) beside u1(P0+P0).
    entry = next(circuits for _, circuits in f.entries if {g[0] for c in circuits for g in f.gates(c)} == {"rz", "u1"}
                 and all(len(c[1]) == 1 for c in circuits))
    assert sorted((g[0], g[2]) for c in entry for g in f.gates(c)) == [("rz", [[0]]), ("u1", [[0, 0]])]
    # rz(p0) rz(p1) = u1(p0+p1): half of p0 and p1 in rz, 2·P0 + 2·P1 in u1. Left out and counted.
    assert summary.mixed_slot_entries > 0
    assert "half-angle slot appears inside a sum in a full-angle slot left out" in str(summary)


def test_what_the_quartz_file_leaves_out_does_not_depend_on_the_draw(tmp_path: object) -> None:
    from varnok import quartz

    # Classes come with qubit and symbol labels that follow the draw; entries equal up to renaming
    # both are left out whatever the labels.
    counts = set()
    for run in range(4):
        s = quartz.write(generate(NAM, 3, 4, fixed_wires=run % 2 == 1), f"{tmp_path}/nam{run % 2}.json")
        counts.add((run % 2, s.entries, s.circuits, s.renamed_duplicate_entries, s.sum_only_entries))
    assert len(counts) == 2, counts


def test_the_quartz_summary_counts_what_was_left_out(tmp_path: object) -> None:
    from varnok import quartz

    # Every renamed copy searched, as files of earlier versions hold them.
    eccs = generate([("rz", 3)], 1, 2, renamed_copies=True)
    from _quartz_model import QuartzFile

    summary = quartz.write(eccs, f"{tmp_path}/rz.json")
    f = QuartzFile(open(f"{tmp_path}/rz.json").read())
    assert summary.entries == len(f.entries) and summary.circuits == sum(len(c) for _, c in f.entries)
    # rz(a) rz(b) = rz(a+b) is written once, not again for (p0, p2) and (p1, p2); rz(p1) rz(p0+p0)
    # = rz(p0+p0) rz(p1) is an instance of rz(p1) rz(p0) = rz(p0) rz(p1), with p0 only inside a sum.
    assert summary.renamed_duplicate_entries >= 2 and summary.sum_only_entries >= 2
    assert "up to renaming symbols left out" in str(summary) and "only inside one sum left out" in str(summary)
    assert ("rz", [0], [[0, 1]]) in [g for _, cs in f.entries for c in cs for g in f.gates(c)]
    for _, circuits in f.entries:
        assert {g[0] for c in circuits for g in f.gates(c)} == {"rz"}


def quartz_entry(params: list[object], *circuits: list[tuple[str, list[str]]]) -> str:
    """A one-entry Quartz file: the header's declarations (with sample values that agree with the
    sums), then each circuit as (name, inputs) gates on the qubits they name."""
    import json

    samples: list[float] = []
    for k, d in enumerate(params):
        samples.append(0.1 * (k + 1) if d == "" else sum(samples[int(x[1:])] for x in d[2]))  # type: ignore[index]

    def circuit(gates: list[tuple[str, list[str]]]) -> list[object]:
        q = 1 + max([int(x[1:]) for _, ins in gates for x in ins if x[0] == "Q"] + [0])
        return [[q, len(gates)], [[name, [x for x in ins if x[0] == "Q"], ins] for name, ins in gates]]

    nq = max(circuit(c)[0][0] for c in circuits)  # type: ignore[index]
    body = [circuit(c) for c in circuits]
    for c in body:
        c[0][0] = nq  # type: ignore[index]
    return json.dumps([[[len(params), *params], [len(params), *samples]], {"0_0": body}])


TWICE = ["add", ["P3"], ["P0", "P0"]]
FREE3 = ["", "", ""]
RZ_RY_RZ = [("rz", ["Q0", "P0"]), ("ry", ["Q0", "P1"]), ("rz", ["Q0", "P2"])]


@pytest.mark.parametrize(
    ("text", "sound"),
    [
        # The example of QUARTZ.md: rz(a) rz(b) = rz(a+b).
        ('[[[3, "", "", ["add", ["P2"], ["P0", "P1"]]], [3, 0.41, -1.2, -0.79]], {"0_0": [[[1,1], [["rz", ["Q0"], '
         '["Q0", "P2"]]]], [[1,2], [["rz", ["Q0"], ["Q0", "P0"]], ["rz", ["Q0"], ["Q0", "P1"]]]]]}]', True),
        # rz(a) = rz(b): holds only where a = b.
        ('[[[2, "", ""], [2, 0.5, 0.5]], {"0_0": [[[1,1], [["rz", ["Q0"], ["Q0", "P0"]]]], '
         '[[1,1], [["rz", ["Q0"], ["Q0", "P1"]]]]]}]', False),
        # rx and rz on one qubit do not commute.
        ('[[[2, "", ""], [2, 0.5, 0.7]], {"0_0": [[[1,2], [["rx", ["Q0"], ["Q0", "P0"]], ["rz", ["Q0"], ["Q0", "P1"]]]], '
         '[[1,2], [["rz", ["Q0"], ["Q0", "P1"]], ["rx", ["Q0"], ["Q0", "P0"]]]]]}]', False),
        # Quartz's rz(s) is its u1(2s) up to phase, and p is u1.
        (quartz_entry([*FREE3, TWICE], [("rz", ["Q0", "P0"])], [("u1", ["Q0", "P3"])]), True),
        (quartz_entry([*FREE3, TWICE], [("rz", ["Q0", "P0"])], [("p", ["Q0", "P3"])]), True),
        (quartz_entry([""], [("rz", ["Q0", "P0"])], [("u1", ["Q0", "P0"])]), False),
        # A phase after u3 adds to its φ; cp is symmetric and commutes with u1.
        (quartz_entry([*FREE3, "", ["add", ["P4"], ["P1", "P3"]]], [("u3", ["Q0", "P0", "P1", "P2"]), ("u1", ["Q0", "P3"])],
                      [("u3", ["Q0", "P0", "P4", "P2"])]), True),
        (quartz_entry(["", ""], [("cp", ["Q0", "Q1", "P0"]), ("u1", ["Q1", "P1"])],
                      [("u1", ["Q1", "P1"]), ("cp", ["Q1", "Q0", "P0"])]), True),
        # Euler angles: rz(a) ry(b) rz(c) is u3(b, 2c, 2a) in stored values, whose θ is halved like
        # ry's and whose φ and λ are not; without the doubling it is false.
        (quartz_entry([*FREE3, TWICE, ["add", ["P4"], ["P2", "P2"]]], RZ_RY_RZ, [("u3", ["Q0", "P1", "P4", "P3"])]), True),
        (quartz_entry(FREE3, RZ_RY_RZ, [("u3", ["Q0", "P1", "P2", "P0"])]), False),
        # u2(φ, λ) is u3 at θ = π/2 (stored π/4); with symbols, two u2 differ unless their angles agree.
        (quartz_entry(["", ""], [("u2", ["Q0", "P0", "P1"])], [("u2", ["Q0", "P1", "P0"])]), False),
        (quartz_entry(["", ""], [("sx", ["Q0"]), ("sx", ["Q0"])], [("x", ["Q0"])]), True),
    ],
)
def test_parametric_quartz_files_read_back_and_verify(text: str, sound: bool) -> None:
    from _quartz_model import QuartzFile
    from varnok import quartz, verify_eccs

    # The independent reader agrees with the stated soundness at fresh values of the stored parameters.
    f = QuartzFile(text)
    (_, circuits), = f.entries
    values = fresh_values(f.nsymbols)
    assert all(f.holds(circuits[0], c, values) for c in circuits[1:]) == sound
    eccs = quartz.loads(text)
    assert len(eccs) == 1
    assert (verify_eccs(eccs) == []) == sound


def test_mutated_symbolic_files_load_or_fail_cleanly(tmp_path: object) -> None:
    import random

    from _helpers import load_damaged
    from varnok import quartz, verify_eccs

    source = f"{tmp_path}/src.bin"
    generate(NAM, 2, 3).dump_postcard(source)
    original = open(source, "rb").read()
    rng = random.Random(20261213)
    path = f"{tmp_path}/fuzz.bin"
    loaded = 0
    for _ in range(400):
        data = bytearray(original)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(data))
            if rng.random() < 0.7:
                data[at] = rng.choice(b"p0123456789+()xyzh") if rng.random() < 0.5 else rng.randrange(256)
            else:
                del data[at : at + rng.randint(1, 8)]
        open(path, "wb").write(bytes(data))
        eccs = load_damaged(path)
        if eccs is None:
            continue
        loaded += 1
        # What loads survives every consumer of symbolic sets.
        eccs.check()
        verify_eccs(eccs)
        quartz.dumps(eccs)
    assert loaded > 0


def test_the_quartz_ready_file_leaves_out_the_gates_quartz_lacks_with_one_warning_per_family(tmp_path: object) -> None:
    from _quartz_model import QuartzFile
    from varnok import quartz, verify_eccs

    # Quartz has sx, u2 and cp, but not sxdg, ecr, nor the symbolic rxx: their members are left out,
    # each gate named in the summary (a family once, with its gate count), and the rest is written.
    eccs = generate(["h", "sx", "ecr", ("rz", 3), ("u2", 3), ("rxx", 3), ("cp", 3)], 2, 2)
    summary = quartz.write(eccs, f"{tmp_path}/mixed.json")
    text = open(f"{tmp_path}/mixed.json").read()
    f = QuartzFile(text)
    names = {name for _, circuits in f.entries for c in circuits for name, _, _ in f.gates(c)}
    assert {"rz", "cp"} <= names <= {"h", "sx", "rz", "u2", "cp"}
    assert list(summary.unsupported) == ["sxdg", "ecr", "rxx"]
    assert summary.unsupported_families == {"rxx": len(Gate.symbolic_gates("rxx", 3))}
    # A member or class counts once under a name however many of the family's gates it uses; a class
    # is left out when fewer than two of its members are free of gates Quartz lacks.
    def uses(c: list[Instr], prefix: str | tuple[str, ...]) -> bool:
        return any(str(i.gate).startswith(prefix) for i in c)

    multi = [e.circuits() for e in eccs.to_list() if len(e.circuits()) > 1]
    rxx_members = sum(uses(c, "rxx(") for m in multi for c in m)
    rxx_classes = sum(any(uses(c, "rxx(") for c in m) and sum(not uses(c, ("rxx(", "sxdg", "ecr")) for c in m) < 2
                      for m in multi)
    assert summary.warnings[2] == (f"warning: symbolic rxx ({len(Gate.symbolic_gates('rxx', 3))} gates) cannot be "
                                   f"written soundly for Quartz; {rxx_members} members using them left out, and "
                                   f"{rxx_classes} classes left with fewer than two members")
    assert summary.warnings[1].startswith("warning: gate ecr cannot be written soundly for Quartz; ")
    assert (summary.unsupported["rxx"], summary.unsupported_members["rxx"]) == (rxx_classes, rxx_members)
    assert summary.skipped_classes > 0 and summary.entries > 0
    with pytest.raises(ValueError, match=r"rxx \(symbolic, \d+ gates, \d+ members, \d+ classes\)"):
        quartz.write(eccs, f"{tmp_path}/strict.json", strict=True)
    assert verify_eccs(quartz.loads(text)) == []
