"""Qiskit circuits through the optimiser (varnok.qiskit): outputs equal to their inputs under Qiskit's
own Operator, bits, registers and fences kept, the transpiler pass on a coupling map, refusals, and
Qiskit never imported by the default path. Qiskit is required where VARNOK_REQUIRE_QISKIT=1, else
the tests that need it are skipped without it."""

from __future__ import annotations

import math
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from _helpers import qiskit_available

import varnok
from varnok import Evaluator, RawECCs, optimizer


HAVE_QISKIT = qiskit_available()
needs_qiskit = pytest.mark.skipif(not HAVE_QISKIT, reason="Qiskit is not installed (pip install 'varnok[qiskit]')")

if HAVE_QISKIT:
    from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister, transpile
    from qiskit.circuit import Parameter, Qubit
    from qiskit.circuit.library import get_standard_gate_name_mapping
    from qiskit.circuit.random import random_circuit
    from qiskit.quantum_info import Operator
    from qiskit.transpiler import CouplingMap, PassManager, Target

    from varnok.qiskit import VarnokOptimize, optimize_circuit

FENCES = ("barrier", "measure", "reset")


def _standard_gates_of(circuit: QuantumCircuit, gate_set: str) -> None:
    """Every gate is in the set and is Qiskit's own class for it, not an opaque custom gate."""
    mapping = get_standard_gate_name_mapping()
    allowed = set(optimizer.TARGET_SETS[gate_set][0])
    for instruction in circuit.data:
        op = instruction.operation
        if op.name in FENCES:
            continue
        assert op.name in allowed, (gate_set, op.name)
        assert isinstance(op, type(mapping[op.name])), (op.name, type(op))


def _clifford_t_circuit(rng: random.Random, n: int, size: int) -> QuantumCircuit:
    c = QuantumCircuit(n)
    for _ in range(size):
        name = rng.choice(["h", "s", "sdg", "t", "tdg", "x", "y", "z", "cx", "cz", "swap", "ccx"])
        arity = {"cx": 2, "cz": 2, "swap": 2, "ccx": 3}.get(name, 1)
        getattr(c, name)(*rng.sample(range(n), arity))
    return c


def _pairs(circuit: QuantumCircuit) -> set[tuple[int, ...]]:
    return {tuple(circuit.find_bit(q).index for q in i.qubits) for i in circuit.data
            if len(i.qubits) >= 2 and i.operation.name != "barrier"}


# ---------------------------------------------------------------------------------------------
# Outputs equal inputs


@needs_qiskit
@pytest.mark.parametrize("gate_set", list(optimizer.TARGET_SETS))
def test_random_circuits_equal_up_to_phase(gate_set: str, small_rules: dict[str, varnok.ECCs]) -> None:
    # Qiskit's random circuits hold gates the optimiser only knows through the definitions
    # qasm2.dumps writes (rzx, dcx, iswap, xx_plus_yy, cs, ...), so the whole round trip is checked.
    rng = random.Random(gate_set)
    for trial in range(3):
        n = 3 + trial % 2
        if gate_set == "clifford-t":
            circuit = _clifford_t_circuit(rng, n, 25)
        else:
            circuit = random_circuit(n, 6, max_operands=3, seed=rng.randrange(1 << 30))
        out = optimize_circuit(circuit, gate_set=gate_set, rules=small_rules[gate_set], budget=0.3, seed=trial)
        assert Operator(out).equiv(Operator(circuit)), (gate_set, trial)
        _standard_gates_of(out, gate_set)
        assert out.qubits == circuit.qubits and out.global_phase == circuit.global_phase


@needs_qiskit
def test_redundant_gates_go(small_rules: dict[str, varnok.ECCs]) -> None:
    c = QuantumCircuit(2)
    c.h(0)
    c.h(0)
    c.cx(0, 1)
    c.cx(0, 1)
    c.rz(math.pi / 4, 1)
    c.rz(math.pi / 4, 1)
    out = optimize_circuit(c, gate_set="nam", rules=small_rules["nam"], budget=0)
    assert [(i.operation.name, i.operation.params) for i in out.data] == [("rz", [math.pi / 2])]
    assert c.size() == 6  # the input is left alone


def _fenced(qubits: list[Qubit], cregs: list[ClassicalRegister], qregs: list[QuantumRegister]
            ) -> tuple[QuantumCircuit, list[QuantumCircuit]]:
    """A circuit of gate blocks between full barriers, with measurements and a reset between them,
    and the gate blocks alone."""
    circuit = QuantumCircuit(qubits, *qregs, *cregs)
    q = circuit.qubits
    blocks = []
    for seed in range(2):
        block = random_circuit(len(q), 4, max_operands=2, seed=seed)
        circuit.compose(block, q, inplace=True)
        blocks.append(block)
        circuit.barrier()
        circuit.measure(q[1], circuit.clbits[-1 - seed])
        circuit.reset(q[0])
        circuit.barrier(q[0], q[2])
    circuit.measure(q, circuit.clbits[:len(q)])
    return circuit, blocks


@needs_qiskit
@pytest.mark.parametrize("layout", ["registers", "loose bits", "overlapping registers"])
def test_bits_registers_and_fences_kept(layout: str, small_rules: dict[str, varnok.ECCs]) -> None:
    if layout == "registers":
        qubits: list[Qubit] = []
        qregs = [QuantumRegister(2, "a"), QuantumRegister(1, "b")]
    elif layout == "loose bits":
        qubits, qregs = [Qubit()], [QuantumRegister(2, "a")]  # the loose bit comes first
    else:
        qubits, qregs = [], [QuantumRegister(3, "a")]
    cregs = [ClassicalRegister(3, "m"), ClassicalRegister(2, "n")]
    circuit, blocks = _fenced(qubits, cregs, qregs)
    if layout == "overlapping registers":
        circuit.add_register(QuantumRegister(bits=circuit.qubits[1:]))
    out = optimize_circuit(circuit, gate_set="nam", rules=small_rules["nam"], budget=0.2)

    assert (out.qubits, out.clbits, out.qregs, out.cregs) == (circuit.qubits, circuit.clbits, circuit.qregs,
                                                              circuit.cregs)
    # Fences on disjoint bits may be listed in either order: their order on each bit is what counts.
    for bit in [*circuit.qubits, *circuit.clbits]:
        fences_in = [(i.operation.name, i.qubits, i.clbits) for i in circuit.data
                     if i.operation.name in FENCES and bit in (*i.qubits, *i.clbits)]
        fences_out = [(i.operation.name, i.qubits, i.clbits) for i in out.data
                      if i.operation.name in FENCES and bit in (*i.qubits, *i.clbits)]
        assert fences_out == fences_in, bit
    # The gates between the first full barriers equal each block: none crossed a fence.
    barriers = [k for k, i in enumerate(out.data) if i.operation.name == "barrier" and len(i.qubits) == 3]
    first = out.copy_empty_like()
    for i in out.data[:barriers[0]]:
        first.append(i)
    assert Operator(first).equiv(Operator(blocks[0]))


# ---------------------------------------------------------------------------------------------
# The transpiler pass


@needs_qiskit
def test_pass_after_transpile_keeps_the_coupling(small_rules: dict[str, varnok.ECCs]) -> None:
    line = CouplingMap.from_line(4)
    for seed in range(3):
        circuit = random_circuit(4, 6, max_operands=2, seed=seed)
        routed = transpile(circuit, basis_gates=["rz", "sx", "x", "cz"], coupling_map=line, optimization_level=1,
                           seed_transpiler=seed)
        pm = PassManager([VarnokOptimize(gate_set="ibm-heron", rules=small_rules["ibm-heron"], budget=0.3,
                                         coupling_map=line)])
        out = pm.run(routed)
        edges = set(line.get_edges())
        assert _pairs(out) <= edges, seed
        assert Operator(out).equiv(Operator(routed)), seed
        _standard_gates_of(out, "ibm-heron")


@needs_qiskit
@pytest.mark.parametrize("restriction", ["coupling map", "both-way pairs", "one-way pairs", "target"])
def test_rules_that_would_put_a_gate_on_a_new_pair_are_not_taken(restriction: str,
                                                                  small_rules: dict[str, varnok.ECCs]) -> None:
    # cx(0,1) cx(1,2) cx(0,1) = cx(0,2) cx(1,2): a rule on fixed wires still couples a new pair.
    circuit = QuantumCircuit(3)
    circuit.cx(0, 1)
    circuit.cx(1, 2)
    circuit.cx(0, 1)
    free = optimize_circuit(circuit, gate_set="nam", rules=small_rules["nam"], budget=0)
    assert (0, 2) in _pairs(free) and Operator(free).equiv(Operator(circuit))

    line = CouplingMap.from_line(3)
    options = {
        "coupling map": {"coupling_map": line},
        "both-way pairs": {"coupling_map": [(0, 1), (1, 0), (1, 2), (2, 1)]},
        "one-way pairs": {"coupling_map": [(0, 1), (1, 2)]},
        "target": {"target": Target.from_configuration(basis_gates=["h", "x", "rz", "cx"], coupling_map=line)},
    }[restriction]
    pm = PassManager([VarnokOptimize(gate_set="nam", rules=small_rules["nam"], budget=0.2, **options)])
    out = pm.run(circuit)
    assert out == circuit
    assert pm.property_set["varnok_fallback"] is None
    assert pm.property_set["varnok_result"] is not None


@needs_qiskit
def test_the_fallback_still_catches_an_output_off_the_coupling(small_rules: dict[str, varnok.ECCs],
                                                                monkeypatch: pytest.MonkeyPatch) -> None:
    # The last line of defence, should the optimiser ever ignore the coupling it is given.
    circuit = QuantumCircuit(3)
    circuit.cx(0, 1)
    circuit.cx(1, 2)
    circuit.cx(0, 1)
    monkeypatch.setattr(VarnokOptimize, "_coupling", lambda self, num_qubits: None)
    pm = PassManager([VarnokOptimize(gate_set="nam", rules=small_rules["nam"], budget=0,
                                     coupling_map=CouplingMap.from_line(3))])
    assert pm.run(circuit) == circuit
    assert pm.property_set["varnok_fallback"] == [("cx", (0, 2))]
    assert pm.property_set["varnok_result"] is None


def _heron(coupling: CouplingMap) -> Target:
    return Target.from_configuration(basis_gates=["rz", "sx", "x", "cz"], coupling_map=coupling)


def _equiv_on_used_qubits(a: QuantumCircuit, b: QuantumCircuit) -> bool:
    """Operator equality on the qubits either circuit acts on (a routed circuit idles on most)."""
    used = sorted({c.find_bit(q).index for c in (a, b) for i in c.data for q in i.qubits})
    assert len(used) <= 10, used
    index = {q: k for k, q in enumerate(used)}

    def shrink(c: QuantumCircuit) -> QuantumCircuit:
        out = QuantumCircuit(len(used))
        for i in c.data:
            out.append(i.operation, [index[c.find_bit(q).index] for q in i.qubits])
        return out
    return Operator(shrink(a)).equiv(Operator(shrink(b)))


@needs_qiskit
@pytest.mark.parametrize(("device", "by"), [("line", "coupling_map"), ("heavy-hex", "coupling_map"),
                                             ("heavy-hex", "target")])
def test_after_level_3_routing_every_two_qubit_gate_stays_on_the_device(device: str, by: str,
                                                                        small_rules: dict[str, varnok.ECCs]) -> None:
    coupling = CouplingMap.from_line(6) if device == "line" else CouplingMap.from_heavy_hex(3)
    target = _heron(coupling)
    edges = set(coupling.get_edges())
    option = {"coupling_map": coupling} if by == "coupling_map" else {"target": target}
    gained = 0
    for seed in range(4):
        circuit = random_circuit(5, 8, max_operands=3, seed=100 + seed)
        routed = transpile(circuit, target=target, optimization_level=3, seed_transpiler=seed)
        pm = PassManager([VarnokOptimize(gate_set="ibm-heron", rules=small_rules["ibm-heron"], budget=0.5, seed=seed,
                                         **option)])
        out = pm.run(routed)
        assert pm.property_set["varnok_fallback"] is None, seed
        assert _pairs(out) <= edges, (seed, _pairs(out) - edges)
        assert _equiv_on_used_qubits(out, routed), seed
        _standard_gates_of(out, "ibm-heron")
        gained += routed.size() - out.size()
    assert gained >= 0


@needs_qiskit
def test_symmetric_gates_are_turned_to_the_direction_the_device_lists(small_rules: dict[str, varnok.ECCs]) -> None:
    # The device lists cz one way only; whatever operand order the optimiser writes, the output uses
    # that one, and the pass does not fall back.
    target = _heron(CouplingMap([(1, 0), (1, 2)]))
    circuit = QuantumCircuit(3)
    circuit.cz(1, 0)
    circuit.sx(0)
    circuit.cz(1, 2)
    circuit.sx(0)
    circuit.sx(0)
    circuit.sx(0)
    circuit.cz(1, 0)
    pm = PassManager([VarnokOptimize(gate_set="ibm-heron", rules=small_rules["ibm-heron"], budget=0.2,
                                     target=target)])
    out = pm.run(circuit)
    assert pm.property_set["varnok_fallback"] is None
    assert _pairs(out) <= {(1, 0), (1, 2)}
    assert Operator(out).equiv(Operator(circuit))
    assert out.size() < circuit.size()


@needs_qiskit
def test_pass_options_checked_when_built() -> None:
    with pytest.raises(ValueError, match="target has no sx"):
        VarnokOptimize(gate_set="ibm-heron",
                       target=Target.from_configuration(basis_gates=["rz", "x", "cz"], num_qubits=2))
    with pytest.raises(ValueError, match="unknown gate set"):
        VarnokOptimize(gate_set="ibm-condor")
    with pytest.raises(ValueError, match="cost"):
        VarnokOptimize(gate_set="nam", cost="depth")


# ---------------------------------------------------------------------------------------------
# Refusals


def _conditioned() -> QuantumCircuit:
    c = QuantumCircuit(2, 1)
    c.measure(0, 0)
    with c.if_test((c.clbits[0], 1)):
        c.x(1)
    return c


def _c_if() -> QuantumCircuit:
    c = QuantumCircuit(2, 1)
    c.measure(0, 0)
    added = c.x(1)
    if not hasattr(added, "c_if"):
        pytest.skip("Qiskit 2 has no c_if")
    added.c_if(c.clbits[0], 1)
    return c


def _parametrised() -> QuantumCircuit:
    c = QuantumCircuit(1)
    c.rz(Parameter("theta"), 0)
    return c


def _delayed() -> QuantumCircuit:
    c = QuantumCircuit(1)
    c.h(0)
    c.delay(100, 0)
    return c


@needs_qiskit
@pytest.mark.parametrize(("make", "message"), [
    ("_conditioned", "if_else.*control flow"),
    ("_c_if", "classical condition"),
    ("_parametrised", "unbound parameters \\(theta\\)"),
    ("_delayed", "delay.*neither a gate"),
])
def test_what_qasm2_cannot_carry_is_refused(make: str, message: str, small_rules: dict[str, varnok.ECCs]) -> None:
    circuit = globals()[make]()
    with pytest.raises(ValueError, match=message):
        optimize_circuit(circuit, gate_set="nam", rules=small_rules["nam"], budget=0)
    with pytest.raises(ValueError, match=message):
        PassManager([VarnokOptimize(gate_set="nam", rules=small_rules["nam"], budget=0)]).run(circuit)


@needs_qiskit
def test_a_gate_outside_the_set_is_refused_with_its_name(small_rules: dict[str, varnok.ECCs]) -> None:
    c = QuantumCircuit(1)
    c.rz(0.3, 0)
    with pytest.raises(ValueError, match="rz"):
        optimize_circuit(c, gate_set="clifford-t", rules=small_rules["clifford-t"], budget=0)


# ---------------------------------------------------------------------------------------------
# Default rules, and the import boundary


@needs_qiskit
def test_default_rules_are_generated_and_cached(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("VARNOK_CACHE_DIR", str(tmp_path))
    circuit = random_circuit(3, 5, max_operands=2, seed=7)
    out = optimize_circuit(circuit, gate_set="rigetti", budget=0.3)
    assert Operator(out).equiv(Operator(circuit))
    # rigetti's circuits go through a first stage in the Nam set, with the Nam rules.
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"rules-nam-q3-s6-v{optimizer.CACHE_FORMAT}.bin",
                                                          f"rules-rigetti-q3-s5-v{optimizer.CACHE_FORMAT}.bin"]
    again = PassManager([VarnokOptimize(gate_set="rigetti", budget=0.3)]).run(circuit)
    assert Operator(again).equiv(Operator(circuit))


def _python(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          check=False, timeout=300)


def test_import_varnok_and_optimize_neverqiskit_available() -> None:
    run = _python("""
        import sys
        import varnok
        assert "qiskit" not in sys.modules, "import varnok"
        from varnok import Evaluator, RawECCs, optimizer
        raw, _ = RawECCs.generate_fixed_wires(Evaluator(3), optimizer.search_gates(["h", "x", "rz", "cx"], 2), 2)
        text = 'OPENQASM 2.0;\\ninclude "qelib1.inc";\\nqreg q[2];\\nh q[0];\\nh q[0];\\ncx q[0],q[1];\\n'
        result = varnok.optimize(text, gate_set="nam", rules=raw.simplify(), budget=0)
        assert result.output.gates == 1, result.qasm
        assert not any(m == "qiskit" or m.startswith("qiskit.") for m in sys.modules), "varnok.optimize"
        print("ok")
    """)
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), run.stderr


def test_without_qiskit_the_module_says_how_to_install_it() -> None:
    run = _python("""
        import sys
        sys.modules["qiskit"] = None  # as if Qiskit were not installed
        try:
            import varnok.qiskit
        except ImportError as e:
            print(e)
        else:
            raise SystemExit("imported")
    """)
    assert run.returncode == 0, run.stderr
    assert "pip install 'varnok[qiskit]'" in run.stdout
