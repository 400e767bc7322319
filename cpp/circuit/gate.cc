/*
 * Keeps the process-wide table of gates, into which built-ins are registered first and new fixed
 * or symbolic gates are appended under an exclusive lock. A Gate16 handle is the record's index in
 * that table. Registration of a fixed gate validates the matrix, then returns an existing handle
 * for an identical matrix, refuses a new matrix under a display name already taken, and otherwise
 * appends. Lookups by display name scan under a shared lock and may register a symbolic gate
 * parsed from the name. Adjoints are built by conjugate transpose, registered through the same
 * path and cached in the record.
 */
#include "circuit/gate.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "util/error.h"

namespace varnok {
namespace {

// Handles are 16 bits wide, so the table can hold at most 65536 records.
constexpr std::size_t MAX_GATES = 65536;

/// Append-only table. Records are published with release stores and never change afterwards
/// (except the atomic adjoint cache), so reading a record by handle takes no lock; the
/// reader-writer lock orders registrations against name lookups and table scans.
struct GateTable {
  std::shared_mutex lock;
  std::atomic<std::size_t> count{0};
  // A fixed array of atomic pointers is allocated once, so records never move and a handle can be
  // read without the lock.
  std::unique_ptr<std::atomic<GateData*>[]> records{new std::atomic<GateData*>[MAX_GATES]};

  /// Appends under the exclusive lock held by the caller.
  Gate16 append(std::unique_ptr<GateData> record) {
    // The record pointer is published before the count with release stores; a reader that loads
    // the count with acquire therefore sees every record below it.
    const std::size_t n = count.load(std::memory_order_relaxed);
    check(n < MAX_GATES, "Gate table is full: at most 65536 distinct gates can be registered");
    records[n].store(record.release(), std::memory_order_release);
    count.store(n + 1, std::memory_order_release);
    return Gate16{static_cast<std::uint16_t>(n)};
  }
};

std::unique_ptr<GateData> make_record(std::string name, std::vector<std::string> params, ComplexMatrix matrix) {
  auto rec = std::make_unique<GateData>();
  // The hash and display name are computed before name, params and matrix are moved into the
  // record, which would leave the sources empty.
  rec->hash = gate_record_hash(name, matrix);
  rec->display = gate_display_name(name, params);
  // The matrix has 2^n rows for n qubits, so the trailing zero count of the row count gives the
  // arity: 4 rows give 2, 2 rows give 1.
  rec->nqargs = static_cast<unsigned>(std::countr_zero(matrix.rows));
  rec->name = std::move(name);
  rec->params = std::move(params);
  rec->matrix = std::move(matrix);
  return rec;
}

/// Builds a matrix from entries given row by row.
ComplexMatrix rows_to_matrix(std::size_t n, std::initializer_list<QComplex> row_major) {
  ComplexMatrix m{n, n, std::vector<QComplex>(n * n)};
  // Entries fill row by row: with n = 4 the sixth entry (k = 5) lands at (1, 1). An empty list
  // leaves the zero matrix.
  std::size_t k = 0;
  for (const QComplex& e : row_major) {
    m.at(k / n, k % n) = e;
    ++k;
  }
  return m;
}

ComplexMatrix phase_gate(double re, double im) { return rows_to_matrix(2, {{1, 0}, {0, 0}, {0, 0}, {re, im}}); }

ComplexMatrix diag4(double re, double im) {
  // Starts from the 4x4 zero matrix and sets only the diagonal, with the last diagonal entry
  // taking the given value.
  ComplexMatrix m = rows_to_matrix(4, {});
  m.at(0, 0) = {1, 0};
  m.at(1, 1) = {1, 0};
  m.at(2, 2) = {1, 0};
  m.at(3, 3) = {re, im};
  return m;
}

// The order of these calls fixes the handles of the built-ins; the encoding test expects one
// parameterised rz to be handle 17.
void add_builtins(GateTable& t) {
  const double r = 0.7071067811865476;
  struct Phase {
    double re, im;
  };
  const Phase pi4{0.7071067811865476, 0.7071067811865475};
  const Phase pi8{0.9238795325112867, 0.3826834323650898};
  const Phase pi3{0.5000000000000001, 0.8660254037844386};
  const Phase pi5{0.8090169943749475, 0.5877852522924731};
  const Phase pi16{0.9807852804032304, 0.19509032201612825};
  // Built-ins skip the checks in Gate16::create and go straight to append, and this runs before
  // the table is shared, so no lock is taken.
  const auto add = [&t](const char* name, std::vector<std::string> params, ComplexMatrix m) {
    t.append(make_record(name, std::move(params), std::move(m)));
  };
  add("i", {}, rows_to_matrix(2, {{1, 0}, {0, 0}, {0, 0}, {1, 0}}));
  add("h", {}, rows_to_matrix(2, {{r, 0}, {r, 0}, {r, 0}, {-r, 0}}));
  add("x", {}, rows_to_matrix(2, {{0, 0}, {1, 0}, {1, 0}, {0, 0}}));
  add("z", {}, rows_to_matrix(2, {{1, 0}, {0, 0}, {0, 0}, {-1, 0}}));
  add("y", {}, rows_to_matrix(2, {{0, 0}, {0, -1}, {0, 1}, {0, 0}}));
  add("s", {}, phase_gate(0, 1));
  add("sdg", {}, phase_gate(0, -1));
  add("t", {}, phase_gate(pi4.re, pi4.im));
  add("tdg", {}, phase_gate(pi4.re, -pi4.im));
  add("cx", {},
      rows_to_matrix(4, {{1, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {1, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {1, 0},
                         {0, 0},
                         {0, 0},
                         {1, 0},
                         {0, 0}}));
  add("cz", {}, diag4(-1, 0));
  add("cy", {},
      rows_to_matrix(4, {{1, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {1, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, -1},
                         {0, 0},
                         {0, 0},
                         {0, 1},
                         {0, 0}}));
  add("cs", {}, diag4(0, 1));
  add("csdg", {}, diag4(0, -1));
  add("swap", {},
      rows_to_matrix(4, {{1, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {1, 0},
                         {0, 0},
                         {0, 0},
                         {1, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {0, 0},
                         {1, 0}}));
  add("t1/2", {}, phase_gate(pi8.re, pi8.im));
  add("tdg1/2", {}, phase_gate(pi8.re, -pi8.im));
  add("rz", {"pi/3"}, phase_gate(pi3.re, pi3.im));
  add("rz", {"-pi/3"}, phase_gate(pi3.re, -pi3.im));
  add("rz", {"pi/5"}, phase_gate(pi5.re, pi5.im));
  add("rz", {"-pi/5"}, phase_gate(pi5.re, -pi5.im));
  add("rz", {"pi/16"}, phase_gate(pi16.re, pi16.im));
  add("rz", {"-pi/16"}, phase_gate(pi16.re, -pi16.im));
  // IBM's native gates: sx = √X = ½[[1+i, 1−i], [1−i, 1+i]], and the echoed cross-resonance gate
  // (X⊗I − Y⊗X)/√2 with the first qubit the high bit (Qiskit's ECR on (q0, q1), whose own matrix is
  // written with q0 as the low bit). ecr is its own inverse.
  add("sx", {}, rows_to_matrix(2, {{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}}));
  add("sxdg", {}, rows_to_matrix(2, {{0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}}));
  add("ecr", {},
      rows_to_matrix(4, {{0, 0},
                         {0, 0},
                         {r, 0},
                         {0, r},
                         {0, 0},
                         {0, 0},
                         {0, r},
                         {r, 0},
                         {r, 0},
                         {0, -r},
                         {0, 0},
                         {0, 0},
                         {0, -r},
                         {r, 0},
                         {0, 0},
                         {0, 0}}));
}

GateTable& table() {
  // The function-local static is initialised once, even with concurrent first callers, so the
  // built-ins are added exactly once; the table is never freed.
  static GateTable* t = [] {
    auto* made = new GateTable;  // lives for the whole process
    add_builtins(*made);
    return made;
  }();
  return *t;
}

// Entries are compared for exact equality; this decides whether a new gate reuses an existing
// handle.
bool same_quantised_matrix(const ComplexMatrix& a, const ComplexMatrix& b) {
  return a.rows == b.rows && a.cols == b.cols && a.data == b.data;
}

}  // namespace

std::uint64_t gate_record_hash(const std::string& name, const ComplexMatrix& matrix) {
  SipHasher13 h;
  // A matrix with rows and columns is hashed by its shape and entries, so gates with the same
  // matrix collide whatever their names; otherwise the name and a trailing byte are hashed.
  if (matrix.rows > 0 && matrix.cols > 0) {
    h.write_usize(matrix.rows);
    h.write_usize(matrix.cols);
    for (const QComplex& e : matrix.data) {
      e.hash(h);
    }
  } else {
    h.write_str(name);
    h.write_u8(0xff);
  }
  return h.finish();
}

// "rz" with params {"pi/3"} gives "rz(pi/3)"; several params are joined by ", ", and no params
// give the bare name.
std::string gate_display_name(const std::string& name, const std::vector<std::string>& params) {
  if (params.empty()) {
    return name;
  }
  std::string s = name + "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i != 0) {
      s += ", ";
    }
    s += params[i];
  }
  s += ')';
  return s;
}

double unitarity_deviation(const ComplexMatrix& m) {
  const std::size_t n = m.rows;
  double worst = 0;
  // M†M is Hermitian, so only entries with j >= i are computed; the result is the largest distance
  // of any such entry from the identity.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      // Entry (i, j) of M^† M: column i conjugated against column j.
      double re = 0;
      double im = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const QComplex& a = m.at(k, i);
        const QComplex& b = m.at(k, j);
        re += a.re.v * b.re.v + a.im.v * b.im.v;
        im += a.re.v * b.im.v - a.im.v * b.re.v;
      }
      // d is the complex distance of entry (i, j) from 1 on the diagonal and from 0 elsewhere.
      const double d = std::hypot(re - (i == j ? 1.0 : 0.0), im);
      if (!(d <= worst)) {
        worst = d;  // NaN from overflowing entries is kept, and refused
      }
    }
  }
  return worst;
}

Gate16 Gate16::create(std::string name, std::vector<std::string> params, ComplexMatrix matrix) {
  // A symbolic family's name with a parameter naming a symbol is a symbolic gate; a fixed matrix
  // under such a name would stand in for it in files.
  if (symbolic_family_named(name)) {
    // The refusal applies only when the name belongs to a symbolic family and some parameter names
    // a symbol; other parameters are allowed.
    for (const std::string& p : params) {
      if (names_symbol(p)) {
        refuse("gate " + gate_display_name(name, params) +
               " names a symbol, so it cannot have a fixed matrix; the symbolic gates of " + symbolic_family_list() +
               " are found by name (e.g. rz(p0), u3(p0,p1,p2))");
      }
    }
  }
  const std::size_t n = matrix.rows;
  // (n & (n - 1)) == 0 holds only for powers of two, and n != 0 excludes the empty matrix.
  check(n != 0 && (n & (n - 1)) == 0, "Matrix must have a number of rows that is a power of two");
  check(matrix.cols == n, "Matrix must be squared");
  check(matrix.data.size() == n * n, "Matrix data does not match its shape");
  for (const QComplex& e : matrix.data) {
    check(std::isfinite(e.re.v) && std::isfinite(e.im.v), "Matrix entries must be finite");
  }
  // Every class, key and check assumes a unitary; anything else would yield "classes" that
  // every later check accepts.
  if (const double deviation = unitarity_deviation(matrix); !(deviation <= UNITARY_TOLERANCE)) {
    char shown[64];
    // The deviation is shown with three significant digits.
    std::snprintf(shown, sizeof shown, "%.3g", deviation);
    refuse("Gate " + name + ": the matrix is not unitary (its product with its adjoint differs from the " +
           "identity by " + shown + " in an entry; at most 1e-6 is taken for rounding)");
  }
  // The record is built outside the lock; only the table scan and the append below need it.
  auto rec = make_record(std::move(name), std::move(params), std::move(matrix));

  GateTable& t = table();
  // The exclusive lock makes the duplicate scans and the append one step, so two threads
  // registering the same matrix get the same handle.
  std::unique_lock guard(t.lock);
  const std::size_t count = t.count.load(std::memory_order_relaxed);
  // A matrix already in the table returns that gate's handle even when the new name differs; the
  // new name and params are then discarded.
  for (std::size_t i = 0; i < count; ++i) {
    const GateData& other = *t.records[i].load(std::memory_order_relaxed);
    if (other.hash == rec->hash && same_quantised_matrix(other.matrix, rec->matrix)) {
      return Gate16{static_cast<std::uint16_t>(i)};
    }
  }
  // Files and plain data name gates by display name, so a second gate under a taken name would
  // reload as the first one.
  for (std::size_t i = 0; i < count; ++i) {
    if (t.records[i].load(std::memory_order_relaxed)->display == rec->display) {
      fail("A different gate is already registered under the display name " + rec->display);
    }
  }
  // Append checks that the table still has room and throws when it is full.
  return t.append(std::move(rec));
}

Gate16 Gate16::create_symbolic(const SymbolicGate& gate) {
  unsigned used = 0;
  for (unsigned a = 0; a < gate.nangles(); ++a) {
    const SymbolExpr& e = gate.angles[a];
    // Each angle must name symbols below MAX_SYMBOLS, and a sum must not name its second symbol
    // before its first.
    if (e.first >= MAX_SYMBOLS || (e.is_sum() && (e.second >= MAX_SYMBOLS || e.second < e.first))) {
      refuse("gate " + std::string(family_spec(gate.family).name) + ": an angle names a symbol past p7");
    }
    // The masks of earlier angles accumulate in used, so a symbol appearing in two angles is
    // refused.
    if ((used & e.mask()) != 0) {
      refuse("gate " + gate.display() + " uses a symbol in two angles; each symbol may be used once");
    }
    used |= e.mask();
  }
  auto rec = std::make_unique<GateData>();
  rec->name = family_spec(gate.family).name;
  rec->params = gate.params();
  rec->display = gate.display();
  // The record's matrix is left as constructed, so the hash depends on the display name and the
  // matrix state of a fresh GateData.
  rec->hash = gate_record_hash(rec->display, rec->matrix);
  rec->nqargs = gate.nqubits();
  rec->symbolic_gate = gate;
  if (const std::optional<SymbolicAngle> rotation = gate.rotation()) {
    rec->symbolic = rotation;
  }
  rec->symbol_mask = gate.mask();

  GateTable& t = table();
  // Symbolic gates are deduplicated by display name only, under the same exclusive lock as fixed
  // gates.
  std::unique_lock guard(t.lock);
  const std::size_t count = t.count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    const GateData& other = *t.records[i].load(std::memory_order_relaxed);
    if (other.display == rec->display) {
      // Fixed gates cannot take a symbolic display name, so a match is this very gate.
      check(other.symbolic_gate == rec->symbolic_gate, "a fixed gate holds a symbolic display name");
      return Gate16{static_cast<std::uint16_t>(i)};
    }
  }
  return t.append(std::move(rec));
}

std::optional<Gate16> Gate16::from_name(std::string_view display) {
  {
    GateTable& t = table();
    std::shared_lock guard(t.lock);
    const std::size_t count = t.count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      if (t.records[i].load(std::memory_order_acquire)->display == display) {
        return Gate16{static_cast<std::uint16_t>(i)};
      }
    }
  }
  // A name not in the table may still be a symbolic display name; parsing it registers the gate,
  // so a lookup can grow the table.
  if (const std::optional<SymbolicGate> gate = parse_symbolic_display(display)) {
    return create_symbolic(*gate);
  }
  return std::nullopt;
}

std::size_t Gate16::table_size() { return table().count.load(std::memory_order_acquire); }

const GateData& Gate16::data() const {
  GateTable& t = table();
  // A handle at or beyond the published count is refused rather than read from an unpublished
  // slot.
  if (idx >= t.count.load(std::memory_order_acquire)) [[unlikely]] {
    fail("Unknown gate handle " + std::to_string(idx));
  }
  return *t.records[idx].load(std::memory_order_acquire);
}

void Gate16::refuse_symbolic(const char* why) const { refuse("gate " + display() + " " + why); }

Gate16 Gate16::adjoint() const {
  const GateData& rec = data();
  if (rec.symbolic_gate) {
    refuse_symbolic("has a symbolic angle and no adjoint gate: its negated angle cannot be written");
  }
  // A negative cached value means no adjoint has been computed yet for this record.
  const std::int32_t cached = rec.adjoint.load(std::memory_order_acquire);
  if (cached >= 0) {
    return Gate16{static_cast<std::uint16_t>(cached)};
  }
  const std::size_t n = rec.matrix.rows;
  // The adjoint is the conjugate transpose: entry (r, c) becomes the conjugate at (c, r).
  ComplexMatrix adj{n, n, std::vector<QComplex>(n * n)};
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const QComplex& e = rec.matrix.at(r, c);
      adj.at(c, r) = QComplex{e.re, -e.im};
    }
  }
  // The adjoint takes the name with a dagger appended and the same params; since create reuses any
  // gate with an identical matrix, the handle returned may belong to a gate of another name.
  const Gate16 result = create(rec.name + "\u2020", rec.params, std::move(adj));
  // Two threads racing here compute the same handle, so either store is right.
  const_cast<GateData&>(rec).adjoint.store(result.idx, std::memory_order_release);
  return result;
}

std::string Gate16::debug() const { return "Gate(" + std::to_string(idx) + " -> " + display() + ")"; }

}  // namespace varnok
