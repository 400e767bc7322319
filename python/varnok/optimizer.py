"""Optimising circuits with the rules varnok generates: ``varnok.optimize``.

A circuit (OpenQASM 2.0 with the ``qelib1.inc`` gates) is read, translated exactly into the target
gate set, and rewritten with the rules of an ECC set: first every rewrite that lowers the cost until
none applies, then a search within a CPU-time budget. Every rewrite is an equivalence of the rules,
so the output equals the input up to global phase (not as a controlled operation); ``verify=True``
checks it before returning. Barriers, measurements and resets are fences no rewrite moves a gate
across.

Without ``rules``, the rules are generated for the gate set and kept in the user's cache folder
(``VARNOK_CACHE_DIR``, else the platform's: ``$XDG_CACHE_HOME/varnok`` or ``~/.cache/varnok`` on
Linux), keyed by gate set, qubits, size and format version, so later runs start at once.
"""

from __future__ import annotations

import json
import operator
import os
import re
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import _tools
from .varnok import ECCs, Evaluator, Gate, RawECCs

# The sets a circuit can be optimised into: (gates the rules are searched over, symbols, rule size).
# The sizes are chosen by measurement: the largest whose rules generate in seconds on one core and
# keep a step of the search cheap (see the README's optimiser section).
TARGET_SETS: dict[str, tuple[list[str], int | None, int]] = {
    "nam": (["h", "x", "rz", "cx"], 2, 6),
    "clifford-t": (["h", "x", "t", "tdg", "cx"], None, 6),
    "ibm": (["u1", "u2", "u3", "cx"], 4, 3),
    "ibm-falcon": (["rz", "sx", "x", "cx"], 2, 5),
    "ibm-eagle": (["rz", "sx", "x", "ecr"], 2, 5),
    "ibm-heron": (["rz", "sx", "x", "cz"], 2, 5),
    "rigetti": (["rx", "rz", "cz"], 2, 5),
    "ion": (["rx", "ry", "rz", "rxx"], 2, 4),
}
SYMBOLIC = ("rz", "rx", "ry", "u1", "u2", "u3", "rxx", "ryy", "rzz", "cp")
RULE_QUBITS = 3
# Part of every cache file's name: raised when what a cached rule file holds changes.
CACHE_FORMAT = 2
COSTS = ("gates", "two-qubit", "t-count")
# A set's cost when none is asked for. On trapped ions the entangling rxx gate is the slow and noisy
# one, so there two-qubit gates count first; elsewhere every gate counts alike.
DEFAULT_COSTS = {"ion": "two-qubit"}
# The passes beside the rules, as `passes` and --passes name them.
PASSES = ("toffoli", "euler", "rotations", "kak", "stage")
# Sets whose two-qubit gate is not cx: their rules cannot see two cx gates cancel through the
# one-qubit gates that write h there, the Nam rules can. With the "stage" pass their circuits are
# first optimised in the Nam set on half the budget (measured: bench/optimize --passes).
STAGED_SETS = ("ibm-heron", "ibm-eagle", "rigetti")


@dataclass(frozen=True)
class GateCounts:
    """Counts of a circuit's gates (fences not counted)."""

    gates: int
    two_qubit: int
    t_count: int
    """t and tdg, and rz or u1 by an odd multiple of pi/4."""
    cost: int
    """Under the run's cost: a count, or (for two-qubit and t-count) the primary count times 2**32
    plus the gate count."""
    by_kind: dict[str, int] = field(default_factory=dict)


@dataclass(frozen=True)
class OptimizeResult:
    """The optimised circuit and what the run did.

    The output equals the input up to global phase."""

    qasm: str
    """The circuit as OpenQASM 2.0 in the target gate set."""
    operations: list[tuple[str, tuple[int, ...], tuple[float, ...], tuple[int, ...]]]
    """The circuit: (gate name, qubits, angles in radians, classical bits) per operation, qubits and
    bits numbered across registers in declaration order."""
    qubits: int
    clbits: int
    input: GateCounts
    """The circuit as read."""
    translated: GateCounts
    """The circuit translated into the gate set, before any rewrite."""
    output: GateCounts
    gate_set: str
    rules: int
    """Rewrite rules used."""
    rewrites: int
    cpu_seconds: float
    stopped: bool
    """Ended early by Ctrl-C (or the command's SIGTERM), with the best circuit found so far."""
    verified: bool | None
    """Whether the output was checked equal to the input (None: not asked)."""
    moves: dict[str, int] = field(default_factory=dict)
    """What each kind of move did: rule rewrites ("rules"), Toffolis whose polarity was turned
    ("toffoli"), one-qubit runs written again in the set's Euler form ("euler"), groups of rotations
    merged across cx and x networks ("rotations"), blocks on one pair of qubits written again with the
    fewest entangling gates ("kak"), and the passes' rewrites as moves of the search ("search_passes")."""

    def summary(self) -> str:
        """Gates before and after, by kind, two-qubit gates, cost, time and rules, as lines."""
        before, after = self.input, self.output
        kinds = sorted(set(before.by_kind) | set(after.by_kind))
        lines = [
            f"gates: {before.gates} -> {after.gates}; two-qubit: {before.two_qubit} -> {after.two_qubit}; "
            f"T-count: {before.t_count} -> {after.t_count}",
            "by kind: " + ", ".join(f"{k} {before.by_kind.get(k, 0)} -> {after.by_kind.get(k, 0)}" for k in kinds),
            f"cost: {self.translated.cost} -> {after.cost} (in {self.gate_set}: {self.translated.gates} gates before "
            "optimising)",
            f"time: {self.cpu_seconds:.2f} CPU s; rules: {self.rules}; rewrites: {self.rewrites}"
            + ("; stopped early, best circuit so far" if self.stopped else ""),
        ]
        if self.moves:
            lines.append("moves: " + ", ".join(f"{k} {v}" for k, v in self.moves.items()))
        if self.verified is not None:
            lines.append("verified: equal to the input up to global phase" if self.verified else
                         "verified: NOT equal to the input")
        else:
            lines.append("the output equals the input up to global phase")
        return "\n".join(lines)


def _counts(raw: dict[str, object]) -> GateCounts:
    by_kind = raw.pop("by_kind")
    assert isinstance(by_kind, list)
    return GateCounts(**raw, by_kind=dict(by_kind))  # type: ignore[arg-type]


def cache_folder() -> Path:
    """Where generated rules are kept: VARNOK_CACHE_DIR, else the platform's cache folder."""
    override = os.environ.get("VARNOK_CACHE_DIR")
    if override:
        return Path(override)
    if sys.platform == "darwin":
        return Path.home() / "Library" / "Caches" / "varnok"
    if os.name == "nt":
        return Path(os.environ.get("LOCALAPPDATA", Path.home())) / "varnok" / "Cache"
    return Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "varnok"


def search_gates(names: Sequence[str], symbols: int | None, adjoints: bool = True) -> list[Gate]:
    """The gates a rule search places: the named ones, symbolic families over `symbols` symbols,
    and with `adjoints` the adjoints of the fixed gates."""
    gates: list[Gate] = []
    for name in names:
        if name in SYMBOLIC:
            if not symbols:
                raise ValueError(f"{name} without a value is symbolic: give the number of symbols")
            gates += [g for g in Gate.symbolic_gates(name, symbols) if g not in gates]
            continue
        gate = Gate.from_name(name)
        if gate is None:
            raise ValueError(f"unknown gate {name!r}")
        if gate not in gates:
            gates.append(gate)
    for gate in list(gates) if adjoints else []:
        if not gate.symbolic and gate.adjoint() not in gates:
            gates.append(gate.adjoint())
    return gates


def rules_for_set(names: Sequence[str], symbols: int | None, size: int, key: str,
                  report: Callable[[str], None] | None = None) -> ECCs:
    """The fixed-wire classes of the gates on RULE_QUBITS qubits up to `size` gates, from the cache
    or generated (and cached, written atomically) on first use. A named set (`key` as `_target`
    makes it) is searched as it stands, gates given by name with their adjoints, as `generate` does."""
    folder = cache_folder()
    path = folder / f"rules-{key}-q{RULE_QUBITS}-s{size}-v{CACHE_FORMAT}.bin"
    if path.is_file():
        try:
            return _tools.read_ecc_file(str(path))
        except (OSError, ValueError):
            pass  # damaged or from elsewhere: made again below
    adjoints = key.startswith("gates-")
    gates = search_gates(names, symbols, adjoints)
    if report is not None:
        report(f"generating the rules of {key} ({RULE_QUBITS} qubits, up to {size} gates); they are cached in "
               f"{folder}")
    eccs, _, _ = RawECCs._generate_eccs(Evaluator(RULE_QUBITS), gates, size, lambda *_: None, 1.0, True, adjoints)
    try:
        folder.mkdir(parents=True, exist_ok=True)
        eccs.dump_postcard(str(path))
    except OSError as e:  # a read-only home: the run goes on without a cache
        if report is not None:
            report(f"warning: could not cache the rules: {e}")
    return eccs


def load_rules(path: str | os.PathLike[str]) -> ECCs:
    """A binary ECC file or a Quartz JSON file, told apart by their first byte."""
    from . import quartz

    name = os.fspath(path)
    with open(name, "rb") as f:
        head = f.read(64).lstrip()
    if head.startswith(b"["):
        return quartz.read(name)
    return _tools.read_ecc_file(name)


def _target(gate_set: str | None, gates: str | Sequence[str] | None, symbols: int | None
            ) -> tuple[str, list[str], int | None, int, str]:
    """(the target set for the engine, the gates to search rules over, symbols, rule size, cache key)."""
    if (gate_set is None) == (gates is None):
        raise ValueError("give gate_set or gates (one of them)")
    if gate_set is not None:
        if gate_set not in TARGET_SETS:
            raise ValueError(f"unknown gate set {gate_set!r}; the sets: {', '.join(TARGET_SETS)}")
        names, default_symbols, size = TARGET_SETS[gate_set]
        k = default_symbols if symbols is None else symbols
        return gate_set, names, k, size, gate_set if k == default_symbols else f"{gate_set}-p{k}"
    assert gates is not None
    names = [n.strip() for n in gates.split(",")] if isinstance(gates, str) else [str(n) for n in gates]
    if not names or any(not n for n in names):
        raise ValueError(f"gates: empty gate name in {gates!r}")
    if any(n in SYMBOLIC for n in names) and symbols is None:
        symbols = 2
    size = 6 if not any(n in SYMBOLIC for n in names) else 5
    key = "gates-" + "-".join(sorted(re.sub(r"[^a-z0-9]", "_", n) for n in names))
    if symbols is not None:
        key += f"-p{symbols}"
    return ",".join(names), names, symbols, size, key


def optimize(circuit: str | os.PathLike[str], *, gate_set: str | None = None, gates: str | Sequence[str] | None = None,
             symbols: int | None = None, rules: str | os.PathLike[str] | ECCs | None = None, budget: float = 10.0,
             cost: str | None = None, seed: int = 0, verify: bool = False,
             progress: Callable[[str, int, int, int, float], object] | None = None,
             report: Callable[[str], None] | None = None, passes: str | Sequence[str] = "all",
             coupling: Iterable[Sequence[int]] | None = None) -> OptimizeResult:
    """Optimises a circuit with rewrite rules; the output equals the input up to global phase.

    `circuit` is OpenQASM 2.0 text or the path of a file holding it. The target is a named gate
    set (`gate_set`: nam, clifford-t, ibm, ibm-falcon, ibm-eagle, ibm-heron, rigetti, ion) or gate
    names (`gates`, with `symbols` for symbolic families). Gates outside the set are translated by
    exact decompositions; a gate with none is refused (ValueError naming it and its line).

    `rules`: an ECCs, or a binary ECC file or Quartz JSON file of rules for the gate set; without
    it, rules are generated and cached. `budget`: CPU seconds. `cost`: "gates", "two-qubit"
    (two-qubit gates first), "t-count", or weights such as "cx=10,rz=1"; None: the set's own
    (DEFAULT_COSTS: two-qubit for ion, gates otherwise). `seed` makes the search
    reproducible. `passes`: the passes beside the rules, "all" (default), "none", or names from
    PASSES ("toffoli": each Toffoli's polarity chosen so that its rotations merge with earlier ones;
    "euler": one-qubit runs in the set's Euler form; "rotations": rotations on one parity merged
    across cx and x networks; "kak": blocks on one pair of qubits written again with the fewest
    entangling gates; "stage": for the sets whose two-qubit gate is not cx (STAGED_SETS), a first
    stage in the Nam set on half the budget, whose rules cancel cx gates). `coupling`: the qubit pairs (either order) a two-qubit gate
    may be put on, such as a device's coupling map; None: any pair. No rewrite then puts a two-qubit
    gate on another pair; gates the input already has there may stay. A pair that is not two distinct
    qubits of the circuit is refused (ValueError). `verify` checks the output against the input before returning. `progress` is
    called a few times a second with (phase, cost, gates, steps, CPU seconds); `report` receives
    messages such as rules being generated. Ctrl-C ends the run early with the best circuit found
    so far (`stopped` is then true).
    """
    if isinstance(circuit, os.PathLike) or (isinstance(circuit, str) and "\n" not in circuit and ";" not in circuit):
        with open(os.fspath(circuit), encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
    elif isinstance(circuit, str):
        text = circuit
    else:
        raise TypeError(f"circuit: expected OpenQASM text or a path, got {type(circuit).__name__}")
    cost = resolve_cost(cost, gate_set)
    if not isinstance(seed, int) or seed < 0:
        raise ValueError(f"seed: expected a non-negative integer, got {seed!r}")
    pass_list = check_passes(passes)
    pairs = check_coupling(coupling)
    target, names, k, size, key = _target(gate_set, gates, symbols)
    if isinstance(rules, ECCs):
        eccs = rules
    elif rules is not None:
        eccs = load_rules(rules)
    else:
        eccs = rules_for_set(names, k, size, key, report)
    return _run(text, eccs, target, gate_set or target, cost, budget, seed, verify, progress, pass_list, pairs,
                report)[0]


def resolve_cost(cost: str | None, gate_set: str | None) -> str:
    """The cost to run with: `cost` checked, or the set's own for None; ValueError for one the
    engine does not know."""
    if cost is None:
        return DEFAULT_COSTS.get(gate_set or "", "gates")
    if not isinstance(cost, str) or (cost.strip() not in COSTS and "=" not in cost):
        raise ValueError(f"cost: expected one of {', '.join(COSTS)} or weights such as cx=10,rz=1, got {cost!r}")
    return cost.strip()


def check_passes(passes: str | Sequence[str]) -> str:
    """The passes as the engine takes them ("all", "none" or names joined by commas); ValueError
    naming an unknown one."""
    names = [n.strip() for n in passes.split(",")] if isinstance(passes, str) else [str(n) for n in passes]
    if names in (["all"], ["none"]):
        return names[0]
    unknown = [n for n in names if n not in PASSES]
    if unknown or not names:
        raise ValueError(f"passes: unknown pass {(unknown or [''])[0]!r}; the passes: {', '.join(PASSES)} "
                         "(or all, none)")
    return ",".join(names)


def check_coupling(coupling: Iterable[Sequence[int]] | None) -> list[tuple[int, int]] | None:
    """The coupling as sorted pairs (lower qubit first) for the engine, None for any pair; ValueError
    for an item that is not a pair of two distinct non-negative integers. Whether the qubits are in
    the circuit is checked once it is read."""
    if coupling is None:
        return None
    if isinstance(coupling, (str, bytes)):
        raise ValueError(f"coupling: expected qubit pairs such as [(0, 1), (1, 2)], got {coupling!r}")
    pairs: set[tuple[int, int]] = set()
    try:
        items = list(coupling)
    except TypeError:
        raise ValueError(f"coupling: expected an iterable of qubit pairs, got {type(coupling).__name__}") from None
    for item in items:
        try:
            a, b = item
        except (TypeError, ValueError):
            raise ValueError(f"coupling: expected a pair of qubits, got {item!r}") from None
        for q in (a, b):
            if isinstance(q, bool) or not isinstance(q, int) and not hasattr(q, "__index__"):
                raise ValueError(f"coupling: qubits are integers, got {q!r} in {item!r}")
        a, b = operator.index(a), operator.index(b)
        if a < 0 or b < 0 or a == b or max(a, b) >= 2**32 - 1:
            raise ValueError(f"coupling: a pair is two distinct non-negative qubits, got {item!r}")
        pairs.add((min(a, b), max(a, b)))
    return sorted(pairs)


def parse_coupling(text: str) -> list[tuple[int, int]]:
    """Qubit pairs written as JSON ([[0, 1], [1, 2]]) or as a-b items separated by commas or spaces
    ("0-1,1-2"); ValueError otherwise."""
    stripped = text.strip()
    if stripped.startswith("["):
        try:
            loaded = json.loads(stripped)
        except json.JSONDecodeError as e:
            raise ValueError(f"coupling: not valid JSON: {e}") from None
        if not isinstance(loaded, list):
            raise ValueError("coupling: expected a JSON list of pairs")
        pairs = check_coupling(loaded)
        assert pairs is not None
        return pairs
    found: list[tuple[int, int]] = []
    for item in re.split(r"[\s,;]+", stripped):
        if not item:
            continue
        m = re.fullmatch(r"(\d+)[-:](\d+)", item)
        if m is None:
            raise ValueError(f"coupling: expected pairs such as 0-1,1-2, got {item!r}")
        found.append((int(m.group(1)), int(m.group(2))))
    pairs = check_coupling(found)
    assert pairs is not None
    return pairs


def _run(text: str, eccs: ECCs, target: str, name: str, cost: str, budget: float, seed: int, verify: bool,
         progress: Callable[[str, int, int, int, float], object] | None, passes: str = "all",
         coupling: list[tuple[int, int]] | None = None,
         report: Callable[[str], None] | None = None) -> tuple[OptimizeResult, BaseException | None]:
    """The run, and the Ctrl-C or termination that ended it early, if one did."""
    stage: dict[str, Any] = {}
    if target in STAGED_SETS and (passes == "all" or "stage" in passes.split(",")):
        names, symbols, size = TARGET_SETS["nam"]
        stage = {"stage_rules": rules_for_set(names, symbols, size, "nam", report), "stage_set": "nam"}
    raw = _tools.optimize_qasm(text, eccs, target, cost, float(budget), seed, bool(verify), progress, passes,
                               coupling, **stage)
    interrupt = raw.pop("interrupt")
    return OptimizeResult(
        qasm=raw["qasm"],
        operations=[(n, tuple(q), tuple(a), tuple(c)) for n, q, a, c in raw["operations"]],
        qubits=raw["qubits"], clbits=raw["clbits"],
        input=_counts(raw["input"]), translated=_counts(raw["translated"]), output=_counts(raw["output"]),
        gate_set=name, rules=raw["rules"], rewrites=raw["rewrites"], cpu_seconds=raw["cpu_seconds"],
        stopped=raw["stopped"] or interrupt is not None, verified=raw["verified"], moves=raw["moves"],
    ), interrupt
