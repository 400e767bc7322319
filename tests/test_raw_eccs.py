"""RawECCs: the breadth-first search into equivalent circuit classes, checked against a numpy oracle."""

from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import time
from collections.abc import Sequence

import numpy as np
import pytest

from _helpers import internal_error_type, run_python, start_interruptible
from varnok import Evaluator, Gate, Instr, RawECCs


def gate(name: str) -> Gate:
    g = Gate.from_name(name)
    assert g is not None
    return g


H, X, T, S, CX = (gate(n) for n in ("h", "x", "t", "s", "cx"))
FIRST_LINE = "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)"


def progress_lines(out: str) -> list[str]:
    return [line for line in out.splitlines() if line.startswith("#")]


# ---------------------------------------------------------------------------------------------
# A numpy model of circuits: qubit q is bit q of the state index; a gate's first qubit is the most
# significant bit of its matrix index.


def embed(matrix: np.ndarray, qubits: Sequence[int], n: int) -> np.ndarray:
    k = len(qubits)
    full = np.zeros((2**n, 2**n), dtype=complex)
    mask = sum(1 << q for q in qubits)
    for col in range(2**n):
        m_in = sum(((col >> q) & 1) << (k - 1 - j) for j, q in enumerate(qubits))
        for m_out in range(2**k):
            row = (col & ~mask) | sum(((m_out >> (k - 1 - j)) & 1) << q for j, q in enumerate(qubits))
            full[row, col] += matrix[m_out, m_in]
    return full


def perm_matrix(perm: Sequence[int], n: int) -> np.ndarray:
    p = np.zeros((2**n, 2**n))
    for idx in range(2**n):
        p[sum(((idx >> i) & 1) << perm[i] for i in range(n)), idx] = 1
    return p


def phase_free(u: np.ndarray) -> bytes:
    """A hashable image of u up to global phase."""
    flat = u.flatten(order="F")
    ref = flat[np.argmax(abs(flat) > 1e-6)]
    v = flat * (abs(ref) / ref)
    return (np.round(v, 6) + 0.0).tobytes()  # + 0.0 turns -0.0 into +0.0, which differ as bytes


def canonical(u: np.ndarray, perms: list[np.ndarray] | None) -> bytes:
    if perms is None:
        return phase_free(u)
    return min(phase_free(po @ u @ pi) for po in perms for pi in perms)


def distinct_unitaries(instrs: list[Instr], n: int, max_size: int, relabel: bool) -> int:
    """Distinct unitaries of circuits of at most max_size instructions, up to phase and, with
    `relabel`, up to relabelling of the input and output qubits."""
    mats = [embed(i.gate.matrix, list(i.qargs), n) for i in instrs]
    perms = [perm_matrix(p, n) for p in itertools.permutations(range(n))] if relabel else None
    seen: dict[bytes, np.ndarray] = {}
    layer = [np.eye(2**n, dtype=complex)]
    found = {canonical(layer[0], perms)}
    for _ in range(max_size):
        nxt = []
        for u in layer:
            for m in mats:
                v = m @ u
                key = canonical(v, perms)
                if key not in found and key not in seen:
                    seen[key] = v
                    nxt.append(v)
        found |= set(seen)
        seen.clear()
        layer = nxt
    return len(found)


# ---------------------------------------------------------------------------------------------
# Hand-worked cases


def test_self_adjoint_gate_on_one_qubit(capfd: pytest.CaptureFixture[str]) -> None:
    # h(0) opens a class and is extended; h(0) h(0) is the identity and joins the empty class.
    raw, counters = RawECCs.generate(Evaluator(1), [H], 2)
    assert isinstance(raw, RawECCs)
    assert counters == [2, 2, 2]
    assert progress_lines(capfd.readouterr().out) == [FIRST_LINE]


def test_empty_instruction_list_prints_one_line(capfd: pytest.CaptureFixture[str]) -> None:
    _, counters = RawECCs.search(Evaluator(2), [], 4)
    assert counters == [1, 0, 0]
    assert capfd.readouterr().out == FIRST_LINE + "\n"


@pytest.mark.parametrize("max_size", [0, 1])
def test_small_max_size_evaluates_single_instructions_only(max_size: int) -> None:
    instrs = [Instr(H, [0]), Instr(H, [1]), Instr(T, [0]), Instr(CX, [0, 1])]
    _, counters = RawECCs.search(Evaluator(2), instrs, max_size)
    assert counters[:2] == [1, 4]
    _, naive = RawECCs.search_naive(Evaluator(2), instrs, max_size)
    assert naive == [1, 4, 4]


def test_progress_line_goes_to_the_process_stdout_after_python_prints() -> None:
    code = (
        "import sys, varnok\n"
        "print('before')\n"
        "g = [varnok.Gate.from_name(n) for n in ('h', 't', 'cx')]\n"
        "_, c = varnok.RawECCs.generate_naive(varnok.Evaluator(2), g, 5)\n"
        "print('after', c)\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    lines = [line for line in proc.stdout.splitlines() if line == "before" or line.startswith(("#", "after"))]
    assert lines[0] == "before" and lines[1] == FIRST_LINE and lines[-1].startswith("after")
    counters = [int(x) for x in lines[-1][len("after [") : -1].split(", ")]
    progress = lines[1:-1]
    assert len(progress) == (counters[0] + 399) // 400 > 1
    for i, line in enumerate(progress):
        assert line.startswith(f"#{400 * i} Exploring ")
        # The naive search offers each evaluated circuit exactly once.
        head, _, tail = line.rpartition(" (")
        circs, perm = tail.rstrip(")").split(", ")[2:]
        assert circs.split()[0] == perm.split()[0]


# ---------------------------------------------------------------------------------------------
# Completeness: classes are exactly the distinct unitaries (numpy oracle)

CONFIGS = [
    (1, ["h", "t"], 6),
    (2, ["h", "cx"], 4),
    (2, ["h", "s", "cx"], 3),
    (3, ["h", "cx"], 3),
    (2, ["x", "t", "swap"], 3),
]


@pytest.mark.parametrize(("n", "names", "max_size"), CONFIGS)
def test_classes_are_the_distinct_unitaries_up_to_relabelling(n: int, names: list[str], max_size: int) -> None:
    gates = [gate(x) for x in names]
    instrs = instruction_list(gates, n)
    # A search to max_size + 1 dequeues exactly the classes of circuits of at most max_size instructions.
    _, counters = RawECCs.generate(Evaluator(n), gates, max_size + 1)
    assert counters[0] == distinct_unitaries(instrs, n, max_size, relabel=True)
    _, naive = RawECCs.generate_naive(Evaluator(n), gates, max_size + 1)
    assert naive[0] == distinct_unitaries(instrs, n, max_size, relabel=False)


def instruction_list(gates: list[Gate], n: int) -> list[Instr]:
    """Every gate and adjoint on every qubit tuple (the order does not matter to the oracle)."""
    full = list(gates)
    for g in gates:
        if g.adjoint() not in full:
            full.append(g.adjoint())
    out = []
    for g in full:
        for qs in itertools.permutations(range(n), g.nqargs):
            out.append(Instr(g, list(qs)))
    return out


def test_counters_do_not_depend_on_the_evaluator() -> None:
    gates = [H, T, CX]
    results = [RawECCs.generate(Evaluator(3), gates, 4)[1] for _ in range(3)]
    assert results[0] == results[1] == results[2]
    naive = [RawECCs.generate_naive(Evaluator(3), gates, 4)[1] for _ in range(2)]
    assert naive[0] == naive[1]


# ---------------------------------------------------------------------------------------------
# All cores, same answer


@pytest.mark.parametrize("search", ["generate", "generate_naive"])
def test_thread_count_does_not_change_the_result(search: str) -> None:
    code = (
        "import varnok\n"
        "g = [varnok.Gate.from_name(n) for n in ('h', 'x', 't', 's', 'cx')]\n"
        f"_, c = varnok.RawECCs.{search}(varnok.Evaluator(3), g, 5)\n"
        "print('counters', c)\n"
    )
    outputs = []
    for threads in ("1", None, "3"):
        env = dict(os.environ)
        env.pop("VARNOK_NUM_THREADS", None)
        if threads is not None:
            env["VARNOK_NUM_THREADS"] = threads
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
        outputs.append([line for line in proc.stdout.splitlines() if line.startswith(("#", "counters"))])
    assert len(outputs[0]) > 10
    assert outputs[0] == outputs[1] == outputs[2]


# ---------------------------------------------------------------------------------------------
# Ctrl-C


def test_ctrl_c_interrupts_a_long_search_quickly() -> None:
    code = (
        "import sys, time, varnok\n"
        "g = [varnok.Gate.from_name(n) for n in ('h', 'x', 't', 's', 'cx')]\n"
        "try:\n"
        "    varnok.RawECCs.generate(varnok.Evaluator(3), g, 9)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
        "    sys.exit(0)\n"
        "print('finished', flush=True)\n"
    )
    proc = start_interruptible([sys.executable, "-c", code], stdout=subprocess.PIPE)
    assert proc.stdout is not None
    try:
        while not proc.stdout.readline().startswith("#400 "):  # well into the search
            pass
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        rest = proc.stdout.read()
        proc.wait(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        proc.kill()
    assert "interrupted" in rest and "finished" not in rest
    assert proc.returncode == 0
    assert elapsed < 2.0, elapsed  # generous for a loaded machine; the core polls every few ms


# ---------------------------------------------------------------------------------------------
# Errors and argument conversion


def test_gates_of_other_arities_are_refused() -> None:
    ccx = np.eye(8, dtype=np.complex128)
    ccx[[6, 7]] = ccx[[7, 6]]
    g3 = Gate("ccx3", [], ccx)
    for generate in (RawECCs.generate, RawECCs.generate_naive):
        with pytest.raises(internal_error_type(), match="^Only 1 and 2 qubit instructions are supported$"):
            generate(Evaluator(3), [H, g3], 2)


def test_arguments_by_keyword() -> None:
    ev = Evaluator(1)
    assert RawECCs.search(evaluator=ev, instrs=[Instr(H, [0])], max_size=2)[1] == [2, 2, 2]
    assert RawECCs.generate_naive(max_size=2, gates=[H], evaluator=ev)[1] == [2, 2, 2]
    assert isinstance(RawECCs(evaluator=ev), RawECCs)


@pytest.mark.parametrize(
    ("kwargs", "error", "pattern"),
    [
        ({"evaluator": 3}, TypeError, "^argument 'evaluator': "),
        ({"instrs": "h0"}, TypeError, "^argument 'instrs': "),
        ({"instrs": [H]}, TypeError, "^argument 'instrs': "),
        ({"instrs": 5}, TypeError, "^argument 'instrs': "),
        ({"max_size": -1}, OverflowError, None),
        ({"max_size": 2**64}, OverflowError, None),
        ({"max_size": 1.0}, TypeError, "^argument 'max_size': "),
    ],
)
def test_search_argument_errors(kwargs: dict[str, object], error: type[Exception], pattern: str | None) -> None:
    args: dict[str, object] = {"evaluator": Evaluator(1), "instrs": [Instr(H, [0])], "max_size": 2}
    args.update(kwargs)
    for search in (RawECCs.search, RawECCs.search_naive):
        with pytest.raises(error, match=pattern):
            search(**args)


def test_generate_and_constructor_argument_errors() -> None:
    with pytest.raises(TypeError, match="^argument 'gates': "):
        RawECCs.generate(Evaluator(1), [Instr(H, [0])], 2)
    with pytest.raises(TypeError, match="^argument 'gates': "):
        RawECCs.generate_naive(Evaluator(1), "h", 2)
    with pytest.raises(TypeError, match="^argument 'evaluator': "):
        RawECCs(None)
    with pytest.raises(TypeError):
        RawECCs.search(Evaluator(1), [])


def test_progress_on_a_paused_terminal_never_stalls_the_search() -> None:
    # Standard output on a terminal that takes nothing (as after Ctrl-S): the progress lines are
    # dropped, the search goes on.
    import pty
    import termios

    master, slave = pty.openpty()
    termios.tcflow(slave, termios.TCOOFF)
    code = (
        "import sys, varnok\n"
        "g = [varnok.Gate.from_name(n) for n in ('h', 'x', 't', 's', 'cx')]\n"
        "raw, counters = varnok.RawECCs.generate(varnok.Evaluator(3), g, 5)\n"
        "print('taken', counters[0], file=sys.stderr, flush=True)\n"
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=slave, stderr=subprocess.PIPE, text=True)
    os.close(slave)
    try:
        _, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        os.close(master)
    assert proc.returncode == 0, err
    assert err.startswith("taken ")


def test_generate_eccs_gives_the_set_that_generate_then_simplify_gives() -> None:
    # The command line's path frees the raw map while the set is built; under one evaluator it must
    # give exactly the set and counters of the library's two steps.
    ev = Evaluator(3)
    gates = [Gate.from_name(n) for n in ("h", "t", "cx")]
    seen: list[tuple[int, ...]] = []
    eccs, counters, seconds = RawECCs._generate_eccs(ev, gates, 4, lambda *p: seen.append(p), 0.0)
    raw, expected_counters = RawECCs.generate(ev, gates, 4)
    assert eccs == raw.simplify()
    assert counters == expected_counters and seconds >= 0
    assert len(seen) == counters[0] and seen[-1][0] == counters[0] - 1
    assert eccs.check() == [] and len(eccs) == len(raw.simplify().to_list())
