"""Entry point of the varnok extension module.

It registers the classes that the Python package of the same name re-exports and wraps.
"""

import builtins
import typing

import numpy
import numpy.typing

@typing.final
class Argument:
    """A named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions."""

    def __new__(cls, regid: builtins.str, index: builtins.int) -> Argument:
        """Creates a register argument from a pair such as (q, 0)."""

    @property
    def regid(self) -> builtins.str: ...
    @regid.setter
    def regid(self, value: builtins.str) -> None: ...
    @property
    def index(self) -> builtins.int: ...
    @index.setter
    def index(self, value: builtins.int) -> None: ...
    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    def __hash__(self) -> builtins.int: ...

@typing.final
class Instruction:
    """A high-level instruction with gate + explicit quantum/classical register arguments."""

    def __new__(
        cls,
        gate: Gate,
        qargs: typing.Sequence[typing.Union[Argument, tuple[builtins.str, builtins.int]]],
        cargs: typing.Sequence[typing.Union[Argument, tuple[builtins.str, builtins.int]]] = [],
    ) -> Instruction:
        """Creates a high-level instruction with explicit quantum/classical arguments."""

    @property
    def gate(self) -> Gate: ...
    @gate.setter
    def gate(self, value: Gate) -> None: ...
    @property
    def qargs(self) -> builtins.list[Argument]: ...
    @qargs.setter
    def qargs(self, value: typing.Sequence[Argument]) -> None: ...
    @property
    def cargs(self) -> builtins.list[Argument]: ...
    @cargs.setter
    def cargs(self, value: typing.Sequence[Argument]) -> None: ...
    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    def __hash__(self) -> builtins.int: ...

@typing.final
class Gate:
    """Parameterized quantum gate definition used by both search and Python APIs."""

    def __new__(
        cls,
        name: builtins.str,
        params: typing.Sequence[builtins.str],
        matrix: numpy.typing.NDArray[numpy.complex128],
    ) -> Gate: ...
    @property
    def name(self) -> builtins.str:
        """Gate name."""

    @property
    def params(self) -> builtins.list[builtins.str]:
        """Symbolic parameter list."""

    @property
    def matrix(self) -> numpy.typing.NDArray[numpy.complex128]:
        """Dense unitary matrix."""

    @property
    def nqargs(self) -> builtins.int:
        """Number of qubit arguments required by this gate."""

    @property
    def params_f(self) -> builtins.list[builtins.float]:
        """Numeric parameters evaluated with support for `pi` expressions."""

    @property
    def symbolic(self) -> builtins.bool:
        """True for a gate whose angles are symbols or sums of two (e.g. rz(p0+p1), u3(p0,p1,p2+p3))."""

    @staticmethod
    def from_name(name: builtins.str) -> typing.Optional[Gate]:
        """Looks up a built-in gate by display name."""

    def adjoint(self) -> Gate:
        """Returns the adjoint (inverse) gate."""

    def matrix_at(self, values: typing.Sequence[builtins.float]) -> numpy.typing.NDArray[numpy.complex128]:
        """Dense unitary matrix with the symbols p0, p1, ... at `values`.

        A fixed gate returns its own matrix."""

    @staticmethod
    def symbolic_gates(family: builtins.str, nsymbols: builtins.int) -> builtins.list[Gate]:
        """The gates of a symbolic family (rz, rx, ry, u1, u2, u3, rxx, ryy, rzz, cp) that a
        search places for `nsymbols` symbols: each angle takes every symbol, then every sum of two
        (p_i+p_j, i <= j), and no symbol appears in two angles of one gate."""

    def __call__(self, *args: typing.Union[builtins.int, Argument]) -> typing.Union[Instr, Instruction]:
        """Binds arguments and returns either compact `Instr` (integer qargs)
        or high-level `Instruction` (register-style args)."""

    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    def __hash__(self) -> builtins.int: ...

@typing.final
class Instr:
    """A compact, index-only quantum instruction used internally by the search/prover."""

    def __new__(cls, gate: Gate, qargs: typing.Sequence[builtins.int]) -> Instr:
        """Creates a compact instruction from a gate and integer qubit arguments."""

    @property
    def gate(self) -> Gate:
        """Underlying gate."""

    @property
    def qargs(self) -> builtins.bytes:
        """Qubit arguments as dense integer indices."""

    def apply_permutation(self, perm: typing.Sequence[builtins.int]) -> Instr:
        """Applies a qubit permutation."""

    def permut(self, perm: typing.Sequence[builtins.int]) -> Instr:
        """Alias of `apply_permutation`."""

    def arg_mask(self) -> builtins.int:
        """Bitmask of qubits touched by this instruction."""

    def pass_mask(self, mask: builtins.int) -> typing.Optional[builtins.int]:
        """Updates a frontier mask for left-to-right scheduling checks."""

    def largest_qubit(self) -> builtins.int:
        """Largest qubit index touched by this instruction."""

    def disjoint(self, other: Instr) -> builtins.bool:
        """Returns `true` when this and `other` touch disjoint qubits."""

    def adjoint(self) -> Instr:
        """Returns the adjoint instruction."""

    def position_of_qubit(self, qubit: builtins.int) -> typing.Optional[builtins.int]:
        """Returns position of `qubit` in argument list, if present."""

    def __hash__(self) -> builtins.int: ...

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
class ECC:
    """One equivalence class of circuits."""

    def circuits(self) -> builtins.list[builtins.list[Instr]]:
        """Returns all circuits in this class with swap instructions materialized."""

    def renamings(self, nsymbols: builtins.int) -> builtins.list[ECC]:
        """The class and its copies with symbols renamed: every one-to-one map of its symbols
        into p0 ... p{nsymbols-1} applied to all its circuits, the class first and each distinct copy once.

        With symbols, a search keeps one class for each group of copies (the one whose first circuit uses
        p0, p1, ... in order); this gives the others back. A class without symbols is its only copy."""

    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]

@typing.final
class ECCs:
    """Collection of equivalence classes for a fixed number of qubits."""

    def dump_quartz(self, filepath: builtins.str) -> None:
        """Exports ECCs to Quartz JSON format."""

    @staticmethod
    def from_postcard(filepath: builtins.str) -> ECCs:
        """Loads ECCs from a postcard file."""

    def dump_postcard(self, filepath: builtins.str) -> None:
        """Saves ECCs as postcard."""

    def check(self) -> builtins.list[ECC]:
        """Returns classes that fail randomized equivalence checks."""

    def to_list(self) -> builtins.list[ECC]:
        """Returns all classes as a Python list."""

    def filter_single(self) -> ECCs:
        """Removes classes with only one circuit."""

    def with_renamings(self, nsymbols: typing.Optional[builtins.int] = None) -> ECCs:
        """The set with its classes' copies with symbols renamed that it lacks (see `ECC.renamings`), sorted.

        A search keeps one class for each group of copies; this gives the set every copy. `nsymbols`: the symbols to
        rename into, p0 ... p{nsymbols-1}; by default those the set's circuits use, up to the highest."""

    def to_identity_circuits(self) -> builtins.list[tuple[IdentityCirc, Circ, Circ]]:
        """Converts classes into canonical identities plus witness circuit pairs."""

    @property
    def nqubits(self) -> builtins.int: ...
    def __len__(self) -> builtins.int: ...
    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]

@typing.final
class RawECCs:
    """Mutable ECC map keyed by evaluator hash.

    This is the direct output of the search algorithm before final simplification."""

    def __new__(cls, evaluator: Evaluator) -> RawECCs: ...
    @staticmethod
    def search_naive(
        evaluator: Evaluator, instrs: typing.Sequence[Instr], max_size: builtins.int
    ) -> tuple[RawECCs, builtins.list[builtins.int]]:
        """Exhaustive baseline search without permutation-based multiplicity reduction."""

    @staticmethod
    def search(
        evaluator: Evaluator,
        instrs: typing.Sequence[Instr],
        max_size: builtins.int,
        renamed_copies: builtins.bool = False,
    ) -> tuple[RawECCs, builtins.list[builtins.int]]:
        """Optimized search using permutation-equivalent placements per circuit.

        With symbols, one class is kept for each group of classes that are copies of one another with symbols renamed
        (the copy whose first circuit uses p0, p1, ... in order; `ECC.renamings` gives the others), unless `renamed_copies`."""

    def simplify(self) -> ECCs:
        """Converts raw buckets into sorted, normalized ECCs."""

    @staticmethod
    def generate(
        evaluator: Evaluator,
        gates: typing.Sequence[Gate],
        max_size: builtins.int,
        renamed_copies: builtins.bool = False,
    ) -> tuple[RawECCs, builtins.list[builtins.int]]:
        """Generates ECCs from a gate set using the optimized search.

        Adjoint gates are added automatically if missing.

        With symbols, one class is kept for each group of classes that are copies of one another with symbols renamed
        (the copy whose first circuit uses p0, p1, ... in order; `ECC.renamings` gives the others), unless `renamed_copies`."""

    @staticmethod
    def generate_fixed_wires(
        evaluator: Evaluator,
        gates: typing.Sequence[Gate],
        max_size: builtins.int,
        renamed_copies: builtins.bool = False,
    ) -> tuple[RawECCs, builtins.list[builtins.int]]:
        """Generates classes of circuits equal on fixed wires.

        A circuit that equals others only up to a permutation of wires (such as cx(0, 1) cx(1, 0), a CNOT and a swap)
        opens a class of its own and is extended, so the rules through it are found: the rules that
        optimisers without a swap gate need. The map answers no queries (find_equivalents and the like).

        With symbols, one class is kept for each group of classes that are copies of one another with symbols renamed
        (the copy whose first circuit uses p0, p1, ... in order; `ECC.renamings` gives the others), unless `renamed_copies`."""

    @staticmethod
    def generate_naive(
        evaluator: Evaluator, gates: typing.Sequence[Gate], max_size: builtins.int
    ) -> tuple[RawECCs, builtins.list[builtins.int]]:
        """Generates ECCs from a gate set using the naive search."""

    def find_equivalents(self, evaluator: Evaluator, instrs: typing.Sequence[Instr]) -> typing.Optional[ECC]:
        """Python wrapper returning equivalent circuits for a candidate program."""

    def compute_next_key(
        self, evaluator: Evaluator, current_key: builtins.int, instr: Instr
    ) -> typing.Optional[builtins.int]:
        """Computes the next reachable ECC hash after appending one instruction.

        Returns `None` when the resulting state was not discovered in this map."""

    def switch_evaluator(self, new_evaluator: Evaluator) -> RawECCs:
        """Re-evaluates all stored circuits under a new evaluator.

        Useful for cross-checking evaluator-independence of discovered classes."""

    def check_identity_subset(self, ecc1: RawECCs, evaluator: Evaluator) -> None:
        """Checks that every identity in `self` is representable in `ecc1`."""

    @staticmethod
    def _generate_with_progress(
        evaluator: Evaluator,
        gates: typing.Sequence[Gate],
        max_size: builtins.int,
        progress: typing.Callable[
            [builtins.int, builtins.int, builtins.int, builtins.int, builtins.int, builtins.int], object
        ],
        interval: builtins.float,
        fixed_wires: builtins.bool = False,
        adjoints: builtins.bool = True,
        renamed_copies: builtins.bool = False,
        also_plain: builtins.bool = False,
    ) -> tuple[typing.Any, ...]:
        """generate() reporting to a callable instead of printing progress lines (used by the command line); with also_plain (and fixed_wires), the ordinary map from the same pass after the fixed-wire one and its counters."""

    @staticmethod
    def _generate_eccs(
        evaluator: Evaluator,
        gates: typing.Sequence[Gate],
        max_size: builtins.int,
        progress: typing.Callable[
            [builtins.int, builtins.int, builtins.int, builtins.int, builtins.int, builtins.int], object
        ],
        interval: builtins.float,
        fixed_wires: builtins.bool = False,
        adjoints: builtins.bool = True,
        renamed_copies: builtins.bool = False,
        also_plain: builtins.bool = False,
    ) -> tuple[typing.Any, ...]:
        """_generate_with_progress() then simplify(), releasing the raw map as the set is built: (ECCs, counters, seconds of the search) (used by the command line); with also_plain (and fixed_wires), the ordinary classes from the same pass too: (fixed-wire ECCs, counters, seconds, ECCs, counters)."""

@typing.final
class Evaluator:
    """Randomized evaluator used to hash circuits and recover permutation metadata.

    It also draws the values of the symbols p0 ... p7 of symbolic gates; `symbol_values` fixes the
    first ones instead."""

    def __new__(
        cls, nqubits: builtins.int, symbol_values: typing.Optional[typing.Sequence[builtins.float]] = None
    ) -> Evaluator:
        """Creates a random evaluator for `nqubits`."""

    def symbol_values(self) -> builtins.list[builtins.float]:
        """The values this evaluator gives the symbols p0 ... p7."""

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

@typing.final
class Circ:
    """Circuit with an explicit trailing qubit permutation."""

    def __new__(
        cls, instrs: typing.Sequence[Instr], perm: typing.Optional[typing.Sequence[builtins.int]] = None
    ) -> Circ:
        """Creates a circuit from instructions and an optional permutation."""

    @property
    def instrs(self) -> builtins.list[Instr]: ...
    @property
    def perm(self) -> builtins.list[builtins.int]: ...
    def nqubits(self) -> builtins.int:
        """Number of qubits tracked by the permutation."""

    def rotate_representative(self) -> IdentityCirc:
        """Returns canonical identity representative across rotations/permutations."""

    def representative(self) -> Circ:
        """Returns canonical circuit representative."""

    def representative_with_perm(self) -> tuple[Circ, builtins.list[builtins.int]]:
        """Returns `(representative, applied_perm)` used in canonicalization."""

    def permut(self, perm: typing.Sequence[builtins.int]) -> Circ:
        """Applies a qubit permutation to this circuit."""

    def remove_swaps(self) -> Circ:
        """Removes explicit swap gates into the stored trailing permutation."""

    def inverse(self) -> Circ:
        """Returns inverse circuit."""

    def rotate(self, n: builtins.int) -> Circ:
        """Circularly rotates instruction order by `n`."""

    def len(self) -> builtins.int:
        """Number of instructions."""

    def is_empty(self) -> builtins.bool:
        """Returns whether the circuit is empty."""

    def instrs_with_swaps(self) -> builtins.list[Instr]:
        """Returns instructions plus swaps needed for stored permutation."""

    def __len__(self) -> builtins.int: ...
    def __getitem__(self, key: builtins.int, /) -> Instr: ...
    def __iter__(self) -> typing.Iterator[Instr]: ...
    def __contains__(self, key: builtins.object, /) -> builtins.bool: ...
    def __add__(self, value: Circ, /) -> Circ: ...
    def __radd__(self, value: Circ, /) -> Circ: ...
    def __lt__(self, value: Circ, /) -> builtins.bool: ...
    def __le__(self, value: Circ, /) -> builtins.bool: ...
    def __gt__(self, value: Circ, /) -> builtins.bool: ...
    def __ge__(self, value: Circ, /) -> builtins.bool: ...
    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    def __hash__(self) -> builtins.int: ...

@typing.final
class IdentityCirc:
    """Canonical identity circuit (a circuit proven equivalent to identity)."""

    def __new__(cls, circuit: Circ) -> IdentityCirc:
        """Creates an identity circuit and checks it is semantically valid."""

    @property
    def inner(self) -> Circ:
        """Underlying circuit representation."""

    def nqubits(self) -> builtins.int:
        """Returns number of qubits."""

    def qargs_forward(self, gate_id: builtins.int) -> builtins.list[builtins.int]:
        """For each argument of gate `gate_id`, returns next gate index using that qubit."""

    def qargs_backward(self, gate_id: builtins.int) -> builtins.list[builtins.int]:
        """For each argument of gate `gate_id`, returns previous gate index using that qubit."""

    def check(self) -> builtins.bool:
        """Randomized semantic check that this circuit is identity."""

    def hash_value(self) -> builtins.int:
        """Stable hash of the canonical identity representation."""

    def pythonize(self) -> builtins.dict[builtins.str, typing.Any]:
        """Converts this identity to a Python-serializable form."""

    @staticmethod
    def from_python(obj: typing.Any) -> IdentityCirc:
        """Parses a Python-serialized identity object."""

    __dict__: builtins.dict[builtins.str, typing.Any]
    def __len__(self) -> builtins.int: ...
    def __getitem__(self, key: builtins.int, /) -> Instr: ...
    def __iter__(self) -> typing.Iterator[Instr]: ...
    def __contains__(self, key: builtins.object, /) -> builtins.bool: ...
    def __lt__(self, value: IdentityCirc, /) -> builtins.bool: ...
    def __le__(self, value: IdentityCirc, /) -> builtins.bool: ...
    def __gt__(self, value: IdentityCirc, /) -> builtins.bool: ...
    def __ge__(self, value: IdentityCirc, /) -> builtins.bool: ...
    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    def __hash__(self) -> builtins.int: ...

@typing.final
class IdentityProver:
    """Rule-based prover for circuit identities.

    The prover is built from ECCs, extracts assumed rules, and can then:
    - check whether a target identity is derivable,
    - produce visited states for diagnostics,
    - export explicit proof traces."""

    @staticmethod
    def build_from_eccs(eccs: ECCs) -> IdentityProver:
        """Python entrypoint: builds a prover from generated ECCs."""

    def par_apply_rules(self, identity: IdentityCirc, additional_size: builtins.int) -> builtins.list[IdentityCirc]:
        """Applies one round of parallel rule rewriting bounded by `additional_size`."""

    def add_identity(self, identity: IdentityCirc, additional_size: builtins.int, count_limit: builtins.int) -> builtins.bool:
        """Inserts one identity into the prover, deriving it when possible.

        Returns `true` when this identity must be kept as an assumption."""

    def add_identity_search(
        self, identity: IdentityCirc, additional_size: builtins.int, count_limit: builtins.int
    ) -> tuple[builtins.set[IdentityCirc], builtins.bool]:
        """The bounded derivation search that `add_identity` runs.

        Returns `(visited, assumed)` where `assumed=true` means the identity
        could not be derived within `count_limit`."""

    def prove_identity(
        self, identity: IdentityCirc, additional_size: builtins.int, count_limit: builtins.int
    ) -> typing.Optional[IdentityCirc]:
        """Attempts to prove one identity.

        Returns `None` if it is proved, or the identity itself if the search exhausted its rewrites or exceeded the limits."""

    def prove_identity_with_visited(
        self, identity: IdentityCirc, additional_size: builtins.int, count_limit: builtins.int
    ) -> tuple[typing.Optional[IdentityCirc], builtins.set[IdentityCirc]]:
        """Same as `prove_identity`, but also returns the set of identities the search visited."""

    def export_proof(
        self, identity: IdentityCirc, additional_size: builtins.int, count_limit: builtins.int
    ) -> typing.Optional[Proof]:
        """Exports a proof DAG when `identity` is derivable under the given limits."""

    def get_assumed(self) -> builtins.list[IdentityCirc]:
        """Returns current assumptions as a cloned list (Python helper)."""

    @staticmethod
    def from_postcard(filepath: builtins.str) -> IdentityProver:
        """Loads a prover from postcard serialization."""

    def dump_postcard(self, filepath: builtins.str) -> None:
        """Stores a prover as postcard serialization."""

@typing.final
class Proof:
    """Exported proof DAG.

    Each entry stores:
    - an identity circuit,
    - either `None` (assumption) or `(lhs_idx, rhs_idx)` showing how it is derived."""

    def __new__(
        cls, data: typing.Sequence[tuple[IdentityCirc, typing.Optional[tuple[builtins.int, builtins.int]]]]
    ) -> Proof:
        """Creates a proof from raw `(identity, dependency)` entries."""

    @property
    def raw(self) -> builtins.list[tuple[IdentityCirc, typing.Optional[tuple[builtins.int, builtins.int]]]]:
        """Returns raw proof entries."""

    def __lt__(self, value: Proof, /) -> builtins.bool: ...
    def __le__(self, value: Proof, /) -> builtins.bool: ...
    def __gt__(self, value: Proof, /) -> builtins.bool: ...
    def __ge__(self, value: Proof, /) -> builtins.bool: ...
    def __eq__(self, value: builtins.object, /) -> builtins.bool: ...
    def __ne__(self, value: builtins.object, /) -> builtins.bool: ...
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
