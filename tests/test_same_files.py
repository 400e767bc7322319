"""The same gates, qubits and size give the same classes and byte-identical files on every run.

Each run draws its own evaluation states from the operating system, so the frame in which a class is
found (its qubit labels) differs from run to run; the finished classes must not show it.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from varnok import ECCs, Evaluator, Gate, RawECCs

from _circ_model import equal_up_to_phase, instrs_unitary

CLIFFORD_T = "h,x,t,s,cx"

_GENERATE = """
import sys
from varnok import Evaluator, Gate, RawECCs
gates = [Gate.from_name(g) for g in sys.argv[1].split(",")]
raw, _ = RawECCs.generate(Evaluator(int(sys.argv[2])), gates, int(sys.argv[3]))
raw.simplify().dump_postcard(sys.argv[4])
"""


def generate_file(path: Path, qubits: int, size: int, threads: int, gates: str = CLIFFORD_T) -> bytes:
    """The binary file of one fresh run (its own evaluator draw) on a pool of `threads` workers."""
    env = dict(os.environ, VARNOK_NUM_THREADS=str(threads))
    proc = subprocess.run(
        [sys.executable, "-c", _GENERATE, gates, str(qubits), str(size), str(path)],
        capture_output=True, text=True, env=env, check=False,
    )
    assert proc.returncode == 0, proc.stderr
    return path.read_bytes()


@pytest.mark.parametrize(
    "gates,qubits,size,runs",
    [
        (CLIFFORD_T, 2, 6, [1, 2, 2]),
        (CLIFFORD_T, 3, 5, [1, 2, 2]),
        (CLIFFORD_T, 3, 7, [1, 2]),
        # Many classes with symmetries (commuting CNOTs on four wires): which images of a circuit a
        # class admits must not follow the draw.
        ("h,t,cx", 4, 5, [1, 2, 2, 1]),
    ],
)
def test_runs_on_any_thread_count_write_the_same_classes(tmp_path: Path, gates: str, qubits: int, size: int,
                                                         runs: list[int]) -> None:
    files = [generate_file(tmp_path / f"run{i}.bin", qubits, size, t, gates) for i, t in enumerate(runs)]
    eccs = ECCs.from_postcard(str(tmp_path / "run0.bin"))
    assert len(eccs) > 1000
    for data in files[1:]:
        assert data == files[0]


def test_finished_classes_are_in_their_canonical_frame() -> None:
    gates = [Gate.from_name(g) for g in CLIFFORD_T.split(",")]
    raw, _ = RawECCs.generate(Evaluator(3), gates, 4)
    checked = 0
    for ecc in raw.simplify().to_list():
        circuits = ecc.circuits()
        # The first circuit numbers its qubits in order of first use.
        seen: list[int] = []
        for instr in circuits[0]:
            for q in instr.qargs:
                if q not in seen:
                    assert q == len(seen), ecc
                    seen.append(q)
        # No circuit repeats (swaps realising a member's permutation included).
        texts = [" ".join(str(i) for i in c) for c in circuits]
        assert len(set(texts)) == len(texts), ecc
        # Still sound: every circuit acts as the first one, by the numpy model.
        first = instrs_unitary(circuits[0], 3)
        for c in circuits[1:]:
            assert equal_up_to_phase(instrs_unitary(c, 3), first), ecc
            checked += 1
    assert checked > 300


@pytest.mark.parametrize("json_form", [[], ["--swap-rules"], ["--json-exact"]], ids=["ready", "swap-rules", "exact"])
def test_two_generate_runs_write_byte_identical_files(tmp_path: Path, json_form: list[str]) -> None:
    outputs = []
    for run in range(2):
        json_path, bin_path = tmp_path / f"r{run}.json", tmp_path / f"r{run}.bin"
        proc = subprocess.run(
            [sys.executable, "-m", "varnok", "generate", "--gates", CLIFFORD_T, "--qubits", "3", "--max-size", "4",
             "--json", str(json_path), "--binary", str(bin_path), *json_form],
            capture_output=True, text=True, env=dict(os.environ, VARNOK_NUM_THREADS=str(run + 1)), check=False,
        )
        assert proc.returncode == 0, proc.stderr
        outputs.append((json_path.read_bytes(), bin_path.read_bytes()))
    assert outputs[0] == outputs[1]
    assert len(outputs[0][0]) > 1000


@pytest.mark.parametrize(("names", "symbols"), [(CLIFFORD_T, 0), ("h,x,cx", 2), ("cx", 4)],
                         ids=["clifford-t", "nam", "ibm"])
def test_one_pass_for_both_sets_writes_the_files_of_each_search(tmp_path: Path, names: str, symbols: int) -> None:
    # The ordinary search's candidates are among the fixed-wire search's: one pass over them gives
    # both sets, each the one its own search gives, file for file.
    from varnok import quartz

    gates = [Gate.from_name(g) for g in names.split(",")]
    for family in (["rz"] if symbols == 2 else ["u1", "u2", "u3"] if symbols == 4 else []):
        gates += Gate.symbolic_gates(family, symbols)
    size = 3 if symbols == 4 else 4
    quiet = lambda *_: None  # noqa: E731
    ev = Evaluator(3)
    fixed, fixed_counters, _, plain, plain_counters = RawECCs._generate_eccs(ev, gates, size, quiet, 1.0, True,
                                                                              also_plain=True)
    fixed_alone, fixed_alone_counters, _ = RawECCs._generate_eccs(ev, gates, size, quiet, 1.0, True)
    plain_alone, plain_alone_counters, _ = RawECCs._generate_eccs(ev, gates, size, quiet, 1.0, False)
    assert (fixed_counters, plain_counters) == (fixed_alone_counters, plain_alone_counters)
    for name, eccs in (("one", plain), ("alone", plain_alone)):
        eccs.dump_postcard(str(tmp_path / f"{name}.bin"))
    for name, eccs in (("one", fixed), ("alone", fixed_alone)):
        quartz.write(eccs, str(tmp_path / f"{name}.json"))
    assert (tmp_path / "one.bin").read_bytes() == (tmp_path / "alone.bin").read_bytes()
    assert (tmp_path / "one.json").read_bytes() == (tmp_path / "alone.json").read_bytes()
    assert len(plain) > 1000 and len(fixed) > len(plain)
    with pytest.raises(ValueError, match="fixed-wire search only"):
        RawECCs._generate_eccs(ev, gates, 2, quiet, 1.0, False, also_plain=True)
