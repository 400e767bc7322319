# Qiskit ships no type information.
# mypy: disable-error-code="import-untyped"
"""Qiskit's best compilation for a heavy-hex device, then varnok's pass on the routed circuit.

For each circuit: Qiskit transpiles at optimization_level=3 for a Heron-like target (rz, sx, x, cz on
a heavy-hex coupling map), then a PassManager runs VarnokOptimize(gate_set="ibm-heron") with the
target. Printed per circuit: two-qubit gates after Qiskit and after varnok, the reduction, whether
every two-qubit gate of the output sits on a coupled pair, whether varnok fell back to its input, and
whether the output's operator equals the routed circuit's (Qiskit's Operator.equiv, on the qubits
either circuit uses, when there are at most --max-verify of them). For comparison, "free" is the same
run given no coupling: its two-qubit gates, and how many of them sit on pairs the device lacks.

    python bench/hardware_compile.py --budget 3
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import optimize_suite as suite  # noqa: E402

CIRCUITS = ("qft-4", "qft-8", "adder-cuccaro-2", "adder-cuccaro-4", "toffoli-ladder-3", "toffoli-chain-5",
            "grover-3", "grover-4", "qaoa-6", "qaoa-10", "vqe-realamp-4", "vqe-realamp-8", "vqe-twolocal-6")


def two_qubit(qc) -> int:
    return sum(1 for inst in qc.data if inst.operation.num_qubits == 2 and inst.operation.name not in suite.NON_GATES)


def off_coupling(qc, edges: set[tuple[int, int]]) -> int:
    """Two-qubit gates on pairs the device does not couple (in either direction)."""
    bad = 0
    for inst in qc.data:
        if inst.operation.num_qubits == 2 and inst.operation.name not in suite.NON_GATES:
            a, b = (qc.find_bit(q).index for q in inst.qubits)
            bad += (a, b) not in edges and (b, a) not in edges
    return bad


def active_qubits(*circuits) -> list[int]:
    used: set[int] = set()
    for qc in circuits:
        for inst in qc.data:
            used.update(qc.find_bit(q).index for q in inst.qubits)
    return sorted(used)


def equivalent(a, b, max_qubits: int) -> str:
    """"yes"/"NO" by operators on the qubits either circuit uses, or why it was not checked."""
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Operator

    used = active_qubits(a, b)
    if len(used) > max_qubits:
        return f"- ({len(used)} q)"
    index = {q: i for i, q in enumerate(used)}

    def shrink(qc):
        out = QuantumCircuit(len(used))
        for inst in qc.data:
            if inst.operation.name in suite.NON_GATES:
                continue
            out.append(inst.operation, [index[qc.find_bit(q).index] for q in inst.qubits])
        return out

    return "yes" if Operator(shrink(a)).equiv(Operator(shrink(b))) else "NO"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--budget", type=float, default=3.0, help="varnok's CPU seconds per circuit (default 3)")
    parser.add_argument("--heavy-hex", type=int, default=3, metavar="D", help="distance of the heavy-hex map (odd)")
    parser.add_argument("--max-verify", type=int, default=10, metavar="N",
                        help="compare operators only on circuits using at most N qubits (default 10)")
    parser.add_argument("--cost", default="two-qubit", help="varnok's cost (default two-qubit)")
    parser.add_argument("--seed", type=int, default=1, help="seed of Qiskit's transpiler and of varnok")
    parser.add_argument("circuits", nargs="*", default=list(CIRCUITS), help="names from bench/optimize_suite.py")
    args = parser.parse_args()

    from qiskit import transpile
    from qiskit.providers.fake_provider import GenericBackendV2
    from qiskit.transpiler import CouplingMap, PassManager

    from varnok.qiskit import VarnokOptimize

    coupling = CouplingMap.from_heavy_hex(args.heavy_hex)
    backend = GenericBackendV2(coupling.size(), basis_gates=["rz", "sx", "x", "cz"],
                               coupling_map=list(coupling.get_edges()), seed=args.seed)
    edges = set(map(tuple, coupling.get_edges()))
    specs = {spec.name: spec for spec in suite.suite()}
    unknown = [name for name in args.circuits if name not in specs]
    if unknown:
        parser.error(f"unknown circuit {unknown[0]!r}")
    varnok_pass = VarnokOptimize(gate_set="ibm-heron", budget=args.budget, cost=args.cost, seed=args.seed,
                                 target=backend.target)
    free_pass = VarnokOptimize(gate_set="ibm-heron", budget=args.budget, cost=args.cost, seed=args.seed)
    print(f"heavy-hex d={args.heavy_hex} ({coupling.size()} qubits), basis rz sx x cz; Qiskit optimization_level=3; "
          f"varnok budget {args.budget:g} CPU s, cost {args.cost}")
    header = f"{'circuit':<18} {'qubits':>6} {'2q qiskit':>9} {'2q varnok':>9} {'reduction':>9} " \
             f"{'coupling':>8} {'equiv':>10} {'fallback':>8} {'varnok s':>8} {'free (off)':>11}"
    print(header)
    print("-" * len(header))
    total_before = total_after = 0
    for name in args.circuits:
        qc: Any = specs[name].make()
        routed = transpile(qc, backend=backend, optimization_level=3, seed_transpiler=args.seed)
        manager = PassManager([varnok_pass])
        begun = time.process_time()
        out = manager.run(routed)
        spent = time.process_time() - begun
        fallback = manager.property_set["varnok_fallback"] is not None
        free = PassManager([free_pass]).run(routed)
        free_text = f"{two_qubit(free)} ({off_coupling(free, edges)})"
        before, after = two_qubit(routed), two_qubit(out)
        total_before += before
        total_after += after
        reduction = 100 * (before - after) / before if before else 0.0
        respected = "yes" if off_coupling(out, edges) == 0 else f"NO ({off_coupling(out, edges)})"
        print(f"{name:<18} {qc.num_qubits:>6} {before:>9} {after:>9} {reduction:>8.1f}% {respected:>8} "
              f"{equivalent(routed, out, args.max_verify):>10} {'yes' if fallback else 'no':>8} {spent:>8.1f} "
              f"{free_text:>11}",
              flush=True)
    if total_before:
        print(f"{'total':<18} {'':>6} {total_before:>9} {total_after:>9} "
              f"{100 * (total_before - total_after) / total_before:>8.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
