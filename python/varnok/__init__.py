"""varnok: discovers equivalences between small quantum circuits.

The classes come from the native extension module ``varnok.varnok``; this package re-exports them.
"""

from .varnok import Evaluator, Gate, Instr, StateVec

__all__ = ["Gate", "Instr", "StateVec", "Evaluator"]
