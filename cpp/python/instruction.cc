// Python class `Instruction`: a gate with quantum and classical register arguments.
#include "circuit/instruction.h"
#include "python/py.h"

namespace varnok::py {
namespace {

// Non-const because the property setters below assign through it.
Instruction& self_instruction(PyObject* self) { return value_of<Instruction>(self); }

/// The constructor's argument lists: each item an `Argument`, or a (name, index) tuple.
std::vector<Argument> register_args(PyObject* obj, const char* name) {
  return convert_arg(name, [obj] {
    std::vector<Argument> out;
    // A `str` passes `PySequence_Check`, so it is excluded before `reserve`. Only non-string
    // sequences get a preallocation sized from `capped_length_hint`.
    if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
      out.reserve(capped_length_hint(obj));
    }
    // Each item is tried first as an `Argument`, then as a `(str, int)` tuple, which becomes
    // `Argument{name, index}`. The error text names both accepted forms.
    for_each_item(obj, [&](PyObject* item) {
      auto v = either<Argument, std::pair<std::string, std::uint64_t>>(item, "Argument", "tuple[str, int]");
      if (auto* a = std::get_if<Argument>(&v)) {
        out.push_back(std::move(*a));
      } else {
        auto& [regid, index] = std::get<1>(v);
        out.push_back(Argument{std::move(regid), index});
      }
    });
    return out;
  });
}

// Two of the three arguments are required. Only an omitted `cargs` (a null slot) gives the empty
// list; a passed `None` goes to `register_args` like any other value.
PyObject* instruction_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* a[3];
    unpack(args, kwargs, "Instruction", {"gate", "qargs", "cargs"}, 2, a);
    const auto gate = arg<Gate16>(a[0], "gate");
    auto qargs = register_args(a[1], "qargs");
    auto cargs = a[2] == nullptr ? std::vector<Argument>{} : register_args(a[2], "cargs");
    return wrap(Instruction{gate, std::move(qargs), std::move(cargs)});
  });
}

PyObject* get_gate(PyObject* self, void*) {
  return guard([&] { return wrap(self_instruction(self).gate); });
}
// Deleting the property is refused. The value is converted before the assignment, so a failed
// conversion leaves the old gate in place.
int set_gate(PyObject* self, PyObject* value, void*) {
  return guard([&] {
    if (value == nullptr) {
      refuse_delete();
    }
    self_instruction(self).gate = Convert<Gate16>::from_py(value);
    return 0;
  });
}

/// Getter and setter of an argument list. The setter takes `Argument` instances only, and converts the
/// whole list before assigning, so a bad item leaves the instruction as it was.
template <std::vector<Argument> Instruction::* Field>
PyObject* get_args(PyObject* self, void*) {
  return guard([&] { return to_py(self_instruction(self).*Field); });
}
template <std::vector<Argument> Instruction::* Field>
int set_args(PyObject* self, PyObject* value, void*) {
  return guard([&] {
    if (value == nullptr) {
      refuse_delete();
    }
    auto args = Convert<std::vector<Argument>>::from_py(value);
    self_instruction(self).*Field = std::move(args);
    return 0;
  });
}

PyObject* instruction_str(PyObject* self) {
  return guard([&] { return to_py(self_instruction(self).to_string()); });
}
PyObject* instruction_repr(PyObject* self) {
  return guard([&] { return to_py(self_instruction(self).debug()); });
}

// Hashes the instruction's current fields with a fresh `SipHasher13`, folded by `reduce_hash`.
Py_hash_t instruction_hash(PyObject* self) {
  return guard([&] {
    SipHasher13 h;
    self_instruction(self).hash(h);
    return reduce_hash(h.finish());
  });
}

}  // namespace

// All three properties are writable. Comparison is registered through
// `richcompare_eq<Instruction>`, and there is no constructor for the `cargs` keyword other than
// the default described in `instruction_new`.
template <>
PyTypeObject* build_type<Instruction>() {
  return make_type(ClassSpec{
      .name = "Instruction",
      .doc = "Instruction(gate, qargs, cargs=...)\n--\n\nA high-level instruction with gate + explicit "
             "quantum/classical register arguments.",
      .basicsize = sizeof(Object<Instruction>),
      .dealloc = dealloc<Instruction>,
      .constructor = instruction_new,
      .properties =
          {
              property("gate", get_gate, nullptr, set_gate),
              property("qargs", get_args<&Instruction::qargs>, nullptr, set_args<&Instruction::qargs>),
              property("cargs", get_args<&Instruction::cargs>, nullptr, set_args<&Instruction::cargs>),
          },
      .slots =
          {
              {Py_tp_str, reinterpret_cast<void*>(instruction_str)},
              {Py_tp_repr, reinterpret_cast<void*>(instruction_repr)},
              {Py_tp_hash, reinterpret_cast<void*>(instruction_hash)},
              {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Instruction>)},
          },
  });
}

}  // namespace varnok::py
