"""varnok: discovers equivalences between small quantum circuits.

The classes come from the native extension module ``varnok.varnok``; this package re-exports them.
"""

from .varnok import ECC, Argument, Circ, ECCs, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, Instruction, Proof, RawECCs, StateVec

__all__ = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "Evaluator", "Circ", "IdentityCirc", "IdentityProver", "Proof"]
