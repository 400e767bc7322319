"""Entry point of the varnok extension module.

It registers the classes that the Python package of the same name re-exports and wraps.
"""

import builtins
import typing

import numpy
import numpy.typing

@typing.final
class StateVec:
    """Complex state vector used for randomized circuit evaluation."""

    def __new__(cls, re: typing.Sequence[builtins.float], im: typing.Sequence[builtins.float]) -> StateVec:
        """Creates a state vector from real/imaginary coefficient arrays."""

    def hash_value(self) -> builtins.int:
        """Hashes the current normalized state."""

    @staticmethod
    def random(num_qubits: builtins.int) -> StateVec:
        """Creates a random normalized state."""

    @staticmethod
    def random_symmetric(num_qubits: builtins.int) -> StateVec:
        """Creates a random state tailored for symmetry-aware evaluator use."""

    def nqubits(self) -> builtins.int:
        """Returns qubit count."""

    def len(self) -> builtins.int:
        """Returns vector length (`2^nqubits`)."""

    def normalize(self) -> None:
        """Normalizes the state vector in place.

        Normalization ensures two conditions:
        1. Amplitude Normalization: The sum of the squares of the absolute values of
           the complex amplitudes is 1 (i.e., `sum(|psi_i|^2) = 1`).
        2. Phase Normalization: The first non-zero element of the state vector
           is made real and positive.

        If the vector is effectively all zeros initially (all amplitudes are very close to zero),
        it is normalized to the |0...0> state (i.e., the first element becomes 1.0 + 0.0i,
        and all other elements become 0.0 + 0.0i).
        If the vector has zero length, this function does nothing.
        """

    def normalize_arg(self) -> None:
        """Canonicalizes global phase for stable equality/hash comparison."""

    def clone(self) -> StateVec:
        """Returns a deep copy."""

    def check(self) -> builtins.bool:
        """Checks unit-norm invariant."""

    def __getitem__(self, index: builtins.int, /) -> builtins.complex:
        """Returns one amplitude as Python `complex`."""

    def __setitem__(self, index: builtins.int, value: builtins.complex, /) -> None:
        """Sets one amplitude from Python `complex`."""

    def __delitem__(self, index: builtins.int, /) -> None: ...
    def __imul__(self, instr: Instr, /) -> StateVec:
        """In-place application of one instruction."""

    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]

@typing.final
class Evaluator:
    """Randomized evaluator used to hash circuits and recover permutation metadata."""

    def __new__(cls, nqubits: builtins.int) -> Evaluator:
        """Creates a random evaluator for `nqubits`."""

    def nqubits(self) -> builtins.int:
        """Returns evaluator qubit count."""

    def evaluate(
        self, instrs: typing.Sequence[Instr]
    ) -> tuple[StateVec, builtins.list[builtins.int], builtins.list[builtins.int], StateVec]:
        """Python wrapper for circuit evaluation."""

    def initial_key(self) -> builtins.int:
        """Hash key for the empty circuit under this evaluator."""

    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
