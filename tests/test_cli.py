from __future__ import annotations

import json
import os
import pty
import resource
import select
import shutil
import signal
import subprocess
import sys
import time
import typing
from pathlib import Path

import pytest

from _helpers import start_interruptible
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
    "sx": ("1", "sxdg"), "sxdg": ("1", "sx"), "ecr": ("2", "ecr"),
}


def test_gates_lists_the_table_in_order(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["gates"]) == 0
    lines = capsys.readouterr().out.splitlines()
    table = lines[1 : lines.index("")]
    rows = [line.split() for line in table]
    assert [r[0] for r in rows] == list(EXPECTED)
    assert {r[0]: (r[1], r[2]) for r in rows} == EXPECTED
    rest = lines[len(table) + 1 :]
    for gate_set in ("nam        h,x,rz,cx with 2", "rigetti    rx,rz,cz with 2", "ibm        u1,u2,u3,cx with 4",
                     "ibm-falcon rz,sx,x,cx with 2", "ibm-eagle  rz,sx,x,ecr with 2", "ibm-heron  rz,sx,x,cz with 2",
                     "ion        rx,ry,rz,rxx with 2"):
        assert f"  {gate_set} symbols" in rest
    # Every symbolic family with its qubit count, and each listed family is one the module knows.
    families = {line.split()[0]: line.split()[1] for line in rest if line.startswith("  ") and "(" in line
                and line.split()[1].isdigit()}
    assert families == {"rz": "1", "rx": "1", "ry": "1", "u1": "1", "u2": "1", "u3": "1",
                        "rxx": "2", "ryy": "2", "rzz": "2", "cp": "2"}
    for family, qubits in families.items():
        assert {g.nqargs for g in Gate.symbolic_gates(family, 3)} == {int(qubits)}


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
        (["--gates", None, "--gate-set", "ibm-condor"], "invalid choice: 'ibm-condor'"),
        (["--gates", None, "--gate-set", "ibm", "--symbols", "2"],
         "u3 takes 3 angles and no symbol may appear in two of them: it needs at least 3 symbols, got 2"),
        (["--gates", None, "--gate-set", "ion", "--symbols", "9"], "got 9 (the ion set takes 1 to 8)"),
        (["--gates", "h,u2", "--symbols", "1"], "u2 takes 2 angles"),
        (["--gates", "h,u3(p0,p1)"], "u3 takes 3 angles, got 2"),
        (["--gates", "h,u2(p0,p1,p2)"], "u2 takes 2 angles, got 3"),
        (["--gates", "h,rxx(p0,p1)"], "rxx takes 1 angle, got 2"),
        (["--gates", "h,u3(p0,p0,p1)"], "symbol p0 appears in two angles"),
        (["--gates", "h,u2(p0+p1,p1)"], "symbol p1 appears in two angles"),
        (["--gates", "h,rzx(p0)"], "gate rzx takes no symbolic parameter; the symbolic families are rz, rx, ry, u1"),
        (["--gates", "h,rzx"], "unknown gate 'rzx'"),
        (["--gates", "u3,rxx,cx", "--symbols", "3", "--strict", ""], "cannot hold rxx (symbolic) (it holds only"),
        (["--gate-set", "ibm-eagle", "--gates", None, "--strict", ""], "cannot hold ecr (it holds only"),
        (["--gates", "rz,sx,x,ecr", "--symbols", "2", "--strict", ""], "cannot hold ecr, sxdg (it holds only"),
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
        (["--renamed-copies", "", "--cluster", "ray"], "--renamed-copies is not available with --cluster"),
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


def test_generate_stores_renamed_copies_only_when_asked(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    from varnok import ECCs

    base = ["generate", "--gate-set", "nam", "--qubits", "2", "--max-size", "3"]
    assert main(base + ["--binary", str(tmp_path / "one.bin")]) == 0
    assert main(base + ["--binary", str(tmp_path / "every.bin"), "--renamed-copies"]) == 0
    one, every = ECCs.from_postcard(str(tmp_path / "one.bin")), ECCs.from_postcard(str(tmp_path / "every.bin"))
    assert len(one) < len(every)
    assert one.with_renamings(2) == every
    # compare sees every copy: the two files hold the same classes.
    capsys.readouterr()
    assert main(["compare", str(tmp_path / "one.bin"), str(tmp_path / "every.bin")]) == 0
    out = capsys.readouterr().out
    assert "only in A: 0\n" in out and "only in B: 0\n" in out
    multi = sum(len(e.circuits()) > 1 for e in every.to_list())
    assert f"in both: {multi}\n" in out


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
    import varnok._tools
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

    def write_side_by_side(eccs: _FakeECCs, binary: str, json: str, *_options: object) -> None:
        eccs.dump_quartz(json)
        eccs.dump_postcard(binary)

    monkeypatch.setattr(varnok._tools, "write_side_by_side", write_side_by_side)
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
    proc = start_interruptible([sys.executable, "-m", "varnok", *LONG_RUN, "--json", str(rules)],
                               stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 60
    while b"classes" not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1.0)
        if ready:
            seen += os.read(master, 4096)
    assert b"\rlevel " in seen and b"evaluations/s" in seen
    proc.send_signal(signal.SIGINT)
    # Keep reading the terminal until the command has exited and said everything.
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            chunk = b""
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal closed with the command
                    chunk = b""
            seen += chunk
            if not chunk and proc.poll() is not None:
                break
        out, _ = proc.communicate(timeout=5)
    finally:
        proc.kill()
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
    assert "Quartz-ready: " in proc.stdout and "members left out for their gates" in proc.stdout
    for circuits in json.loads(ready.read_text())[1].values():
        assert len({q for (q, _), _ in circuits}) == 1
        assert all(name in {"h", "t", "tdg", "cx"} for _, gates in circuits for name, _, _ in gates)
    proc = run_cli("generate", "--gates", "h,t,cx", "--qubits", "2", "--max-size", "3",
                   "--json", str(exact), "--json-exact", "--binary", str(binary), "--verify")
    assert proc.returncode == 0, proc.stderr
    again = tmp_path / "again.json"
    ECCs.from_postcard(str(binary)).dump_quartz(str(again))
    assert exact.read_bytes() == again.read_bytes()


# --- targets the command writes ---------------------------------------------------------------


def _small_generate(*outputs: str) -> list[str]:
    return ["generate", "--gates", "h,cx", "--qubits", "2", "--max-size", "2", *outputs]


@pytest.mark.parametrize("kind", ["symlink", "dangling symlink", "private mode", "fifo", "device"])
def test_generate_writes_through_links_keeps_modes_and_never_replaces_special_files(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], kind: str
) -> None:
    import stat

    target = tmp_path / "target"
    given = target
    received: list[bytes] = []
    reader: subprocess.Popen[bytes] | None = None
    if kind in ("symlink", "dangling symlink"):
        if kind == "symlink":
            target.write_text("stale")
        given = tmp_path / "link"
        given.symlink_to(target)
    elif kind == "private mode":
        target.write_text("stale")
        target.chmod(0o600)
    elif kind == "fifo":
        os.mkfifo(target)
        # Another process: the module holds the interpreter lock while it waits for a reader.
        reader = subprocess.Popen(["cat", str(target)], stdout=subprocess.PIPE)
    else:
        if os.geteuid() != 0:
            pytest.skip("creating a device node needs the superuser")
        os.mknod(target, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # a null device of our own
    before = os.lstat(given)
    assert main(_small_generate("--json", str(given), "--json-exact")) == 0, capsys.readouterr().err
    if reader is not None:
        received.append(reader.communicate(timeout=30)[0])
    after = os.lstat(given)
    assert stat.S_IFMT(after.st_mode) == stat.S_IFMT(before.st_mode)  # still a link, FIFO or device
    if kind != "private mode":
        assert after.st_ino == before.st_ino  # the link, FIFO or device itself, not a new file
    if kind in ("symlink", "dangling symlink"):
        assert os.readlink(given) == str(target)
        assert json.loads(target.read_text())[0] == [[0], [0]]
    elif kind == "private mode":
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
        assert json.loads(target.read_text())[0] == [[0], [0]]
    elif kind == "fifo":
        assert json.loads(received[0])[0] == [[0], [0]]
    assert sorted(os.listdir(tmp_path)) == sorted({given.name, target.name})


def test_generate_refuses_a_folder_that_takes_no_new_file_before_any_work(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    # As the superuser no folder refuses files, so the refusal is simulated where it is detected.
    import tempfile

    import varnok.varnok as native

    rules = tmp_path / "rules.bin"
    rules.write_text("previous")

    def refuse(*_args: object, **_kwargs: object) -> None:
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(tempfile, "mkstemp", refuse)
    monkeypatch.setattr(native, "RawECCs", None)  # any search would fail loudly
    with pytest.raises(SystemExit) as info:
        main(_small_generate("--binary", str(rules)))
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert f"the folder {tmp_path} refuses new files, so {rules} cannot be replaced safely" in err
    assert rules.read_text() == "previous"


def test_prove_checks_the_output_path_before_building(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    import varnok.varnok as native

    rules = tmp_path / "rules.bin"
    RawECCs.generate(Evaluator(1), [Gate.from_name("h")], 2)[0].simplify().dump_postcard(str(rules))
    monkeypatch.setattr(native, "IdentityProver", None)  # any build would fail loudly
    with pytest.raises(SystemExit) as info:
        main(["prove", str(rules), "--save", str(tmp_path / "missing" / "p.bin")])
    assert info.value.code == 2
    assert "cannot write" in capsys.readouterr().err


# --- inputs the command reads -----------------------------------------------------------------


def _set_file(tmp_path: Path) -> Path:
    path = tmp_path / "good.bin"
    RawECCs.generate(Evaluator(2), [Gate.from_name(n) for n in ("h", "cx")], 2)[0].simplify().dump_postcard(str(path))
    return path


@pytest.mark.parametrize("command", [["verify"], ["verify", "--format", "json"], ["compare", "{good}"], ["prove"]])
@pytest.mark.parametrize("special", ["/dev/zero", "{tmp}", "{tmp}/fifo"])
def test_inputs_that_are_not_regular_files_are_refused(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], command: list[str], special: str
) -> None:
    os.mkfifo(tmp_path / "fifo")  # never opened: reading it would wait for a writer forever
    good = _set_file(tmp_path)
    path = special.format(tmp=tmp_path)
    argv = [command[0], path, *(c.format(good=good) for c in command[1:])]
    if command[0] == "prove":
        argv += ["--save", str(tmp_path / "prover.bin")]
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 2
    assert f"{path}: not a regular file" in capsys.readouterr().err
    assert not (tmp_path / "prover.bin").exists()


_NO_RULE_SET = [
    ("empty", b"", "set.bin", "is empty"),
    ("empty json", b"", "set.json", "is empty"),
    ("no class", b"\x00\x03", "set.bin", "holds no class"),
    ("no class json", b"[[[0],[0]],{}]", "set.json", "holds no class"),
    ("trailing byte", b"\x00\x03\x00", "set.bin", "bytes after the end of the data, from byte 2"),
    ("trailing json", b"[[[0],[0]],{}] x", "set.json", "unexpected text after the end of the value"),
    ("zeros json", b"\x00" * 100_000, "set.json", "expected '[' opening the file (at byte 0)"),
]


# prove reads binary ECC files only, so it meets the JSON cases nowhere.
@pytest.mark.parametrize(
    ("command", "content", "name", "message"),
    [
        pytest.param(command, content, name, message, id=f"{command}-{case}")
        for command in ["verify", "prove", "compare"]
        for case, content, name, message in _NO_RULE_SET
        if not (command == "prove" and name.endswith(".json"))
    ],
)
def test_files_that_hold_no_rule_set_are_errors(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], command: str, content: bytes, name: str, message: str
) -> None:
    path = tmp_path / name
    path.write_bytes(content)
    argv = [command, str(path)]
    if command == "compare":
        argv = [command, str(_set_file(tmp_path)), str(path)]
    if command == "prove":
        argv += ["--save", str(tmp_path / "prover.bin")]
    assert main(argv) == 1
    err = capsys.readouterr().err
    assert message in err and str(path) in err
    assert not (tmp_path / "prover.bin").exists()


# --- signals, terminals, memory ---------------------------------------------------------------

LONG_RUN = ["generate", "--gates", "h,x,t,s,cx", "--qubits", "3", "--max-size", "9"]


def _ignore_sigint() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def test_a_command_started_with_sigint_ignored_keeps_ignoring_it(tmp_path: Path) -> None:
    # As `nohup` and background jobs intend: Ctrl-C meant for the shell does not stop the run.
    # Size 7: a run of a second or two, still going when the signal comes (size 6 ends within 0.5 s).
    argv = ["generate", "--gates", "h,x,t,s,cx", "--qubits", "3", "--max-size", "7", "--binary", str(tmp_path / "r.bin")]
    proc = subprocess.Popen([sys.executable, "-m", "varnok", *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=_ignore_sigint)
    try:
        time.sleep(0.5)
        assert proc.poll() is None, "the run ended before the signal was sent"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "classes: " in out and (tmp_path / "r.bin").stat().st_size > 0


def _terminate(proc: subprocess.Popen[str], timeout: float) -> str:
    """Sends SIGTERM, waits for the command to end with its status 143 and returns its standard error."""
    proc.send_signal(signal.SIGTERM)
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        proc.kill()
    assert proc.returncode == 143, (out, err)
    return err


def test_sigterm_during_the_search_stops_cleanly(tmp_path: Path) -> None:
    proc = subprocess.Popen([sys.executable, "-m", "varnok", *LONG_RUN, "--json", str(tmp_path / "r.json")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    err = _terminate(proc, timeout=30)
    assert "interrupted; no file written" in err and "Traceback" not in err
    assert os.listdir(tmp_path) == []


def test_sigterm_while_files_are_written_removes_the_temporaries(tmp_path: Path) -> None:
    # The binary file is staged first; then the command waits to open a FIFO that nobody reads, so
    # the signal arrives while a temporary file exists.
    fifo, binary = tmp_path / "rules.json", tmp_path / "rules.bin"
    os.mkfifo(fifo)
    proc = subprocess.Popen([sys.executable, "-m", "varnok", *_small_generate("--json", str(fifo), "--binary", str(binary))],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not any(name.endswith(".tmp") for name in os.listdir(tmp_path)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert proc.poll() is None, proc.communicate()
    time.sleep(0.2)  # into the wait for a reader
    _terminate(proc, timeout=30)
    assert sorted(os.listdir(tmp_path)) == ["rules.json"]  # the FIFO alone: no temporary, no binary file


def _file_size_limit(limit: int) -> typing.Callable[[], None]:
    def apply() -> None:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return apply


# With --swap-rules both files come from one set and are written side by side; by default the
# Quartz-ready file comes from the fixed-wire classes, written before the binary file. A limit on the
# file size makes the larger binary file fail alone, or both. Either way nothing is put in place,
# and the JSON's failure is the one reported first, as when the files are written in turn.
@pytest.mark.parametrize("json_form", [[], ["--swap-rules"]], ids=["fixed-wire", "side-by-side"])
@pytest.mark.parametrize("fits, message", [("json", "Failed to write postcard data"), ("none", "Failed to write JSON")])
def test_a_failing_writer_puts_neither_file_in_place(tmp_path: Path, fits: str, message: str,
                                                     json_form: list[str]) -> None:
    argv = [sys.executable, "-m", "varnok", "generate", "--gates", "h,x,t,s,cx", "--qubits", "3", "--max-size", "4",
            "--json", str(tmp_path / "r.json"), "--binary", str(tmp_path / "r.bin"), *json_form]
    done = subprocess.run(argv, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    sizes = {name: (tmp_path / name).stat().st_size for name in ("r.json", "r.bin")}
    assert sizes["r.json"] < sizes["r.bin"]
    # What was written is what the library's own writers write, from a search of its own: the files
    # do not depend on the draw.
    import varnok.quartz

    again = tmp_path / "again"
    again.mkdir()
    eccs = ECCs.from_postcard(str(tmp_path / "r.bin"))
    eccs.dump_postcard(str(again / "r.bin"))
    if json_form:
        varnok.quartz.write(eccs, again / "r.json", swap_rules=True)
    else:
        gates = [Gate.from_name(n) for n in ("h", "x", "t", "s", "cx")]
        fixed, _ = RawECCs.generate_fixed_wires(Evaluator(3), gates, 4)
        varnok.quartz.write(fixed.simplify(), again / "r.json")
    for name in sizes:
        assert (again / name).read_bytes() == (tmp_path / name).read_bytes(), name
    shutil.rmtree(again)
    (tmp_path / "r.json").write_text("previous")
    (tmp_path / "r.bin").write_text("previous")
    limit = sizes["r.json"] + 1 if fits == "json" else sizes["r.json"] // 2
    proc = subprocess.run(argv, capture_output=True, text=True, preexec_fn=_file_size_limit(limit))
    assert proc.returncode == 1
    assert message in proc.stderr and "File too large" in proc.stderr and "Traceback" not in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["r.bin", "r.json"]
    assert (tmp_path / "r.json").read_text() == "previous" and (tmp_path / "r.bin").read_text() == "previous"


def test_sigterm_while_both_files_are_written_side_by_side(tmp_path: Path) -> None:
    # Size 7 writes for a second or more: the signal lands in the writing, seen by the thread that
    # polls for both writers.
    rules, binary = tmp_path / "r.json", tmp_path / "r.bin"
    argv = ["generate", "--gates", "h,x,t,s,cx", "--qubits", "3", "--max-size", "7", "--json", str(rules),
            "--binary", str(binary)]
    proc = subprocess.Popen([sys.executable, "-m", "varnok", *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    deadline = time.monotonic() + 120
    while not any(".tmp" in name for name in os.listdir(tmp_path)) and time.monotonic() < deadline:
        time.sleep(0.005)
    err = _terminate(proc, timeout=60)
    assert "interrupted; no file written" in err and "Traceback" not in err
    assert os.listdir(tmp_path) == []


def _paused_terminal() -> tuple[int, int]:
    import termios

    master, slave = pty.openpty()
    termios.tcflow(slave, termios.TCOOFF)  # as Ctrl-S: nothing written to the terminal gets through
    return master, slave


@pytest.mark.parametrize("stop", [None, signal.SIGTERM, signal.SIGINT])
def test_a_paused_terminal_never_stalls_the_search_or_its_exit(tmp_path: Path, stop: signal.Signals | None) -> None:
    master, slave = _paused_terminal()
    size = "4" if stop is None else "9"
    argv = ["generate", "--gates", "h,x,t,s,cx", "--qubits", "3", "--max-size", size, "--json", str(tmp_path / "r.json")]
    proc = start_interruptible([sys.executable, "-m", "varnok", *argv], stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    try:
        if stop is not None:
            time.sleep(2.0)  # well past the first redraws, which a blocking write would hang on
            proc.send_signal(stop)
        out, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
        os.close(master)
    if stop is None:
        assert proc.returncode == 0 and "classes: " in out
    else:
        assert proc.returncode == {signal.SIGTERM: 143, signal.SIGINT: 130}[stop]
        assert os.listdir(tmp_path) == []


def test_running_out_of_memory_names_what_to_try(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    import varnok.varnok as native

    class Exhausted:
        @staticmethod
        def _generate_eccs(*_args: object) -> None:
            raise MemoryError()

    monkeypatch.setattr(native, "RawECCs", Exhausted)
    assert main(_small_generate("--json", str(tmp_path / "r.json"))) == 1
    err = capsys.readouterr().err
    assert err.strip() == ("varnok: out of memory while searching; try fewer gates, a smaller size (--max-size) "
                           "or more memory")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("value", ["0", "-1", "abc", "2x", "10^20", "", " 4", "1.5"])
def test_a_bad_thread_count_is_refused_before_any_work(tmp_path: Path, value: str) -> None:
    proc = run_cli("verify", str(_set_file(tmp_path)), env=dict(os.environ, VARNOK_NUM_THREADS=value))
    assert proc.returncode == 2
    assert f"VARNOK_NUM_THREADS must be a positive whole number of worker threads, got '{value}'" in proc.stderr


@pytest.mark.parametrize("headroom_mb", [20, 60])
def test_a_memory_cap_ends_in_a_message_not_a_crash(headroom_mb: int) -> None:
    # The cap leaves the interpreter and the module what they hold after start-up plus a little; the
    # search needs hundreds of megabytes.
    code = (
        "import resource, sys\n"
        "from varnok import _tools\n"
        "from varnok.cli import main\n"
        "import time\n"
        "_tools.worker_count()\n"
        "main(['gates'])\n"  # what the command itself loads and translates, before the cap
        "def vm_size():\n"
        "    return int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024\n"
        "size = vm_size()\n"
        "for _ in range(50):\n"  # workers map their stacks and storage as they start: wait for them
        "    time.sleep(0.02)\n"
        "    size, before = vm_size(), size\n"
        "    if size == before:\n"
        "        break\n"
        f"resource.setrlimit(resource.RLIMIT_AS, (size + {headroom_mb} * 2**20, resource.RLIM_INFINITY))\n"
        "sys.exit(main(['generate', '--gates', 'h,x,t,s,cx', '--qubits', '3', '--max-size', '7', '--json', sys.argv[1]]))\n"
    )
    # One malloc arena: per-thread arenas reserve address space at a moment that depends on timing.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    proc = subprocess.run(
        [sys.executable, "-c", code, os.devnull], capture_output=True, text=True, timeout=300, env=env
    )
    assert proc.returncode == 1, proc.stderr[-2000:]
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("varnok: out of memory while ") and "try fewer gates" in last, proc.stderr[-2000:]
