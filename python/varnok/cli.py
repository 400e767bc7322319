"""The ``varnok`` command."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

from .varnok import Gate

BUILTIN_GATES = [
    "i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap",
    "t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)",
]


def _cmd_gates(_args: argparse.Namespace) -> int:
    """Prints the built-in gates in table order with their qubit counts and adjoints."""
    print(f"{'gate':<12} {'qubits':>6}  adjoint")
    for name in BUILTIN_GATES:
        gate = Gate.from_name(name)
        if gate is None:
            print(f"varnok: the gate table lacks the built-in gate {name}", file=sys.stderr)
            return 1
        print(f"{str(gate):<12} {gate.nqargs:>6}  {gate.adjoint()}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="varnok", description="Equivalent circuit classes for quantum circuits.")
    sub = parser.add_subparsers(dest="command", required=True)
    gates = sub.add_parser("gates", help="list the built-in gates with their qubit counts and adjoints")
    gates.set_defaults(func=_cmd_gates)
    args = parser.parse_args(argv)
    try:
        result: int = args.func(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): stop quietly, as command-line tools do.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141
    return result
