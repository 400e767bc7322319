"""The optimisers bench/optimize compares, and the check that an output still is its input.

Everything here runs in worker processes (see `serve`), one task at a time, so that a task over its
time limit can be ended by ending its process.
"""

from __future__ import annotations

import importlib
import importlib.util
import math
import time
import traceback
from typing import Any

import optimize_suite as suite

# Without mqt.qcec, the largest circuit checked by its unitary (slow: ~20 s per thousand gates).
UNITARY_FALLBACK = 10

PEERS = ("qiskit", "tket", "pyzx", "varnok")

# The module each peer needs; a peer whose module is missing is reported, not run.
_MODULES = {"qiskit": "qiskit", "tket": "pytket", "pyzx": "pyzx", "varnok": "varnok"}


def _installed(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:  # its parent package is missing
        return False


def missing_reason(peer: str) -> str | None:
    """Why `peer` cannot run here, or None when it can. Looked up without importing the peer."""
    if not _installed(_MODULES[peer]):
        return "not installed"
    if peer == "varnok":
        import varnok
        if not hasattr(varnok, "optimize"):
            return "n/a"  # this build of varnok has no optimiser yet
    return None


def applies(peer: str, gate_set: str) -> bool:
    # PyZX rewrites ZX diagrams of Clifford+T circuits; its output leaves other sets.
    return peer != "pyzx" or gate_set == "clifford-t"


# --- the peers: qasm text in, qasm text out ---------------------------------------------------------

def _qiskit(qasm: str, gate_set: str, budget: float, seed: int, rules: str | None) -> str:
    from qiskit.transpiler import generate_preset_pass_manager
    from qiskit.transpiler.passes import ElidePermutations
    pm = generate_preset_pass_manager(optimization_level=3, basis_gates=list(suite.GATE_SETS[gate_set]),
                                      seed_transpiler=seed)
    # What transpile(..., optimization_level=3) runs, except that swaps are not moved into the
    # circuit's final layout: the output has to be its input on the same wires once written as QASM.
    # (Should the preset's layout change, the check below reports a permuted output.)
    stage = pm.init
    for i, task in reversed(list(enumerate(getattr(stage, "_tasks", [])))):
        if any(isinstance(p, ElidePermutations) for p in (task if isinstance(task, list) else [task])):
            stage.remove(i)
    out = pm.run(suite.load_qasm(qasm))
    layout = out.layout
    if layout is not None and layout.final_layout is not None:
        perm = layout.final_index_layout()
        if perm != list(range(len(perm))):
            raise RuntimeError(f"qiskit permuted the qubits: {perm}")
    return suite.dump_qasm(out)


def _tket_gates(gate_set: str):
    from pytket import OpType
    names = {"h": OpType.H, "x": OpType.X, "t": OpType.T, "tdg": OpType.Tdg, "cx": OpType.CX, "rz": OpType.Rz,
             "rx": OpType.Rx, "ry": OpType.Ry, "u1": OpType.U1, "u2": OpType.U2, "u3": OpType.U3,
             "sx": OpType.SX, "cz": OpType.CZ, "ecr": OpType.ECR, "rxx": OpType.XXPhase}
    if gate_set == "clifford-t":
        # TKET has no exact rebase onto T gates: it lands on {h, x, rz, cx} and the exact rewriting
        # of rz(k*pi/4) into T gates finishes the job (anything else is then flagged as outside).
        return {OpType.H, OpType.X, OpType.Rz, OpType.CX}
    return {names[g] for g in suite.GATE_SETS[gate_set]}


def _tket(qasm: str, gate_set: str, budget: float, seed: int, rules: str | None) -> str:
    from pytket.passes import AutoRebase, FullPeepholeOptimise, RemoveRedundancies
    from pytket.qasm import circuit_from_qasm_str, circuit_to_qasm_str
    circ = circuit_from_qasm_str(suite.without_ecr_definition(qasm))
    # No implicit wire swaps: QASM cannot carry them, and the output must be its input on the same wires.
    FullPeepholeOptimise(allow_swaps=False).apply(circ)
    rebase = AutoRebase(_tket_gates(gate_set))
    rebase.apply(circ)
    # The rebase leaves neighbouring rotations about one axis unmerged, and identities.
    RemoveRedundancies().apply(circ)
    rebase.apply(circ)
    return circuit_to_qasm_str(circ)


def _pyzx(qasm: str, gate_set: str, budget: float, seed: int, rules: str | None) -> str:
    import pyzx as zx
    circ = zx.Circuit.from_qasm(qasm)
    graph = circ.to_graph()
    zx.full_reduce(graph)
    out = zx.basic_optimization(zx.extract_circuit(graph.copy()).to_basic_gates())
    return out.to_qasm()


def _varnok(qasm: str, gate_set: str, budget: float, seed: int, rules: str | None, passes: str = "all") -> str:
    import varnok
    extra: dict[str, Any] = {"rules": rules} if rules else {}
    if passes != "all":  # older builds take no passes
        extra["passes"] = passes
    result = varnok.optimize(qasm, gate_set=suite.TARGET_SET.get(gate_set, gate_set), budget=budget, seed=seed,
                             **extra)
    return result.qasm


# Imported before the clock starts: a peer's import is no part of its optimising.
_IMPORTS = {"qiskit": ["qiskit.transpiler", "qiskit.transpiler.passes"], "tket": ["pytket.passes", "pytket.qasm"],
            "pyzx": ["pyzx"], "varnok": ["varnok"]}

_RUN = {"qiskit": _qiskit, "tket": _tket, "pyzx": _pyzx, "varnok": _varnok}


def optimise(task: dict[str, Any]) -> dict[str, Any]:
    """Runs one peer on one input; the output counted in the set, with CPU and wall seconds of the
    peer's own call (reading and writing QASM are not timed)."""
    with open(task["input"]) as f:
        qasm = f.read()
    gate_set = task["gate_set"]
    for module in _IMPORTS[task["peer"]]:
        importlib.import_module(module)
    wall, cpu = time.perf_counter(), time.process_time()
    if task["peer"] == "varnok":
        text = _varnok(qasm, gate_set, task["budget"], task["seed"], task["rules"], task.get("passes", "all"))
    else:
        text = _RUN[task["peer"]](qasm, gate_set, task["budget"], task["seed"], task["rules"])
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    out = suite.load_qasm(text)
    outside: list[str] = []
    if gate_set == "clifford-t" and task["peer"] != "varnok":
        # Peers write s, z, cz, rz(k*pi/4) and the like; the exact rewriting lands them in the set.
        # What it cannot rewrite (rz by other angles, say) stays outside. varnok is asked for the
        # set itself, so its output is counted as it comes.
        landed, outside = suite.to_clifford_t(out)
        if not outside:
            out = landed
    counts = suite.count(out, gate_set)
    return {"qasm": suite.dump_qasm(out), "gates": counts.gates, "two_qubit": counts.two_qubit, "t": counts.t,
            "outside": sorted(set(counts.outside) | set(outside)), "cpu": cpu, "wall": wall}


# --- verification ---------------------------------------------------------------------------------

def verify(task: dict[str, Any]) -> dict[str, Any]:
    """{"ok": True/False/None, "method": ...}: None when nothing could decide."""
    with open(task["input"]) as f:
        before = suite.load_qasm(f.read())
    after = suite.load_qasm(task["qasm"])
    if before.num_qubits != after.num_qubits:
        return {"ok": False, "method": f"{after.num_qubits} qubits, not {before.num_qubits}"}
    qcec_there = _installed("mqt.qcec")
    # The dense unitary grows as 4^qubits: qcec's decision diagrams take over when they can.
    if before.num_qubits <= task["unitary_qubits"] or (not qcec_there and before.num_qubits <= UNITARY_FALLBACK):
        return {"ok": suite.equal_up_to_phase(before, after), "method": "unitary"}
    if not qcec_there:
        return {"ok": None, "method": "unverified (no mqt.qcec)"}
    from mqt import qcec
    result = qcec.verify(before, after, timeout=task["timeout"], parallel=False)
    verdict = str(result.equivalence).split(".")[-1]
    if verdict in ("equivalent", "equivalent_up_to_global_phase"):
        return {"ok": True, "method": "qcec"}
    if verdict == "probably_equivalent":
        return {"ok": True, "method": "qcec-sim"}  # only random stimuli agreed
    if verdict == "no_information":
        return {"ok": None, "method": "qcec undecided"}
    return {"ok": False, "method": f"qcec: {verdict}"}


# --- the worker loop ----------------------------------------------------------------------------

def serve(conn) -> None:
    """Answers tasks sent over `conn` until it closes; every answer carries "error" or the result."""
    handlers = {"optimise": optimise, "verify": verify}
    while True:
        try:
            task = conn.recv()
        except EOFError:
            return
        try:
            answer = handlers[task["kind"]](task)
        except Exception as e:  # a peer's failure is a result to report, not the end of the run
            answer = {"error": f"{type(e).__name__}: {e}".splitlines()[0][:200],
                      "trace": traceback.format_exc()}
        conn.send(answer)


def fmt_seconds(s: float) -> str:
    return f"{s:.2f}" if s < 100 else f"{s:.0f}" if math.isfinite(s) else "-"
