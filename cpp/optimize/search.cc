#include "optimize/search.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "optimize/passes.h"
#include "optimize/rules.h"
#include "optimize/worklist.h"
#include "state/rng.h"
#include "util/error.h"
#include "util/thread_pool.h"

namespace varnok::opt {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t NONE = UINT32_MAX;
/// Steps between looks at the stop flag (and, on the calling thread, at the clock).
constexpr std::uint64_t POLL_STEPS = 32;
/// Gates a pass walks in about the time of one step (measured with the Nam rules).
constexpr std::uint64_t PASS_GATES_PER_STEP = 16;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t epoch, std::uint64_t window, std::uint64_t chain) {
  return mix(mix(mix(mix(seed) ^ epoch) ^ window) ^ chain);
}

/// Shared by the threads of one phase.
struct Control {
  std::atomic<bool> stop{false};
};

/// What one chain on one window produced: its cheapest state in the circuit's numbering.
struct ChainOut {
  std::vector<Gate> gates;
  std::int64_t cost_before = 0, cost = 0;
  std::uint64_t steps = 0, accepted = 0, descents = 0, pass_rewrites = 0;
};

/// One thread's state: scratch reused across windows, so that steps allocate nothing once warm.
class Worker {
 public:
  Worker(const RuleIndex& index, const Cost& cost, const RewriteSearchOptions& options, std::uint32_t qubits,
         std::uint32_t clbits, std::size_t barrier_lists)
      : cost_(cost),
        options_(options),
        matcher_(index),
        qmap_(qubits, NONE),
        cmap_(clbits, NONE),
        bmap_(barrier_lists, NONE) {
    radius_ = options.descent_radius;
    inv_temperature_ = options.temperature > 0 ? 1 / options.temperature : 0;
  }

  /// Runs one chain of `steps` steps on operations [begin, end) of `circuit`. `poll` (the calling
  /// thread's, or empty) is called every few steps.
  void run(const Circuit& circuit, std::size_t begin, std::size_t end, std::uint64_t stream, std::uint64_t steps,
           const Control& control, const std::function<void()>& poll, ChainOut& out);

 private:
  void build_local(const Circuit& circuit, std::size_t begin, std::size_t end);
  void emit(const Circuit& local_out, std::vector<Gate>& gates) const;
  std::int64_t descend(Dag& dag, std::uint64_t& descents);
  /// The descent from every gate of the window, after a pass changed it in places of its own.
  std::int64_t descend_all(Dag& dag, std::uint64_t& descents);
  std::int64_t match_delta(const Dag& dag, const Match& m);
  /// Whether the coupling admits the rewrite of `m` into `repl_`.
  bool coupled(const Dag& dag, const Match& m) const {
    return options_.coupling == nullptr || options_.coupling->admits(dag, m, repl_, qback_);
  }

  const Cost& cost_;
  const RewriteSearchOptions& options_;
  Matcher matcher_;
  unsigned radius_ = 2;
  double inv_temperature_ = 0;

  // Global → local numbering and back, reset after each window.
  std::vector<std::uint32_t> qmap_, cmap_, bmap_;
  std::vector<std::uint32_t> qback_, cback_, bback_;
  Circuit local_;

  std::vector<Dag::NewGate> repl_;
  std::vector<std::uint32_t> created_, seeds_;
  Worklist work_;
  Neighbourhood near_;
};

void Worker::build_local(const Circuit& circuit, std::size_t begin, std::size_t end) {
  qback_.clear();
  cback_.clear();
  bback_.clear();
  auto qubit = [&](std::uint32_t q) {
    if (qmap_[q] == NONE) {
      qmap_[q] = static_cast<std::uint32_t>(qback_.size());
      qback_.push_back(q);
    }
    return qmap_[q];
  };
  local_.qregs.clear();
  local_.cregs.clear();
  local_.barriers.clear();
  local_.lines.clear();
  local_.gates.clear();
  for (std::size_t i = begin; i < end; ++i) {
    Gate g = circuit.gates[i];
    if (g.op == Op::BARRIER) {
      std::uint32_t& b = bmap_[g.q[0]];
      if (b == NONE) {
        b = static_cast<std::uint32_t>(bback_.size());
        bback_.push_back(g.q[0]);
        std::vector<std::uint32_t> list;
        list.reserve(circuit.barriers[g.q[0]].size());
        for (const std::uint32_t q : circuit.barriers[g.q[0]]) {
          list.push_back(qubit(q));
        }
        local_.barriers.push_back(std::move(list));
      }
      g.q[0] = b;
    } else if (g.op == Op::MEASURE) {
      g.q[0] = qubit(g.q[0]);
      std::uint32_t& c = cmap_[g.q[1]];
      if (c == NONE) {
        c = static_cast<std::uint32_t>(cback_.size());
        cback_.push_back(g.q[1]);
      }
      g.q[1] = c;
    } else {
      g.q[0] = qubit(g.q[0]);
      if (op_info(g.op).qubits == 2) {
        g.q[1] = qubit(g.q[1]);
      }
    }
    local_.gates.push_back(g);
  }
  local_.qregs.push_back({"q", static_cast<std::uint32_t>(std::max<std::size_t>(qback_.size(), 1))});
  if (!cback_.empty()) {
    local_.cregs.push_back({"c", static_cast<std::uint32_t>(cback_.size())});
  }
  for (const std::uint32_t q : qback_) {
    qmap_[q] = NONE;
  }
  for (const std::uint32_t c : cback_) {
    cmap_[c] = NONE;
  }
  for (const std::uint32_t b : bback_) {
    bmap_[b] = NONE;
  }
}

void Worker::emit(const Circuit& local_out, std::vector<Gate>& gates) const {
  gates.clear();
  gates.reserve(local_out.gates.size());
  for (Gate g : local_out.gates) {
    if (g.op == Op::BARRIER) {
      g.q[0] = bback_[g.q[0]];
    } else if (g.op == Op::MEASURE) {
      g.q[0] = qback_[g.q[0]];
      g.q[1] = cback_[g.q[1]];
    } else {
      g.q[0] = qback_[g.q[0]];
      if (op_info(g.op).qubits == 2) {
        g.q[1] = qback_[g.q[1]];
      }
    }
    gates.push_back(g);
  }
}

std::int64_t Worker::match_delta(const Dag& dag, const Match& m) {
  std::int64_t delta = 0;
  for (unsigned g = 0; g < m.gates; ++g) {
    const Dag::Node& n = dag.node(m.nodes[g]);
    delta -= cost_.gate(n.op, n.angle.data());
  }
  matcher_.replacement(dag, m, repl_);
  for (const Dag::NewGate& g : repl_) {
    delta += cost_.gate(g.op, g.angle.data());
  }
  return delta;
}

/// Applies cost-lowering rewrites at the gates on the worklist (and near what they change) until
/// none is left, as the greedy phase does; returns the change of cost (≤ 0).
std::int64_t Worker::descend(Dag& dag, std::uint64_t& descents) {
  std::int64_t total = 0;
  std::uint32_t anchor;
  while (work_.pop(anchor)) {
    const Dag::Node& a = dag.node(anchor);
    if (a.kind != Dag::Kind::GATE) {
      continue;
    }
    seeds_.clear();
    if (is_identity_gate(a.op, a.angle.data())) {
      for (unsigned k = 0; k < a.wires; ++k) {
        seeds_.push_back(a.prev[k]);
        seeds_.push_back(a.next[k]);
      }
      total -= cost_.gate(a.op, a.angle.data());
      dag.remove(anchor);
      ++descents;
      near_.push(dag, seeds_, radius_, work_);
      continue;
    }
    const std::span<const Match> found = matcher_.matches_at(dag, anchor);
    const Match* best = nullptr;
    std::int64_t best_delta = 0;
    for (const Match& m : found) {
      std::int64_t removed = 0;
      for (unsigned g = 0; g < m.gates; ++g) {
        const Dag::Node& n = dag.node(m.nodes[g]);
        removed += cost_.gate(n.op, n.angle.data());
      }
      if (-removed >= best_delta) {
        continue;  // even an empty replacement would not do better
      }
      const std::int64_t delta = match_delta(dag, m);
      if (delta < best_delta && coupled(dag, m)) {
        best_delta = delta;
        best = &m;
      }
    }
    if (best == nullptr) {
      continue;
    }
    const Match chosen = *best;
    for (unsigned g = 0; g < chosen.gates; ++g) {
      const Dag::Node& n = dag.node(chosen.nodes[g]);
      for (unsigned k = 0; k < n.wires; ++k) {
        seeds_.push_back(n.prev[k]);
        seeds_.push_back(n.next[k]);
      }
    }
    matcher_.apply(dag, chosen, created_);
    total += best_delta;
    ++descents;
    seeds_.insert(seeds_.end(), created_.begin(), created_.end());
    near_.push(dag, seeds_, radius_, work_);
  }
  return total;
}

std::int64_t Worker::descend_all(Dag& dag, std::uint64_t& descents) {
  for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
    if (dag.node(id).kind == Dag::Kind::GATE) {
      work_.push(id);
    }
  }
  return descend(dag, descents);
}

void Worker::run(const Circuit& circuit, std::size_t begin, std::size_t end, std::uint64_t stream, std::uint64_t steps,
                 const Control& control, const std::function<void()>& poll, ChainOut& out) {
  build_local(circuit, begin, end);
  Dag dag(local_);
  Rng64 rng(stream);
  std::int64_t current = cost_.of(dag);
  std::int64_t best = current;
  out.cost_before = current;
  // The cheapest state is copied only when the chain is about to leave it for a costlier one, and
  // only when it changed since the last copy; the current state stands for it while it is as cheap.
  std::optional<Dag> snapshot;
  bool changed_since_snapshot = true;
  std::uint64_t accepted = 0, descents = 0, pass_rewrites = 0, passes_work = 0;
  const bool passes_on = !options_.set.empty() &&
                         (options_.pass_euler || options_.pass_rotations || options_.pass_kak) &&
                         options_.pass_every != 0;
  std::uint64_t step = 0;
  for (; step < steps; ++step) {
    if (step % POLL_STEPS == 0) {
      if (poll) {
        poll();
      }
      if (control.stop.load(std::memory_order_relaxed)) {
        break;
      }
    }
    if (dag.gate_count() == 0) {
      break;
    }
    // A gate uniformly: ids are dense (freed ones are reused), so few draws miss.
    std::uint32_t anchor = Dag::NIL;
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto id = static_cast<std::uint32_t>(rng.next_u64() % dag.capacity());
      if (dag.node(id).kind == Dag::Kind::GATE) {
        anchor = id;
        break;
      }
    }
    if (anchor == Dag::NIL) {
      continue;
    }
    const std::span<const Match> found = matcher_.matches_at(dag, anchor);
    if (found.empty()) {
      continue;
    }
    const Match chosen = found[rng.next_u64() % found.size()];
    const std::int64_t delta = match_delta(dag, chosen);  // leaves the replacement in repl_
    if (!coupled(dag, chosen)) {
      continue;
    }
    if (delta > 0) {
      if (inv_temperature_ == 0) {
        continue;
      }
      // Split the packed sum into its primary and secondary parts (the secondary is below 2^31).
      const std::int64_t primary = (delta + (Cost::PRIMARY >> 1)) >> 32;
      const std::int64_t secondary = delta - primary * Cost::PRIMARY;
      const double energy = static_cast<double>(primary) * options_.primary_units + static_cast<double>(secondary);
      if (rng.next_unit() >= std::exp(-energy * inv_temperature_)) {
        continue;
      }
      if (current == best && changed_since_snapshot) {
        if (snapshot) {
          *snapshot = dag;  // reuses the copy's storage
        } else {
          snapshot.emplace(dag);
        }
        changed_since_snapshot = false;
      }
    }
    seeds_.clear();
    for (unsigned g = 0; g < chosen.gates; ++g) {
      const Dag::Node& n = dag.node(chosen.nodes[g]);
      for (unsigned k = 0; k < n.wires; ++k) {
        seeds_.push_back(n.prev[k]);
        seeds_.push_back(n.next[k]);
      }
    }
    dag.replace({chosen.nodes.data(), chosen.gates}, repl_, created_);
    ++accepted;
    changed_since_snapshot = true;
    current += delta;
    seeds_.insert(seeds_.end(), created_.begin(), created_.end());
    near_.push(dag, seeds_, radius_, work_);
    current += descend(dag, descents);
    if (passes_on && accepted % options_.pass_every == 0) {
      // A pass walks the whole window whether or not it finds anything: about a step's work per
      // PASS_GATES_PER_STEP gates. That work counts against the search's budget (`passes_work`) but
      // does not shorten the chain, whose length in rewrites is what lets it climb out of a minimum.
      const std::uint64_t walk = dag.gate_count() / PASS_GATES_PER_STEP;
      std::uint64_t made = 0;
      if (options_.pass_rotations) {
        made += merge_rotations(dag, options_.set, cost_).rewrites;
        passes_work += walk;
      }
      if (options_.pass_euler) {
        made += resynthesize_one_qubit_runs(dag, options_.set, cost_).rewrites;
        passes_work += walk;
      }
      // Writing two-qubit blocks again costs about a step per gate of the window (an eigen-solve per
      // block): taken 16 times less often.
      if (options_.pass_kak && accepted % (16 * options_.pass_every) == 0) {
        made += resynthesize_two_qubit_blocks(dag, options_.set, cost_).rewrites;
        passes_work += dag.gate_count();
      }
      if (made != 0) {
        // The descent from every gate after a pass is the chain's own work.
        pass_rewrites += made;
        current = cost_.of(dag);
        current += descend_all(dag, descents);
        step += dag.gate_count();
      }
    }
    best = std::min(best, current);
  }
  const Dag& result = current <= best ? dag : *snapshot;
  emit(result.to_circuit(), out.gates);
  out.cost = best;
  // Every step counts, with or without a match, and the passes' walks: the budget is the work done.
  out.steps = step + passes_work;
  out.accepted = accepted;
  out.descents = descents;
  out.pass_rewrites = pass_rewrites;
}

}  // namespace

RewriteSearchResult rewrite_search(const Circuit& circuit, const RuleIndex& index, const Cost& cost,
                                   const RewriteSearchOptions& options) {
  if (!std::isfinite(options.budget_seconds) || options.budget_seconds < 0) {
    refuse("search budget must be a finite number of seconds, at least 0");
  }
  if (options.budget_seconds == 0 && options.max_rounds == 0 && options.max_steps == 0) {
    refuse("search needs a time budget, a round limit or a step limit");
  }
  if (options.window_gates < 2) {
    refuse("search windows need at least 2 operations");
  }
  if (options.windows_per_round == 0) {
    refuse("search rounds need at least one window");
  }
  if (!std::isfinite(options.temperature) || options.temperature < 0 || !std::isfinite(options.primary_units) ||
      options.primary_units < 0) {
    refuse("search temperature and primary units must be finite and at least 0");
  }
  const auto wall_start = Clock::now();
  const double caller_cpu_start = thread_cpu_seconds();
  {
    const Dag validate(circuit);  // refuses what the graph refuses
  }
  const unsigned threads = options.threads != 0 ? options.threads : static_cast<unsigned>(pool_size());

  RewriteSearchResult result;
  result.circuit = circuit;
  result.circuit.lines.clear();  // gates are rewritten and reordered
  result.cost_before = cost.of(circuit);
  result.cost = result.cost_before;

  Control control;
  double workers_cpu = 0;  // CPU seconds of the helper threads in rounds done
  auto cpu_used = [&] { return thread_cpu_seconds() - caller_cpu_start + workers_cpu; };
  auto last_poll = Clock::now();
  auto last_progress = Clock::time_point{};
  std::uint64_t steps_done = 0;
  std::int64_t best_known = result.cost;
  auto report = [&] {
    if (!options.progress) {
      return;
    }
    last_progress = Clock::now();
    RewriteSearchProgress p;
    p.best_cost = best_known;
    p.steps = steps_done;
    p.rounds = result.rounds;
    p.cpu_seconds = cpu_used();
    p.wall_seconds = std::chrono::duration<double>(last_progress - wall_start).count();
    options.progress(p);
  };
  auto stop_requested = [&] {
    return (options.stop != nullptr && options.stop->load(std::memory_order_relaxed)) ||
           (options.should_stop && options.should_stop());
  };
  // On the calling thread only: stop requests and progress, time-gated.
  const std::function<void()> caller_poll = [&] {
    const auto now = Clock::now();
    if (now - last_poll < std::chrono::milliseconds(20)) {
      return;
    }
    last_poll = now;
    if (stop_requested()) {
      control.stop.store(true, std::memory_order_relaxed);
    }
    if (options.progress && now - last_progress >= std::chrono::milliseconds(250)) {
      report();
    }
  };

  std::vector<std::unique_ptr<Worker>> workers;
  auto worker = [&](unsigned t) -> Worker& { return *workers[t]; };
  for (unsigned t = 0; t < threads; ++t) {
    workers.push_back(
        std::make_unique<Worker>(index, cost, options, circuit.qubits(), circuit.clbits(), circuit.barriers.size()));
  }

  struct Window {
    std::size_t begin, end;
  };
  std::vector<Window> windows;
  std::vector<ChainOut> outs;
  std::vector<std::uint8_t> done_window;
  std::vector<Gate> stitched;
  bool finished = stop_requested();
  result.stopped = finished;
  const std::size_t W = options.window_gates;
  while (!finished) {
    const std::vector<Gate>& gates = result.circuit.gates;
    const std::size_t n = gates.size();
    if (n < 2) {
      break;  // nothing any rule can match
    }
    // The cut: windows of W operations from a shifted start, so consecutive epochs cut elsewhere.
    // A barrier on several qubits is a node per qubit in the graph, so a rewrite that is convex there
    // could still pass a gate through the barrier on one wire and back on another; such barriers are
    // left between windows instead.
    windows.clear();
    std::size_t cap = result.epochs == 0 || n <= W ? W : 1 + mix(options.seed ^ mix(result.epochs)) % W;
    std::size_t open = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Gate& g = gates[i];
      if (g.op == Op::BARRIER && result.circuit.barriers[g.q[0]].size() >= 2) {
        if (open < i) {
          windows.push_back({open, i});
        }
        open = i + 1;
        cap = W;
      } else if (i - open == cap) {
        windows.push_back({open, i});
        open = i;
        cap = W;
      }
    }
    if (open < n) {
      windows.push_back({open, n});
    }
    if (windows.empty()) {
      break;
    }
    const std::size_t chains = std::max<std::size_t>(1, threads / windows.size());
    outs.assign(windows.size() * chains, ChainOut{});
    done_window.assign(windows.size(), 0);
    std::size_t next_window = 0;
    while (next_window < windows.size()) {
      // One round: the next windows, every chain of each, as tasks any thread may take.
      const std::size_t first = next_window;
      const std::size_t last = std::min(windows.size(), first + options.windows_per_round);
      const std::size_t tasks = (last - first) * chains;
      const double round_start_cpu = cpu_used();
      std::atomic<std::size_t> next_task{0};
      std::atomic<std::size_t> tasks_done{0};
      std::vector<std::exception_ptr> errors(threads);
      std::atomic<bool> failed{false};
      std::vector<double> cpu(threads, 0);
      auto body = [&](unsigned t) {
        const double start = thread_cpu_seconds();
        try {
          for (;;) {
            const std::size_t k = next_task.fetch_add(1);
            if (k >= tasks) {
              break;
            }
            const std::size_t w = first + k / chains;
            const std::size_t c = k % chains;
            const Window& win = windows[w];
            const std::uint64_t steps = std::uint64_t{options.steps_per_gate} * (win.end - win.begin);
            worker(t).run(result.circuit, win.begin, win.end, stream_seed(options.seed, result.epochs, w, c), steps,
                          control, t == 0 ? caller_poll : std::function<void()>{}, outs[w * chains + c]);
            tasks_done.fetch_add(1);
          }
        } catch (...) {
          errors[t] = std::current_exception();
          failed.store(true);
          control.stop.store(true);
          next_task.store(tasks);
        }
        cpu[t] = thread_cpu_seconds() - start;
      };
      std::vector<std::thread> helpers;
      for (unsigned t = 1; t < threads && t < tasks; ++t) {
        try {
          helpers.emplace_back(body, t);
        } catch (const std::system_error&) {
          break;  // the system refused a thread: the others take its tasks
        }
      }
      body(0);
      // Stay responsive while the helpers finish their last windows.
      while (!helpers.empty() && tasks_done.load() < tasks && !failed.load()) {
        caller_poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      for (std::thread& h : helpers) {
        h.join();
      }
      for (unsigned t = 1; t < threads; ++t) {
        workers_cpu += cpu[t];
      }
      for (const auto& e : errors) {
        if (e) {
          std::rethrow_exception(e);
        }
      }
      // Each window keeps its cheapest chain (the first among equals).
      for (std::size_t w = first; w < last; ++w) {
        std::size_t pick = w * chains;
        for (std::size_t c = 0; c < chains; ++c) {
          ChainOut& o = outs[w * chains + c];
          result.steps += o.steps;
          result.accepted += o.accepted;
          result.descents += o.descents;
          pick = o.cost < outs[pick].cost ? w * chains + c : pick;
        }
        result.pass_rewrites += outs[pick].pass_rewrites;
        if (pick != w * chains) {
          std::swap(outs[w * chains], outs[pick]);
        }
        done_window[w] = 1;
        best_known -= outs[w * chains].cost_before - outs[w * chains].cost;
      }
      steps_done = result.steps;
      next_window = last;
      const bool stopped = control.stop.load() || stop_requested();
      if (!stopped) {
        ++result.rounds;
      }
      const double used = cpu_used();
      const double round_cpu = used - round_start_cpu;
      if (stopped) {
        result.stopped = true;
        finished = true;
      } else if (options.max_rounds != 0 && result.rounds >= options.max_rounds) {
        finished = true;
      } else if (options.max_steps != 0 && result.steps >= options.max_steps) {
        finished = true;
      } else if (options.budget_seconds > 0 &&
                 (used >= options.budget_seconds || options.budget_seconds - used < round_cpu / 2)) {
        finished = true;
      }
      if (finished) {
        break;
      }
    }
    // Stitch: each window's best in window order; windows not reached, and the barriers between
    // windows, stay as they were.
    stitched.clear();
    stitched.reserve(n);
    std::size_t copied = 0;
    for (std::size_t w = 0; w < windows.size(); ++w) {
      stitched.insert(stitched.end(), gates.begin() + static_cast<std::ptrdiff_t>(copied),
                      gates.begin() + static_cast<std::ptrdiff_t>(windows[w].begin));
      if (done_window[w]) {
        const std::vector<Gate>& g = outs[w * chains].gates;
        stitched.insert(stitched.end(), g.begin(), g.end());
      } else {
        stitched.insert(stitched.end(), gates.begin() + static_cast<std::ptrdiff_t>(windows[w].begin),
                        gates.begin() + static_cast<std::ptrdiff_t>(windows[w].end));
      }
      copied = windows[w].end;
    }
    stitched.insert(stitched.end(), gates.begin() + static_cast<std::ptrdiff_t>(copied), gates.end());
    result.circuit.gates.swap(stitched);
    result.cost = best_known;
    if (!finished) {
      ++result.epochs;
    }
  }
  result.cost = cost.of(result.circuit);
  check(result.cost <= result.cost_before, "search made the circuit costlier");
  result.cpu_seconds = cpu_used();
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - wall_start).count();
  steps_done = result.steps;
  best_known = result.cost;
  report();
  return result;
}

RewriteSearchResult rewrite_search(Dag& dag, const RuleIndex& index, const Cost& cost,
                                   const RewriteSearchOptions& options) {
  RewriteSearchResult r = rewrite_search(dag.to_circuit(), index, cost, options);
  dag = Dag(r.circuit);
  return r;
}

}  // namespace varnok::opt
