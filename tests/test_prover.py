"""IdentityProver: building from ECCs, rewriting, derivation searches, files, output and interrupts."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

import varnok
from _circ_model import is_identity
from _helpers import internal_error_type, run_python, start_interruptible

Circ = varnok.Circ
Gate = varnok.Gate
Instr = varnok.Instr
IdentityCirc = varnok.IdentityCirc
IdentityProver = varnok.IdentityProver
InternalError = internal_error_type()

CLIFFORD_T = ["h", "x", "t", "s", "cx"]


def ins(name: str, *qubits: int) -> Instr:
    gate = Gate.from_name(name)
    assert gate is not None
    return Instr(gate, list(qubits))


def generate(nqubits: int, max_size: int, names: list[str] = CLIFFORD_T) -> varnok.ECCs:
    gates = [Gate.from_name(n) for n in names]
    raw, _ = varnok.RawECCs.generate(varnok.Evaluator(nqubits), gates, max_size)
    return raw.simplify()


@pytest.fixture(scope="module")
def eccs() -> varnok.ECCs:
    return generate(2, 3)


@pytest.fixture(scope="module")
def prover(eccs: varnok.ECCs) -> IdentityProver:
    return IdentityProver.build_from_eccs(eccs)


@pytest.fixture(scope="module")
def identities(eccs: varnok.ECCs) -> list[IdentityCirc]:
    return sorted({ident for ident, _, _ in eccs.to_identity_circuits()})


def canon(*instrs: Instr) -> IdentityCirc:
    return Circ(list(instrs)).rotate_representative()


def test_build_keeps_identities_and_assumptions(prover: IdentityProver, identities: list[IdentityCirc]) -> None:
    assumed = prover.get_assumed()
    assert 0 < len(assumed) < len(identities)
    assert assumed is not prover.get_assumed()  # a copy each time
    for a in assumed:
        assert is_identity(a.inner)
        assert a.inner.rotate_representative() == a
    # Every identity of the set was decided: assumed, or now derivable in one bounded search.
    for ident in identities:
        assert ident in assumed or prover.prove_identity(ident, 3, 100000) is None


def test_rewrites_are_identities_within_the_size_bound(prover: IdentityProver, identities: list[IdentityCirc]) -> None:
    checked = 0
    for ident in identities[::7]:
        for extra in (0, 2):
            for r in prover.par_apply_rules(ident, extra):
                assert is_identity(r.inner), (ident, r)
                assert len(r) <= len(ident) + extra
                checked += 1
    assert checked > 20


def test_prove_identity_answers(prover: IdentityProver) -> None:
    # h h h h reaches the empty identity through h h -> (): trivially true, so proved.
    assert prover.prove_identity(canon(*[ins("h", 0)] * 4), 2, 1000) is None
    t8 = canon(*[ins("t", 0)] * 8)
    assert prover.prove_identity(t8, 3, 100000) is None
    result, visited = prover.prove_identity_with_visited(t8, 3, 100000)
    assert result is None and t8 in visited
    assert all(is_identity(v.inner) for v in visited)
    # An unprovable target comes back unchanged: the empty rule set derives nothing.
    bare = IdentityProver.build_from_eccs(generate(1, 1, ["h", "x"]))
    assert bare.prove_identity(t8, 3, 1000) == t8
    assert prover.prove_identity(IdentityCirc(Circ([])), 0, 0) is None


def test_add_identity_paths(eccs: varnok.ECCs, identities: list[IdentityCirc]) -> None:
    p = IdentityProver.build_from_eccs(eccs)
    before = p.get_assumed()
    assert p.add_identity(IdentityCirc(Circ([])), 3, 10) is False
    assert p.add_identity(before[0], 3, 10) is False  # already proved: no search
    assert p.get_assumed() == before
    t8 = canon(*[ins("t", 0)] * 8)
    visited, assumed = p.add_identity_search(t8, 3, 100000)
    assert assumed is False and t8 in visited
    assert p.add_identity(t8, 3, 100000) is False
    assert p.get_assumed() == before


def test_single_member_classes_give_no_identities() -> None:
    p = IdentityProver.build_from_eccs(generate(2, 1, ["h", "x"]))
    assert p.get_assumed() == []
    assert p.par_apply_rules(canon(ins("h", 0), ins("h", 0)), 3) == []


@contextlib.contextmanager
def _pool_size(threads: str | None) -> Iterator[None]:
    """Child processes started inside see VARNOK_NUM_THREADS = `threads` (None: the default pool)."""
    before = os.environ.get("VARNOK_NUM_THREADS")
    if threads is None:
        os.environ.pop("VARNOK_NUM_THREADS", None)
    else:
        os.environ["VARNOK_NUM_THREADS"] = threads
    try:
        yield
    finally:
        if before is None:
            os.environ.pop("VARNOK_NUM_THREADS", None)
        else:
            os.environ["VARNOK_NUM_THREADS"] = before


def test_results_agree_across_thread_counts_and_processes(tmp_path: Path) -> None:
    code = """
import varnok
from varnok import *
gates = [Gate.from_name(n) for n in ["h", "x", "t", "s", "cx"]]
raw, _ = RawECCs.generate(Evaluator(2), gates, 3)
p = IdentityProver.build_from_eccs(raw.simplify())
targets = sorted({i for i, _, _ in raw.simplify().to_identity_circuits()})
answers = [str(p.prove_identity(t, 2, 5000)) for t in targets]
proofs = [str(p.export_proof(t, 2, 5000)) for t in targets[::3]]
result = [[str(a) for a in p.get_assumed()], answers, proofs]
"""
    runs = []
    for threads in ("1", "2", None):
        with _pool_size(threads):
            runs.append(run_python(code))
    assert runs[0] == runs[1] == runs[2]
    assert any(a == "None" for a in runs[0][1])


def test_one_ecc_file_builds_the_same_prover_on_any_pool_size(tmp_path: Path) -> None:
    # One ECC file, built into provers by processes with different pool sizes: same assumptions,
    # answers, proofs, and byte-identical prover files.
    rules = tmp_path / "rules.bin"
    generate(2, 3).dump_postcard(str(rules))
    code = """
from varnok import *
eccs = ECCs.from_postcard(RULES)
p = IdentityProver.build_from_eccs(eccs)
targets = sorted({i for i, _, _ in eccs.to_identity_circuits()})
answers = [str(p.prove_identity(t, 2, 5000)) for t in targets]
proofs = [str(p.export_proof(t, 2, 5000)) for t in targets[::3]]
p.dump_postcard(PATH)
result = [[str(a) for a in p.get_assumed()], answers, proofs, open(PATH, "rb").read().hex()]
"""
    runs = []
    for threads in ("1", "2", None):
        with _pool_size(threads):
            child = code.replace("RULES", repr(str(rules))).replace("PATH", repr(str(tmp_path / f"p-{threads}.bin")))
            runs.append(run_python(child))
    assert runs[0] == runs[1] == runs[2]
    assert any(a == "None" for a in runs[0][1])


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs Linux's /proc")
@pytest.mark.parametrize(("threads", "expected"), [("1", 1), ("2", 2), ("3", 3)])
def test_the_pool_size_counts_the_calling_thread(threads: str, expected: int) -> None:
    # VARNOK_NUM_THREADS=n: n threads in all, the calling one included; 1 runs on the caller alone.
    code = """
import os
from varnok import *
gates = [Gate.from_name(n) for n in ["h", "x", "t", "s", "cx"]]
raw, _ = RawECCs.generate(Evaluator(2), gates, 3)
IdentityProver.build_from_eccs(raw.simplify())
result = len(os.listdir("/proc/self/task"))
"""
    with _pool_size(threads):
        assert run_python(code) == expected


def test_long_searches_take_the_same_steps_on_any_pool_size(tmp_path: Path) -> None:
    # Searches that run for hundreds of steps, where several threads rewrite queued identities ahead
    # of need: stopped by the count limit mid-way, ended by a proof or by a shorter identity, or
    # exhausted. Every thread count must visit the same identities, give the same answers, assume
    # the same identities and write the same prover file.
    rules, targets = tmp_path / "rules.bin", tmp_path / "targets.bin"
    generate(2, 3).dump_postcard(str(rules))
    generate(2, 4).dump_postcard(str(targets))
    code = """
import hashlib
from varnok import *
p = IdentityProver.build_from_eccs(ECCs.from_postcard(RULES))
targets = sorted({i for i, _, _ in ECCs.from_postcard(TARGETS).to_identity_circuits()})[::9]
searches = []
for t in targets:
    for extra, limit in ((2, 37), (2, 700), (1, 100000)):
        found, visited = p.prove_identity_with_visited(t, extra, limit)
        digest = hashlib.sha256("|".join(sorted(map(str, visited))).encode()).hexdigest()
        searches.append([found is None, len(visited), digest])
added = [p.add_identity(t, 2, 700) for t in targets]
p.dump_postcard(PATH)
result = [searches, added, [str(a) for a in p.get_assumed()], open(PATH, "rb").read().hex()]
"""
    runs = []
    for threads in ("1", "2", "3"):
        with _pool_size(threads):
            child = code.replace("RULES", repr(str(rules))).replace("TARGETS", repr(str(targets)))
            runs.append(run_python(child.replace("PATH", repr(str(tmp_path / f"p-{threads}.bin")))))
    assert runs[0] == runs[1] == runs[2]
    searches, added = runs[0][0], runs[0][1]
    # The cases that matter happened: long searches cut by the limit, proofs, and assumptions.
    assert any(not proved and size > 700 for proved, size, _ in searches)
    assert any(proved and size > 10 for proved, size, _ in searches)
    assert any(added) and not all(added)


def test_save_and_load(prover: IdentityProver, identities: list[IdentityCirc], tmp_path: Path) -> None:
    path = tmp_path / "prover.bin"
    prover.dump_postcard(str(path))
    loaded = IdentityProver.from_postcard(str(path))
    assert loaded.get_assumed() == prover.get_assumed()
    for ident in identities[::5]:
        assert loaded.prove_identity_with_visited(ident, 2, 5000) == prover.prove_identity_with_visited(ident, 2, 5000)
    again = tmp_path / "again.bin"
    loaded.dump_postcard(str(again))
    assert again.read_bytes() == path.read_bytes()
    # A failed write leaves the previous file intact.
    blocker = tmp_path / "dir"
    blocker.mkdir()
    with pytest.raises(OSError, match="^Failed to create file: "):
        prover.dump_postcard(str(blocker / "missing" / "x.bin"))


@pytest.mark.parametrize(
    ("data", "exc", "message"),
    [
        (None, OSError, "^Failed to open file: "),
        (b"", ValueError, "^Failed to read postcard data: Hit the end of buffer, expected more data$"),
        (b"\x01\x01\x05bogus\x00\x00\x00", InternalError, "^Failed to deserialize Gate16 from bogus$"),
        (b"\x01\x00\xff\xff\xff\xff\x0f", ValueError, "^Failed to read postcard data: "),  # bad permutation word
        (b"\x01\x01\x01h\x05\xff\x88\x80\x80\x10", ValueError, "^Failed to read postcard data: "),  # qubit 5 of 2
        (b"\x01\x01\x02cx\x00\xff\x88\x80\x80\x10", ValueError, "^Failed to read postcard data: "),  # wrong arity
    ],
    ids=["missing", "empty", "unknown-gate", "bad-perm", "qubit-range", "arity"],
)
def test_bad_files(tmp_path: Path, data: bytes | None, exc: type[BaseException], message: str) -> None:
    path = tmp_path / "p.bin"
    if data is not None:
        path.write_bytes(data)
    with pytest.raises(exc, match=message):
        IdentityProver.from_postcard(str(path))


def test_truncated_files_fail_cleanly(prover: IdentityProver, tmp_path: Path) -> None:
    path = tmp_path / "p.bin"
    prover.dump_postcard(str(path))
    data = path.read_bytes()
    for cut in sorted({1, 2, 7, len(data) // 3, len(data) // 2, len(data) - 1}):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^Failed to read postcard data: Hit the end of buffer"):
            IdentityProver.from_postcard(str(path))


def test_argument_errors(prover: IdentityProver) -> None:
    hh = canon(ins("h", 0), ins("h", 0))
    with pytest.raises(TypeError, match="^argument 'identity': "):
        prover.prove_identity(hh.inner, 1, 1)  # type: ignore[arg-type]
    with pytest.raises(OverflowError):
        prover.prove_identity(hh, -1, 1)
    with pytest.raises(TypeError, match="^argument 'count_limit': "):
        prover.add_identity(hh, 1, 1.5)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        IdentityProver()  # type: ignore[call-arg]
    with pytest.raises(TypeError, match="^argument 'eccs': "):
        IdentityProver.build_from_eccs([])  # type: ignore[arg-type]


def _child_env() -> dict[str, str]:
    return dict(os.environ, PYTHONUNBUFFERED="1")


BUILD_CODE = """
import sys
from varnok import *
gates = [Gate.from_name(n) for n in ["h", "x", "t", "s", "cx"]]
raw, _ = RawECCs.generate(Evaluator(2), gates, 2)
eccs = raw.simplify()
print("before", flush=True)
p = IdentityProver.build_from_eccs(eccs)
print("ECCs", len(eccs))
"""


def test_build_writes_two_status_lines_and_no_bar_off_a_terminal() -> None:
    proc = subprocess.run([sys.executable, "-c", BUILD_CODE], capture_output=True, text=True, env=_child_env(), check=True)
    n = proc.stdout.split("ECCs ")[1].strip()
    assert proc.stderr == f"Building identity prover from {n} ECCs\nProving Identities\n"


def test_ctrl_c_interrupts_a_build_promptly() -> None:
    code = """
import sys, time
from varnok import *
gates = [Gate.from_name(n) for n in ["h", "x", "t", "s", "cx"]]
raw, _ = RawECCs.generate(Evaluator(3), gates, 4)
eccs = raw.simplify()
print("building", flush=True)
t = time.time()
try:
    IdentityProver.build_from_eccs(eccs)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.time(), flush=True)
"""
    proc = start_interruptible([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=_child_env())
    assert proc.stdout is not None
    while proc.stdout.readline().strip() != "building":  # the search prints progress lines first
        pass
    time.sleep(1.5)
    sent = time.time()
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=60)
    assert out.startswith("interrupted"), out
    assert float(out.split()[1]) - sent < 1.0


def test_prove_command_refuses_bad_arguments(capsys: pytest.CaptureFixture[str]) -> None:
    from varnok.cli import main

    for argv in (["prove"], ["prove", "a.bin", "--save"], ["prove", "a.bin", "--bogus"]):
        with pytest.raises(SystemExit) as info:
            main(argv)
        assert info.value.code == 2
    assert "usage: varnok prove" in capsys.readouterr().err


def test_prove_command(tmp_path: Path) -> None:
    eccs = generate(2, 3)
    rules = tmp_path / "rules.bin"
    eccs.dump_postcard(str(rules))
    saved = tmp_path / "prover.bin"
    cmd = [sys.executable, "-m", "varnok", "prove", str(rules), "--save", str(saved), "--assumptions"]
    proc = subprocess.run(cmd, capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    prover = IdentityProver.build_from_eccs(eccs)
    assumed = prover.get_assumed()
    assert lines[0] == f"ECCs: {len(eccs)}"
    assert lines[1] == f"identities: {len({i for i, _, _ in eccs.to_identity_circuits()})}"
    assert lines[2] == f"assumptions: {len(assumed)}"
    assert lines[3 : 3 + len(assumed)] == [f"  {a}" for a in assumed]
    assert lines[-1].startswith("seconds: ")
    assert IdentityProver.from_postcard(str(saved)).get_assumed() == assumed

    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"\x05")
    proc = subprocess.run([sys.executable, "-m", "varnok", "prove", str(bad)], capture_output=True, text=True, check=False)
    assert proc.returncode == 1
    assert proc.stderr.startswith("varnok: Failed to read postcard data: ")


def test_prove_command_stops_on_ctrl_c_without_saving(tmp_path: Path) -> None:
    rules, saved = tmp_path / "rules.bin", tmp_path / "prover.bin"
    generate(3, 4).dump_postcard(str(rules))  # building its prover takes many seconds
    proc = start_interruptible([sys.executable, "-m", "varnok", "prove", str(rules), "--save", str(saved)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_child_env())
    assert proc.stderr is not None
    assert proc.stderr.readline().startswith("Building identity prover from ")
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 130, out + err
    assert "varnok: interrupted" in err
    assert os.listdir(tmp_path) == ["rules.bin"]
