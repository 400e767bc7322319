"""varnok: discovers equivalences between small quantum circuits.

The classes come from the native extension module ``varnok.varnok``; this package re-exports them.
"""

from .varnok import Gate, Instr

__all__ = ["Gate", "Instr"]
