// The plain-data form of circuit values: trees of Python built-ins (str, int, tuple, list, dict)
// that Python's own tools can store. Reading accepts lists for tuples, sets for variable-length
// lists and extra dict keys, and checks the values as the binary reader does.
#pragma once

#include "python/py.h"

#include <span>
#include <utility>
#include <vector>

#include "circuit/instr.h"
#include "circuit/permutation.h"

namespace varnok::py::plain {

// Each `*_to_py` returns a new reference; each `*_from_py` raises through ErrorAlreadySet (or an
// InternalError for a gate name no gate has). Failures:
//   wrong kind of object          TypeError (the conversion message)
//   non-str dict key              TypeError "dict keys must have type str"
//   fixed-length sequence         ValueError "expected sequence of length {}, got {}"
//   missing record field          Exception "missing field `{}`"
//   integer out of range          OverflowError
//   value refused by its checks   ValueError with the check's text (encoding.h)

/// (slot 0, slot 1), 255 for an unused slot. Read alone, the slots are not checked.
[[nodiscard]] PyObject* qargs_to_py(QArgs16 qargs);
[[nodiscard]] QArgs16 qargs_from_py(PyObject* obj);

/// (display name, (slot 0, slot 1)), e.g. ("cx", (0, 1)); checked with `instr_fault`.
[[nodiscard]] PyObject* instr_to_py(Instr32 instr);
[[nodiscard]] Instr32 instr_from_py(PyObject* obj);

/// {"raw": word}; checked with `permutation_fault`.
[[nodiscard]] PyObject* permutation_to_py(Permut32 perm);
[[nodiscard]] Permut32 permutation_from_py(PyObject* obj);

/// A list of instruction tuples; read from any sequence (not str), set or frozenset.
[[nodiscard]] PyObject* instrs_to_py(std::span<const Instr32> instrs);
[[nodiscard]] std::vector<Instr32> instrs_from_py(PyObject* obj);

/// The circuit record {"instrs": [...], "perm": {"raw": word}}. Qubits are not compared with the
/// permutation's length here (see `qubits_fault`).
[[nodiscard]] PyObject* instrs_perm_to_py(std::span<const Instr32> instrs, Permut32 perm);
[[nodiscard]] std::pair<std::vector<Instr32>, Permut32> instrs_perm_from_py(PyObject* obj);

/// Checks that `obj` can be a record: a mapping whose keys are all `str`.
void check_record(PyObject* obj);
/// The field `field` of a record passed by `check_record`; a missing one raises Exception
/// "missing field `{field}`". For record types built on these helpers.
[[nodiscard]] Ref record_field(PyObject* record, const char* field);

}  // namespace varnok::py::plain
