#include "formats/ecc_files.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "circuit/encoding.h"
#include "util/file_io.h"
#include "util/interrupt.h"

namespace varnok {

namespace {

std::string class_member(std::size_t cls, std::size_t member) {
  return "circuit " + std::to_string(member) + " of class " + std::to_string(cls);
}

std::optional<std::string> nqubits_fault(std::uint64_t nqubits) {
  if (nqubits > Permut32::MAX_LEN) {
    return "an ECC set of " + std::to_string(nqubits) + " qubits: at most 8 are supported";
  }
  return std::nullopt;
}

std::optional<std::string> member_fault(std::size_t cls, std::size_t j, const MemberView& m, std::uint64_t nqubits) {
  if (m.perm.len() != nqubits) {
    return class_member(cls, j) + " has a permutation of length " + std::to_string(m.perm.len()) + " in a set of " +
           std::to_string(nqubits) + " qubits";
  }
  if (auto fault = qubits_fault(m.instrs, m.perm)) {
    return class_member(cls, j) + ": " + *fault;
  }
  return std::nullopt;
}

std::string empty_class(std::size_t cls) { return "class " + std::to_string(cls) + " has no circuits"; }

void refuse(std::optional<std::string> fault) {
  if (fault) {
    throw PostcardError(std::move(*fault));
  }
}

/// `write_instrs_perm` for a whole set: a set names the same few gates millions of times, so each
/// gate's name is checked and encoded once. An instruction that does not pass the quick checks takes
/// the usual path, which refuses it with the usual message.
class InstrWriter {
 public:
  void write(PostcardWriter& w, std::span<const Instr32> instrs, Permut32 perm) {
    w.write_usize(instrs.size());
    for (const Instr32 i : instrs) {
      const Known* known = i.gate.idx < known_.size() ? &known_[i.gate.idx] : nullptr;
      const std::uint8_t s0 = i.qargs.slots[0], s1 = i.qargs.slots[1];
      // The checks of `instr_fault`: used slots first, as many as the gate takes, distinct.
      if (known != nullptr && !known->name.empty() && i.qargs.len() == known->arity &&
          (s0 != QArgs16::UNUSED || s1 == QArgs16::UNUSED) && (s1 == QArgs16::UNUSED || s0 != s1)) {
        w.write_bytes(known->name);
        w.write_u8(s0);
        w.write_u8(s1);
        continue;
      }
      write_instr(w, i);  // checks everything; refuses what the quick path let through here
      learn(i.gate);
    }
    write_permutation(w, perm);
  }

 private:
  struct Known {
    std::vector<std::uint8_t> name;  ///< the encoded name; empty: not known yet
    unsigned arity = 0;
  };

  void learn(Gate16 gate) {
    if (gate.idx >= 1024) {
      return;  // sets of that many gates are not the common case
    }
    if (known_.size() <= gate.idx) {
      known_.resize(std::size_t{gate.idx} + 1);
    }
    VectorSink sink;
    PostcardWriter encoder(sink);
    write_gate(encoder, gate);
    encoder.flush();
    known_[gate.idx] = Known{std::move(sink.bytes), gate.nqargs()};
  }

  std::vector<Known> known_;
};

}  // namespace

EccStreamWriter::EccStreamWriter(PostcardWriter& w, std::size_t classes, std::size_t nqubits)
    : w_(w), classes_(classes), nqubits_(nqubits), instrs_(std::make_shared<InstrWriter>()) {
  refuse(nqubits_fault(nqubits));
  w_.write_usize(classes);
}

void EccStreamWriter::add(const EccView& ecc) {
  const std::size_t k = written_++;
  if (k >= classes_) {
    throw PostcardError("more classes than the " + std::to_string(classes_) + " announced");
  }
  if (ecc.empty()) {
    throw PostcardError(empty_class(k));
  }
  w_.write_usize(ecc.size());
  std::size_t j = 0;
  InstrWriter& instrs = *static_cast<InstrWriter*>(instrs_.get());
  for (const MemberView m : ecc) {
    refuse(member_fault(k, j++, m, nqubits_));
    instrs.write(w_, m.instrs, m.perm);
  }
}

void EccStreamWriter::finish() {
  if (written_ != classes_) {
    throw PostcardError(std::to_string(written_) + " classes where " + std::to_string(classes_) + " were announced");
  }
  w_.write_usize(nqubits_);
}

void write_eccs(PostcardWriter& w, const ECCs& eccs) {
  EccStreamWriter stream(w, eccs.size(), eccs.nqubits);
  InterruptPacer pacer;  // sets of millions of classes take seconds
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    const EccView ecc = eccs[k];
    pacer.add(ecc.size());
    stream.add(ecc);
  }
  stream.finish();
}

ECCs read_eccs(PostcardReader& r) {
  ECCs out;
  // Counts come from the file: grow per decoded element, never reserve from them. One class is
  // read into reused storage, then appended to the set's flat storage.
  ECC scratch;
  GateNameCache names;
  const std::size_t classes = r.read_usize();
  InterruptPacer pacer;
  for (std::size_t k = 0; k < classes; ++k) {
    pacer.add(1);
    const std::size_t members = r.read_usize();
    if (members == 0) {
      throw PostcardError(empty_class(k));
    }
    scratch.members.clear();
    for (std::size_t j = 0; j < members; ++j) {
      EccMember& m = scratch.members.emplace_back();
      read_instrs_into(r, m.instrs, names);
      m.perm = read_permutation(r);
    }
    out.push_back(scratch);
  }
  const std::uint64_t nqubits = r.read_usize();
  refuse(nqubits_fault(nqubits));
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::size_t j = 0;
    for (const MemberView m : out[k]) {
      refuse(member_fault(k, j++, m, nqubits));
    }
  }
  out.nqubits = static_cast<std::size_t>(nqubits);
  return out;
}

void dump_postcard(const ECCs& eccs, const std::string& path) {
  write_postcard_file(path, [&](PostcardWriter& w) { write_eccs(w, eccs); });
}

ECCs from_postcard(const std::string& path) {
  return read_postcard_file(path, [](PostcardReader& r) { return read_eccs(r); });
}

ECCs from_postcard_whole(const std::string& path) {
  return read_postcard_file(path, [](PostcardReader& r) { return read_eccs(r); }, true);
}

}  // namespace varnok
