"""Every circuit the search finds stays a member of its finished class.

A class's symmetry relabels a member into another circuit; it never makes two circuits one. The
finished class is the raw class relabelled as a whole (one relabelling for all its members), so each
raw member is a rule of its own in the binary file, the Quartz files and the prover.
"""

from __future__ import annotations

import itertools
from collections import Counter

import pytest

import varnok
from varnok import ECC, ECCs, Evaluator, Gate, IdentityProver, Instr, RawECCs

from _circ_model import equal_up_to_phase, instrs_unitary


def ins(text: str) -> Instr:
    """'cx(0,1)' -> the instruction."""
    name, args = text.rstrip(")").split("(")
    gate = Gate.from_name(name)
    assert gate is not None
    return Instr(gate, [int(a) for a in args.split(",")])


def circuit(text: str) -> list[Instr]:
    return [ins(t) for t in text.split()]


def plain(c: list[Instr]) -> tuple[tuple[str, tuple[int, ...]], ...]:
    """A circuit as (gate name, qubits) pairs, swaps that realise a permutation left out."""
    return tuple((str(i.gate), tuple(i.qargs)) for i in c if str(i.gate) != "swap")


def relabel(c: tuple[tuple[str, tuple[int, ...]], ...], sigma: tuple[int, ...]) -> tuple:
    return tuple((g, tuple(sigma[q] for q in qs)) for g, qs in c)


def same_up_to_one_relabelling(a: list[tuple], b: list[tuple], n: int) -> bool:
    """Whether one relabelling of qubits takes the circuits of `a` to those of `b` (as multisets)."""
    target = Counter(b)
    return any(Counter(relabel(c, sigma) for c in a) == target for sigma in itertools.permutations(range(n)))


def generate(gates: str, qubits: int, size: int) -> tuple[Evaluator, RawECCs, ECCs]:
    ev = Evaluator(qubits)
    raw, _ = RawECCs.generate(ev, [Gate.from_name(g) for g in gates.split(",")], size)
    return ev, raw, raw.simplify()


@pytest.mark.parametrize(
    "gates,qubits,size,classes,multi",
    [("h,x,t,s,cx", 3, 4, 5846, 415), ("h,t,cx", 2, 3, 118, 13), ("h,t,cx", 3, 3, None, None)],
)
def test_finished_classes_hold_the_raw_classes_relabelled_as_a_whole(
    gates: str, qubits: int, size: int, classes: int | None, multi: int | None
) -> None:
    ev, raw, eccs = generate(gates, qubits, size)
    finished = eccs.to_list()
    if classes is not None:
        assert len(finished) == classes
        assert sum(1 for c in finished if len(c.circuits()) > 1) == multi
    compared = 0
    for ecc in finished:
        circuits = ecc.circuits()
        if len(circuits) < 2:
            continue
        found = raw.find_equivalents(ev, circuits[0])
        assert found is not None
        raw_circuits = [plain(c) for c in found.circuits()]
        assert len(raw_circuits) == len(circuits), ecc
        assert same_up_to_one_relabelling(raw_circuits, [plain(c) for c in circuits], qubits), ecc
        # Different circuits stay different: no member repeats.
        members = [(plain(c), tuple(str(i) for i in c)) for c in circuits]
        assert len(set(members)) == len(members), ecc
        compared += 1
    assert compared > 5


def holding_class(eccs: ECCs, texts: list[str]) -> ECC | None:
    """The class that holds all these circuits, up to one relabelling of them all."""
    wanted = [plain(circuit(t)) for t in texts]
    for ecc in eccs.to_list():
        have = {plain(c) for c in ecc.circuits()}
        if len(have) < len(wanted):
            continue
        for sigma in itertools.permutations(range(eccs.nqubits)):
            if all(relabel(w, sigma) in have for w in wanted):
                return ecc
    return None


# Rules that a per-member relabelling used to merge away: a circuit and its copy under a symmetry
# of the class are two circuits.
BASIC_RULES = [
    pytest.param(["cx(0,1) cx(0,2)", "cx(0,2) cx(0,1)"], id="shared control"),
    pytest.param(["cx(1,0) cx(2,0)", "cx(2,0) cx(1,0)"], id="shared target"),
    pytest.param(["h(0) cx(0,1) h(0)", "h(1) cx(1,0) h(1)"], id="wire-swapped copy"),
    pytest.param(["cx(0,1) t(1) cx(0,1)", "cx(1,0) t(0) cx(1,0)"], id="phase between cnots"),
]


@pytest.fixture(scope="module")
def clifford_t_3() -> ECCs:
    return generate("h,x,t,s,cx", 3, 3)[2]


@pytest.mark.parametrize("texts", BASIC_RULES)
def test_basic_rules_are_classes_of_the_finished_set(clifford_t_3: ECCs, texts: list[str]) -> None:
    ecc = holding_class(clifford_t_3, texts)
    assert ecc is not None, texts
    first = instrs_unitary(ecc.circuits()[0], 3)
    for c in ecc.circuits():
        assert equal_up_to_phase(instrs_unitary(c, 3), first)


def test_the_prover_gets_the_commuting_cnots_as_an_input() -> None:
    # At size 2 the class of cx(0,1) cx(0,2) holds both orders; the prover decides their identity
    # from its input (derived or assumed), so it never has to be told it again.
    eccs = generate("h,x,t,s,cx", 3, 2)[2]
    identity = varnok.Circ(circuit("cx(0,1) cx(0,2) cx(0,1) cx(0,2)")).rotate_representative()
    inputs = {ident for ident, _, _ in eccs.to_identity_circuits()}
    assert identity in inputs
    prover = IdentityProver.build_from_eccs(eccs)
    assert identity in prover.get_assumed() or prover.prove_identity(identity, 0, 1000) is None


# ---------------------------------------------------------------------------------------------
# The Quartz-ready file, read as the optimiser reads rules: on fixed wires, each rule up to one
# relabelling of its qubits and to the order of gates on disjoint qubits.


def dag_form(gates: tuple[tuple[str, tuple[int, ...]], ...]) -> tuple:
    """The circuit with gates on disjoint qubits in one order: always the least gate that no
    remaining gate before it touches."""
    left = list(gates)
    out = []
    while left:
        ready = [i for i, (_, qs) in enumerate(left) if not any(set(qs) & set(left[j][1]) for j in range(i))]
        best = min(ready, key=lambda i: left[i])
        out.append(left.pop(best))
    return tuple(out)


def read_rule_file(text: str) -> list[list[tuple]]:
    """The entries of a Quartz file: each a list of circuits of (gate, qubits), parameters dropped."""
    import json

    _, entries = json.loads(text)
    return [
        [tuple((name, tuple(int(x[1:]) for x in inputs if x.startswith("Q"))) for name, _, inputs in gates)
         for _, gates in circuits]
        for circuits in entries.values()
    ]


def rule_in_file(entries: list[list[tuple]], a: str, b: str, n: int) -> bool:
    ra, rb = plain(circuit(a)), plain(circuit(b))
    for circuits in entries:
        forms = {dag_form(c) for c in circuits}
        for sigma in itertools.permutations(range(n)):
            if dag_form(relabel(ra, sigma)) in forms and dag_form(relabel(rb, sigma)) in forms:
                return True
    return False


FIXED_WIRE_RULES = [
    pytest.param("cx(0,1) cx(0,2)", "cx(0,2) cx(0,1)", id="shared control"),
    pytest.param("cx(1,0) cx(2,0)", "cx(2,0) cx(1,0)", id="shared target"),
    pytest.param("h(0) cx(0,1) h(0)", "h(1) cx(1,0) h(1)", id="wire-swapped copy"),
    pytest.param("x(0) cx(0,1) cx(1,0)", "cx(0,1) cx(1,0) x(1)", id="x through a cnot pair"),
    pytest.param("cx(0,1) cx(1,0) cx(0,1)", "cx(1,0) cx(0,1) cx(1,0)", id="two ways to swap"),
    pytest.param("cx(0,1) cx(1,0) cx(2,1)", "cx(2,0) cx(0,1) cx(1,0)", id="cnot through a cnot pair"),
]


@pytest.fixture(scope="module", params=["clifford-t", "nam"])
def rule_file(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> list[list[tuple]]:
    import subprocess
    import sys

    gates = ["--gates", "h,x,t,s,cx"] if request.param == "clifford-t" else ["--gate-set", "nam"]
    path = tmp_path_factory.mktemp("rules") / "rules.json"
    proc = subprocess.run([sys.executable, "-m", "varnok", "generate", *gates, "--qubits", "3", "--max-size", "3",
                           "--json", str(path)], capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr
    return read_rule_file(path.read_text())


@pytest.mark.parametrize("a,b", FIXED_WIRE_RULES)
def test_the_quartz_ready_file_holds_the_rules_a_fixed_wire_optimiser_needs(
    rule_file: list[list[tuple]], a: str, b: str
) -> None:
    assert rule_in_file(rule_file, a, b, 3), f"{a} = {b}"
    # The matcher is no pushover: a rule that does not hold is in no entry.
    assert not rule_in_file(rule_file, a, "x(0) " + b, 3)


def test_fixed_wire_classes_are_sound_and_share_one_permutation() -> None:
    ev = Evaluator(3)
    raw, _ = RawECCs.generate_fixed_wires(ev, [Gate.from_name(g) for g in ("h", "x", "t", "cx")], 4)
    checked = 0
    for ecc in raw.simplify().to_list():
        circuits = ecc.circuits()
        # One permutation per class: no member carries swaps relative to the first.
        assert all(str(i.gate) != "swap" for c in circuits for i in c), ecc
        first = instrs_unitary(circuits[0], 3)
        for c in circuits[1:]:
            assert equal_up_to_phase(instrs_unitary(c, 3), first), ecc
            checked += 1
    assert checked > 200
    with pytest.raises(ValueError, match="fixed-wire classes"):
        raw.find_equivalents(ev, circuit("h(0)"))
