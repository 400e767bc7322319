# Private helpers of the varnok package, loaded from the main module's shared library.
import builtins
import typing

from .varnok import ECC, ECCs, Evaluator, Gate

def verify_eccs(eccs: ECCs) -> builtins.list[tuple[builtins.int, builtins.list[builtins.int], ECC]]:
    """Classes whose members differ from their first member by full unitary: a list of (class index, member positions, ECC)."""

def class_keys(
    eccs: ECCs, evaluator: Evaluator, min_members: builtins.int
) -> tuple[builtins.list[tuple[builtins.int, builtins.int]], builtins.list[tuple[builtins.int, builtins.int]]]:
    """(key, member count) of each class of at least `min_members` members, in order: the evaluator's key of its first member; then (key, other key) for each other key a class's state may round to."""

def count_classes(eccs: ECCs, min_members: builtins.int) -> builtins.int:
    """The number of classes of at least `min_members` members."""

def write_quartz_ready(
    eccs: ECCs, filepath: builtins.str, swap_rules: builtins.bool, strict: builtins.bool
) -> builtins.dict[builtins.str, typing.Any]:
    """Writes a Quartz-ready rule file and returns what it wrote and left out."""

def write_side_by_side(
    eccs: ECCs,
    binary: builtins.str,
    json: builtins.str,
    json_exact: builtins.bool,
    swap_rules: builtins.bool,
    strict: builtins.bool,
) -> builtins.dict[builtins.str, typing.Any] | None:
    """Writes the binary ECC file and the Quartz JSON file (exact or Quartz-ready) at the same time; returns the Quartz-ready summary, or None for the exact form."""

def quartz_ready_text(eccs: ECCs, swap_rules: builtins.bool, strict: builtins.bool) -> builtins.str:
    """The Quartz-ready rule file as a string."""

def read_quartz(filepath: builtins.str) -> ECCs:
    """Reads a Quartz ECC file into an ECCs."""

def parse_quartz(data: builtins.bytes) -> ECCs:
    """Parses the bytes of a Quartz ECC file."""

def read_ecc_file(filepath: builtins.str) -> ECCs:
    """Reads a binary ECC file, refusing bytes after the set."""

def worker_count() -> builtins.int:
    """Starts the worker pool and returns its workers; ValueError for a bad VARNOK_NUM_THREADS."""

# A search spread over processes (varnok.cluster). Shards and merges are opaque capsules.
def shard_new(
    nqubits: builtins.int,
    seed: builtins.int,
    gates: builtins.list[Gate],
    max_size: builtins.int,
    fixed_wires: builtins.bool,
    shard: builtins.int,
    nshards: builtins.int,
    adjoints: builtins.bool = True,
) -> typing.Any:
    """One shard of a search spread over processes, over the evaluator drawn from `seed`."""

def shard_frontier(shard: typing.Any, every: builtins.int) -> tuple[builtins.int, builtins.list[builtins.bytes]]:
    """(frontier size, every `every`-th index word of the frontier)."""

def shard_evaluate(shard: typing.Any, lo: builtins.bytes, hi: builtins.bytes) -> builtins.list[builtins.bytes]:
    """The candidates of the frontier words in [lo, hi): one buffer per shard, then the ambiguous ones."""

def shard_stage(shard: typing.Any, buffers: builtins.list[builtins.bytes]) -> None:
    """Holds one slice's candidates for this shard until admission."""

def shard_probe(shard: typing.Any, keys: builtins.list[builtins.int]) -> builtins.bytes:
    """Whether each key holds a class and its first staged candidate."""

def shard_admit(shard: typing.Any, resolved: builtins.bytes) -> None:
    """Admits the staged and resolved candidates in order."""

def shard_next_level(shard: typing.Any) -> None:
    """The creators of this level become the frontier."""

def shard_stats(
    shard: typing.Any,
) -> tuple[builtins.int, builtins.int, builtins.list[builtins.int], builtins.int, builtins.int]:
    """(level, classes, [taken, evaluated, offered], table bytes, frontier size)."""

def shard_finish(shard: typing.Any) -> ECCs:
    """The shard's classes simplified and sorted, as an ECCs; the shard is emptied."""

def eccs_piece(eccs: ECCs, begin: builtins.int, end: builtins.int) -> builtins.bytes:
    """Classes [begin, end) of a set in the binary layout."""

def ambiguous_keys(
    ambiguous: builtins.list[builtins.bytes], nshards: builtins.int, level: builtins.int
) -> builtins.list[builtins.list[builtins.int]]:
    """The keys to probe for a slice's ambiguous candidates, per shard."""

def resolve_ambiguous(
    ambiguous: builtins.list[builtins.bytes],
    keys: builtins.list[builtins.list[builtins.int]],
    probes: builtins.list[builtins.bytes],
    nshards: builtins.int,
    level: builtins.int,
) -> builtins.list[builtins.bytes]:
    """The ambiguous candidates of a slice with their keys chosen, one buffer per shard."""

def merge_new(
    sources: builtins.int,
    classes: builtins.int,
    nqubits: builtins.int,
    binary: builtins.str | None,
    json: builtins.str | None,
    json_exact: builtins.bool,
    swap_rules: builtins.bool,
    strict: builtins.bool,
) -> typing.Any:
    """A writer of one set's files from sorted pieces."""

def merge_feed(merge: typing.Any, source: builtins.int, piece: builtins.bytes) -> None:
    """The next piece of a source; empty bytes: it has no more."""

def merge_run(merge: typing.Any) -> builtins.int:
    """Writes classes in order; the source to feed next, or -1 when done."""

def merge_finish(merge: typing.Any) -> builtins.dict[builtins.str, typing.Any] | None:
    """Finishes the files; the Quartz-ready summary, if one was written."""

# The optimiser (varnok.optimize and the optimize command).
def optimize_qasm(
    text: builtins.str,
    rules: ECCs,
    gate_set: builtins.str,
    cost: builtins.str,
    budget: builtins.float,
    seed: builtins.int,
    verify: builtins.bool,
    progress: typing.Callable[[builtins.str, builtins.int, builtins.int, builtins.int, builtins.float], object] | None,
    passes: builtins.str = ...,
    coupling: typing.Sequence[tuple[builtins.int, builtins.int]] | None = ...,
    stage_rules: ECCs | None = ...,
    stage_set: builtins.str | None = ...,
) -> builtins.dict[builtins.str, typing.Any]:
    """Optimises an OpenQASM 2.0 circuit with the rules of an ECCs in a target gate set (first in stage_set with
    stage_rules on half the budget, when given); a dict of the result."""

def translate_qasm(text: builtins.str, gate_set: builtins.str) -> builtins.str:
    """The circuit translated into the gate set, as OpenQASM 2.0."""

def qasm_equal(a: builtins.str, b: builtins.str) -> builtins.bool:
    """Whether two OpenQASM 2.0 circuits are equal up to global phase, fences in place."""

def gate_set_info() -> tuple[
    builtins.list[tuple[builtins.str, builtins.str]], builtins.list[tuple[builtins.str, builtins.str]]
]:
    """(the named target sets with their gates, the translations into them)."""
