// Python class `ECCs`: the sorted classes of one number of qubits. Instances come only from other
// methods (`RawECCs.simplify`, `filter_single`); every method returns new objects and leaves the
// receiver unchanged.
#include "search/eccs.h"

#include "formats/ecc_files.h"
#include "formats/quartz_rules.h"
#include "python/py.h"

namespace varnok::py {
namespace {

// Borrows the wrapped set; every method here reads it without changing it.
const ECCs& self_eccs(PyObject* self) { return value_of<ECCs>(self); }

/// A method without parameters: checks that none were passed, then runs `body` on the value.
template <class F>
PyObject* no_arg(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, F&& body) {
  // The explicit return type lets each `body` return any expression convertible to PyObject*.
  return guard([&]() -> PyObject* {
    unpack(args, kwargs, name, {}, 0, nullptr);
    return body(self_eccs(self));
  });
}

PyObject* check(PyObject* self, PyObject* args, PyObject* kwargs) {
  // `check` returns the classes that fail, converted to a Python list.
  return no_arg(self, args, kwargs, "check", [](const ECCs& e) { return to_py(e.check()); });
}
PyObject* to_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_arg(self, args, kwargs, "to_list", [](const ECCs& e) { return to_py(e.to_vector()); });
}
PyObject* filter_single(PyObject* self, PyObject* args, PyObject* kwargs) {
  // `filter_single` builds a new set, and `wrap` returns it as a new `ECCs` object.
  return no_arg(self, args, kwargs, "filter_single", [](const ECCs& e) { return wrap(e.filter_single()); });
}
PyObject* with_renamings(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    // Zero parameters are required, so `nsymbols` may be omitted.
    unpack(args, kwargs, "with_renamings", {"nsymbols"}, 0, a);
    const ECCs& e = self_eccs(self);
    const std::optional<std::uint64_t> n = optional_arg<std::uint64_t>(a[0], "nsymbols");
    // A given count is capped at 64, so 70 acts as 64. When it is omitted, `set_symbol_count` of
    // the set supplies the count.
    return wrap(
        varnok::with_renamings(e, n ? static_cast<unsigned>(std::min<std::uint64_t>(*n, 64)) : set_symbol_count(e)));
  });
}
PyObject* to_identity_circuits(PyObject* self, PyObject* args, PyObject* kwargs) {
  return no_arg(self, args, kwargs, "to_identity_circuits", [](const ECCs& e) {
    const std::vector<IdentityWitness> items = e.to_identity_circuits();
    // Each entry becomes a tuple (identity, initial, circuit) of wrapped objects.
    // `PyList_SET_ITEM` steals the packed tuple, and the three Refs drop their own references.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& [identity, initial, circ] = items[i];
      Ref a = Ref::check(wrap(identity));
      Ref b = Ref::check(wrap(initial));
      Ref c = Ref::check(wrap(circ));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      Ref::check(PyTuple_Pack(3, a.get(), b.get(), c.get())).release());
    }
    return list.release();
  });
}

/// A file path: a `str` without NUL characters, which the operating system would take as its end
/// (and so write a different file).
std::string path_arg(PyObject* obj) {
  std::string path = arg<std::string>(obj, "filepath");
  // Catches a NUL character anywhere in the string, for example "a\0b".
  if (path.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, "argument 'filepath': embedded null character");
  }
  return path;
}

PyObject* dump_quartz(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "dump_quartz", {"filepath"}, 1, a);
    // The path is checked before any export starts.
    varnok::dump_quartz(self_eccs(self), path_arg(a[0]));
    Py_RETURN_NONE;
  });
}
PyObject* from_postcard(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "from_postcard", {"filepath"}, 1, a);
    // A static method: the first parameter is unused, and the loaded set comes back as a new
    // `ECCs`.
    return wrap(varnok::from_postcard(path_arg(a[0])));
  });
}
PyObject* dump_postcard(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[1];
    unpack(args, kwargs, "dump_postcard", {"filepath"}, 1, a);
    varnok::dump_postcard(self_eccs(self), path_arg(a[0]));
    Py_RETURN_NONE;
  });
}

// Read-only property: its setter is null.
PyObject* get_nqubits(PyObject* self, void*) {
  return guard([&] { return to_py(static_cast<std::uint64_t>(self_eccs(self).nqubits)); });
}

// Backs `len()` by the number of classes in the set.
Py_ssize_t eccs_length(PyObject* self) { return static_cast<Py_ssize_t>(self_eccs(self).size()); }

PyObject* eccs_str(PyObject* self) {
  return guard([&] { return to_py(self_eccs(self).to_string()); });
}

}  // namespace

template <>
PyTypeObject* build_type<ECCs>() {
  // `nqubits` is a property here, while on `Evaluator` it is a method.
  return make_type(ClassSpec{
      .name = "ECCs",
      .doc = "Collection of equivalence classes for a fixed number of qubits.",
      .basicsize = sizeof(Object<ECCs>),
      .dealloc = dealloc<ECCs>,
      .methods =
          {
              method("dump_quartz", dump_quartz,
                     "dump_quartz($self, filepath)\n--\n\nExports ECCs to Quartz JSON format."),
              method("from_postcard", from_postcard, "from_postcard(filepath)\n--\n\nLoads ECCs from a postcard file.",
                     METH_STATIC),
              method("dump_postcard", dump_postcard, "dump_postcard($self, filepath)\n--\n\nSaves ECCs as postcard."),
              method("check", check, "check($self)\n--\n\nReturns classes that fail randomized equivalence checks."),
              method("to_list", to_list, "to_list($self)\n--\n\nReturns all classes as a Python list."),
              method("filter_single", filter_single,
                     "filter_single($self)\n--\n\nRemoves classes with only one circuit."),
              method("with_renamings", with_renamings,
                     "with_renamings($self, nsymbols=None)\n--\n\nThe set with its classes' copies with symbols "
                     "renamed that it lacks (see `ECC.renamings`), sorted.\n\nA search keeps one class for each "
                     "group of copies; this gives the set every copy. `nsymbols`: the symbols to\nrename into, p0 "
                     "... p{nsymbols-1}; by default those the set's circuits use, up to the highest."),
              method("to_identity_circuits", to_identity_circuits,
                     "to_identity_circuits($self)\n--\n\nConverts classes into canonical identities plus witness "
                     "circuit pairs."),
          },
      .properties =
          {
              property("nqubits", get_nqubits, nullptr),
          },
      .slots =
          {
              {Py_mp_length, reinterpret_cast<void*>(eccs_length)},
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<ECCs>)},
              {Py_tp_str, reinterpret_cast<void*>(eccs_str)},
          },
  });
}

}  // namespace varnok::py
