/*
 * Turns an Op into its row of a constant table (name, qubit and angle counts, fence flag) and
 * finds the Op for a name.
 */
#include "optimize/circuit.h"

namespace varnok::opt {

namespace {

// Rows follow Op's declaration order, because both functions convert directly between index and
// enumerator; for example, row 10 is cx, which is Op::CX.
constexpr std::array<OpInfo, OP_COUNT> INFO = {{
    {"h", 1, 0, false},      {"x", 1, 0, false},      {"y", 1, 0, false},    {"z", 1, 0, false},
    {"s", 1, 0, false},      {"sdg", 1, 0, false},    {"t", 1, 0, false},    {"tdg", 1, 0, false},
    {"sx", 1, 0, false},     {"sxdg", 1, 0, false},   {"cx", 2, 0, false},   {"cz", 2, 0, false},
    {"ecr", 2, 0, false},    {"swap", 2, 0, false},   {"rz", 1, 1, false},   {"rx", 1, 1, false},
    {"ry", 1, 1, false},     {"u1", 1, 1, false},     {"u2", 1, 2, false},   {"u3", 1, 3, false},
    {"rxx", 2, 1, false},    {"ryy", 2, 1, false},    {"rzz", 2, 1, false},  {"cp", 2, 1, false},
    {"barrier", 0, 0, true}, {"measure", 1, 0, true}, {"reset", 1, 0, true},
}};

}  // namespace

const OpInfo& op_info(Op op) { return INFO[static_cast<unsigned>(op)]; }

std::optional<Op> op_named(std::string_view name) {
  // "p" is accepted before the scan, because the table names that gate only as u1.
  if (name == "p") {
    return Op::U1;
  }
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    if (name == INFO[i].name) {
      return static_cast<Op>(i);
    }
  }
  return std::nullopt;
}

}  // namespace varnok::opt
