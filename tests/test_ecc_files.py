"""ECC files: the binary layout written by dump_postcard and read by from_postcard, and the Quartz JSON.

Small files are built byte by byte here from the documented encodings (unsigned LEB128 integers, a
gate as its length-prefixed display name, two qubit bytes with 255 for an unused slot, a permutation
as the LEB128 of its packed word), so the tests do not depend on the writer to make their inputs.
"""

from __future__ import annotations

import json
import os
import random
from collections.abc import Sequence
from pathlib import Path

import numpy as np
import pytest

from varnok import ECCs, Evaluator, Gate, RawECCs

from _circ_model import gate_unitary, perm_unitary
from _helpers import internal_error_type, load_damaged, run_python

Member = tuple[Sequence[tuple[str, int, int]], Sequence[int]]


def leb(v: int) -> bytes:
    out = bytearray()
    while True:
        byte = v & 0x7F
        v >>= 7
        if v:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def perm_word(perm: Sequence[int]) -> int:
    word = len(perm) << 24
    for i, p in enumerate(perm):
        word |= p << (3 * i)
    return word


def member_bytes(instrs: Sequence[tuple[str, int, int]], perm: Sequence[int]) -> bytes:
    out = leb(len(instrs))
    for name, a, b in instrs:
        raw = name.encode()
        out += leb(len(raw)) + raw + bytes([a, b])
    return out + leb(perm_word(perm))


def eccs_bytes(classes: Sequence[Sequence[Member]], nqubits: int) -> bytes:
    out = leb(len(classes))
    for members in classes:
        out += leb(len(members))
        for instrs, perm in members:
            out += member_bytes(instrs, perm)
    return out + leb(nqubits)


def load(tmp_path: Path, data: bytes) -> ECCs:
    path = tmp_path / "set.bin"
    path.write_bytes(data)
    return ECCs.from_postcard(str(path))


def quartz(tmp_path: Path, eccs: ECCs) -> str:
    path = tmp_path / "set.json"
    eccs.dump_quartz(str(path))
    return path.read_text(encoding="utf-8")


U = 255  # unused qubit slot
H0 = ("h", 0, U)


@pytest.fixture(scope="module")
def generated() -> ECCs:
    gates = [Gate.from_name(n) for n in ("h", "t", "cx")]
    raw, _ = RawECCs.generate(Evaluator(3), gates, 3)
    return raw.simplify()


# --- the documented examples ------------------------------------------------------------------


def test_empty_set_is_two_bytes_and_an_empty_object(tmp_path: Path) -> None:
    eccs = load(tmp_path, b"\x00\x03")
    assert eccs.nqubits == 3 and len(eccs) == 0
    out = tmp_path / "again.bin"
    eccs.dump_postcard(str(out))
    assert out.read_bytes() == b"\x00\x03"
    assert quartz(tmp_path, eccs) == "[[[0],[0]],{}]"


def test_single_member_classes_make_no_entries(tmp_path: Path) -> None:
    eccs = load(tmp_path, eccs_bytes([[([H0], [0, 1])], [([], [0, 1])]], 2))
    assert quartz(tmp_path, eccs) == "[[[0],[0]],{}]"


def test_members_sharing_a_permutation_make_one_entry(tmp_path: Path) -> None:
    # h h == () on two qubits: one group, relative to the first member.
    eccs = load(tmp_path, eccs_bytes([[([], [0, 1]), ([H0, H0], [0, 1])]], 2))
    assert quartz(tmp_path, eccs) == (
        '[[[0],[0]],{"0_0":[[[1,0],[]],[[1,2],[["h",["Q0"],["Q0"]],["h",["Q0"],["Q0"]]]]]}]'
    )


def test_members_with_different_permutations_make_one_entry_each(tmp_path: Path) -> None:
    # cx(0,1) cx(1,0) cx(0,1) is a swap: the member () with permutation (1 0) is the same operator.
    cxs = [("cx", 0, 1), ("cx", 1, 0), ("cx", 0, 1)]
    eccs = load(tmp_path, eccs_bytes([[(cxs, [0, 1]), ([], [1, 0])]], 2))
    doc = json.loads(quartz(tmp_path, eccs))
    assert list(doc[1]) == ["0_0", "0_1"]
    cx_json = [["cx", ["Q0", "Q1"], ["Q0", "Q1"]], ["cx", ["Q1", "Q0"], ["Q1", "Q0"]], ["cx", ["Q0", "Q1"], ["Q0", "Q1"]]]
    swap_json = [["swap", ["Q0", "Q1"], ["Q0", "Q1"]]]
    # Group 0 is relative to the first member: the second carries the swap; group 1 the other way round.
    assert doc[1]["0_0"] == [[[2, 3], cx_json], [[2, 1], swap_json]]
    assert doc[1]["0_1"] == [[[2, 4], cx_json + swap_json], [[1, 0], []]]


@pytest.mark.parametrize(("nclasses", "before", "after"), [(17, "10_0", "1_0"), (11, "9_0", "a_0")])
def test_keys_sort_as_text(tmp_path: Path, nclasses: int, before: str, after: str) -> None:
    cls = [([], [0]), ([H0, H0], [0])]
    eccs = load(tmp_path, eccs_bytes([cls] * nclasses, 1))
    text = quartz(tmp_path, eccs)
    keys = list(json.loads(text)[1])
    assert keys == sorted(keys, key=lambda k: k.encode())
    assert keys.index(before) < keys.index(after)
    assert " " not in text and not text.endswith("\n")


def test_non_ascii_gate_names_are_written_as_utf8(tmp_path: Path) -> None:
    name = "Ü-gate"
    Gate(name, [], np.diag([1, np.exp(0.3j)]).astype(np.complex128))
    eccs = load(tmp_path, eccs_bytes([[([(name, 0, U)], [0]), ([(name, 0, U)], [0])]], 1))
    path = tmp_path / "u.json"
    eccs.dump_quartz(str(path))
    assert f'"{name}"'.encode() in path.read_bytes()


# --- round trips ------------------------------------------------------------------------------


def test_postcard_round_trip_of_a_generated_set(tmp_path: Path, generated: ECCs) -> None:
    first = tmp_path / "a.bin"
    generated.dump_postcard(str(first))
    loaded = ECCs.from_postcard(str(first))
    assert loaded == generated
    second = tmp_path / "b.bin"
    loaded.dump_postcard(str(second))
    assert first.read_bytes() == second.read_bytes()


def test_bytes_after_nqubits_are_ignored(tmp_path: Path, generated: ECCs) -> None:
    path = tmp_path / "a.bin"
    generated.dump_postcard(str(path))
    path.write_bytes(path.read_bytes() + b"trailing")
    assert ECCs.from_postcard(str(path)) == generated


def unitary(instrs: Sequence[tuple[str, list[int]]], n: int) -> np.ndarray:
    u = np.eye(1 << n, dtype=complex)
    for name, qubits in instrs:
        g = Gate.from_name(name)
        assert g is not None
        u = gate_unitary(g.matrix, qubits, n) @ u
    return u


def test_quartz_entries_are_equal_operators(tmp_path: Path, generated: ECCs) -> None:
    # Each entry lists the class's members with swaps realising their permutations: equal operators.
    doc = json.loads(quartz(tmp_path, generated))
    assert doc[0] == [[0], [0]]
    classes = generated.to_list()
    expected_entries = 0
    for ecc in classes:
        members = ecc.circuits()
        if len(members) >= 2:
            expected_entries += len({tuple(p) for p in _perms_of(ecc)})
    assert len(doc[1]) == expected_entries
    n = generated.nqubits
    for key, circuits in doc[1].items():
        cls = int(key.split("_")[0], 16)
        assert len(circuits) == len(classes[cls].circuits())
        ops = []
        for (q, g), gates in circuits:
            assert g == len(gates)
            used = [int(s[1:]) for _, qs, _ in gates for s in qs]
            assert q == max(used, default=0) + 1
            assert all(qs == again for _, qs, again in gates)
            ops.append(unitary([(name, [int(s[1:]) for s in qs]) for name, qs, _ in gates], n))
        for op in ops[1:]:
            overlap = np.vdot(ops[0].ravel(), op.ravel())
            assert abs(abs(overlap) - (1 << n)) < 1e-9


def _perms_of(ecc: object) -> list[list[int]]:
    # A member's permutation is recoverable from its circuit's trailing swaps relative to member 0;
    # distinct permutations are what matter, and circuits() realises each relative to the first.
    out = []
    for circuit in ecc.circuits():  # type: ignore[attr-defined]
        perm = list(range(8))
        for instr in circuit:
            if str(instr.gate) == "swap":
                a, b = instr.qargs[:2]
                perm[a], perm[b] = perm[b], perm[a]
        out.append(perm)
    return out


# --- errors -----------------------------------------------------------------------------------


def test_missing_file_is_an_os_error(tmp_path: Path) -> None:
    with pytest.raises(OSError, match="^Failed to open file: "):
        ECCs.from_postcard(str(tmp_path / "missing.bin"))


@pytest.mark.parametrize("method", ["dump_postcard", "dump_quartz"])
def test_uncreatable_target_is_an_os_error(tmp_path: Path, generated: ECCs, method: str) -> None:
    with pytest.raises(OSError, match="^Failed to create file: "):
        getattr(generated, method)(str(tmp_path / "no" / "such" / "folder.out"))
    with pytest.raises(OSError, match="^Failed to create file: "):
        getattr(generated, method)(str(tmp_path))  # a directory


@pytest.mark.parametrize("method", ["dump_postcard", "dump_quartz", "from_postcard"])
def test_filepath_must_be_a_str(tmp_path: Path, generated: ECCs, method: str) -> None:
    target = getattr(ECCs, method) if method == "from_postcard" else getattr(generated, method)
    with pytest.raises(TypeError, match="^argument 'filepath': "):
        target(tmp_path / "x.bin")
    with pytest.raises(ValueError, match="embedded null"):
        target(str(tmp_path / "x\0.bin"))


@pytest.mark.parametrize("method", ["dump_postcard", "dump_quartz"])
def test_a_failed_write_keeps_the_previous_file(tmp_path: Path, method: str) -> None:
    # A file-size limit makes the write fail part-way, as a full disk would.
    path = tmp_path / "keep.out"
    path.write_bytes(b"previous")
    outcome = run_python(
        f"""
import resource, signal
from varnok import Evaluator, Gate, RawECCs
eccs = RawECCs.generate(Evaluator(3), [Gate.from_name(n) for n in ("h", "t", "cx")], 3)[0].simplify()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    eccs.{method}({str(path)!r})
    result = "written"
except (OSError, ValueError) as e:
    result = type(e).__name__ + ": " + str(e)
"""
    )
    expected = {"dump_postcard": "ValueError: Failed to write postcard data: The serialize buffer is full: ",
                "dump_quartz": "ValueError: Failed to write JSON: "}[method]
    # The documented text, then the system's reason.
    assert outcome == expected + "File too large (os error 27)"
    assert path.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["keep.out"]


BAD_FILES = {
    "truncated": eccs_bytes([[([H0], [0])]], 1)[:-3],
    "empty file": b"",
    "overlong integer": b"\xff" * 11,
    "absurd class count": leb(2**62),
    "absurd member count": leb(1) + leb(2**62),
    "absurd instruction count": leb(1) + leb(1) + leb(2**40),
    "empty class": eccs_bytes([[]], 1),
    "nine qubits": eccs_bytes([[([], list(range(8)))]], 9),
    "permutation shorter than the set": eccs_bytes([[([], [0])]], 2),
    "qubit past the set": eccs_bytes([[([("h", 3, U)], [0, 1])]], 2),
    "repeated permutation entry": eccs_bytes([[([], [0, 0])]], 2),
    "high bits in the permutation word": leb(1) + leb(1) + leb(0) + leb(perm_word([0]) | 1 << 30) + leb(1),
    "wrong arity": eccs_bytes([[([("cx", 0, U)], [0, 1])]], 2),
    "repeated qubits": eccs_bytes([[([("cx", 1, 1)], [0, 1])]], 2),
    "used slot after an unused one": eccs_bytes([[([("h", U, 0)], [0, 1])]], 2),
    "name not UTF-8": leb(1) + leb(1) + leb(1) + leb(1) + b"\xff\x00\xff" + leb(perm_word([0])) + leb(1),
    "symbol out of range": eccs_bytes([[([("rz(p8)", 0, U)], [0])]], 1),
    "symbol in a gate without parameters": eccs_bytes([[([("h(p0)", 0, U)], [0])]], 1),
    "symbolic sum in the wrong order": eccs_bytes([[([("rx(p1+p0)", 0, U)], [0])]], 1),
}


@pytest.mark.parametrize("data", list(BAD_FILES.values()), ids=list(BAD_FILES))
def test_bad_files_are_refused(tmp_path: Path, data: bytes) -> None:
    with pytest.raises(ValueError, match="^Failed to read postcard data: "):
        load(tmp_path, data)


def test_unknown_gate_name_is_an_internal_error(tmp_path: Path) -> None:
    with pytest.raises(internal_error_type()):
        load(tmp_path, eccs_bytes([[([("no-such-gate", 0, U)], [0])]], 1))


def test_mutated_files_load_or_fail_cleanly(tmp_path: Path, generated: ECCs) -> None:
    """A fuzz loop over flipped, cut, duplicated and inserted bytes of a real file."""
    source = tmp_path / "src.bin"
    generated.dump_postcard(str(source))
    original = source.read_bytes()
    rng = random.Random(20261212)
    internal = internal_error_type()
    path = tmp_path / "fuzz.bin"
    loaded = 0
    runs = 1500
    for _ in range(runs):
        data = bytearray(original)
        for _ in range(rng.randint(1, 4)):
            kind = rng.randrange(4)
            at = rng.randrange(len(data)) if data else 0
            if kind == 0 and data:
                data[at] = rng.randrange(256)
            elif kind == 1:
                del data[at:]
            elif kind == 2:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 9)))
            else:
                data[at:at] = data[at : at + rng.randint(1, 64)]
        path.write_bytes(bytes(data))
        eccs = load_damaged(str(path))
        if eccs is None:
            continue
        loaded += 1
        # What loads is structurally sound: it survives every consumer.
        eccs.dump_postcard(str(tmp_path / "out.bin"))
        assert ECCs.from_postcard(str(tmp_path / "out.bin")) == eccs
        eccs.dump_quartz(str(tmp_path / "out.json"))
        json.loads((tmp_path / "out.json").read_text(encoding="utf-8"))
        eccs.check()
        try:
            eccs.to_identity_circuits()
        except internal as e:  # a changed gate can make a class unsound; that is refused, not a crash
            assert "is not identity" in str(e)
    assert 0 < loaded < runs
