"""varnok: discovers equivalences between small quantum circuits.

The classes come from the native extension module ``varnok.varnok``; this package re-exports them.
"""

import importlib.machinery as _machinery
import importlib.util as _util
import sys as _sys

from . import varnok as _native
from .varnok import ECC, Argument, Circ, ECCs, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, Instruction, Proof, RawECCs, StateVec


def _load_tools() -> None:
    # The private helpers (`varnok._tools`) live in the main module's shared library, so that they
    # share its gate table and classes; a file of their own would hold copies of both. They are
    # loaded from that library under their own name.
    name = f"{__name__}._tools"
    if name in _sys.modules:
        return
    path = _native.__file__
    assert path is not None
    loader = _machinery.ExtensionFileLoader(name, path)
    spec = _util.spec_from_file_location(name, path, loader=loader)
    assert spec is not None
    module = _util.module_from_spec(spec)
    _sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del _sys.modules[name]
        raise
    globals()["_tools"] = module


_load_tools()

from .verification import Comparison, UnsoundClass, compare_eccs, verify_eccs  # noqa: E402
from . import quartz  # noqa: E402
from .optimizer import GateCounts, OptimizeResult, optimize  # noqa: E402

__all__ = [
    "Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "Evaluator", "Circ", "IdentityCirc",
    "IdentityProver", "Proof", "verify_eccs", "UnsoundClass", "compare_eccs", "Comparison", "quartz", "optimize",
    "OptimizeResult", "GateCounts",
]
