"""``varnok optimize``: a circuit rewritten with varnok's rules, written as OpenQASM 2.0."""

from __future__ import annotations

import argparse
import os
import stat
import sys
import tempfile
import time
from typing import Any

from .. import optimizer

HELP = "optimise an OpenQASM 2.0 circuit with rewrite rules (the output equals the input up to global phase)"


def add_parser(sub: Any) -> None:
    p = sub.add_parser("optimize", help=HELP, description=HELP + ". Gates outside the set are translated exactly; "
                       "barriers, measurements and resets are fences no rewrite crosses. Ctrl-C or SIGTERM ends the "
                       "search and writes the best circuit found so far.")
    p.add_argument("input", metavar="IN.qasm", help="the circuit (OpenQASM 2.0 with the qelib1.inc gates)")
    p.add_argument("-o", "--output", required=True, metavar="OUT.qasm", help="where to write the optimised circuit")
    p.add_argument("--gate-set", choices=list(optimizer.TARGET_SETS),
                   help="the target gate set: " + "; ".join(f"{n} = {','.join(g)}" for n, (g, _, _) in
                                                             optimizer.TARGET_SETS.items()))
    p.add_argument("--gates", help="the target gates instead of --gate-set, comma-separated (qelib1.inc names; a "
                   "rotation such as rz stands for every angle)")
    p.add_argument("--symbols", type=int, default=None, metavar="N",
                   help="symbols of the generated rules' symbolic gates (1 to 8)")
    p.add_argument("--rules", metavar="FILE", help="a binary ECC file or Quartz JSON file of rules for the gate set "
                   "(default: generated for the set and cached)")
    p.add_argument("--budget", type=float, default=10.0, metavar="SECONDS", help="CPU seconds (default 10)")
    p.add_argument("--cost", default=None, help="what to minimise: gates, two-qubit (two-qubit gates first), "
                   "t-count, or weights such as cx=10,rz=1 (default: two-qubit for --gate-set ion, gates otherwise)")
    p.add_argument("--seed", type=int, default=0, help="seed of the search (the same seed and threads give the "
                   "same output)")
    p.add_argument("--threads", type=int, default=None, metavar="N", help="threads (default: VARNOK_NUM_THREADS, "
                   "else the processors)")
    p.add_argument("--passes", default="all", metavar="LIST",
                   help="the passes beside the rules, comma-separated: toffoli (each Toffoli's polarity chosen "
                   "so that its rotations merge), euler (one-qubit runs in the set's Euler "
                   "form), rotations (rotations on one parity merged across cx and x networks), kak (blocks on one "
                   "pair of qubits written again with the fewest entangling gates), stage (for ibm-heron, ibm-eagle "
                   "and rigetti, a first stage in the Nam set on half the budget); all (default) or none")
    p.add_argument("--coupling", metavar="FILE|LIST", default=None,
                   help="the qubit pairs two-qubit gates may be put on, such as a device's coupling map: a file or "
                   "a list of pairs as 0-1,1-2 or JSON [[0,1],[1,2]] (default: any pair); gates the input already "
                   "has elsewhere may stay")
    p.add_argument("--verify", action="store_true", help="check the output equals the input up to global phase "
                   "before writing it, and refuse to write it otherwise")
    p.set_defaults(func=run)


def validate(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuses bad arguments with exit status 2 before any work."""
    from ..cli import _check_output

    if (args.gates is None) == (args.gate_set is None):
        parser.error("give --gates or --gate-set (one of them)")
    if args.symbols is not None and not 1 <= args.symbols <= 8:
        parser.error(f"--symbols: must be between 1 and 8, got {args.symbols}")
    if not args.budget >= 0 or args.budget > 1e9:
        parser.error(f"--budget: must be a number of seconds from 0 up, got {args.budget}")
    if args.seed < 0:
        parser.error(f"--seed: must be a non-negative integer, got {args.seed}")
    try:
        args.passes = optimizer.check_passes(args.passes)
    except ValueError as e:
        parser.error(f"--{e}")
    if args.coupling is not None:
        text = args.coupling
        try:
            if os.path.isfile(text):
                with open(text, encoding="utf-8") as f:
                    text = f.read()
            args.coupling = optimizer.parse_coupling(text)
        except (OSError, ValueError) as e:
            parser.error(f"--coupling: {e}")
    if args.threads is not None:
        if args.threads < 1:
            parser.error(f"--threads: must be at least 1, got {args.threads}")
        os.environ["VARNOK_NUM_THREADS"] = str(args.threads)  # before the pool starts
    try:
        args.cost = optimizer.resolve_cost(args.cost, args.gate_set)
    except ValueError:
        parser.error(f"--cost: expected {', '.join(optimizer.COSTS)} or weights such as cx=10,rz=1, got {args.cost!r}")
    try:
        args.target = optimizer._target(args.gate_set, args.gates, args.symbols)
        from .. import _tools

        _tools.translate_qasm("OPENQASM 2.0;", args.target[0])  # the set and the cost are understood
    except ValueError as e:
        parser.error(f"--gates: {e}")
    _check_output(parser, args.output)  # the input may be the output: it is read whole first


class _Progress:
    """The live line on a terminal: phase, cost, gates and steps, redrawn in place."""

    def __init__(self) -> None:
        from ..cli import _LiveLine, _Terminal

        self.line = _LiveLine(_Terminal(sys.stderr.fileno()))

    def __call__(self, phase: str, cost: int, gates: int, steps: int, seconds: float) -> None:
        shown = f"{cost >> 32:,}+{cost & 0xFFFFFFFF:,}" if cost >= 1 << 32 else f"{cost:,}"
        self.line.terminal.write(f"\r{phase}  cost {shown}  {steps:,} steps  {seconds:.1f} CPU s\x1b[K")
        self.line.shown = True


def _write_atomically(path: str, text: str) -> None:
    """Writes the file beside its target and renames it into place (keeping the target's permission
    bits), so that a failure leaves the previous file as it was; a device or FIFO is written
    directly."""
    from ..cli import _output_target

    real, replaceable = _output_target(path)
    data = text.encode("utf-8")
    if not replaceable:
        with open(real, "wb") as f:
            f.write(data)
        return
    folder = os.path.dirname(real)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".varnok-", suffix=".qasm.tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        try:
            os.chmod(temp, stat.S_IMODE(os.stat(real).st_mode))
        except FileNotFoundError:
            os.chmod(temp, 0o666 & ~_umask())
        os.replace(temp, real)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def run(args: argparse.Namespace) -> int:
    from ..cli import _interrupt_status, _report_failure

    target, names, symbols, size, key = args.target
    live = _Progress() if sys.stderr.isatty() else None

    def report(message: str) -> None:
        if live is not None:
            live.line.clear()
        print(f"varnok: {message}", file=sys.stderr)

    doing, where = "reading the circuit", args.input
    try:
        with open(args.input, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        if args.rules is not None:
            doing, where = "reading the rules", args.rules
            eccs = optimizer.load_rules(args.rules)
        else:
            doing, where = "generating the rules", ""
            eccs = optimizer.rules_for_set(names, symbols, size, key, report)
        doing, where = "optimising", args.input
        begun = time.perf_counter()
        result, interrupt = optimizer._run(text, eccs, target, args.gate_set or target, args.cost,
                                           args.budget, args.seed, args.verify, live, args.passes, args.coupling,
                                           report)
        wall = time.perf_counter() - begun
        if live is not None:
            live.line.clear()
        if result.verified is False:
            print("varnok: the optimised circuit is not equal to the input; nothing written (please report this)",
                  file=sys.stderr)
            return 1
        doing, where = "writing", args.output
        _write_atomically(args.output, result.qasm)
    except KeyboardInterrupt as e:  # before the search (reading, generating rules): nothing to write
        if live is not None:
            live.line.message("varnok: interrupted")
        else:
            print("varnok: interrupted", file=sys.stderr)
        return _interrupt_status(e)
    except MemoryError as e:
        return _report_failure(e, doing)
    except (OSError, ValueError) as e:
        if live is not None:
            live.line.clear()
        detail = e.strerror if isinstance(e, OSError) and e.strerror and e.filename else str(e)
        print(f"varnok: {where + ': ' if where else ''}{'cannot write: ' if doing == 'writing' else ''}{detail}",
              file=sys.stderr)
        return 1
    finally:
        if live is not None:
            live.line.terminal.close()
    print(result.summary())
    print(f"wall: {wall:.2f} s; written: {args.output}")
    if interrupt is not None:
        print(f"varnok: {'terminated' if _interrupt_status(interrupt) == 143 else 'interrupted'}: the search ended "
              "early; the best circuit found so far was written", file=sys.stderr)
    return 0
