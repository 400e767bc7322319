// The private functions behind a search spread over processes (`varnok.cluster`): shards of the
// search and the merge that writes their files, held in capsules. Listed in `varnok._tools`.
#pragma once

#include <Python.h>

#include "formats/quartz_rules.h"

namespace varnok::py {

/// The summary of a Quartz-ready export as the package's dict.
PyObject* summary_to_py(const QuartzReadySummary& s);

PyObject* shard_new(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* shard_frontier(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* shard_evaluate(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* shard_stage(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* shard_probe(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* shard_admit(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* shard_next_level(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* shard_stats(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* shard_finish(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* eccs_piece(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* ambiguous_keys(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* resolve_ambiguous(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* merge_new(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* merge_feed(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* merge_run(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* merge_finish(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace varnok::py
