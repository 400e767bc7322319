"""The search spread over processes gives byte for byte the files and counts of one process.

The shards' logic is tested in this process first (every shard here, no Ray): many configurations,
shard counts and slice sizes, quickly. Then the command line on a local Ray cluster: the same files,
a worker killed mid-run, interruption, and Ray missing. Ray is required where VARNOK_REQUIRE_RAY=1
(set by CI); elsewhere its tests are skipped when it is not installed.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from _helpers import start_interruptible
from varnok import Gate, cluster
from varnok.cli import main

CLIFFORD_T = ["h", "x", "t", "s", "cx"]


SYMBOLIC_FAMILIES = {"rz", "rx", "u1", "u2", "u3"}


def _gates(names: list[str], symbols: int) -> list[Gate]:
    gates: list[Gate] = []
    for name in names:
        if name in SYMBOLIC_FAMILIES:
            gates += [g for g in Gate.symbolic_gates(name, symbols) if g not in gates]
        else:
            gates.append(Gate.from_name(name))
    return gates


def _one_process(tmp_path: Path, names: list[str], symbols: int, qubits: int, size: int, form: str) -> dict[str, bytes]:
    """The files of the one-process command: "fixed" (the Quartz-ready file of fixed-wire classes),
    "plain" (the binary file and the exact JSON of the classes) or "swap" (binary and --swap-rules)."""
    argv = ["generate", "--gates", ",".join(names), "--qubits", str(qubits), "--max-size", str(size)]
    argv += ["--symbols", str(symbols)] if symbols else []
    out = tmp_path / "one"
    out.mkdir(exist_ok=True)
    if form == "fixed":
        argv += ["--json", str(out / "r.json")]
    else:
        argv += ["--json", str(out / "r.json"), "--binary", str(out / "r.bin")]
        argv += ["--json-exact"] if form == "plain" else ["--swap-rules"]
    assert main(argv) == 0
    return {p.suffix[1:]: p.read_bytes() for p in out.iterdir()}


@pytest.mark.parametrize(
    "names,symbols,qubits,size,form,shards",
    [
        (CLIFFORD_T, 0, 3, 4, "plain", 1),
        (CLIFFORD_T, 0, 3, 5, "plain", 2),
        (CLIFFORD_T, 0, 3, 5, "fixed", 3),
        (CLIFFORD_T, 0, 3, 4, "swap", 5),
        (["h", "t", "cx"], 0, 4, 4, "plain", 3),
        # symbolic: one class per group of renamed copies, each group on one shard; many candidates
        # lie near a rounding boundary
        (["h", "x", "rz", "cx"], 2, 3, 4, "plain", 3),
        (["h", "x", "rz", "cx"], 2, 3, 4, "fixed", 2),
        (["u1", "u2", "u3", "cx"], 4, 2, 3, "plain", 3),
        (["rx", "rz", "cz"], 3, 2, 5, "fixed", 4),
        # members with sxdg left out of classes that keep the rest
        (["sx", "sxdg", "x", "cx"], 0, 3, 4, "fixed", 2),
        (["sx", "sxdg", "x", "cx"], 0, 3, 4, "swap", 3),
    ],
)
def test_shards_write_the_files_of_one_process(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, names: list[str],
                                               symbols: int, qubits: int, size: int, form: str, shards: int) -> None:
    # Small slices and pieces: levels cut into many slices, and the writer refilling often.
    monkeypatch.setattr(cluster, "SLICE_CANDIDATES", 300)
    monkeypatch.setattr(cluster, "PIECE_CLASSES", 97)
    expected = _one_process(tmp_path, names, symbols, qubits, size, form)
    outputs = {"json": str(tmp_path / "s.json")}
    if form != "fixed":
        outputs["binary"] = str(tmp_path / "s.bin")
    outputs["json_exact"] = form == "plain"
    outputs["swap_rules"] = form == "swap"
    report, summary = cluster.local_generate(qubits, _gates(names, symbols), size, form == "fixed", shards, outputs)
    assert (tmp_path / "s.json").read_bytes() == expected["json"]
    if form != "fixed":
        assert (tmp_path / "s.bin").read_bytes() == expected["bin"]
    assert (summary is None) == (form == "plain")
    assert len(report.shard_classes) == shards and sum(report.shard_classes) == report.classes


def test_counts_match_one_process_and_the_shards_share_the_classes(capsys: pytest.CaptureFixture[str],
                                                                   tmp_path: Path) -> None:
    assert main(["generate", "--gates", ",".join(CLIFFORD_T), "--qubits", "3", "--max-size", "5",
                 "--binary", str(tmp_path / "r.bin")]) == 0
    lines = capsys.readouterr().out.splitlines()
    report, _ = cluster.local_generate(3, _gates(CLIFFORD_T, 0), 5, False, 4, {"binary": str(tmp_path / "s.bin")})
    assert f"classes: {report.classes} ({report.multi} with two or more circuits)" in lines
    c = report.counters
    assert f"circuits: {c[0]} taken, {c[1]} evaluated, {c[2]} offered" in lines
    # Keys route by a hash: no shard holds much more than its share of 44,560 classes.
    assert max(report.shard_classes) < 1.1 * report.classes / 4


@pytest.mark.parametrize(("names", "symbols", "ambiguous"), [(["h", "x", "t", "cx"], 0, True),
                                                          (["h", "x", "rz", "cx"], 2, False)])
def test_ambiguous_candidates_are_met_and_resolved(names: list[str], symbols: int, ambiguous: bool, tmp_path: Path,
                                                   monkeypatch: pytest.MonkeyPatch) -> None:
    """The cases above only test the resolution if they meet ambiguous candidates. With symbols
    there are none: a candidate goes to its group's shard, which holds every key it may take."""
    resolved: list[int] = []
    real = cluster._tools.resolve_ambiguous

    def counting(ambiguous: list[bytes], *rest: object) -> list[bytes]:
        out = real(ambiguous, *rest)  # type: ignore[arg-type]
        resolved.append(sum(len(b) for b in out))
        return out

    monkeypatch.setattr(cluster._tools, "resolve_ambiguous", counting)
    report, _ = cluster.local_generate(3, _gates(names, symbols), 4, False, 2, {"binary": str(tmp_path / "s.bin")})
    assert (sum(resolved) > 0) == ambiguous
    assert report.classes > 1000


# ---------------------------------------------------------------------------------------------
# On a local Ray cluster

def _have_ray() -> bool:
    try:
        import ray  # noqa: F401
    except ImportError:
        if os.environ.get("VARNOK_REQUIRE_RAY") == "1":
            raise
        return False
    return True


needs_ray = pytest.mark.skipif(not _have_ray(), reason="Ray is not installed (pip install 'varnok[ray]')")


def _run(argv: list[str], **kw: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "varnok", *argv], capture_output=True, text=True, check=False,
                          timeout=600, **kw)  # type: ignore[call-overload]


def _summary(stdout: str) -> list[str]:
    """The summary without its timings and file lines (paths differ)."""
    return [line for line in stdout.splitlines() if not line.startswith(("seconds:", "wrote "))]


@needs_ray
@pytest.mark.parametrize(
    "spec,shards",
    [
        (["--gates", "h,x,t,s,cx", "--qubits", "3", "--max-size", "5"], 2),
        (["--gate-set", "nam", "--qubits", "3", "--max-size", "4"], 3),
        # A named hardware set: its shards, too, search the device's gates without adjoints.
        (["--gate-set", "ibm-heron", "--qubits", "3", "--max-size", "4"], 2),
    ],
)
def test_a_local_cluster_writes_the_files_of_one_process(tmp_path: Path, spec: list[str], shards: int) -> None:
    runs = {}
    for name, extra in [("one", []), ("ray", ["--cluster", "ray", "--shards", str(shards)])]:
        proc = _run(["generate", *spec, "--json", str(tmp_path / f"{name}.json"), "--binary",
                     str(tmp_path / f"{name}.bin"), *extra])
        assert proc.returncode == 0, proc.stderr
        runs[name] = proc
    assert (tmp_path / "ray.json").read_bytes() == (tmp_path / "one.json").read_bytes()
    assert (tmp_path / "ray.bin").read_bytes() == (tmp_path / "one.bin").read_bytes()
    assert _summary(runs["ray"].stdout) == _summary(runs["one"].stdout)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["one.bin", "one.json", "ray.bin", "ray.json"]


@needs_ray
def test_joining_a_running_cluster_writes_the_same_files(tmp_path: Path) -> None:
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    ray_cli = [sys.executable, "-c", "import sys; from ray.scripts.scripts import main; sys.exit(main())"]
    started = subprocess.run([*ray_cli, "start", "--head", f"--port={port}", "--num-cpus=2",
                              "--include-dashboard=false"], capture_output=True, text=True, timeout=120)
    assert started.returncode == 0, started.stderr
    try:
        spec = ["generate", "--gates", "h,x,t,s,cx", "--qubits", "3", "--max-size", "4"]
        one = _run([*spec, "--json", str(tmp_path / "one.json"), "--binary", str(tmp_path / "one.bin")])
        joined = _run([*spec, "--json", str(tmp_path / "ray.json"), "--binary", str(tmp_path / "ray.bin"),
                       "--cluster", f"ray=127.0.0.1:{port}"])
        assert one.returncode == 0 and joined.returncode == 0, joined.stderr
        assert (tmp_path / "ray.json").read_bytes() == (tmp_path / "one.json").read_bytes()
        assert (tmp_path / "ray.bin").read_bytes() == (tmp_path / "one.bin").read_bytes()
        # Asking for more shards than the cluster has processors is refused, not waited on.
        crowded = _run([*spec, "--binary", str(tmp_path / "x.bin"), "--cluster", f"ray=127.0.0.1:{port}",
                        "--shards", "3"])
        assert crowded.returncode == 1 and "the cluster has 2 processors" in crowded.stderr
    finally:
        subprocess.run([*ray_cli, "stop", "--force"], capture_output=True, timeout=120)


@needs_ray
def test_an_address_no_cluster_answers_at_fails_at_once(tmp_path: Path) -> None:
    begun = time.monotonic()
    proc = _run(["generate", "--gates", "h,cx", "--qubits", "2", "--max-size", "2", "--binary",
                 str(tmp_path / "r.bin"), "--cluster", "ray=127.0.0.1:1"])
    assert proc.returncode == 1 and "no Ray cluster answers at 127.0.0.1:1" in proc.stderr
    assert time.monotonic() - begun < 60
    assert list(tmp_path.iterdir()) == []


def _worker_pids() -> list[int]:
    """The processes of this machine running a shard actor."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if b"_RayWorker" in f.read():
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def _start_long_cluster_run(tmp_path: Path) -> subprocess.Popen[str]:
    return start_interruptible(
        [sys.executable, "-m", "varnok", "generate", "--gates", "h,x,t,s,cx", "--qubits", "3", "--max-size", "7",
         "--binary", str(tmp_path / "r.bin"), "--json", str(tmp_path / "r.json"), "--cluster", "ray", "--shards", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _wait_for_workers(proc: subprocess.Popen[str], seconds: float) -> list[int]:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        pids = _worker_pids()
        if pids:
            return pids
        time.sleep(0.2)
    return []


@needs_ray
def test_a_worker_killed_mid_run_fails_the_run_without_a_file(tmp_path: Path) -> None:
    proc = _start_long_cluster_run(tmp_path)
    try:
        pids = _wait_for_workers(proc, 120)
        assert pids, "no shard process appeared"
        time.sleep(1.0)  # into the search
        os.kill(pids[0], signal.SIGKILL)
        _, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 1, err
    assert "varnok: the cluster failed while" in err
    assert list(tmp_path.iterdir()) == []  # neither file, nor a temporary one


@needs_ray
@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_stopping_a_cluster_run_removes_everything(tmp_path: Path, sig: signal.Signals, status: int) -> None:
    proc = _start_long_cluster_run(tmp_path)
    try:
        assert _wait_for_workers(proc, 120), "no shard process appeared"
        time.sleep(1.0)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == status, err
    assert list(tmp_path.iterdir()) == []
    deadline = time.monotonic() + 30
    while _worker_pids() and time.monotonic() < deadline:
        time.sleep(0.5)
    assert _worker_pids() == []  # the local cluster went with the run


def test_cluster_without_ray_exits_2_and_says_how_to_install_it(tmp_path: Path) -> None:
    code = ("import sys; sys.modules['ray'] = None\n"
            "from varnok.cli import main\n"
            f"sys.exit(main(['generate', '--gates', 'h,cx', '--qubits', '2', '--max-size', '2', '--binary', "
            f"{str(tmp_path / 'r.bin')!r}, '--cluster', 'ray']))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert proc.returncode == 2
    assert "pip install 'varnok[ray]'" in proc.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "extra,message",
    [
        (["--cluster", "spark"], "unknown engine 'spark'"),
        (["--cluster", "ray="], "needs an address"),
        (["--shards", "2"], "--shards applies to --cluster runs only"),
        (["--cluster", "ray", "--shards", "0"], "--shards: must be between 1 and 1024"),
    ],
)
def test_bad_cluster_options_are_refused_before_any_work(tmp_path: Path, extra: list[str], message: str) -> None:
    proc = _run(["generate", "--gates", "h,cx", "--qubits", "2", "--max-size", "2", "--binary",
                 str(tmp_path / "r.bin"), *extra])
    assert proc.returncode == 2
    assert message in proc.stderr


def test_the_default_path_never_imports_ray(tmp_path: Path) -> None:
    code = ("import sys\nfrom varnok.cli import main\n"
            f"assert main(['generate', '--gates', 'h,cx', '--qubits', '2', '--max-size', '3', '--binary', "
            f"{str(tmp_path / 'r.bin')!r}]) == 0\n"
            "assert 'ray' not in sys.modules, 'ray was imported'\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr


def test_checks_run_in_the_shards(tmp_path: Path) -> None:
    """--check and --verify on a cluster run check every class where it lies."""
    workers = [cluster.ShardWorker(3, 7, _gates(CLIFFORD_T, 0), 4, False, s, 2) for s in range(2)]
    report, _ = cluster.generate(cluster.LocalShards(workers), 2, 3, _gates(CLIFFORD_T, 0), 4, {}, check="exact")
    assert report.classes > 0 and report.seconds["check"] > 0


def test_the_live_line_shows_the_level_rate_and_shard_balance() -> None:
    from varnok.cli import _LiveLine

    class Screen:
        def __init__(self) -> None:
            self.text = ""

        def write(self, text: str) -> bool:
            self.text += text
            return True

    screen = Screen()
    live = _LiveLine(screen)  # type: ignore[arg-type]
    live.cluster_level(3, 1234, 56789.0, [300, 600, 334])
    assert "level 3" in screen.text and "classes 1,234" in screen.text
    assert "56,789 candidates/s" in screen.text and "3 shards, fullest 1.46x the mean" in screen.text
