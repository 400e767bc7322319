from __future__ import annotations

import os

import pytest


@pytest.fixture(scope="session")
def small_rules() -> dict[str, object]:
    """Fixed-wire rules of every target set (its own gates, as the cached rules hold them), small
    enough to generate at once."""
    from varnok import Evaluator, RawECCs, optimizer

    out: dict[str, object] = {}
    for name, (names, symbols, _) in optimizer.TARGET_SETS.items():
        gates = optimizer.search_gates(names, symbols, adjoints=False)
        raw, _ = RawECCs._generate_with_progress(Evaluator(3), gates, 3, lambda *_: None, 1.0, True, False)
        out[name] = raw.simplify()
    return out


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    # In CI a run that passed nothing (everything skipped or deselected) is a failure, not a success.
    if os.environ.get("VARNOK_REQUIRE_CPP_TESTS") != "1":
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    passed = len(reporter.stats.get("passed", [])) if reporter is not None else 0
    if exitstatus == 0 and passed == 0:
        session.exitstatus = 1
