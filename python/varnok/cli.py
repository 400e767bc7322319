"""The ``varnok`` command."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING

from .varnok import Gate

if TYPE_CHECKING:
    from .varnok import ECCs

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


def _load_set(path: str, form: str) -> "ECCs":
    """An ECC set from a binary ECC file, or from a Quartz ECC JSON file (form "json", or "auto"
    with a name ending in .json)."""
    from . import quartz
    from .varnok import ECCs

    if form == "json" or (form == "auto" and path.lower().endswith(".json")):
        return quartz.read(path)
    return ECCs.from_postcard(path)


def _report_failure(e: BaseException) -> int:
    if isinstance(e, SystemExit):
        raise e
    if isinstance(e, KeyboardInterrupt):
        print("varnok: interrupted", file=sys.stderr)
        return 130
    print(f"varnok: {e}", file=sys.stderr)  # OSError, ValueError and the module's internal errors
    return 1


def _cmd_verify(args: argparse.Namespace) -> int:
    """Checks every class of an ECC file by full unitary; exit status 1 when any class is unsound."""
    from .verification import verify_eccs

    try:
        start = time.perf_counter()
        eccs = _load_set(args.file, args.format)
        loaded = time.perf_counter()
        unsound = verify_eccs(eccs)
        done = time.perf_counter()
    except BaseException as e:  # noqa: BLE001 - reported, with its exit status
        return _report_failure(e)
    print(f"classes: {len(eccs)}")
    print(f"unsound: {len(unsound)}")
    for bad in unsound[: args.show]:
        print(bad)
    if len(unsound) > args.show:
        print(f"... and {len(unsound) - args.show} more unsound classes")
    print(f"seconds: {done - start:.3f} (load {loaded - start:.3f}, verify {done - loaded:.3f})")
    return 1 if unsound else 0


def _cmd_compare(args: argparse.Namespace) -> int:
    """Counts the classes each of two sets has that the other lacks, by class key under one evaluator."""
    from .verification import compare_eccs

    try:
        a = _load_set(args.a, args.format)
        b = _load_set(args.b, args.format)
        if a.nqubits != b.nqubits:
            print(f"note: {args.a} has {a.nqubits} qubits and {args.b} {b.nqubits}; compared on {max(a.nqubits, b.nqubits)}")
        c = compare_eccs(a, b, min_members=args.min_members)
    except BaseException as e:  # noqa: BLE001 - reported, with its exit status
        return _report_failure(e)
    print(f"A: {args.a}: {c.classes_a} classes, {c.circuits_a} circuits")
    print(f"B: {args.b}: {c.classes_b} classes, {c.circuits_b} circuits")
    print(f"only in A: {c.only_a}")
    print(f"only in B: {c.only_b}")
    print(f"in both: {c.common}")
    return 0


def _non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    return value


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
    forms = ["auto", "binary", "json"]
    form_help = "how to read the files: binary ECC file, Quartz ECC JSON, or auto (JSON when the name ends in .json)"
    verify = sub.add_parser("verify", help="check every class of an ECC file by full unitary")
    verify.add_argument("file", help="ECC file (ECCs.dump_postcard) or Quartz ECC JSON file")
    verify.add_argument("--format", choices=forms, default="auto", help=form_help)
    verify.add_argument("--show", type=_non_negative, default=20, metavar="N", help="list at most N unsound classes (default 20)")
    verify.set_defaults(func=_cmd_verify)
    compare = sub.add_parser("compare", help="count the classes each of two ECC sets has that the other lacks")
    compare.add_argument("a", help="first set: ECC file or Quartz ECC JSON file")
    compare.add_argument("b", help="second set: ECC file or Quartz ECC JSON file")
    compare.add_argument("--format", choices=forms, default="auto", help=form_help)
    compare.add_argument(
        "--min-members", type=_non_negative, default=2, metavar="N", help="compare classes of at least N circuits (default 2)"
    )
    compare.set_defaults(func=_cmd_compare)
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
