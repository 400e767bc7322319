// The sequence protocol shared by `Circ` and `IdentityCirc`: length, cyclic indexing, iteration over
// the instructions once, and membership by instruction value.
#pragma once

#include "identity/circ.h"
#include "python/py.h"

namespace varnok::py {

/// `c[idx]`: idx reduced modulo the length, so every integer indexes cyclically.
PyObject* circ_item(const Circ& c, PyObject* key);
/// The sequence slot for `c[idx]` (also what `reversed` and the sequence check look for).
PyObject* circ_sq_item(const Circ& c, Py_ssize_t idx);
/// A fresh iterator over the `len` instructions. Cyclic indexing alone would never end a loop.
PyObject* circ_iter(const Circ& c);
/// `x in c`: true when x is an `Instr` equal in value to one of the instructions.
int circ_contains(const Circ& c, PyObject* item);

}  // namespace varnok::py
