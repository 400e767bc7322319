"""varnok: discovers equivalences between small quantum circuits.

The classes come from the native extension module ``varnok.varnok``; this package re-exports them.
"""

from .varnok import Argument, Circ, Evaluator, Gate, IdentityCirc, Instr, Instruction, RawECCs, StateVec

__all__ = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "RawECCs", "Evaluator", "Circ", "IdentityCirc"]
