# Private helpers of the varnok package, loaded from the main module's shared library.
import builtins
import typing

from .varnok import ECC, ECCs, Evaluator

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
