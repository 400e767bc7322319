// The exact Quartz export: every class whole, one entry per distinct permutation among its members.
#include "formats/quartz_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circuit/encoding.h"
#include "formats/json_out.h"
#include "util/file_io.h"
#include "util/interrupt.h"
#include "util/postcard.h"

namespace varnok {

namespace {

/// A JSON refusal of this writer (not a sink failure).
struct JsonRefusal {
  std::string why;
};

/// One object entry: a group of a class, relative to the permutation of member `relative`.
struct Entry {
  std::string key;
  std::uint32_t cls;
  std::uint32_t relative;
};

/// The groups of every class of two or more members, keyed "{class:x}_{group}", in key byte order.
std::vector<Entry> quartz_entries(const ECCs& eccs, std::span<const std::uint64_t> class_numbers) {
  std::vector<Entry> entries;
  std::vector<bool> covered;
  std::vector<Permut32> perms;
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    const EccView ecc = eccs[k];
    if (ecc.size() < 2) {
      continue;
    }
    perms.clear();
    for (const MemberView m : ecc) {
      perms.push_back(m.perm);
    }
    covered.assign(perms.size(), false);
    std::uint64_t group = 0;
    for (std::size_t i = 0; i < perms.size(); ++i) {
      if (covered[i]) {
        continue;
      }
      const Permut32 inv = perms[i].inv();
      for (std::size_t j = i; j < perms.size(); ++j) {
        if ((inv * perms[j]).is_identity()) {
          covered[j] = true;
        }
      }
      entries.push_back(Entry{quartz_key(class_numbers.empty() ? k : class_numbers[k], group++),
                              static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(i)});
    }
  }
  // std::string compares as unsigned bytes: "10_0" < "1_0" < "a_0".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return entries;
}

/// Gate names checked and looked up once per gate.
class GateNames {
 public:
  const std::string& operator()(Gate16 g) {
    if (g.idx >= names_.size()) {
      names_.resize(std::size_t{g.idx} + 1);
    }
    std::optional<std::string>& name = names_[g.idx];
    if (!name) {
      if (auto fault = gate_name_fault(g)) {
        throw JsonRefusal{std::move(*fault)};
      }
      if (!is_valid_utf8(g.display())) {
        throw JsonRefusal{"gate name is not valid UTF-8"};
      }
      name = g.display();
    }
    return *name;
  }

 private:
  std::vector<std::optional<std::string>> names_;
};

void write_circuit(JsonOut& out, GateNames& names, std::span<const Instr32> instrs,
                   std::span<const std::pair<std::uint8_t, std::uint8_t>> swaps) {
  out.raw("[[");
  out.number(quartz_qubit_count(instrs, swaps));
  out.ch(',');
  out.number(instrs.size() + swaps.size());
  out.raw("],[");
  bool first = true;
  const auto gate = [&](const std::string& name, const std::uint8_t* qubits, unsigned n) {
    if (!first) {
      out.ch(',');
    }
    first = false;
    write_quartz_gate(out, name, qubits, n);
  };
  for (const Instr32& i : instrs) {
    gate(names(i.gate), i.qargs.slots, i.qargs.len());
  }
  for (const auto& [a, b] : swaps) {
    const std::uint8_t qubits[2] = {a, b};
    gate(names(gates::SWAP), qubits, 2);
  }
  out.raw("]]");
}

}  // namespace

std::string quartz_key(std::uint64_t cls, std::uint64_t group) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, cls, 16).ptr;
  return std::string(digits, end) + "_" + std::to_string(group);
}

unsigned quartz_qubit_count(std::span<const Instr32> instrs,
                            std::span<const std::pair<std::uint8_t, std::uint8_t>> swaps) {
  unsigned q = 0;
  for (const Instr32& i : instrs) {
    q = std::max<unsigned>(q, i.largest_qubit());
  }
  for (const auto& [a, b] : swaps) {
    q = std::max<unsigned>(q, std::max(a, b));
  }
  return q + 1;
}

void write_quartz(ByteSink& sink, const ECCs& eccs, std::span<const std::uint64_t> class_numbers) {
  try {
    JsonOut out(sink);
    GateNames names;
    out.raw("[[[0],[0]],{");
    const std::vector<Entry> entries = quartz_entries(eccs, class_numbers);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> swaps;
    InterruptPacer pacer;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const Entry& entry = entries[e];
      const EccView ecc = eccs[entry.cls];
      pacer.add(ecc.size());
      if (e != 0) {
        out.ch(',');
      }
      out.string(entry.key);
      out.raw(":[");
      const Permut32 inv = ecc[entry.relative].perm.inv();
      bool first = true;
      for (const MemberView m : ecc) {
        if (!first) {
          out.ch(',');
        }
        first = false;
        swaps = (inv * m.perm).generate_swaps();
        write_circuit(out, names, m.instrs, swaps);
      }
      out.ch(']');
    }
    out.raw("}]");
    out.flush();
  } catch (const JsonRefusal& e) {
    throw DataError("Failed to write JSON: " + e.why);
  } catch (const FileWriteError& e) {
    throw DataError(std::string("Failed to write JSON: ") + e.what());
  }
}

std::string quartz_json(const ECCs& eccs) {
  VectorSink sink;
  write_quartz(sink, eccs);
  return std::string(sink.bytes.begin(), sink.bytes.end());
}

void dump_quartz(const ECCs& eccs, const std::string& path, std::span<const std::uint64_t> class_numbers) {
  AtomicFileWriter file(path);
  write_quartz(file, eccs, class_numbers);
  try {
    file.commit();
  } catch (const FileWriteError& e) {
    throw DataError(std::string("Failed to write JSON: ") + e.what());
  }
}

}  // namespace varnok
