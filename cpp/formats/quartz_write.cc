// Writing a planned Quartz-ready export: the parameter header, then every entry's circuits.
#include "formats/quartz_rules.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/json_out.h"
#include "formats/quartz_plan.h"
#include "util/error.h"
#include "util/file_io.h"
#include "util/interrupt.h"
#include "util/postcard.h"

namespace varnok::quartz_plan {

namespace {

/// A fixed decimal of six places for micro-units.
std::string micro_decimal(std::int64_t micro) {
  // The sign is written apart from the magnitude, which splits into whole units and a six-digit
  // fraction padded with leading zeros; for example, -209901 gives "-" then "0" then "209901", so
  // "-0.209901".
  std::string out = micro < 0 ? "-" : "";
  const std::uint64_t m = static_cast<std::uint64_t>(micro < 0 ? -micro : micro);
  std::string frac = std::to_string(m % 1000000);
  out += std::to_string(m / 1000000) + "." + std::string(6 - frac.size(), '0') + frac;
  return out;
}

/// Writes the parameter header. Sample values are fixed, so the same set gives the same file; they
/// are spread over (-π, π) and consistent (a sum's value is the sum of its symbols').
void write_params(JsonOut& out, const ParamHeader& h) {
  // Parameters are numbered symbols first and sums after, so the k-th sum is P(symbols + k). For
  // example, 4 symbols and 2 sums give n = 6.
  const unsigned n = h.symbols + static_cast<unsigned>(h.sums.size());
  const auto sample = [](unsigned k) {
    // Symbol k gets a multiplicative hash of k + 1, reduced mod 6283185 and shifted by 3141592, so
    // values stay within about ±π in micro-units. For k = 0: 2654435761 mod 6283185 = 2931691, and
    // 2931691 - 3141592 = -209901, which is written as -0.209901.
    return static_cast<std::int64_t>((std::uint64_t{k} + 1) * 2654435761u % 6283185u) - 3141592;
  };
  // The header is two arrays: [n, "" per symbol, ["add",["Ps"],["Pa","Pb"]] per sum], then [n,
  // sample value per parameter], both in the same parameter order.
  out.raw("[[");
  out.number(n);
  for (unsigned k = 0; k < h.symbols; ++k) {
    out.raw(",\"\"");
  }
  for (std::size_t k = 0; k < h.sums.size(); ++k) {
    out.raw(",[\"add\",[\"P");
    out.number(h.symbols + k);
    out.raw("\"],[\"P");
    out.number(h.sums[k].first);
    out.raw("\",\"P");
    out.number(h.sums[k].second);
    out.raw("\"]]");
  }
  out.raw("],[");
  out.number(n);
  for (unsigned k = 0; k < h.symbols; ++k) {
    out.ch(',');
    out.raw(micro_decimal(sample(k)));
  }
  for (const SymbolExpr& e : h.sums) {
    out.ch(',');
    // A sum's value is the total of its operands' samples, not a sample of its own index. For
    // example, P0 + P1 = -0.209901 + 2.721790 = 2.511889.
    out.raw(micro_decimal(sample(e.first) + sample(e.second)));
  }
  out.raw("]]");
}

}  // namespace

/// The names of fixed gates as JSON strings, encoded once per gate: a file names the same few gates
/// millions of times.
class EncodedNames {
 public:
  /// The encoded name of a fixed gate, or nullptr for a symbolic gate (written with its parameters).
  const std::string* of(Gate16 gate) {
    // quartz_name runs first so that names_[gate.idx] exists and is filled before its symbolic
    // flag is read.
    const std::string* name = quartz_name(gate);
    return names_[gate.idx].symbolic ? nullptr : name;
  }
  /// The encoded Quartz name of any gate the file holds.
  const std::string* quartz_name(Gate16 gate) {
    // The cache is indexed by gate index and grown on demand. Each slot is filled on its first
    // lookup, then reused for every later occurrence.
    if (gate.idx >= names_.size()) {
      names_.resize(std::size_t{gate.idx} + 1);
    }
    Name& n = names_[gate.idx];
    if (!n.known) {
      const SymbolicGate* g = gate.symbolic_gate();
      n.symbolic = g != nullptr;
      // Symbolic gates take their Quartz family's name and fixed gates their display name, each
      // encoded once as a JSON string.
      n.text = json_string(g != nullptr ? quartz_family(g->family)->name : gate.display());
      n.known = true;
    }
    return &n.text;
  }

 private:
  struct Name {
    bool known = false;
    bool symbolic = false;
    std::string text;
  };
  std::vector<Name> names_;
};

namespace {

// Writes [[qubits, gate count], [gates...]]. The count includes the swap gates appended after the
// instructions.
void write_circuit(JsonOut& out, EncodedNames& names, unsigned qubits, std::span<const Instr32> instrs,
                   const Swaps& swaps, const PlannedEntry& entry, const ParamHeader& params) {
  out.raw("[[");
  out.number(qubits);
  out.ch(',');
  out.number(instrs.size() + swaps.size());
  out.raw("],[");
  bool first = true;
  for (const Instr32& i : instrs) {
    if (!first) {
      out.ch(',');
    }
    first = false;
    if (const std::string* name = names.of(i.gate)) {
      write_quartz_gate_encoded(out, *name, i.qargs.slots, i.qargs.len());
    } else {
      // [name, [qubits], [qubits, parameters]], each parameter in the value Quartz stores
      const SymbolicGate& g = *i.gate.symbolic_gate();
      out.ch('[');
      out.raw(*names.quartz_name(i.gate));
      // The qubit list is written twice: pass 0 writes the qubits alone, and pass 1 repeats them
      // followed by the parameters, as in ["rz",["Q0"],["Q0","P0"]].
      for (int list = 0; list < 2; ++list) {
        out.raw(",[");
        for (unsigned k = 0; k < i.qargs.len(); ++k) {
          out.raw(k == 0 ? "\"Q" : ",\"Q");
          out.number(i.qargs.slots[k]);
          out.ch('"');
        }
        for (unsigned a = 0; list == 1 && a < g.nangles(); ++a) {
          // The angle is first converted to the value Quartz stores for its slot, then renamed
          // into the entry's P numbering, then looked up in the header. SymbolNamer::name rejects
          // entries whose angles cannot be stored, so this check holds for any planned entry.
          const std::optional<SymbolExpr> stored =
              quartz_plan::stored_expr(g.angles[a], quartz_plan::halved_slot(g, a), entry.halved_symbols);
          check(stored.has_value(), "write_circuit: an angle the plan left out");
          out.raw(",\"P");
          out.number(params.index_of(renamed(*stored, entry.rename)));
          out.ch('"');
        }
        out.ch(']');
      }
      out.ch(']');
    }
  }
  for (const auto& [a, b] : swaps) {
    if (!first) {
      out.ch(',');
    }
    first = false;
    // Swaps are written as swap gates after the member's own instructions.
    const std::uint8_t qubits2[2] = {a, b};
    write_quartz_gate_encoded(out, *names.of(gates::SWAP), qubits2, 2);
  }
  out.raw("]]");
}

// Builds text such as "cy (1 member, 1 class)". For symbolic gates, the gate count is added after
// "symbolic".
std::string unsupported_list(const QuartzReadySummary& s) {
  std::string text;
  for (const QuartzReadySummary::Unsupported& u : s.unsupported) {
    if (!text.empty()) {
      text += ", ";
    }
    text += u.name;
    text += u.symbolic ? " (symbolic, " + std::to_string(u.gates) + (u.gates == 1 ? " gate, " : " gates, ") : " (";
    text += std::to_string(u.members) + (u.members == 1 ? " member, " : " members, ");
    text += std::to_string(u.classes) + (u.classes == 1 ? " class)" : " classes)");
  }
  return text;
}

void write_plan(ByteSink& sink, const ECCs& eccs, const Plan& plan) {
  try {
    JsonOut out(sink);
    ReadyEntryWriter writer(out, plan.params);
    std::vector<MemberView> members;
    InterruptPacer pacer;  // files of tens of megabytes take a second or more
    for (const PlannedEntry& entry : plan.entries) {
      // entry.members indexes into this copy of the entry's class.
      members.assign(eccs[entry.cls].begin(), eccs[entry.cls].end());
      pacer.add(members.size());
      writer.entry(entry, members);
    }
    writer.finish();
    out.flush();
  } catch (const FileWriteError& e) {
    throw DataError(std::string("Failed to write JSON: ") + e.what());
  }
}

}  // namespace

ReadyEntryWriter::ReadyEntryWriter(JsonOut& out, const ParamHeader& params)
    : out_(out), params_(params), names_(std::make_unique<EncodedNames>()) {
  // The header is written here, before any entry, so the parameters must be complete at
  // construction. Calls must run in order: constructor, then entry per entry, then finish, which
  // closes the object and array.
  out_.ch('[');
  write_params(out_, params_);
  out_.raw(",{");
}

ReadyEntryWriter::~ReadyEntryWriter() = default;

void ReadyEntryWriter::entry(const PlannedEntry& entry, std::span<const MemberView> members) {
  // first_ places a comma before every entry except the first.
  if (!first_) {
    out_.ch(',');
  }
  first_ = false;
  out_.string(entry.key);
  out_.raw(":[");
  if (entry.exact) {
    for (std::size_t n = 0; n < entry.members.size(); ++n) {
      if (n != 0) {
        out_.ch(',');
      }
      const MemberView& m = members[entry.members[n]];
      // Each exact member gets the swaps of its permutation relative to the entry. swaps_ is a
      // buffer reused across members.
      swaps_ = (entry.relative_inv * m.perm).generate_swaps();
      write_circuit(out_, *names_, entry.qubits, m.instrs, swaps_, entry, params_);
    }
  } else {
    const Swaps no_swaps;
    for (std::size_t n = 0; n < entry.members.size(); ++n) {
      if (n != 0) {
        out_.ch(',');
      }
      write_circuit(out_, *names_, entry.qubits, members[entry.members[n]].instrs, no_swaps, entry, params_);
    }
  }
  out_.ch(']');
}

void ReadyEntryWriter::finish() { out_.raw("}]"); }

void refuse_unsupported(const QuartzReadySummary& summary, const QuartzReadyOptions& options) {
  // Only strict mode refuses; otherwise unsupported gates are only reported in the summary.
  if (options.strict && !summary.unsupported.empty()) {
    throw DataError("Quartz rule files cannot express these gates soundly: " + unsupported_list(summary));
  }
}

}  // namespace varnok::quartz_plan

namespace varnok {

using quartz_plan::Plan;
using quartz_plan::plan_export;
using quartz_plan::refuse_unsupported;
using quartz_plan::write_plan;

QuartzReadySummary write_quartz_ready(ByteSink& sink, const ECCs& eccs, const QuartzReadyOptions& options) {
  const Plan plan = plan_export(eccs, options);
  refuse_unsupported(plan.summary, options);
  write_plan(sink, eccs, plan);
  return plan.summary;
}

// Writes into memory and returns the bytes as text, with the same content dump_quartz_ready would
// write to a file.
std::string quartz_ready_json(const ECCs& eccs, const QuartzReadyOptions& options) {
  VectorSink sink;
  write_quartz_ready(sink, eccs, options);
  return std::string(sink.bytes.begin(), sink.bytes.end());
}

QuartzReadySummary dump_quartz_ready(const ECCs& eccs, const std::string& path, const QuartzReadyOptions& options) {
  const Plan plan = plan_export(eccs, options);
  refuse_unsupported(plan.summary, options);  // before the target is touched
  write_json_file(path, [&](ByteSink& sink) { write_plan(sink, eccs, plan); });
  return plan.summary;
}

}  // namespace varnok
