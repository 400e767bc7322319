"""The C++ core keeps its includes pointing one way, and only the binding layer sees Python."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

CPP = Path(__file__).resolve().parent.parent / "cpp"
# Each folder may include itself and the folders before it, never one after it.
LAYERS = ["util", "circuit", "state", "identity", "search", "formats", "optimize", "python"]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)


def _sources(folder: str) -> list[Path]:
    return sorted(p for p in (CPP / folder).iterdir() if p.suffix in {".h", ".cc"})


@pytest.mark.skipif(not CPP.is_dir(), reason="the C++ sources are not beside the tests")
@pytest.mark.parametrize("folder", LAYERS)
def test_includes_point_one_way(folder: str) -> None:
    allowed = set(LAYERS[: LAYERS.index(folder) + 1])
    wrong = []
    for path in _sources(folder):
        for target in INCLUDE.findall(path.read_text()):
            head = target.split("/", 1)[0]
            if "/" in target and head in LAYERS and head not in allowed:
                wrong.append(f"{path.relative_to(CPP)} includes {target}")
            if folder != "python" and (target == "Python.h" or head == "python"):
                wrong.append(f"{path.relative_to(CPP)} includes {target}")
    assert not wrong, "\n".join(wrong)


@pytest.mark.skipif(not CPP.is_dir(), reason="the C++ sources are not beside the tests")
def test_every_source_folder_is_a_known_layer() -> None:
    folders = sorted(p.name for p in CPP.iterdir() if p.is_dir())
    assert set(folders) <= set(LAYERS), folders
