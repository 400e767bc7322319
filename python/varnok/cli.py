"""The ``varnok`` command."""

from __future__ import annotations

import argparse
import glob
import os
import secrets
import signal
import stat
import sys
import tempfile
import time
import typing
from collections.abc import Sequence
from typing import TYPE_CHECKING

from .varnok import Gate

if TYPE_CHECKING:
    from .varnok import ECCs

BUILTIN_GATES = [
    "i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap",
    "t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)",
    "sx", "sxdg", "ecr",
]

# What the fixed gates beyond the textbook ones are (the first qubit is the high bit of a matrix index).
FIXED_MEANINGS = {
    "sx": "sqrt(X) = 1/2 [[1+i, 1-i], [1-i, 1+i]]",
    "sxdg": "its adjoint, 1/2 [[1-i, 1+i], [1+i, 1-i]]",
    "ecr": "echoed cross-resonance (X(x)I - Y(x)X)/sqrt(2), Qiskit's ECR on (q0, q1)",
}


# Families whose angles may be symbolic: named without a value in --gates, they stand for every
# choice, per angle, of a symbol or a sum of two symbols of the pool that --symbols sets, no symbol
# in two angles. Name: (angles, qubits, matrix); c = cos(t/2), s = sin(t/2), e(a) = e^{i*a}.
SYMBOLIC_FAMILIES = {
    "rz": (1, 1, "rz(t): phase gate diag(1, e(t)), the textbook rz up to a global phase"),
    "rx": (1, 1, "rx(t) = exp(-i*t*X/2) = [[c, -i*s], [-i*s, c]]"),
    "ry": (1, 1, "ry(t) = exp(-i*t*Y/2) = [[c, -s], [s, c]]"),
    "u1": (1, 1, "u1(t) = diag(1, e(t)), the same matrix as rz"),
    "u2": (2, 1, "u2(f,l) = 1/sqrt(2) [[1, -e(l)], [e(f), e(f+l)]]"),
    "u3": (3, 1, "u3(t,f,l) = [[c, -e(l)*s], [e(f)*s, e(f+l)*c]]"),
    "rxx": (1, 2, "rxx(t) = exp(-i*t*X(x)X/2) = c*I - i*s*X(x)X"),
    "ryy": (1, 2, "ryy(t) = exp(-i*t*Y(x)Y/2) = c*I - i*s*Y(x)Y"),
    "rzz": (1, 2, "rzz(t) = exp(-i*t*Z(x)Z/2) = diag(e(-t/2), e(t/2), e(t/2), e(-t/2))"),
    "cp": (1, 2, "cp(t) = diag(1, 1, 1, e(t)), controlled phase"),
}

# Named gate sets: (gates, symbols), shorthands for --gates and --symbols.
GATE_SETS: dict[str, tuple[list[str], int | None]] = {
    "nam": (["h", "x", "rz", "cx"], 2),
    "rigetti": (["rx", "rz", "cz"], 2),
    "ibm": (["u1", "u2", "u3", "cx"], 4),
    "ibm-falcon": (["rz", "sx", "x", "cx"], 2),
    "ibm-eagle": (["rz", "sx", "x", "ecr"], 2),
    "ibm-heron": (["rz", "sx", "x", "cz"], 2),
    "ion": (["rx", "ry", "rz", "rxx"], 2),
    "clifford-t": (["h", "x", "t", "tdg", "cx"], None),
}

# Symbols the pool can hold: p0 to p7.
MAX_SYMBOLS = 8


def _cmd_gates(_args: argparse.Namespace) -> int:
    """Prints the built-in gates in table order with their qubit counts and adjoints, then the
    symbolic families and the named gate sets."""
    print(f"{'gate':<12} {'qubits':>6}  adjoint")
    for name in BUILTIN_GATES:
        gate = Gate.from_name(name)
        if gate is None:
            print(f"varnok: the gate table lacks the built-in gate {name}", file=sys.stderr)
            return 1
        meaning = FIXED_MEANINGS.get(name)
        print(f"{str(gate):<12} {gate.nqargs:>6}  {str(gate.adjoint()):<10} {meaning or ''}".rstrip())
    print()
    print("symbolic families (in --gates without a value: each angle every symbol p0.. and every sum of two,")
    print("e.g. rz(p0+p1), u3(p0,p1+p2,p3), no symbol in two angles; no adjoint is added; the first qubit is")
    print("the high bit of a matrix index):")
    print(f"  {'family':<10} {'qubits':>6}  matrix (c = cos(t/2), s = sin(t/2), e(a) = e^(i*a))")
    for family, (_, qubits, meaning) in SYMBOLIC_FAMILIES.items():
        print(f"  {family:<10} {qubits:>6}  {meaning}")
    print()
    from . import _tools

    targets, translations = _tools.gate_set_info()
    print("optimizer target sets (optimize --gate-set):")
    for target, members in targets:
        print(f"  {target:<10} {members}")
    print("gates outside a target set are translated exactly (up to global phase):")
    for source, becomes in translations:
        print(f"  {source:<16} {becomes}")
    print()
    print("gate sets (--gate-set; searched as they stand: --gates adds the adjoints of fixed gates, e.g. sxdg "
          "beside sx, a named set does not):")
    for name, (gates, symbols) in GATE_SETS.items():
        print(f"  {name:<10} {','.join(gates)}" + (f" with {symbols} symbols" if symbols else ""))
    return 0


def _cmd_prove(args: argparse.Namespace) -> int:
    """Builds an identity prover from an ECC file and reports what it derived and assumed."""
    from .varnok import ECCs, IdentityProver

    start = time.perf_counter()
    try:
        eccs = _load_set(args.rules, "binary")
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
    except BaseException as e:  # noqa: BLE001 - reported, with its exit status
        return _report_failure(e, "building the prover")
    return 0


def _load_set(path: str, form: str) -> "ECCs":
    """An ECC set from a binary ECC file, or from a Quartz ECC JSON file (form "json", or "auto"
    with a name ending in .json). Unlike the library's readers, which take what a file starts with,
    the command refuses a file that is empty, holds no class or has bytes after the set: each is
    a wrong file given by mistake, not an empty rule set."""
    from . import _tools, quartz

    if os.path.isfile(path) and os.path.getsize(path) == 0:
        raise ValueError(f"{path} is empty")
    try:
        if form == "json" or (form == "auto" and path.lower().endswith(".json")):
            eccs = quartz.read(path)
        else:
            eccs = _tools.read_ecc_file(path)
    except (OSError, ValueError) as e:
        raise type(e)(f"{e} (in {path})") from e  # compare reads two: say which one
    if len(eccs) == 0:
        raise ValueError(f"{path} holds no class")
    return eccs


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the work is, so that it stops as cleanly as on Ctrl-C."""


def _raise_terminated(_signum: int, _frame: object) -> None:
    raise _Terminated()


def _interrupt_status(e: BaseException) -> int:
    return 143 if isinstance(e, _Terminated) else 130


def _out_of_memory(doing: str) -> str:
    return (f"varnok: out of memory while {doing}; try fewer gates, a smaller size (--max-size) "
            "or more memory")


def _report_failure(e: BaseException, doing: str = "working") -> int:
    if isinstance(e, SystemExit):
        raise e
    if isinstance(e, KeyboardInterrupt):
        print("varnok: interrupted", file=sys.stderr)
        return _interrupt_status(e)
    if isinstance(e, MemoryError):
        print(_out_of_memory(doing), file=sys.stderr)
        return 1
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
        return _report_failure(e, f"verifying {args.file}")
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
    from .varnok import Evaluator
    from .verification import compare_keyed, key_classes

    try:
        # One set in memory at a time: each is keyed, then dropped before the next is read.
        a = _load_set(args.a, args.format)
        nqubits_a = a.nqubits
        evaluator = Evaluator(max(nqubits_a, 1))
        keyed_a = key_classes(a, evaluator, min_members=args.min_members)
        del a
        b = _load_set(args.b, args.format)
        nqubits_b = b.nqubits
        if nqubits_b > nqubits_a:
            evaluator = Evaluator(nqubits_b)
        keyed_b = key_classes(b, evaluator, min_members=args.min_members)
        del b
        if nqubits_b > nqubits_a:
            keyed_a = key_classes(_load_set(args.a, args.format), evaluator, min_members=args.min_members)
        if nqubits_a != nqubits_b:
            print(f"note: {args.a} has {nqubits_a} qubits and {args.b} {nqubits_b}; compared on {max(nqubits_a, nqubits_b)}")
        c = compare_keyed(keyed_a, keyed_b, evaluator.nqubits())
    except BaseException as e:  # noqa: BLE001 - reported, with its exit status
        return _report_failure(e, "comparing the sets")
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


# Qubit counts the evaluator supports.
MAX_QUBITS = 8

GENERATE_HELP = """\
Enumerate every circuit of at most MAX_SIZE gates over the given gate set (adjoints are added),
group the circuits that act alike up to qubit relabelling and global phase into equivalent circuit
classes, and write them as Quartz rule JSON (--json) and/or as a binary ECC file (--binary).

Results are not seeded: each run draws its random evaluation states from the operating system, so
class keys (and, with vanishing probability, the classes themselves) differ between runs. Files are
written only when everything succeeded, each through a temporary file renamed over the target."""


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("varnok")
    except Exception:  # noqa: BLE001 - running from a source tree without metadata
        return "unknown"


def _split_gate_list(text: str) -> list[str]:
    """Splits "h,cx,rz(pi/3)" at the commas outside parentheses."""
    names: list[str] = []
    depth = 0
    current: list[str] = []
    for ch in text:
        if ch == "," and depth == 0:
            names.append("".join(current).strip())
            current = []
            continue
        depth += ch == "("
        depth -= ch == ")"
        current.append(ch)
    names.append("".join(current).strip())
    return names


def _add_generate_parser(sub: argparse._SubParsersAction) -> None:  # type: ignore[type-arg]
    gen = sub.add_parser(
        "generate",
        help="generate an ECC set and write Quartz JSON and/or a binary ECC file",
        description=GENERATE_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    gen.add_argument("--gates", help="comma-separated gate names, e.g. h,cx,t (see 'varnok gates'); a symbolic family "
                     f"({', '.join(SYMBOLIC_FAMILIES)}) without a value stands for its gates over the symbols of "
                     "--symbols")
    gen.add_argument("--gate-set", choices=sorted(GATE_SETS),
                     help="a named gate set instead of --gates, searched without adding adjoints (a device runs "
                     "its own gates only): " + "; ".join(
                         f"{name} = {','.join(g)}" + (f" with {k} symbols" if k else "") for name, (g, k) in
                         GATE_SETS.items()))
    gen.add_argument("--symbols", type=int, default=None, metavar="N",
                     help=f"symbols p0 .. p(N-1) for the symbolic families, 1 to {MAX_SYMBOLS} (default 2 with --gate-set)")
    gen.add_argument("--renamed-copies", action="store_true",
                     help="with symbols, also store the copies of each class with its symbols renamed (p0 and p1 "
                     "swapped, ...); by default one class stands for its copies, the one whose first circuit uses "
                     "p0, p1, ... in order, and ECC.renamings gives the others")
    gen.add_argument("--qubits", type=int, required=True, help=f"number of qubits, 1 to {MAX_QUBITS}")
    gen.add_argument("--max-size", type=int, required=True, help="largest number of gates in a circuit")
    gen.add_argument(
        "--json", metavar="PATH",
        help="write a Quartz rule file here: by default the form Quartz uses soundly (equal operators without "
        "swaps, one qubit count per entry, only gates Quartz reads with our meaning)",
    )
    gen.add_argument("--json-exact", action="store_true",
                     help="write --json in the exact ECCs.dump_quartz form (every class whole, swaps materialised)")
    gen.add_argument("--swap-rules", action="store_true",
                     help="also write entries with materialised swaps for classes equal only up to a qubit permutation")
    gen.add_argument("--strict", action="store_true",
                     help="refuse gates that the Quartz-ready file cannot hold instead of leaving their classes out")
    gen.add_argument("--binary", metavar="PATH", help="write the binary ECC file here (read by ECCs.from_postcard)")
    gen.add_argument("--check", action="store_true", help="check every class on a fresh random state before writing")
    gen.add_argument("--verify", action="store_true",
                     help="check every class exactly, by full unitary up to global phase, before writing")
    gen.add_argument("--cluster", metavar="ray[=ADDRESS]",
                     help="spread the search, the finished sets and the files over worker processes of a Ray cluster: "
                     "ray starts a local one on this machine, ray=ADDRESS (or ray=auto) joins a running one; the "
                     "files are the same as without it (needs the extra: pip install 'varnok[ray]')")
    gen.add_argument("--shards", type=int, metavar="S",
                     help="with --cluster: the number of shards, one worker process each (default: the cluster's "
                     "processors)")
    gen.set_defaults(func=_cmd_generate)


def _validate_generate(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuses bad arguments with exit status 2 before any work."""
    if (args.gates is None) == (args.gate_set is None):
        parser.error("give --gates or --gate-set (one of them)")
    # A named set is a device's gates: a rule through an added adjoint (sxdg beside sx) could
    # neither match its circuits nor run on it.
    args.adjoints = args.gate_set is None
    if args.gate_set is not None:
        names, default_symbols = GATE_SETS[args.gate_set]
        symbols = default_symbols if args.symbols is None else args.symbols
    else:
        names = _split_gate_list(args.gates)
        symbols = args.symbols
    if any(not n for n in names):
        parser.error(f"--gates: empty gate name in {args.gates!r}")
    families = [n for n in names if n in SYMBOLIC_FAMILIES]
    if symbols is not None and not 1 <= symbols <= MAX_SYMBOLS:
        in_set = f" (the {args.gate_set} set takes 1 to {MAX_SYMBOLS})" if args.gate_set is not None else ""
        parser.error(f"--symbols: must be between 1 and {MAX_SYMBOLS}, got {symbols}{in_set}")
    if families and symbols is None:
        parser.error(f"--gates: {', '.join(families)} without a value is symbolic: give --symbols N (1 to {MAX_SYMBOLS})")
    if symbols is not None and not families:
        parser.error(f"--symbols applies to the symbolic families {', '.join(SYMBOLIC_FAMILIES)} named without a "
                     "value in --gates")
    for family in families:
        angles = SYMBOLIC_FAMILIES[family][0]
        if symbols is not None and symbols < angles:
            parser.error(f"--symbols: {family} takes {angles} angles and no symbol may appear in two of them: "
                         f"it needs at least {angles} symbols, got {symbols}")
    gates: list[Gate] = []
    for name in names:
        if name in SYMBOLIC_FAMILIES:
            gates += [g for g in Gate.symbolic_gates(name, symbols or 0) if g not in gates]
            continue
        try:
            gate = Gate.from_name(name)
        except ValueError as e:  # a malformed symbolic name
            parser.error(f"--gates: {e}")
        if gate is None:
            parser.error(f"--gates: unknown gate {name!r}; known gates: {', '.join(BUILTIN_GATES)}; "
                         f"symbolic families: {', '.join(SYMBOLIC_FAMILIES)}")
        if gate not in gates:
            gates.append(gate)
    args.symbol_count = symbols or 0
    if not 1 <= args.qubits <= MAX_QUBITS:
        parser.error(f"--qubits: must be between 1 and {MAX_QUBITS}, got {args.qubits}")
    for gate in gates:
        if gate.nqargs not in (1, 2):
            parser.error(f"--gates: {gate} acts on {gate.nqargs} qubits; only 1- and 2-qubit gates are searched")
        if gate.nqargs > args.qubits:
            parser.error(f"--gates: {gate} acts on {gate.nqargs} qubits but --qubits is {args.qubits}")
    if args.max_size < 0:
        parser.error(f"--max-size: must not be negative, got {args.max_size}")
    if args.json is None and args.binary is None:
        parser.error("give --json PATH, --binary PATH or both")
    ready_options = [flag for flag, on in (("--swap-rules", args.swap_rules), ("--strict", args.strict)) if on]
    if ready_options and (args.json is None or args.json_exact):
        parser.error(f"{' and '.join(ready_options)} apply to the Quartz-ready --json form only")
    if args.json_exact and args.json is None:
        parser.error("--json-exact needs --json PATH")
    if args.strict:
        from .quartz import READY_FAMILIES, READY_GATES

        ready = {Gate.from_name(name) for name in READY_GATES}
        refused: list[str] = []
        for g in _searched(gates, args.adjoints):
            # A symbolic family is named once, not once per choice of its angles.
            text = f"{g.name} (symbolic)" if g.symbolic else str(g)
            if g not in ready and not (g.symbolic and g.name in READY_FAMILIES) and text not in refused:
                refused.append(text)
        if refused:
            parser.error(f"--strict: the Quartz-ready file cannot hold {', '.join(refused)} "
                         f"(it holds only {', '.join(READY_GATES)} and the symbolic "
                         f"{', '.join(READY_FAMILIES)})")
    if args.shards is not None and args.cluster is None:
        parser.error("--shards applies to --cluster runs only")
    if args.renamed_copies and args.cluster is not None:
        parser.error("--renamed-copies is not available with --cluster: the shards store one class per group of "
                     "renamed copies")
    if args.shards is not None and not 1 <= args.shards <= 1024:
        parser.error(f"--shards: must be between 1 and 1024, got {args.shards}")
    args.cluster_address = None
    if args.cluster is not None:
        from .cluster import parse_cluster

        try:
            args.cluster_address = parse_cluster(args.cluster)
        except ValueError as e:
            parser.error(str(e))
        try:
            import ray  # noqa: F401 - only to know it is there, before any work
        except ImportError:
            parser.error("--cluster needs Ray, an optional extra: pip install 'varnok[ray]' (or pip install ray)")
    outputs = [p for p in (args.json, args.binary) if p is not None]
    if len(outputs) == 2 and _output_target(outputs[0])[0] == _output_target(outputs[1])[0]:
        parser.error("--json and --binary name the same file")
    for path in outputs:
        _check_output(parser, path)
    args.gate_list = gates


def _check_output(parser: argparse.ArgumentParser, path: str) -> None:
    problem = _unwritable(path)
    if problem is not None:
        parser.error(f"cannot write {path}: {problem}")


def _output_target(path: str) -> tuple[str, bool]:
    """Where writing `path` lands (a symbolic link is written through to its target, as the
    library's writers do), and whether that is a regular file or a new one, which is replaced by a
    rename; anything else (a device, a FIFO) is written directly, never replaced."""
    try:
        mode: int | None = os.stat(path).st_mode
    except OSError:
        mode = None  # missing (or a dangling link): created; anything else is reported when written
    if mode is not None and not stat.S_ISREG(mode):
        return path, False  # through the name given: /dev/stdout ends in a name that is no path
    return (os.path.realpath(path) if os.path.islink(path) else os.path.abspath(path)), True


def _unwritable(path: str) -> str | None:
    """Why `path` cannot be written, found before the work rather than after it."""
    real, replaceable = _output_target(path)
    if os.path.isdir(real):
        return "it is a directory"
    if not replaceable:
        return None if os.access(real, os.W_OK) else "permission denied"
    if os.path.exists(real) and not os.access(real, os.W_OK):
        return "permission denied"
    folder = os.path.dirname(real)
    try:
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".varnok-probe-")
    except OSError as e:
        reason = e.strerror or str(e)
        if os.path.exists(real):
            # The previous file stays safe only if the new one can be written beside it first.
            return f"{reason}: the folder {folder} refuses new files, so {real} cannot be replaced safely"
        return reason
    os.close(fd)
    os.unlink(probe)
    return None


def _describe_gates(gates: list[Gate], symbols: int) -> str:
    """The gates, each symbolic family that is searched whole over the symbols named once: "u1, u2,
    u3 over p0..p3 (452 gates), cx". Symbolic gates named one by one are listed as they are."""
    given = set(gates)
    whole = {g.name for g in gates if g.symbolic and set(Gate.symbolic_gates(g.name, symbols)) <= given} if symbols else set()
    items: list[str] = []
    families: list[str] = []
    count = 0
    for g in gates:
        if g.symbolic and g.name in whole:
            if not families:
                items.append("")  # the families' place: where the first of their gates stands
            if g.name not in families:
                families.append(g.name)
            count += 1
        else:
            items.append(str(g))
    if families:
        over = "p0" if symbols == 1 else f"p0..p{symbols - 1}"
        items[items.index("")] = f"{', '.join(families)} over {over} ({count} gate{'s' if count != 1 else ''})"
    return ", ".join(items)


def _searched(gates: list[Gate], adjoints: bool) -> list[Gate]:
    """The gates the search places: those given and, with `adjoints`, the adjoints of the fixed ones."""
    out = list(gates)
    if not adjoints:
        return out
    for gate in gates:
        if gate.symbolic:
            continue  # a negated angle cannot be written, so symbolic gates get no adjoint
        adjoint = gate.adjoint()
        if adjoint not in out:
            out.append(adjoint)
    return out


class _Terminal:
    """Writes to the terminal behind a file descriptor without ever waiting for it: a terminal that
    is paused (Ctrl-S) or not read must not stall the work or its exit, so what cannot be written
    at once is dropped."""

    def __init__(self, fd: int) -> None:
        sys.stderr.flush()
        try:
            # A file description of our own: setting O_NONBLOCK on the inherited one would reach
            # the shell and every other process sharing the terminal.
            self.fd = os.open(os.ttyname(fd), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
            self.owned = True
        except OSError:
            self.fd, self.owned = fd, False

    def write(self, text: str) -> bool:
        """True when all of `text` went out."""
        data = text.encode("utf-8", "replace")
        if not self.owned:
            import select

            try:
                if not select.select([], [self.fd], [], 0)[1]:
                    return False
            except (OSError, ValueError):
                return False
        try:
            return os.write(self.fd, data) == len(data)
        except OSError:  # EAGAIN: the terminal is full or paused
            return False

    def close(self) -> None:
        if self.owned:
            os.close(self.fd)
            self.owned = False


class _LiveLine:
    """One progress line on a terminal's standard error, redrawn in place; a redraw the terminal
    cannot take at once is skipped."""

    def __init__(self, terminal: _Terminal) -> None:
        self.terminal = terminal
        self.start = time.perf_counter()
        self.shown = False

    def __call__(self, taken: int, queued: int, classes: int, evaluated: int, offered: int, level: int) -> None:
        elapsed = max(time.perf_counter() - self.start, 1e-9)
        text = (
            f"level {level}  classes {classes:,}  circuits {taken:,} taken, {queued:,} queued  "
            f"{evaluated / elapsed:,.0f} evaluations/s"
        )
        self.terminal.write("\r" + text + "\x1b[K")
        self.shown = True

    def cluster_level(self, level: int, classes: int, rate: float, shard_classes: list[int]) -> None:
        """A cluster run's line: the level, classes so far, candidates per second, and how evenly
        the shards hold the classes (the fullest against the mean)."""
        mean = max(sum(shard_classes) / max(len(shard_classes), 1), 1e-9)
        spread = max(shard_classes, default=0) / mean
        text = (f"level {level}  classes {classes:,}  {rate:,.0f} candidates/s  "
                f"{len(shard_classes)} shards, fullest {spread:.2f}x the mean")
        self.terminal.write("\r" + text + "\x1b[K")
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            self.terminal.write("\r\x1b[K")
            self.shown = False

    def message(self, text: str) -> None:
        """A last line (an interruption, an error), given up rather than waited for."""
        self.clear()
        self.terminal.write(text + "\n")


class _CheckFailed(Exception):
    """--check or --verify found unsound classes: (message, the first few classes)."""


def _cmd_generate(args: argparse.Namespace) -> int:
    """Searches, simplifies, optionally checks, then writes the requested files."""
    from . import _tools, quartz
    from .varnok import ECCs, Evaluator, RawECCs

    gates: list[Gate] = args.gate_list
    live = _LiveLine(_Terminal(sys.stderr.fileno())) if sys.stderr.isatty() else None
    temps: list[str] = []
    ray_cluster: typing.Any = None
    doing = "searching"

    def complain(text: str) -> None:
        if live is not None:
            live.message(text)
        else:
            print(text, file=sys.stderr)

    try:
        start = time.perf_counter()
        evaluator = Evaluator(args.qubits)
        # Off a terminal the command stays quiet: the library's per-400 lines would bury the summary.
        progress = live if live is not None else (lambda *_: None)
        # The Quartz-ready file comes from the fixed-wire classes: Quartz matches rules on fixed wires
        # and needs the rules through circuits equal to others only up to a wire permutation. With
        # --swap-rules (swaps carry the permutations) and for the exact form it comes from the classes.
        ready_json = args.json is not None and not args.json_exact
        fixed_json = ready_json and not args.swap_rules
        plain_needed = args.binary is not None or (args.json is not None and not fixed_json)
        seconds = {"search": 0.0, "simplify": 0.0, "check": 0.0, "write": 0.0}
        staged: list[tuple[str, str]] = []  # (temporary, target) pairs, replaced once all are written
        summaries: list[quartz.QuartzSummary] = []
        written_files: list[tuple[str, str]] = []
        report: dict[str, list[str]] = {}  # the summary's lines of each set: the classes', then the fixed-wire ones

        def search(fixed: bool) -> ECCs:
            nonlocal doing
            doing = "searching"
            begun = time.perf_counter()
            # The raw map never reaches Python: it is simplified as it is freed, so the two are never
            # both whole in memory.
            eccs, counters, search_seconds = RawECCs._generate_eccs(
                evaluator, gates, args.max_size, progress, 0.1, fixed, args.adjoints, args.renamed_copies)
            if live is not None:
                live.clear()
            done = time.perf_counter()
            seconds["search"] += min(done - begun, search_seconds)
            seconds["simplify"] += done - begun - min(done - begun, search_seconds)
            prefix = "fixed-wire " if fixed else ""
            report[prefix] = [f"{prefix}circuits: {counters[0]} taken, {counters[1]} evaluated, {counters[2]} offered"]
            doing = "checking the classes"
            begun = time.perf_counter()
            if args.check:
                failed = eccs.check()
                if failed:
                    raise _CheckFailed(f"--check failed: {len(failed)} classes are not equivalent on a random state",
                                       [str(e) for e in failed[:10]])
            if args.verify:
                from .verification import verify_eccs

                unsound = verify_eccs(eccs)
                if unsound:
                    raise _CheckFailed(f"--verify failed: {len(unsound)} classes are unsound",
                                       [str(b) for b in unsound[:10]])
            seconds["check"] += time.perf_counter() - begun
            return eccs

        def stage(outputs: list[tuple[str, str]]) -> tuple[list[tuple[str, str, str]], list[tuple[str, str]]]:
            """(kind, temporary, target) for each output to write beside its target, and (kind,
            target) for each written directly (a device or FIFO cannot be replaced)."""
            mine: list[tuple[str, str, str]] = []
            direct: list[tuple[str, str]] = []
            for kind, path in outputs:
                real, replaceable = _output_target(path)
                if not replaceable:
                    direct.append((kind, real))
                    continue
                folder, base = os.path.split(real)
                # A fresh name, so that the file is created with the usual permissions (not mkstemp's 0600).
                tmp = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.tmp")
                temps.append(tmp)
                mine.append((kind, tmp, real))
            return mine, direct

        def keep_staged(mine: list[tuple[str, str, str]]) -> None:
            for _, tmp, real in mine:
                try:
                    os.chmod(tmp, stat.S_IMODE(os.stat(real).st_mode))
                except FileNotFoundError:
                    pass
                staged.append((tmp, real))

        def write(eccs: ECCs, outputs: list[tuple[str, str]], prefix: str) -> None:
            """Writes `outputs` ("json" or "binary", path) of one set: each regular file (or new one)
            to a temporary name beside its target, replaced only once every file of the run is
            written, so a failure leaves each previous file as it was. Links are written through, and
            a target keeps its permission bits. Devices and FIFOs cannot be replaced: they are
            written directly, after the staged files."""
            nonlocal doing
            doing = "writing the files"
            begun = time.perf_counter()
            dumps: dict[str, typing.Callable[[str], None]] = {"binary": eccs.dump_postcard}
            if args.json_exact:
                dumps["json"] = eccs.dump_quartz
            else:
                def write_ready(path: str) -> None:
                    summaries.append(quartz.write(eccs, path, swap_rules=args.swap_rules, strict=args.strict))

                dumps["json"] = write_ready
            mine, direct = stage(outputs)
            if len(mine) == 2:
                # Both files at once, one writer per core: the JSON's failure is reported before the
                # binary file's, as when they are written in turn.
                by_kind = {kind: tmp for kind, tmp, _ in mine}
                ready = _tools.write_side_by_side(
                    eccs, by_kind["binary"], by_kind["json"], args.json_exact, args.swap_rules, args.strict
                )
                if ready is not None:
                    summaries.append(quartz._summary(ready))
            else:
                for kind, tmp, _ in mine:
                    dumps[kind](tmp)
            keep_staged(mine)
            for kind, real in direct:
                dumps[kind](real)
            seconds["write"] += time.perf_counter() - begun
            multi = _tools.count_classes(eccs, 2)  # counted in the core: no copy, no Python object per class
            report[prefix].insert(0, f"{prefix}classes: {len(eccs)} ({multi} with two or more circuits)")

        def cluster_set(fixed: bool, outputs: list[tuple[str, str]], prefix: str) -> None:
            """One set on the cluster: the search, the finished classes, their checks and the files,
            all made by the worker processes (the files by a writer on this machine)."""
            nonlocal doing
            from . import cluster as spread

            assert ray_cluster is not None
            doing = "searching on the cluster"
            shards = ray_cluster.shards_for(args.qubits, gates, args.max_size, fixed, args.adjoints)
            mine, direct = stage(outputs)
            paths = {kind: tmp for kind, tmp, _ in mine} | {kind: real for kind, real in direct}
            options = {"binary": paths.get("binary"), "json": paths.get("json"), "json_exact": args.json_exact,
                       "swap_rules": args.swap_rules, "strict": args.strict}
            check = "exact" if args.verify else "random" if args.check else None
            progress = live.cluster_level if live is not None else None

            def now_doing(what: str) -> None:
                nonlocal doing
                doing = what

            try:
                found, ready = spread.generate(shards, ray_cluster.shards, args.qubits, gates, args.max_size, options,
                                               check, progress, now_doing)
            except spread.CheckFailed as e:
                what = ("--verify failed: {} classes are unsound" if args.verify
                        else "--check failed: {} classes are not equivalent on a random state")
                raise _CheckFailed(what.format(e.args[0]), e.args[1]) from None
            except ray_cluster.errors as e:
                first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
                raise RuntimeError(f"the cluster failed while {doing}: {first}; no file written") from None
            finally:
                if live is not None:
                    live.clear()
                ray_cluster.release(shards)
            keep_staged(mine)
            for name, value in found.seconds.items():
                seconds[name] += value
            if ready is not None:
                summaries.append(quartz._summary(ready))
            report[prefix] = [
                f"{prefix}classes: {found.classes} ({found.multi} with two or more circuits)",
                f"{prefix}circuits: {found.counters[0]} taken, {found.counters[1]} evaluated, "
                f"{found.counters[2]} offered",
            ]

        if args.cluster is not None:
            from .cluster import RayCluster

            doing = "starting the cluster"
            ray_cluster = RayCluster(args.cluster_address, args.shards)
            if _in_main_thread():
                # Ray installs a handler of its own that ends the process at once, files and all.
                signal.signal(signal.SIGTERM, _raise_terminated)
            if fixed_json:
                cluster_set(True, [("json", args.json)], "fixed-wire ")
            if plain_needed:
                outputs = ([("json", args.json)] if args.json is not None and not fixed_json else [])
                outputs += [("binary", args.binary)] if args.binary is not None else []
                cluster_set(False, outputs, "")
        # The JSON first, then the binary file, as when both come from one set: a JSON failure is the
        # one reported.
        if fixed_json and args.cluster is None:
            write(search(True), [("json", args.json)], "fixed-wire ")
        if plain_needed and args.cluster is None:
            outputs = ([("json", args.json)] if args.json is not None and not fixed_json else [])
            outputs += [("binary", args.binary)] if args.binary is not None else []
            write(search(False), outputs, "")
        for tmp, real in staged:
            os.replace(tmp, real)
            temps.remove(tmp)
        written = time.perf_counter()

        print(f"gates: {_describe_gates(_searched(gates, args.adjoints), args.symbol_count)}")
        if args.symbol_count:
            print(f"symbols: {args.symbol_count} ({', '.join(f'p{k}' for k in range(args.symbol_count))})")
        print(f"qubits: {args.qubits}, max size: {args.max_size}")
        for prefix in ("", "fixed-wire "):
            for line in report.get(prefix, []):
                print(line)
        print(
            f"seconds: {written - start:.2f} (search {seconds['search']:.2f}, simplify {seconds['simplify']:.2f}"
            + (f", check {seconds['check']:.2f}" if args.check or args.verify else "")
            + f", write {seconds['write']:.2f})"
        )
        for summary in summaries:
            for line in summary.warnings:
                print(f"varnok: {line}", file=sys.stderr)
            print(summary)
        for path, what in [(args.json, "Quartz JSON, exact form" if args.json_exact else "Quartz JSON"),
                           (args.binary, "binary ECC file")]:
            if path is None:
                continue
            real, replaceable = _output_target(path)
            size = f", {os.path.getsize(real):,} bytes" if replaceable else ""
            print(f"wrote {path} ({what}{size})")
    except _CheckFailed as e:
        complain(f"varnok: {e.args[0]}; no file written")
        for line in e.args[1]:
            complain(f"  {line}")
        return 1
    except KeyboardInterrupt as e:
        complain("varnok: interrupted; no file written")
        return _interrupt_status(e)
    except MemoryError:
        complain(_out_of_memory(doing))
        return 1
    except BaseException as e:  # OSError, ValueError and the module's internal errors (BaseException)
        if isinstance(e, SystemExit):
            raise
        complain(f"varnok: {e}")
        return 1
    finally:
        if ray_cluster is not None:
            ray_cluster.close()  # ends the run's actors, and a local cluster with them
        for tmp in temps:
            # A cluster's writer writes each staged name through a temporary of its own, left
            # behind if the writer was stopped mid-file.
            folder, base = os.path.split(tmp)
            strays = glob.glob(os.path.join(glob.escape(folder), f".{glob.escape(base)}.tmp-*")) if ray_cluster else []
            for path in [tmp, *strays]:
                try:
                    os.unlink(path)
                except OSError:
                    pass
        if live is not None:
            live.terminal.close()
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="varnok", description="Equivalent circuit classes for quantum circuits.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    sub = parser.add_subparsers(dest="command", required=True)
    gates = sub.add_parser("gates", help="list the built-in gates with their qubit counts and adjoints")
    gates.set_defaults(func=_cmd_gates)
    _add_generate_parser(sub)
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
    from .commands import optimize as optimize_command

    optimize_command.add_parser(sub)
    args = parser.parse_args(argv)
    if args.command == "generate":
        _validate_generate(parser, args)
    if args.command == "optimize":
        optimize_command.validate(parser, args)
    for name in ("file", "a", "b", "rules", "input"):
        _check_input(parser, getattr(args, name, None))
    if args.command == "prove" and args.save is not None:
        _check_output(parser, args.save)  # before the build, not after it
    if args.command != "gates":
        _check_thread_setting(parser)
    # SIGTERM (a service manager, `kill`) ends the work as Ctrl-C does: temporary files removed,
    # nothing half-written left in place.
    previous = signal.signal(signal.SIGTERM, _raise_terminated) if _in_main_thread() else None
    try:
        result: int = args.func(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): stop quietly, as command-line tools do.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141
    except _Terminated:
        return 143  # between the command's own handlers, e.g. while printing the summary
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
    return result


def _in_main_thread() -> bool:
    import threading

    return threading.current_thread() is threading.main_thread()


def _check_input(parser: argparse.ArgumentParser, path: str | None) -> None:
    """Refuses an input that is not a regular file (a device, a FIFO, a folder): it could be
    endless or never end, and is never a rule file. A missing file is reported when read."""
    if path is None:
        return
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return
    if not stat.S_ISREG(mode):
        parser.error(f"{path}: not a regular file")


def _check_thread_setting(parser: argparse.ArgumentParser) -> None:
    from . import _tools

    try:
        _tools.worker_count()
    except ValueError as e:
        parser.error(str(e))
