# Qiskit ships no type information (no py.typed), and may be absent.
# mypy: disable-error-code="import-untyped, import-not-found"
"""Optimising Qiskit circuits with varnok: ``optimize_circuit`` and the pass ``VarnokOptimize``.

A circuit goes to the optimiser as OpenQASM 2.0 (``qiskit.qasm2.dumps``) and comes back through
``qiskit.qasm2.loads`` as Qiskit's standard gates, on the original circuit's own qubits, clbits and
registers. Measurements, resets and barriers stay where they were: the optimiser moves no gate across
them. What OpenQASM 2.0 cannot carry (classical conditions, control flow, unbound parameters,
classical variables, delays and other non-gate instructions) is refused with a ValueError.

The output equals the input up to global phase only: the rewrites and translations do not track the
phase, so the result keeps the input's ``global_phase`` attribute, which need not be the exact phase
of the output. Do not use the output where the global phase matters (e.g. as the body of a
controlled gate).

Needs Qiskit: ``pip install 'varnok[qiskit]'``. ``import varnok`` alone never imports Qiskit.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Callable, Iterable, Sequence

try:
    from qiskit import qasm2
    from qiskit.circuit import Barrier, ClassicalRegister, ControlFlowOp, Gate, Measure, QuantumCircuit, QuantumRegister, Reset
    from qiskit.circuit import library as _lib
    from qiskit.converters import circuit_to_dag, dag_to_circuit
    from qiskit.dagcircuit import DAGCircuit
    from qiskit.transpiler import CouplingMap, Target
    from qiskit.transpiler.basepasses import TransformationPass
except ImportError:  # the original error stays attached as the context
    raise ImportError("varnok.qiskit needs Qiskit: pip install 'varnok[qiskit]'")

from . import optimizer
from .optimizer import OptimizeResult
from .varnok import ECCs

__all__ = ["optimize_circuit", "VarnokOptimize"]

logger = logging.getLogger(__name__)

# Every gate the optimiser can write, as Qiskit's standard gate. The optimiser defines sx, sxdg, ecr,
# rxx, ryy, rzz, cp and swap with `gate` statements (the original qelib1.inc lacks them); without an
# entry here, loads would turn those into opaque custom gates.
_GATES: dict[str, tuple[int, int, type[Gate]]] = {
    "h": (0, 1, _lib.HGate), "x": (0, 1, _lib.XGate), "y": (0, 1, _lib.YGate), "z": (0, 1, _lib.ZGate),
    "s": (0, 1, _lib.SGate), "sdg": (0, 1, _lib.SdgGate), "t": (0, 1, _lib.TGate), "tdg": (0, 1, _lib.TdgGate),
    "sx": (0, 1, _lib.SXGate), "sxdg": (0, 1, _lib.SXdgGate),
    "rz": (1, 1, _lib.RZGate), "rx": (1, 1, _lib.RXGate), "ry": (1, 1, _lib.RYGate),
    "u1": (1, 1, _lib.U1Gate), "u2": (2, 1, _lib.U2Gate), "u3": (3, 1, _lib.U3Gate),
    "cx": (0, 2, _lib.CXGate), "cy": (0, 2, _lib.CYGate), "cz": (0, 2, _lib.CZGate), "swap": (0, 2, _lib.SwapGate),
    "ecr": (0, 2, _lib.ECRGate), "rxx": (1, 2, _lib.RXXGate), "ryy": (1, 2, _lib.RYYGate),
    "rzz": (1, 2, _lib.RZZGate), "cp": (1, 2, _lib.CPhaseGate),
}
# Two-qubit gates the optimiser writes, and those among them whose operands may be swapped.
_TWO_QUBIT = frozenset(name for name, (_, qubits, _) in _GATES.items() if qubits == 2)
_SYMMETRIC = frozenset({"cz", "swap", "rxx", "ryy", "rzz", "cp"})
_CUSTOM = [qasm2.CustomInstruction(name, params, qubits, make, builtin=True)
           for name, (params, qubits, make) in _GATES.items()]
_GATE_TYPES = tuple(make for _, _, make in _GATES.values())


def _refusal(circuit: QuantumCircuit) -> str | None:
    """Why OpenQASM 2.0 cannot carry the circuit to the optimiser and back, or None."""
    if circuit.parameters:
        names = ", ".join(sorted(p.name for p in circuit.parameters)[:5])
        return f"it has unbound parameters ({names}); bind them first (assign_parameters)"
    if getattr(circuit, "num_vars", 0) or getattr(circuit, "num_stretches", 0):
        return "it has classical variables or stretches, which OpenQASM 2.0 cannot express"
    for position, instruction in enumerate(circuit.data):
        op = instruction.operation
        if isinstance(op, ControlFlowOp):
            return f"operation {position} ({op.name}) is control flow, which OpenQASM 2.0 cannot express"
        if getattr(op, "condition", None) is not None:  # c_if, before Qiskit 2.0
            return f"operation {position} ({op.name}) has a classical condition"
        if not isinstance(op, (Gate, Measure, Reset, Barrier)):
            return (f"operation {position} ({op.name}) is neither a gate nor a measurement, reset or barrier; "
                    "the optimiser cannot keep it")
    return None


def _optimize(circuit: QuantumCircuit, *, gate_set: str | None, gates: str | Sequence[str] | None,
              symbols: int | None, rules: str | os.PathLike[str] | ECCs | None, budget: float, cost: str | None,
              seed: int, verify: bool, coupling: Iterable[Sequence[int]] | None = None
              ) -> tuple[QuantumCircuit, OptimizeResult | None]:
    """The optimised circuit and the run's result (None when there was nothing to run on)."""
    if not isinstance(circuit, QuantumCircuit):
        raise TypeError(f"circuit: expected a qiskit QuantumCircuit, got {type(circuit).__name__}")
    why = _refusal(circuit)
    if why is not None:
        raise ValueError(f"cannot optimise circuit {circuit.name!r}: {why}")
    if circuit.num_qubits == 0:
        return circuit.copy(), None
    # The optimiser sees one register of each kind, so that any layout of registers (overlapping,
    # bits in none) maps back by position onto the original bits.
    flat = QuantumCircuit(QuantumRegister(circuit.num_qubits, "q"),
                          *([ClassicalRegister(circuit.num_clbits, "c")] if circuit.num_clbits else []))
    for instruction in circuit.data:
        flat._append(instruction.replace(qubits=[flat.qubits[circuit.find_bit(q).index] for q in instruction.qubits],
                                         clbits=[flat.clbits[circuit.find_bit(c).index] for c in instruction.clbits]))
    try:
        text = qasm2.dumps(flat)
    except qasm2.QASM2ExportError as e:
        raise ValueError(f"cannot optimise circuit {circuit.name!r}: Qiskit cannot write it as OpenQASM 2.0: {e}") from e
    try:
        result = optimizer.optimize(text, gate_set=gate_set, gates=gates, symbols=symbols, rules=rules,
                                    budget=budget, cost=cost, seed=seed, verify=verify, coupling=coupling)
    except ValueError as e:
        raise ValueError(f"cannot optimise circuit {circuit.name!r} (as OpenQASM 2.0 written by Qiskit): {e}") from e
    if result.verified is False:
        raise RuntimeError(f"varnok: the optimised circuit {circuit.name!r} failed verification; the input is unchanged")
    loaded = qasm2.loads(result.qasm, custom_instructions=_CUSTOM)
    if loaded.num_qubits != circuit.num_qubits or loaded.num_clbits != circuit.num_clbits:
        raise RuntimeError(f"varnok: the optimised circuit has {loaded.num_qubits} qubits and {loaded.num_clbits} "
                           f"clbits, the input {circuit.num_qubits} and {circuit.num_clbits}")
    out = circuit.copy_empty_like()
    for instruction in loaded.data:
        op = instruction.operation
        if not isinstance(op, (Measure, Reset, Barrier, *_GATE_TYPES)):
            raise RuntimeError(f"varnok: the optimised circuit holds {op.name!r}, which is not a standard gate")
        out._append(instruction.replace(qubits=[out.qubits[loaded.find_bit(q).index] for q in instruction.qubits],
                                        clbits=[out.clbits[loaded.find_bit(c).index] for c in instruction.clbits]))
    return out, result


def optimize_circuit(circuit: QuantumCircuit, *, gate_set: str | None = None, gates: str | Sequence[str] | None = None,
                     symbols: int | None = None, rules: str | os.PathLike[str] | ECCs | None = None,
                     budget: float = 10.0, cost: str | None = None, seed: int = 0, verify: bool = False,
                     coupling: Iterable[Sequence[int]] | None = None) -> QuantumCircuit:
    """A new circuit: `circuit` optimised by ``varnok.optimize`` into the target gate set.

    The options are ``varnok.optimize``'s: a named `gate_set` (nam, clifford-t, ibm, ibm-falcon,
    ibm-eagle, ibm-heron, rigetti, ion) or `gates` names (with `symbols`), `rules` (an ECCs or a rule
    file; without it, rules are generated once and cached), `budget` in CPU seconds, `cost`, `seed`,
    `verify`, and `coupling`: the pairs of the circuit's qubits (either order) two-qubit gates may be
    put on; gates the input has on other pairs may stay, but none is added.

    The result has the input's qubits, clbits, registers, name, metadata and layout; measurements,
    resets and barriers keep their places. Its operator equals the input's up to global phase only:
    its ``global_phase`` is the input's, not the exact phase of the rewritten gates.

    Raises ValueError for what OpenQASM 2.0 cannot carry: classical conditions, control flow,
    unbound parameters, classical variables, and instructions other than gates, measure, reset and
    barrier (delay, initialize, ...); and for a gate the target set cannot express exactly.
    """
    return _optimize(circuit, gate_set=gate_set, gates=gates, symbols=symbols, rules=rules, budget=budget,
                     cost=cost, seed=seed, verify=verify, coupling=coupling)[0]


class VarnokOptimize(TransformationPass):
    """``optimize_circuit`` as a transpiler pass; the options are the same.

    With `coupling_map` (a CouplingMap or a list of directed pairs) or `target` (or both), the pass
    runs after routing, when the circuit's qubits are the device's: the optimiser is told which pairs
    it may put two-qubit gates on, so the output keeps every two-qubit gate where the device has it.
    A pair counts when the device allows each two-qubit gate of the gate set on it: a symmetric gate
    (cz, swap, rzz, ...) in either direction, others (cx, ecr) in both; the output's symmetric gates
    are turned to the direction the device lists. Gates the input already had elsewhere may stay.

    As a last resort, an output whose two-qubit gate sits on a pair the device lacks (in that
    direction), or with `target` a gate the target does not support on its qubits, is not used: the
    pass then returns its input unchanged for that run, logs a warning and sets
    ``property_set["varnok_fallback"]``. Violations the input already had do not count. With
    `target`, a gate set holding a gate the target lacks is refused at once.

    After a run, ``property_set["varnok_result"]`` holds the run's ``OptimizeResult`` (None when the
    output was not used). Rules are resolved once, on the first run, and reused.
    """

    def __init__(self, *, gate_set: str | None = None, gates: str | Sequence[str] | None = None,
                 symbols: int | None = None, rules: str | os.PathLike[str] | ECCs | None = None,
                 budget: float = 10.0, cost: str | None = None, seed: int = 0, verify: bool = False,
                 coupling_map: CouplingMap | Sequence[Sequence[int]] | None = None,
                 target: Target | None = None) -> None:
        super().__init__()
        # Checked here, so that a wrong option fails when the pass manager is built, not mid-transpile.
        self._engine_target, self._names, self._symbols, self._size, self._key = optimizer._target(gate_set, gates,
                                                                                                    symbols)
        optimizer.resolve_cost(cost, gate_set)
        if coupling_map is not None and not isinstance(coupling_map, CouplingMap):
            coupling_map = CouplingMap(couplinglist=[list(pair) for pair in coupling_map])
        if target is not None:
            missing = [n for n in self._names if n not in target.operation_names]
            if missing:
                raise ValueError(f"the target has no {', '.join(missing)}: choose a gate set within its gates "
                                 f"({', '.join(sorted(target.operation_names))})")
        self.gate_set, self.gates, self.symbols, self.rules = gate_set, gates, symbols, rules
        self.budget, self.cost, self.seed, self.verify = budget, cost, seed, verify
        self.coupling_map: CouplingMap | None = coupling_map
        self.target = target
        self._eccs: ECCs | None = rules if isinstance(rules, ECCs) else None

    def _rules(self) -> ECCs:
        if self._eccs is None:
            if self.rules is not None:
                self._eccs = optimizer.load_rules(self.rules)  # type: ignore[arg-type]
            else:
                self._eccs = optimizer.rules_for_set(self._names, self._symbols, self._size, self._key)
        return self._eccs

    def _directed(self) -> Callable[[str, tuple[int, int]], bool] | None:
        """Whether the device allows a two-qubit gate on qubits in that order; None: any."""
        edges = set(map(tuple, self.coupling_map.get_edges())) if self.coupling_map is not None else None
        target = self.target
        if edges is None and target is None:
            return None

        def allowed(name: str, qargs: tuple[int, int]) -> bool:
            if edges is not None and qargs not in edges:
                return False
            return target is None or target.instruction_supported(operation_name=name, qargs=qargs)
        return allowed

    def _coupling(self, num_qubits: int) -> list[tuple[int, int]] | None:
        """The pairs (lower qubit first) of `num_qubits` qubits the optimiser may put two-qubit gates
        on; None: any."""
        allowed = self._directed()
        two = [n for n in self._names if n in _TWO_QUBIT]
        if allowed is None or not two:
            return None
        candidates: set[tuple[int, int]] = set()
        if self.coupling_map is not None:
            candidates.update((min(a, b), max(a, b)) for a, b in self.coupling_map.get_edges())
        else:
            assert self.target is not None
            for name in two:
                qargs = self.target.qargs_for_operation_name(name)
                if qargs is None:  # an ideal gate on every pair
                    candidates.update((a, b) for a in range(num_qubits) for b in range(a + 1, num_qubits))
                else:
                    candidates.update((min(q), max(q)) for q in qargs if len(q) == 2)
        pairs = []
        for a, b in sorted(candidates):
            if a == b or b >= num_qubits:
                continue
            if all((allowed(n, (a, b)) or allowed(n, (b, a))) if n in _SYMMETRIC else
                   (allowed(n, (a, b)) and allowed(n, (b, a))) for n in two):
                pairs.append((a, b))
        return pairs

    def _orient(self, circuit: QuantumCircuit) -> QuantumCircuit:
        """`circuit` with each symmetric two-qubit gate turned to the direction the device lists."""
        allowed = self._directed()
        if allowed is None:
            return circuit
        for i, instruction in enumerate(circuit.data):
            op = instruction.operation
            if op.name in _SYMMETRIC and len(instruction.qubits) == 2:
                qargs = tuple(circuit.find_bit(q).index for q in instruction.qubits)
                if not allowed(op.name, qargs) and allowed(op.name, (qargs[1], qargs[0])):
                    circuit.data[i] = instruction.replace(qubits=instruction.qubits[::-1])
        return circuit

    def _violations(self, dag: DAGCircuit) -> set[tuple[str, tuple[int, ...]]]:
        """The (gate, qubits) of `dag` that the coupling map or target does not allow."""
        bad: set[tuple[str, tuple[int, ...]]] = set()
        edges = set(map(tuple, self.coupling_map.get_edges())) if self.coupling_map is not None else None
        for node in dag.op_nodes():
            op = node.op
            if isinstance(op, Barrier):
                continue
            qargs = tuple(dag.find_bit(q).index for q in node.qargs)
            if edges is not None and len(qargs) >= 2 and (len(qargs) > 2 or qargs not in edges):
                bad.add((op.name, qargs))
            if self.target is not None and isinstance(op, Gate) and not self.target.instruction_supported(
                    operation_name=op.name, qargs=qargs):
                bad.add((op.name, qargs))
        return bad

    def run(self, dag: DAGCircuit) -> DAGCircuit:
        circuit = dag_to_circuit(dag)
        out, result = _optimize(circuit, gate_set=self.gate_set, gates=self.gates, symbols=self.symbols,
                                rules=self._rules(), budget=self.budget, cost=self.cost, seed=self.seed,
                                verify=self.verify, coupling=self._coupling(circuit.num_qubits))
        new = circuit_to_dag(self._orient(out))
        if self.coupling_map is not None or self.target is not None:
            added = self._violations(new) - self._violations(dag)
            if added:
                shown = ", ".join(f"{name} on {qargs}" for name, qargs in sorted(added)[:5])
                logger.warning("VarnokOptimize: the optimised circuit puts %s where the device does not allow it; "
                               "the input is kept", shown)
                self.property_set["varnok_fallback"] = sorted(added)
                self.property_set["varnok_result"] = None
                return dag
        self.property_set["varnok_result"] = result
        return new
