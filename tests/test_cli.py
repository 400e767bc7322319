from __future__ import annotations

import json
import os
import pty
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from varnok import ECCs, Evaluator, Gate, RawECCs
from varnok.cli import main

# Built-in gates and their adjoints, as the gate table defines them.
EXPECTED = {
    "i": ("1", "i"), "h": ("1", "h"), "x": ("1", "x"), "z": ("1", "z"), "y": ("1", "y"),
    "s": ("1", "sdg"), "sdg": ("1", "s"), "t": ("1", "tdg"), "tdg": ("1", "t"),
    "cx": ("2", "cx"), "cz": ("2", "cz"), "cy": ("2", "cy"), "cs": ("2", "csdg"), "csdg": ("2", "cs"),
    "swap": ("2", "swap"), "t1/2": ("1", "tdg1/2"), "tdg1/2": ("1", "t1/2"),
    "rz(pi/3)": ("1", "rz(-pi/3)"), "rz(-pi/3)": ("1", "rz(pi/3)"), "rz(pi/5)": ("1", "rz(-pi/5)"),
    "rz(-pi/5)": ("1", "rz(pi/5)"), "rz(pi/16)": ("1", "rz(-pi/16)"), "rz(-pi/16)": ("1", "rz(pi/16)"),
}


def test_gates_lists_the_table_in_order(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["gates"]) == 0
    lines = capsys.readouterr().out.splitlines()
    table = lines[1 : lines.index("")]
    rows = [line.split() for line in table]
    assert [r[0] for r in rows] == list(EXPECTED)
    assert {r[0]: (r[1], r[2]) for r in rows} == EXPECTED
    rest = lines[len(table) + 1 :]
    assert "  nam        h,x,rz,cx with 2 symbols" in rest
    assert "  rigetti    rx,rz,cz with 2 symbols" in rest
    assert [line.split()[0] for line in rest if line.startswith("  r")][:3] == ["rz", "rx", "ry"]


def test_unknown_command_is_a_usage_error() -> None:
    with pytest.raises(SystemExit) as info:
        main(["frobnicate"])
    assert info.value.code == 2


def test_closed_pipe_is_quiet() -> None:
    proc = subprocess.run(
        f"{sys.executable} -m varnok gates | head -n 1", shell=True, capture_output=True, text=True, check=True
    )
    assert proc.stdout.startswith("gate")
    assert "Traceback" not in proc.stderr


# --- varnok generate --------------------------------------------------------------------------


def run_cli(*args: str, **kw: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "varnok", *args], capture_output=True, text=True, **kw)  # type: ignore[call-overload]


def test_generate_writes_both_files_and_a_summary(tmp_path: Path) -> None:
    rules, binary = tmp_path / "rules.json", tmp_path / "rules.bin"
    proc = run_cli("generate", "--gates", "h,t,cx", "--qubits", "2", "--max-size", "3",
                   "--json", str(rules), "--binary", str(binary), "--check")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "gates: h, t, cx, tdg"
    assert "Exploring" not in proc.stdout  # the library's per-400 lines stay out of the command's output
    eccs = ECCs.from_postcard(str(binary))
    multi = sum(1 for ecc in eccs.to_list() if len(ecc.circuits()) >= 2)
    assert f"classes: {len(eccs)} ({multi} with two or more circuits)" in lines
    assert eccs.nqubits == 2 and eccs.check() == []
    # The same classes as the library's own run: keys and member labels depend on the evaluator drawn,
    # the classes and their sizes do not.
    raw, counters = RawECCs.generate(Evaluator(2), [Gate.from_name(n) for n in ("h", "t", "cx")], 3)
    sizes = sorted(len(ecc.circuits()) for ecc in raw.simplify().to_list())
    assert sizes == sorted(len(ecc.circuits()) for ecc in eccs.to_list())
    assert f"circuits: {counters[0]} taken, {counters[1]} evaluated, {counters[2]} offered" in lines
    doc = json.loads(rules.read_text())
    ready = next(line for line in lines if line.startswith("Quartz-ready: "))
    assert doc[0] == [[0], [0]] and ready.startswith(f"Quartz-ready: {len(doc[1])} entries")
    assert oct(binary.stat().st_mode & 0o777) == oct(0o666 & ~_umask())


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--gates", "h,nope"], "unknown gate 'nope'; known gates: i, h, x"),
        (["--gates", "h,rz"], "rz without a value is symbolic: give --symbols N"),
        (["--gates", "h,rz", "--symbols", "9"], "--symbols: must be between 1 and 8, got 9"),
        (["--gates", "h,rz", "--symbols", "0"], "--symbols: must be between 1 and 8, got 0"),
        (["--gates", "h", "--symbols", "2"], "--symbols applies to the symbolic families"),
        (["--gates", "h,rz(p8)"], "symbol p8 is out of range"),
        (["--gates", "h,cx(p0)"], "gate cx takes no symbolic parameter"),
        (["--gate-set", "nam"], "give --gates or --gate-set (one of them)"),
        (["--gates", None, "--gate-set", "ibm"], "invalid choice: 'ibm'"),
        (["--gates", "h,,cx"], "empty gate name"),
        (["--qubits", "0"], "--qubits: must be between 1 and 8, got 0"),
        (["--qubits", "9"], "--qubits: must be between 1 and 8, got 9"),
        (["--max-size", "-1"], "--max-size: must not be negative"),
        (["--gates", "cx", "--qubits", "1"], "cx acts on 2 qubits but --qubits is 1"),
        (["--json", None], "give --json PATH, --binary PATH or both"),
        (["--json", "{tmp}/missing/rules.json"], "cannot write"),
        (["--json", "{tmp}"], "it is a directory"),
        (["--binary", "{tmp}/rules.json"], "name the same file"),
        (["--qubits", "three"], "invalid int value"),
        (["--gates", "h,cy", "--strict", ""], "--strict: the Quartz-ready file cannot hold cy"),
        (["--gates", "h,t1/2", "--strict", ""], "cannot hold t1/2, tdg1/2"),
        (["--json-exact", "", "--strict", ""], "--strict apply to the Quartz-ready --json form only"),
        (["--json", None, "--binary", "{tmp}/r.bin", "--swap-rules", ""], "--swap-rules apply to the Quartz-ready"),
    ],
)
def test_generate_refuses_bad_arguments_before_any_work(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], args: list[str | None], message: str
) -> None:
    options: dict[str, str | None] = {"--gates": "h,cx", "--qubits": "2", "--max-size": "2",
                                      "--json": f"{tmp_path}/rules.json"}
    for flag, value in zip(args[::2], args[1::2]):
        options[flag] = None if value is None else value.format(tmp=tmp_path)
    # An empty value stands for a flag without argument.
    argv = ["generate"] + [x for k, v in options.items() if v is not None for x in ((k,) if v == "" else (k, v))]
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "rules.json").exists()


class _FakeECCs:
    """Stands in for a set whose check fails or whose second file cannot be written."""

    def __init__(self, real: ECCs, failing: bool) -> None:
        self.real, self.failing = real, failing

    def check(self) -> list[object]:
        return [self.real.to_list()[0]] if self.failing else []

    def dump_quartz(self, path: str) -> None:
        self.real.dump_quartz(path)

    def dump_postcard(self, path: str) -> None:
        raise ValueError("Failed to write postcard data: disk on fire")

    def __len__(self) -> int:
        return len(self.real)

    def to_list(self) -> list[object]:
        return self.real.to_list()


@pytest.mark.parametrize("failure", ["check", "verify", "write"])
def test_failures_after_the_search_write_no_file(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], failure: str
) -> None:
    import varnok.varnok as native
    import varnok.verification

    failing_check = failure == "check"
    monkeypatch.setattr(varnok.verification, "verify_eccs", lambda eccs: ["unsound"] if failure == "verify" else [])

    real_generate = native.RawECCs._generate_eccs

    class FakeRawECCs:
        @staticmethod
        def _generate_eccs(*args: object) -> tuple[_FakeECCs, list[int], float]:
            eccs, counters, seconds = real_generate(*args)
            return _FakeECCs(eccs, failing_check), counters, seconds

    monkeypatch.setattr(native, "RawECCs", FakeRawECCs)
    rules, binary = tmp_path / "rules.json", tmp_path / "rules.bin"
    rules.write_text("previous")
    code = main(["generate", "--gates", "h,cx", "--qubits", "2", "--max-size", "2",
                 "--json", str(rules), "--json-exact", "--binary", str(binary), "--check", "--verify"])
    assert code == 1
    err = capsys.readouterr().err
    expected = {"check": "--check failed: 1 classes", "verify": "--verify failed: 1 classes are unsound",
                "write": "disk on fire"}
    assert expected[failure] in err
    # The JSON was fine, but it is not put in place while the binary file fails: all or nothing.
    assert rules.read_text() == "previous" and not binary.exists()
    assert sorted(os.listdir(tmp_path)) == ["rules.json"]


def test_live_progress_line_on_a_terminal_and_ctrl_c(tmp_path: Path) -> None:
    # stderr on a pseudo-terminal: the command draws its live line there, and SIGINT stops it cleanly.
    master, slave = pty.openpty()
    rules = tmp_path / "rules.json"
    proc = subprocess.Popen(
        [sys.executable, "-m", "varnok", "generate", "--gates", "h,x,t,s,cx", "--qubits", "3",
         "--max-size", "9", "--json", str(rules)],
        stdout=subprocess.PIPE, stderr=slave, text=True,
    )
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 60
    while b"classes" not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1.0)
        if ready:
            seen += os.read(master, 4096)
    assert b"\rlevel " in seen and b"evaluations/s" in seen
    proc.send_signal(signal.SIGINT)
    try:
        out, _ = proc.communicate(timeout=20)
    finally:
        proc.kill()
    while True:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    assert proc.returncode == 130
    assert b"interrupted; no file written" in seen
    assert out == "" and not rules.exists() and os.listdir(tmp_path) == []


def test_version_and_generate_help() -> None:
    proc = run_cli("--version")
    assert proc.returncode == 0 and proc.stdout.startswith("varnok ")
    help_text = run_cli("generate", "--help").stdout
    assert "not seeded" in help_text


def test_json_forms(tmp_path: Path) -> None:
    # Default: the Quartz-ready form, with warnings for what it leaves out. --json-exact: dump_quartz.
    ready, exact, binary = tmp_path / "ready.json", tmp_path / "exact.json", tmp_path / "set.bin"
    proc = run_cli("generate", "--gates", "h,t,cx,cy", "--qubits", "2", "--max-size", "3", "--json", str(ready))
    assert proc.returncode == 0, proc.stderr
    assert "varnok: warning: gate cy cannot be written soundly for Quartz" in proc.stderr
    assert "Quartz-ready: " in proc.stdout and "classes left out for their gates" in proc.stdout
    for circuits in json.loads(ready.read_text())[1].values():
        assert len({q for (q, _), _ in circuits}) == 1
        assert all(name in {"h", "t", "tdg", "cx"} for _, gates in circuits for name, _, _ in gates)
    proc = run_cli("generate", "--gates", "h,t,cx", "--qubits", "2", "--max-size", "3",
                   "--json", str(exact), "--json-exact", "--binary", str(binary), "--verify")
    assert proc.returncode == 0, proc.stderr
    again = tmp_path / "again.json"
    ECCs.from_postcard(str(binary)).dump_quartz(str(again))
    assert exact.read_bytes() == again.read_bytes()
