// Python class `Proof`: an exported proof DAG as a list of (identity, premises) entries.
#include "identity/proof.h"

#include "python/py.h"

namespace varnok::py {
namespace {

const Proof& self_proof(PyObject* self) { return value_of<Proof>(self); }

/// One `(IdentityCirc, None | (int, int))` entry; the indices are taken as given.
ProofEntry entry_from_py(PyObject* obj) {
  // Only a real tuple is accepted here, not a list, unlike the plain-data readers.
  if (!PyTuple_Check(obj)) {
    type_error_expected(obj, "tuple");
  }
  // A wrong length is a TypeError here, whereas plain_data's fixed sequences raise ValueError.
  if (PyTuple_GET_SIZE(obj) != 2) {
    raise(PyExc_TypeError, "expected a tuple of 2 items, got " + std::to_string(PyTuple_GET_SIZE(obj)));
  }
  ProofEntry e{Convert<IdentityCirc>::from_py(PyTuple_GET_ITEM(obj, 0)), std::nullopt};
  PyObject* premises = PyTuple_GET_ITEM(obj, 1);
  // None marks an assumption. Otherwise the pair of premise indices is stored without checking
  // that it refers to existing entries.
  if (premises != Py_None) {
    e.premises = Convert<std::pair<std::uint64_t, std::uint64_t>>::from_py(premises);
  }
  return e;
}

PyObject* entry_to_py(const ProofEntry& e) {
  Ref identity = Ref::check(wrap(e.identity));
  // A premise-free entry exports None again, so raw output has the same shape the constructor
  // reads.
  Ref premises = e.premises ? Ref::check(to_py(*e.premises)) : Ref::borrow(Py_None);
  return Ref::check(PyTuple_Pack(2, identity.get(), premises.get())).release();
}

PyObject* proof_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "Proof", {"data"}, 1, a);
    Proof proof;
    convert_arg("data", [&] {
      // Entries keep the input's order, so the premise indices the caller gave keep their meaning.
      for_each_item(a[0], [&](PyObject* item) { proof.entries.push_back(entry_from_py(item)); });
      return 0;
    });
    return wrap(std::move(proof));
  });
}

// A fresh list is built on every access, so changing it does not touch the stored proof.
PyObject* get_raw(PyObject* self, void*) {
  return guard([&] {
    const Proof& p = self_proof(self);
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(p.entries.size())));
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry_to_py(p.entries[i]));
    }
    return list.release();
  });
}

PyObject* proof_str(PyObject* self) {
  return guard([&] { return to_py(self_proof(self).to_string()); });
}

// The repr is only the number of entries, e.g. "3" for a three-entry proof.
PyObject* proof_repr(PyObject* self) {
  return guard([&] { return to_py(std::to_string(self_proof(self).entries.size())); });
}

}  // namespace

template <>
PyTypeObject* build_type<Proof>() {
  // Comparisons come from richcompare_ord. The type has a constructor and the raw property but no
  // methods.
  return make_type(ClassSpec{
      .name = "Proof",
      .doc = "Proof(data)\n--\n\nExported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n- either `None` "
             "(assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.",
      .basicsize = sizeof(Object<Proof>),
      .dealloc = dealloc<Proof>,
      .constructor = proof_new,
      .properties =
          {
              property("raw", get_raw, "Returns raw proof entries."),
          },
      .slots =
          {
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_ord<Proof>)},
              {Py_tp_str, reinterpret_cast<void*>(proof_str)},
              {Py_tp_repr, reinterpret_cast<void*>(proof_repr)},
          },
  });
}

}  // namespace varnok::py
