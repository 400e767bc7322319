#include "optimize/passes.h"

#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include "optimize/unitary.h"

namespace varnok::opt {

namespace {

using M2 = std::array<Complex, 4>;  // row-major

M2 mul(const M2& a, const M2& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}

M2 matrix_of(Op op, const std::array<double, 3>& angle) {
  const std::vector<Complex> m = gate_matrix(Gate{op, {0, 0}, angle});
  return {m[0], m[1], m[2], m[3]};
}

bool equal_up_to_phase(const M2& a, const M2& b) {
  // The phase from the larger entry of b's first column, then every entry compared.
  const int k = std::abs(b[0]) >= std::abs(b[2]) ? 0 : 2;
  if (std::abs(b[k]) < 1e-6) {
    return false;
  }
  const Complex phase = a[k] / b[k];
  if (std::abs(std::abs(phase) - 1) > 1e-9) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (std::abs(a[i] - phase * b[i]) > 1e-9) {
      return false;
    }
  }
  return true;
}

/// (a, b, c) with u ∝ Rz(a)·Ry(b)·Rz(c), textbook rotations.
std::array<double, 3> zyz(const M2& u) {
  const Complex det = u[0] * u[3] - u[1] * u[2];
  const Complex s = std::sqrt(det);
  const M2 v = {u[0] / s, u[1] / s, u[2] / s, u[3] / s};
  const double b = 2 * std::atan2(std::abs(v[2]), std::abs(v[0]));
  const double sum = 2 * std::arg(v[3]);   // a + c, where cos(b/2) is not 0
  const double diff = 2 * std::arg(v[2]);  // a − c, where sin(b/2) is not 0
  if (std::abs(v[2]) < 1e-12) {
    return {sum, b, 0};
  }
  if (std::abs(v[0]) < 1e-12) {
    return {diff, b, 0};
  }
  return {(sum + diff) / 2, b, (sum - diff) / 2};
}

}  // namespace

PassStats resynthesize_one_qubit_runs(Dag& dag, const GateSet& set, const Cost& cost) {
  PassStats stats;
  const EulerSynth synth(set);
  std::vector<std::uint32_t> run, created;
  std::vector<Gate> fresh;
  std::vector<Dag::NewGate> repl;
  for (std::uint32_t wire = 0; wire < dag.qubits(); ++wire) {
    // Walk the wire from its input; a run ends at anything that is not a one-qubit gate.
    std::uint32_t id = dag.node(dag.input(wire)).next[0];
    for (;;) {
      run.clear();
      while (dag.node(id).kind == Dag::Kind::GATE && dag.node(id).wires == 1) {
        run.push_back(id);
        id = dag.node(id).next[0];
      }
      if (run.size() >= 2) {
        ++stats.runs;
        M2 u = {1, 0, 0, 1};
        std::int64_t before = 0;
        for (const std::uint32_t g : run) {
          const Dag::Node& n = dag.node(g);
          u = mul(matrix_of(n.op, n.angle), u);
          before += cost.gate(n.op, n.angle.data());
        }
        const auto [a, b, c] = zyz(u);
        fresh.clear();
        if (synth.emit(a, b, c, wire, fresh)) {
          std::int64_t after = 0;
          M2 check = {1, 0, 0, 1};
          for (const Gate& g : fresh) {
            after += cost.gate(g.op, g.angle.data());
            check = mul(matrix_of(g.op, g.angle), check);
          }
          if (after < before && equal_up_to_phase(check, u)) {
            repl.clear();
            for (const Gate& g : fresh) {
              repl.push_back({g.op, {wire, 0}, g.angle});
            }
            dag.replace(run, repl, created);
            ++stats.rewrites;
          }
        }
      }
      const Dag::Node& stop = dag.node(id);
      if (stop.kind == Dag::Kind::OUTPUT) {
        break;
      }
      id = stop.next[stop.slot_of(wire)];
    }
  }
  return stats;
}

}  // namespace varnok::opt
