from __future__ import annotations

import subprocess
import sys

import pytest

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
    rows = [line.split() for line in lines[1:]]
    assert [r[0] for r in rows] == list(EXPECTED)
    assert {r[0]: (r[1], r[2]) for r in rows} == EXPECTED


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
