"""Runs the C++ unit tests (GoogleTest, AddressSanitizer + UndefinedBehaviorSanitizer).

They cover internals that Python cannot reach. Without GoogleTest the test is skipped, unless
VARNOK_REQUIRE_CPP_TESTS=1 (set by CI), where a missing GoogleTest is a failure.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "cpptest"


def _tool(name: str) -> str | None:
    # Prefer the tools installed next to this interpreter (pip's cmake and ninja).
    local = Path(sys.executable).parent / name
    return str(local) if local.exists() else shutil.which(name)


def _gtest_available(cmake: str) -> bool:
    probe = BUILD.parent / "gtest-probe"
    probe.mkdir(parents=True, exist_ok=True)
    (probe / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.21)\nproject(probe LANGUAGES CXX)\nfind_package(GTest REQUIRED)\n"
    )
    result = subprocess.run([cmake, "-S", str(probe), "-B", str(probe / "b")], capture_output=True, text=True)
    return result.returncode == 0


def test_cpp_unit_tests() -> None:
    required = os.environ.get("VARNOK_REQUIRE_CPP_TESTS") == "1"
    cmake = _tool("cmake")
    if cmake is None or not (ROOT / "CMakeLists.txt").exists():
        if required:
            pytest.fail("cmake or the C++ sources are missing")
        pytest.skip("cmake or the C++ sources are missing")
    if not _gtest_available(cmake):
        if required:
            pytest.fail("GoogleTest is not installed (apt-get install libgtest-dev)")
        pytest.skip("GoogleTest is not installed")
    configure = [
        cmake, "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Debug",
        "-DVARNOK_BUILD_PYTHON=OFF", "-DVARNOK_BUILD_TESTS=ON", "-DVARNOK_SANITIZE=ON",
        # The Boost headers come from this interpreter's boost-headers package.
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    ninja = _tool("ninja")
    if ninja is not None and not (BUILD / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    configured = subprocess.run(configure, capture_output=True, text=True)
    assert configured.returncode == 0, configured.stdout[-4000:] + configured.stderr[-4000:]
    build = subprocess.run([cmake, "--build", str(BUILD), "-j", str(os.cpu_count() or 2)], capture_output=True, text=True)
    assert build.returncode == 0, build.stdout[-4000:] + build.stderr[-4000:]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    run = subprocess.run([str(BUILD / "varnok_tests"), "--gtest_brief=1"], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-6000:]
    assert "PASSED" in run.stdout
