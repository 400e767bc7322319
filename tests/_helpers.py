"""Shared helpers of the Python tests: the internal-error class, child interpreters, a hash oracle."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from typing import Any

import numpy as np

import varnok

# Child processes print their result after this marker: an editable install may print rebuild
# messages of its own on import.
_MARKER = "@@result@@ "


def internal_error_type() -> type[BaseException]:
    """The module does not export its internal-error class; a failing check reveals it."""
    try:
        varnok.Gate("bad shape", [], np.zeros((3, 3), dtype=np.complex128))
    except BaseException as e:  # noqa: BLE001 - the class is what we are after
        return type(e)
    raise AssertionError("a 3x3 matrix was accepted")


def load_damaged(path: str) -> varnok.ECCs | None:
    """`ECCs.from_postcard` of a damaged file: the set it loads, or None when the file is refused
    cleanly, as bad postcard data or for a gate name that no gate has."""
    try:
        return varnok.ECCs.from_postcard(path)
    except ValueError as e:
        assert str(e).startswith("Failed to read postcard data: ")
    except internal_error_type():
        pass
    return None


def default_sigint() -> None:
    """`preexec_fn` of a child that a test stops with SIGINT: a suite started in the background
    (`pytest &`, nohup, many CI runners) hands its children SIGINT ignored, and an ignored signal
    stays ignored across exec, so the child would never see it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_interruptible(argv: list[str], **kwargs: Any) -> subprocess.Popen[str]:
    """`subprocess.Popen(argv, text=True, **kwargs)` for a child the test sends SIGINT."""
    return subprocess.Popen(argv, text=True, preexec_fn=default_sigint, **kwargs)


def run_python(code: str, *, hashseed: str | None = None, warnings: str | None = None) -> Any:
    """Runs `code` in a fresh interpreter; `code` assigns `result`, which comes back through JSON."""
    env = dict(os.environ)
    if hashseed is None:
        env.pop("PYTHONHASHSEED", None)
    else:
        env["PYTHONHASHSEED"] = hashseed
    script = f"{code}\nimport json as _json\nprint({_MARKER!r} + _json.dumps(result))\n"
    options = [] if warnings is None else ["-W", warnings]
    proc = subprocess.run([sys.executable, *options, "-c", script], capture_output=True, text=True, env=env, check=False)
    assert proc.returncode == 0, proc.stderr
    lines = [line for line in proc.stdout.splitlines() if line.startswith(_MARKER)]
    assert len(lines) == 1, proc.stdout
    return json.loads(lines[0][len(_MARKER) :])


def siphash13_zero_key(payloads: list[bytes]) -> list[int]:
    """SipHash-1-3 with the all-zero key of each payload, reduced as Python reduces hashes.

    CPython hashes `bytes` with SipHash-1-3, and PYTHONHASHSEED=0 makes its key zero, so a child
    interpreter computes the digests independently of the module under test.
    """
    if sys.hash_info.algorithm != "siphash13":
        import pytest

        pytest.skip(f"this interpreter hashes bytes with {sys.hash_info.algorithm}, not siphash13")
    hexes = [p.hex() for p in payloads]
    result: list[int] = run_python(f"result = [hash(bytes.fromhex(h)) for h in {hexes!r}]", hashseed="0")
    return result


def interrupted_after(seconds: float, call: Any) -> bool:
    """Runs `call` with SIGALRM raising KeyboardInterrupt after `seconds`; True when the interrupt
    ended the call itself (its result never arrived), False when the call returned first."""
    import signal

    def stop(_signum: int, _frame: object) -> None:
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, stop)
    returned = False
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds)
        try:
            call()
            returned = True
            signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return not returned


def qiskit_available() -> bool:
    """Whether Qiskit imports; with VARNOK_REQUIRE_QISKIT=1 (CI) a missing Qiskit is an error, not a skip."""
    try:
        import qiskit  # noqa: F401
    except ImportError:
        if os.environ.get("VARNOK_REQUIRE_QISKIT") == "1":
            raise
        return False
    return True
