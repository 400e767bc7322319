"""The ``varnok`` command."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from .varnok import Gate


def _cmd_gates(_args: argparse.Namespace) -> int:
    """Prints the gate table: handle order, qubit count, adjoint."""
    handle = 0
    rows = []
    # Built-in gates are found by display name; walk the known names in table order.
    for name in BUILTIN_GATES:
        gate = Gate.from_name(name)
        if gate is None:  # pragma: no cover - the table always holds the built-ins
            print(f"missing built-in gate {name}", file=sys.stderr)
            return 1
        rows.append((handle, str(gate), gate.nqargs, str(gate.adjoint())))
        handle += 1
    print(f"{'gate':<12} {'qubits':>6}  adjoint")
    for _, name, nq, adj in rows:
        print(f"{name:<12} {nq:>6}  {adj}")
    return 0


BUILTIN_GATES = [
    "i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap",
    "t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)",
]


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="varnok", description="Equivalent circuit classes for quantum circuits.")
    sub = parser.add_subparsers(dest="command", required=True)
    gates = sub.add_parser("gates", help="list the built-in gates with their qubit counts and adjoints")
    gates.set_defaults(func=_cmd_gates)
    args = parser.parse_args(argv)
    result: int = args.func(args)
    return result
