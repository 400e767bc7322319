"""The ``varnok`` command."""

from __future__ import annotations

import argparse
import os
import sys
import time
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


def _cmd_prove(args: argparse.Namespace) -> int:
    """Builds an identity prover from an ECC file and reports what it derived and assumed."""
    from .varnok import ECCs, IdentityProver

    start = time.perf_counter()
    try:
        eccs = ECCs.from_postcard(args.rules)
        prover = IdentityProver.build_from_eccs(eccs)
        assumed = prover.get_assumed()
        identities = {identity for identity, _, _ in eccs.to_identity_circuits()}
        if args.save is not None:
            prover.dump_postcard(args.save)  # written beside the target, then renamed over it
        print(f"ECCs: {len(eccs)}")
        print(f"identities: {len(identities)}")
        print(f"assumptions: {len(assumed)}")
        if args.assumptions:
            for identity in assumed:
                print(f"  {identity}")
        print(f"seconds: {time.perf_counter() - start:.2f}")
    except KeyboardInterrupt:
        print("varnok: interrupted", file=sys.stderr)
        return 130
    except BaseException as e:  # OSError, ValueError and the module's internal errors (BaseException)
        if isinstance(e, SystemExit):
            raise
        print(f"varnok: {e}", file=sys.stderr)
        return 1
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="varnok", description="Equivalent circuit classes for quantum circuits.")
    sub = parser.add_subparsers(dest="command", required=True)
    gates = sub.add_parser("gates", help="list the built-in gates with their qubit counts and adjoints")
    gates.set_defaults(func=_cmd_gates)
    prove = sub.add_parser("prove", help="build an identity prover from an ECC file")
    prove.add_argument("rules", help="ECC file written by ECCs.dump_postcard")
    prove.add_argument("--save", metavar="PROVER", help="write the prover to this file")
    prove.add_argument("--assumptions", action="store_true", help="list the assumed identities")
    prove.set_defaults(func=_cmd_prove)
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
