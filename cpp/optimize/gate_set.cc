/*
 * Rewrites circuits into a target gate set exactly, up to global phase, and parses and names such
 * sets. `Translator::gate` passes fences and set members through unchanged. Otherwise, a one-qubit
 * gate becomes an Euler triple that `one_qubit` emits through the first route the set supports. A
 * cx becomes the first entangler from `cx_through` that the set holds, and any other two-qubit
 * gate uses its `through_cx` steps. Each step goes back through `gate`, so decompositions nest,
 * and any failure truncates the output to its mark. `to_gate_set` drives this gate by gate,
 * carrying source lines and Toffoli tags, and `translation_rules` renders the same tables as text.
 */
#include "optimize/gate_set.h"

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

#include "optimize/qasm.h"
#include "util/error.h"

namespace varnok::opt {

namespace {

constexpr double PI = std::numbers::pi;

// Below this an emitted rotation counts as none, and an angle this close to kπ/4 counts as kπ/4: far
// under the tolerance of any equivalence check, far over floating-point noise.
constexpr double SNAP = 1e-12;

// ---------------------------------------------------------------------------------------------------
// Two-qubit decompositions, as data: a step's angle is scale·θ + offset, θ the gate's angle.

struct Step {
  Op op;
  // one() puts 0 here, so steps() fills the second qubit of a one-qubit step with g.q[0].
  std::uint8_t a, b;  // qubit slots of the decomposed gate
  // Read only when the step's op takes an angle; a scale of 0 gives a fixed angle equal to the
  // offset.
  double scale, offset;
};

struct Decomposition {
  Op gate;
  std::vector<Step> steps;
};

Step one(Op op, std::uint8_t a, double scale = 0, double offset = 0) { return {op, a, 0, scale, offset}; }
Step two(Op op, std::uint8_t a, std::uint8_t b, double scale = 0, double offset = 0) {
  return {op, a, b, scale, offset};
}

// Every two-qubit gate other than cx, through cx.
const std::vector<Decomposition>& through_cx() {
  // Built once on first use. Example: cp(θ) becomes u1(θ/2) on a, cx, u1(−θ/2) on b, cx, u1(θ/2)
  // on b.
  static const std::vector<Decomposition> rules = {
      {Op::CZ, {one(Op::H, 1), two(Op::CX, 0, 1), one(Op::H, 1)}},
      {Op::SWAP, {two(Op::CX, 0, 1), two(Op::CX, 1, 0), two(Op::CX, 0, 1)}},
      // ecr = cx·(rz(−π/2) ⊗ rx(−π/2))·(x ⊗ 1), the first qubit the control.
      {Op::ECR, {one(Op::X, 0), one(Op::RZ, 0, 0, -PI / 2), one(Op::RX, 1, 0, -PI / 2), two(Op::CX, 0, 1)}},
      {Op::RZZ, {two(Op::CX, 0, 1), one(Op::RZ, 1, 1), two(Op::CX, 0, 1)}},
      {Op::RXX,
       {one(Op::H, 0), one(Op::H, 1), two(Op::CX, 0, 1), one(Op::RZ, 1, 1), two(Op::CX, 0, 1), one(Op::H, 0),
        one(Op::H, 1)}},
      {Op::RYY,
       {one(Op::RX, 0, 0, PI / 2), one(Op::RX, 1, 0, PI / 2), two(Op::CX, 0, 1), one(Op::RZ, 1, 1), two(Op::CX, 0, 1),
        one(Op::RX, 0, 0, -PI / 2), one(Op::RX, 1, 0, -PI / 2)}},
      {Op::CP, {one(Op::U1, 0, 0.5), two(Op::CX, 0, 1), one(Op::U1, 1, -0.5), two(Op::CX, 0, 1), one(Op::U1, 1, 0.5)}},
  };
  return rules;
}

// cx through each entangler a set may have instead, in order of preference.
const std::vector<Decomposition>& cx_through() {
  // translate takes the first entry whose entangler is in the set and whose steps all succeed, so
  // cz wins over ecr when both are present. The cp entry uses cp(π), which is a cz.
  static const std::vector<Decomposition> rules = {
      {Op::CZ, {one(Op::H, 1), two(Op::CZ, 0, 1), one(Op::H, 1)}},
      // cx ∝ (rz(π/2) ⊗ sx)·ecr·(x ⊗ 1)
      {Op::ECR, {one(Op::X, 0), two(Op::ECR, 0, 1), one(Op::RZ, 0, 0, PI / 2), one(Op::SX, 1)}},
      // cx ∝ (rz(π/2) ⊗ rx(π/2))·exp(iπ/4 Z⊗X), the ZX term turned into XX by ry on the control
      {Op::RXX,
       {one(Op::RY, 0, 0, PI / 2), two(Op::RXX, 0, 1, 0, -PI / 2), one(Op::RY, 0, 0, -PI / 2),
        one(Op::RX, 1, 0, PI / 2), one(Op::RZ, 0, 0, PI / 2)}},
      {Op::RZZ,
       {one(Op::H, 1), two(Op::RZZ, 0, 1, 0, -PI / 2), one(Op::H, 1), one(Op::RX, 1, 0, PI / 2),
        one(Op::RZ, 0, 0, PI / 2)}},
      {Op::CP, {one(Op::H, 1), two(Op::CP, 0, 1, 0, PI), one(Op::H, 1)}},
  };
  return rules;
}

// ---------------------------------------------------------------------------------------------------
// One-qubit gates: U ∝ Rz(a)·Ry(b)·Rz(c).

struct Euler {
  // The rotation angles of U ∝ Rz(a)·Ry(b)·Rz(c), with Rz(c) first in time.
  double a, b, c;
};

// Maps each one-qubit op to its triple. u3's stored order (θ,φ,λ) becomes (φ,θ,λ), and u2's (φ,λ)
// becomes (φ,π/2,λ). Example: x gives (−π/2, π, π/2).
Euler euler(const Gate& g) {
  const double t = g.angle[0];
  switch (g.op) {
    case Op::H:
      return {0, PI / 2, PI};
    case Op::X:
      return {-PI / 2, PI, PI / 2};
    case Op::Y:
      return {0, PI, 0};
    case Op::Z:
      return {PI, 0, 0};
    case Op::S:
      return {PI / 2, 0, 0};
    case Op::SDG:
      return {-PI / 2, 0, 0};
    case Op::T:
      return {PI / 4, 0, 0};
    case Op::TDG:
      return {-PI / 4, 0, 0};
    case Op::SX:
      return {-PI / 2, PI / 2, PI / 2};
    case Op::SXDG:
      return {-PI / 2, -PI / 2, PI / 2};
    case Op::RZ:
    case Op::U1:
      return {t, 0, 0};
    case Op::RX:
      return {-PI / 2, t, PI / 2};
    case Op::RY:
      return {0, t, 0};
    case Op::U2:
      return {g.angle[0], PI / 2, g.angle[1]};
    case Op::U3:
      return {g.angle[1], g.angle[0], g.angle[2]};
    default:
      break;
  }
  fail("no Euler angles for a gate that is not one-qubit");
}

// Example: reduced(3π/2) = −π/2.
double reduced(double x) { return std::remainder(x, 2 * PI); }  // in [−π, π]
// Compares modulo 2π, so near(π, −π) holds.
bool near(double x, double y) { return std::abs(reduced(x - y)) <= SNAP; }

// The diagonal Clifford+T gates in eighths of a turn of diag(1, e^{iθ}).
constexpr std::pair<Op, int> DISCRETE[] = {{Op::T, 1}, {Op::TDG, 7}, {Op::S, 2}, {Op::SDG, 6}, {Op::Z, 4}};

class Translator {
 public:
  // Relaxes the eight entries until a full pass changes nothing. Entry k holds the shortest
  // sequence reaching k·π/4, and unreachable entries stay empty. Example: with only t, entry 2 is
  // {t, t}; once s is present, it becomes {s}.
  explicit Translator(const GateSet& set) : set_(set) {
    // The shortest product of the set's discrete diagonal gates for each multiple of π/4.
    shortest_[0] = std::vector<Op>{};
    for (bool grew = true; grew;) {
      grew = false;
      for (int k = 0; k < 8; ++k) {
        if (!shortest_[k])
          continue;
        for (auto [op, step] : DISCRETE) {
          const int to = (k + step) % 8;
          // Replaces only when strictly shorter, so among equal lengths the first found, by k and
          // then by DISCRETE order, is kept.
          if (set_.contains(op) && (!shortest_[to] || shortest_[to]->size() > shortest_[k]->size() + 1)) {
            shortest_[to] = *shortest_[k];
            shortest_[to]->push_back(op);
            grew = true;
          }
        }
      }
    }
  }

  // Appends gates equal to `g` up to phase, or returns false (leaving `out` as it was).
  bool gate(const Gate& g, std::vector<Gate>& out) const {
    // Fences and members are kept as they are, angles included, with no reduction.
    if (op_info(g.op).fence || set_.contains(g.op)) {
      out.push_back(g);
      return true;
    }
    const std::size_t mark = out.size();
    if (translate(g, out))
      return true;
    out.resize(mark);
    return false;
  }

 private:
  // One-qubit gates go through Euler angles, cx goes to an entangler, and other two-qubit gates go
  // to cx. Ops with no entry return false.
  bool translate(const Gate& g, std::vector<Gate>& out) const {
    if (op_info(g.op).qubits == 1) {
      const Euler e = euler(g);
      return one_qubit(e.a, e.b, e.c, g.q[0], out);
    }
    if (g.op == Op::CX) {
      for (const Decomposition& d : cx_through()) {
        if (set_.contains(d.gate) && steps(d, g, out))
          return true;
      }
      return false;
    }
    for (const Decomposition& d : through_cx()) {
      // Only the gate's single entry is tried; there is no alternative if its steps fail.
      if (d.gate == g.op)
        return steps(d, g, out);
    }
    return false;
  }

  // Each step is placed on the gate's qubits and fed back through gate(), so a step outside the
  // set is translated in turn. Example: a cx step in a cz set becomes h; cz; h.
  bool steps(const Decomposition& d, const Gate& g, std::vector<Gate>& out) const {
    const std::size_t mark = out.size();
    for (const Step& s : d.steps) {
      Gate step{s.op, {g.q[s.a], g.q[s.b]}, {}};
      if (op_info(s.op).angles > 0)
        step.angle[0] = reduced(s.scale * g.angle[0] + s.offset);
      if (!gate(step, out)) {
        out.resize(mark);
        return false;
      }
    }
    return true;
  }

  // diag(1, e^{iθ}) up to phase.
  bool diagonal(double theta, std::uint32_t q, std::vector<Gate>& out) const {
    theta = reduced(theta);
    if (std::abs(theta) <= SNAP)
      return true;
    for (Op op : {Op::RZ, Op::U1}) {
      if (set_.contains(op)) {
        out.push_back(Gate{op, {q, 0}, {theta, 0, 0}});
        return true;
      }
    }
    if (set_.contains(Op::U3)) {
      out.push_back(Gate{Op::U3, {q, 0}, {0, 0, theta}});
      return true;
    }
    // theta is in [−π, π], so eighths is in [−4, 4] and adding 8 keeps the index non-negative.
    // Example: θ = −π/2 gives eighths −2, which maps to entry 6.
    const double eighths = std::nearbyint(theta / (PI / 4));
    if (std::abs(theta - eighths * (PI / 4)) <= SNAP) {
      const auto& seq = shortest_[static_cast<int>(eighths + 8) % 8];
      if (seq) {
        for (Op op : *seq)
          out.push_back(Gate{op, {q, 0}, {}});
        return true;
      }
    }
    if (set_.contains(Op::RX) && set_.contains(Op::RY)) {
      out.push_back(Gate{Op::RX, {q, 0}, {-PI / 2, 0, 0}});
      out.push_back(Gate{Op::RY, {q, 0}, {theta, 0, 0}});
      out.push_back(Gate{Op::RX, {q, 0}, {PI / 2, 0, 0}});
      return true;
    }
    return false;
  }

  // Goes through gate(), so an op that is in the set is pushed as it is.
  bool fixed(Op op, std::uint32_t q, std::vector<Gate>& out) const { return gate(Gate{op, {q, 0}, {}}, out); }
  // Unlike fixed(), no translation is attempted: the op must be in the set.
  bool rotation(Op op, double theta, std::uint32_t q, std::vector<Gate>& out) const {
    if (!set_.contains(op))
      return false;
    out.push_back(Gate{op, {q, 0}, {reduced(theta), 0, 0}});
    return true;
  }

  // Appends gates equal to Rz(a)·Ry(b)·Rz(c) up to phase, or returns false.
 public:
  // First normalises b into [0, π]. A near-zero b reduces to one diagonal gate, and a set with u3
  // takes a single gate. Otherwise the routes are tried in order.
  bool one_qubit(double a, double b, double c, std::uint32_t q, std::vector<Gate>& out) const {
    b = reduced(b);
    // Example: b = −π/2 becomes a + π, π/2, c − π.
    if (b < 0) {  // Rz(π)·Ry(β)·Rz(−π) = Ry(−β)
      a += PI;
      b = -b;
      c -= PI;
    }
    if (b <= SNAP)
      return diagonal(a + c, q, out);
    if (set_.contains(Op::U3)) {
      // u2's (φ,λ) take a and c, matching euler's reading of u2.
      if (near(b, PI / 2) && set_.contains(Op::U2)) {
        out.push_back(Gate{Op::U2, {q, 0}, {reduced(a), reduced(c), 0}});
      } else {
        // u3's stored order is (θ,φ,λ) = (b, a, c).
        out.push_back(Gate{Op::U3, {q, 0}, {b, reduced(a), reduced(c)}});
      }
      return true;
    }
    const std::uint32_t slot = q;
    using Route = std::function<bool(std::vector<Gate>&)>;
    // The steps of each route are chained with &&, so the first failing step stops the route. Its
    // partial output stays until the loop below truncates it. Routes for b = π and b = π/2 come
    // before the general ones.
    const Route routes[] = {
        // Rz(a)·Ry(π)·Rz(c) ∝ X·Rz(c + π − a)
        [&](auto& o) {
          return near(b, PI) && set_.contains(Op::X) && diagonal(c + PI - a, slot, o) && fixed(Op::X, slot, o);
        },
        [&](auto& o) {
          return near(b, PI / 2) && set_.contains(Op::SX) && diagonal(c - PI / 2, slot, o) && fixed(Op::SX, slot, o) &&
                 diagonal(a + PI / 2, slot, o);
        },
        // Ry(π/2) = H·Z
        [&](auto& o) {
          return near(b, PI / 2) && set_.contains(Op::H) && diagonal(c + PI, slot, o) && fixed(Op::H, slot, o) &&
                 diagonal(a, slot, o);
        },
        [&](auto& o) { return diagonal(c, slot, o) && rotation(Op::RY, b, slot, o) && diagonal(a, slot, o); },
        // Ry(b) = Rz(π/2)·Rx(b)·Rz(−π/2)
        [&](auto& o) {
          return set_.contains(Op::RX) && diagonal(c - PI / 2, slot, o) && rotation(Op::RX, b, slot, o) &&
                 diagonal(a + PI / 2, slot, o);
        },
        // Ry(b) ∝ Rz(π)·SX·Rz(b + π)·SX
        [&](auto& o) {
          return set_.contains(Op::SX) && diagonal(c, slot, o) && fixed(Op::SX, slot, o) && diagonal(b + PI, slot, o) &&
                 fixed(Op::SX, slot, o) && diagonal(a + PI, slot, o);
        },
        // Ry(b) ∝ SXDG·Rz(b − π)·SXDG·Rz(−π)
        [&](auto& o) {
          return set_.contains(Op::SXDG) && diagonal(c - PI, slot, o) && fixed(Op::SXDG, slot, o) &&
                 diagonal(b - PI, slot, o) && fixed(Op::SXDG, slot, o) && diagonal(a, slot, o);
        },
        // Ry(b) = Rz(π/2)·H·Rz(b)·H·Rz(−π/2)
        [&](auto& o) {
          return set_.contains(Op::H) && diagonal(c - PI / 2, slot, o) && fixed(Op::H, slot, o) &&
                 diagonal(b, slot, o) && fixed(Op::H, slot, o) && diagonal(a + PI / 2, slot, o);
        },
    };
    // Each route starts from the same mark, so a failed route leaves nothing behind for the next
    // one.
    for (const Route& route : routes) {
      const std::size_t mark = out.size();
      if (route(out))
        return true;
      out.resize(mark);
    }
    return false;
  }

  GateSet set_;
  // Index k is a multiple of π/4 in eighths of a turn.
  std::array<std::optional<std::vector<Op>>, 8> shortest_;
};

// Gives the op name with its formatted angles, for error messages; for example
// "rz(0.29999999999999999)".
std::string describe(const Gate& g) {
  const OpInfo& info = op_info(g.op);
  std::string s = info.name;
  if (info.angles > 0) {
    s += "(";
    for (unsigned i = 0; i < info.angles; ++i)
      s += (i ? "," : "") + format_angle(g.angle[i]);
    s += ")";
  }
  return s;
}

struct Named {
  std::string_view name;
  std::initializer_list<Op> ops;
};
// The order of this table is the order that gate_set_names() reports.
const Named NAMED[] = {
    {"nam", {Op::H, Op::X, Op::RZ, Op::CX}},         {"clifford-t", {Op::H, Op::X, Op::T, Op::TDG, Op::CX}},
    {"ibm", {Op::U1, Op::U2, Op::U3, Op::CX}},       {"ibm-falcon", {Op::RZ, Op::SX, Op::X, Op::CX}},
    {"ibm-eagle", {Op::RZ, Op::SX, Op::X, Op::ECR}}, {"ibm-heron", {Op::RZ, Op::SX, Op::X, Op::CZ}},
    {"rigetti", {Op::RX, Op::RZ, Op::CZ}},           {"ion", {Op::RX, Op::RY, Op::RZ, Op::RXX}},
};

// Strips only spaces and tabs.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// "θ/2", "-θ", "pi/2", "θ+pi": a step's angle for the table.
std::string step_angle(const Step& s) {
  std::string out;
  if (s.scale != 0) {
    out = s.scale == 1 ? "θ" : s.scale == -1 ? "-θ" : s.scale == 0.5 ? "θ/2" : "-θ/2";
  }
  // With scale 0 the offset is printed even when it is zero, so the text is never empty.
  if (s.offset != 0 || out.empty()) {
    const std::string o = format_angle(s.offset);
    out += out.empty() || o[0] == '-' ? o : "+" + o;
  }
  return out;
}

// Qubit slots print as letters; for example, the cz entry renders as "h b; cx a,b; h b".
std::string steps_text(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) {
    const OpInfo& info = op_info(s.op);
    out += (out.empty() ? "" : "; ") + std::string(info.name);
    if (info.angles > 0)
      out += "(" + step_angle(s) + ")";
    out += std::string(" ") + static_cast<char>('a' + s.a);
    if (info.qubits == 2)
      out += std::string(",") + static_cast<char>('a' + s.b);
  }
  return out;
}

}  // namespace

struct EulerSynth::Impl {
  Translator translator;
};

// Builds one Translator, including its table of shortest products, for the life of the
// synthesiser.
EulerSynth::EulerSynth(const GateSet& set) : impl_(std::make_unique<Impl>(Impl{Translator(set)})) {}
EulerSynth::~EulerSynth() = default;

// Truncates to the mark on failure, so `out` is unchanged whatever one_qubit left behind.
bool EulerSynth::emit(double a, double b, double c, std::uint32_t q, std::vector<Gate>& out) const {
  const std::size_t mark = out.size();
  if (impl_->translator.one_qubit(a, b, c, q, out)) {
    return true;
  }
  out.resize(mark);
  return false;
}

GateSet::GateSet(std::initializer_list<Op> ops) {
  for (Op op : ops)
    add(op);
}

// Sets bit number op in a 32-bit mask, so every op added must have a value below 32.
void GateSet::add(Op op) {
  if (op_info(op).fence)
    refuse(std::string("a gate set cannot hold ") + op_info(op).name);
  mask_ |= 1u << static_cast<unsigned>(op);
}

std::string GateSet::to_string() const {
  std::string s = "{";
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    if (contains(static_cast<Op>(i)))
      s += (s.size() > 1 ? ", " : "") + std::string(op_info(static_cast<Op>(i)).name);
  }
  return s + "}";
}

std::span<const std::string_view> gate_set_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const Named& n : NAMED)
      v.push_back(n.name);
    return v;
  }();
  return names;
}

std::optional<GateSet> named_gate_set(std::string_view name) {
  for (const Named& n : NAMED) {
    if (n.name == name)
      return GateSet(n.ops);
  }
  return std::nullopt;
}

// The whole trimmed text is looked up as a named set first, so "nam,h" is read as a list and fails
// on "nam". The `set.empty()` condition makes empty text run the loop once, so it reaches the name
// check.
GateSet parse_gate_set(std::string_view text) {
  text = trimmed(text);
  if (auto named = named_gate_set(text))
    return *named;
  GateSet set;
  while (!text.empty() || set.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view name = trimmed(text.substr(0, comma));
    const auto op = op_named(name);
    // The message lists every non-fence gate name and every named set. It quotes the part of the
    // list not yet consumed.
    if (!op || op_info(*op).fence) {
      std::string known;
      for (unsigned i = 0; i < OP_COUNT; ++i) {
        if (!op_info(static_cast<Op>(i)).fence)
          known += (known.empty() ? "" : ", ") + std::string(op_info(static_cast<Op>(i)).name);
      }
      std::string sets;
      for (std::string_view n : gate_set_names())
        sets += (sets.empty() ? "" : ", ") + std::string(n);
      refuse((name.empty() ? std::string("empty gate name") : "unknown gate '" + std::string(name) + "'") +
             " in the gate set '" + std::string(text) + "' (gates: " + known + "; sets: " + sets + ")");
    }
    set.add(*op);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Needed because the loop would otherwise end quietly on the empty text left after a trailing
    // comma.
    if (comma != std::string_view::npos && trimmed(text).empty())
      refuse("a gate set ends with ','");
  }
  return set;
}

// Stops with an error at the first gate that cannot be translated. Registers and barriers are
// copied unchanged.
Circuit to_gate_set(const Circuit& circuit, const GateSet& set) {
  Circuit out;
  out.qregs = circuit.qregs;
  out.cregs = circuit.cregs;
  out.barriers = circuit.barriers;
  const bool lined = circuit.lines.size() == circuit.gates.size();
  const Translator translator(set);
  out.gates.reserve(circuit.gates.size());
  const bool tagged = circuit.toffoli.size() == circuit.gates.size();
  const auto is_phase_gate = [](Op op) { return op == Op::T || op == Op::TDG || op == Op::RZ || op == Op::U1; };
  for (std::size_t i = 0; i < circuit.gates.size(); ++i) {
    const Gate& g = circuit.gates[i];
    const std::size_t before = out.gates.size();
    if (!translator.gate(g, out.gates)) {
      refuse("no exact translation of " + describe(g) +
             (lined ? " (line " + std::to_string(circuit.lines[i]) + ")" : std::string()) + " into " + set.to_string());
    }
    if (lined)
      out.lines.resize(out.gates.size(), circuit.lines[i]);
    // A Toffoli's phase gate stays tagged when it stays one diagonal gate.
    if (tagged && circuit.toffoli[i] != 0 && out.gates.size() == before + 1 && is_phase_gate(out.gates.back().op)) {
      // Pads the gates before this one, which carry no tag, with 0.
      out.toffoli.resize(out.gates.size(), 0);
      out.toffoli.back() = circuit.toffoli[i];
    }
  }
  // Keeps toffoli parallel to the gates when any tag was kept, and empty otherwise.
  if (!out.toffoli.empty())
    out.toffoli.resize(out.gates.size(), 0);
  return out;
}

// The rows come from the two decomposition tables, then the one-qubit and diagonal rules, then one
// Euler row per one-qubit op. The text of the one-qubit rule follows one_qubit's route order and
// has to be kept in step with it by hand.
std::vector<TranslationRule> translation_rules() {
  std::vector<TranslationRule> rules;
  for (const Decomposition& d : through_cx()) {
    const OpInfo& info = op_info(d.gate);
    rules.push_back({std::string(info.name) + (info.angles ? "(θ)" : "") + " a,b", steps_text(d.steps)});
  }
  for (const Decomposition& d : cx_through()) {
    rules.push_back({std::string("cx a,b (a set with ") + op_info(d.gate).name + ", without cx)", steps_text(d.steps)});
  }
  rules.push_back({"one-qubit U = Rz(a)·Ry(b)·Rz(c), b in [0, π]",
                   "the first that applies: b = 0: D(a+c); set with u3: u2(a,c) when b = π/2 and u2 is in the set, "
                   "else u3(b,a,c); b = π with x: D(c+π−a); x; b = π/2 with sx: D(c−π/2); sx; D(a+π/2); "
                   "b = π/2 with h: D(c+π); h; D(a); with ry: D(c); ry(b); D(a); with rx: D(c−π/2); rx(b); "
                   "D(a+π/2); with sx: D(c); sx; D(b+π); sx; D(a+π); with sxdg: D(c−π); sxdg; D(b−π); sxdg; D(a); "
                   "with h: D(c−π/2); h; D(b); h; D(a+π/2)"});
  rules.push_back({"D(θ) = diag(1, e^{iθ})",
                   "nothing for θ = 0; rz(θ), u1(θ) or u3(0,0,θ) from the set; for θ = kπ/4 the shortest product "
                   "of the set's t, tdg, s, sdg, z; with rx and ry: rx(−π/2); ry(θ); rx(π/2)"});
  for (Op op : {Op::H, Op::X, Op::Y, Op::Z, Op::S, Op::SDG, Op::T, Op::TDG, Op::SX, Op::SXDG, Op::RZ, Op::U1, Op::RX,
                Op::RY, Op::U2, Op::U3}) {
    const OpInfo& info = op_info(op);
    // Indexed by the op's angle count, from 0 to 3.
    static const char* const PARAMS[] = {"", "(θ)", "(φ,λ)", "(θ,φ,λ)"};
    std::string abc;
    switch (op) {
      case Op::RZ:
      case Op::U1:
        abc = "(θ, 0, 0)";
        break;
      case Op::RX:
        abc = "(-pi/2, θ, pi/2)";
        break;
      case Op::RY:
        abc = "(0, θ, 0)";
        break;
      case Op::U2:
        abc = "(φ, pi/2, λ)";
        break;
      case Op::U3:
        abc = "(φ, θ, λ)";
        break;
      default: {
        // Fixed gates take their numbers from euler(); gates with angles got symbolic triples
        // above.
        const Euler e = euler(Gate{op, {}, {}});
        abc = "(" + format_angle(e.a) + ", " + format_angle(e.b) + ", " + format_angle(e.c) + ")";
      }
    }
    rules.push_back({std::string(info.name) + PARAMS[info.angles], "U with (a, b, c) = " + abc});
  }
  return rules;
}

}  // namespace varnok::opt
