"""The search spread over processes: shards that each own the classes whose keys route to them.

A level-synchronous breadth-first search. Each level's frontier (the circuits that created classes
at the level before, held by the shards that own those classes) is cut into slices by index word;
for each slice every shard evaluates its own frontier circuits' extensions and sends each candidate
to the shard that owns its key, and every shard admits its candidates in word order, exactly as
the one-process search would (see search/shard.h). The finished classes are simplified and sorted
in their shards, and one writer merges them into the files.

The driver runs the same loop over shards in this process (`LocalShards`, for tests and small
runs) or over Ray actors (`RayShards`). Ray is imported only by the latter.
"""

from __future__ import annotations

import os
import time
import typing
from collections import deque
from dataclasses import dataclass, field

from . import _tools

# Frontier circuits per slice: each slice costs every shard a few calls, so slices hold thousands
# of candidates; a few slices are evaluated ahead of admission so that no shard waits.
SLICE_CANDIDATES = 200_000
SAMPLE_EVERY = 64
LOOKAHEAD = 3
# Slices admitted but not yet waited for: they bound the memory of candidates in flight.
IN_FLIGHT = 4
# Classes per piece the writer pulls from a shard.
PIECE_CLASSES = 50_000


class ShardWorker:
    """One shard and, once the search is over, its finished classes."""

    def __init__(self, nqubits: int, seed: int, gates: list[typing.Any], max_size: int, fixed_wires: bool,
                 shard: int, nshards: int, adjoints: bool = True) -> None:
        self.nshards = nshards
        self.index = shard
        self.shard = _tools.shard_new(nqubits, seed, gates, max_size, fixed_wires, shard, nshards, adjoints)
        # Seconds spent in each kind of call, for the benchmark's account of where the time goes.
        self.busy: dict[str, float] = {}
        self.table_bytes = 0
        self.slice_keys: list[list[int]] = []  # the keys the staged slice's ambiguous candidates need
        self.eccs: typing.Any = None

    def frontier(self, every: int) -> tuple[int, list[bytes]]:
        return _tools.shard_frontier(self.shard, every)

    def _timed(self, name: str, begun: float) -> None:
        self.busy[name] = self.busy.get(name, 0.0) + time.perf_counter() - begun

    def evaluate(self, lo: bytes, hi: bytes) -> list[bytes]:
        begun = time.perf_counter()
        out = _tools.shard_evaluate(self.shard, lo, hi)
        self._timed("evaluate", begun)
        return out

    def stage(self, *buffers: bytes) -> bytes:
        """Holds this shard's plain candidates of one slice (the first `nshards` buffers, one from
        each shard) and probes the keys that the slice's ambiguous candidates (the other buffers,
        every shard's) need from it."""
        begun = time.perf_counter()
        n = self.nshards
        _tools.shard_stage(self.shard, list(buffers[:n]))
        ambiguous = list(buffers[n:])
        probe = b""
        self.slice_keys = []
        if any(ambiguous):
            level = _tools.shard_stats(self.shard)[0]
            self.slice_keys = _tools.ambiguous_keys(ambiguous, n, level)  # again needed by `admit`
            probe = _tools.shard_probe(self.shard, self.slice_keys[self.index])
        self._timed("stage", begun)
        return probe

    def admit(self, *parts: bytes) -> tuple[int, list[int]]:
        """Admits the staged candidates and this shard's share of the ambiguous ones (the first
        `nshards` buffers), resolved from every shard's probe (the others) as every shard resolves
        them alike. Returns (classes, counters)."""
        begun = time.perf_counter()
        n = self.nshards
        ambiguous, probes = list(parts[:n]), list(parts[n:])
        resolved = b""
        if any(ambiguous):
            level = _tools.shard_stats(self.shard)[0]
            resolved = _tools.resolve_ambiguous(ambiguous, self.slice_keys, probes, n, level)[self.index]
        _tools.shard_admit(self.shard, resolved)
        _, classes, counters, _, _ = _tools.shard_stats(self.shard)
        self._timed("admit", begun)
        return classes, counters

    def next_level(self) -> None:
        _tools.shard_next_level(self.shard)

    def stats(self) -> dict[str, typing.Any]:
        level, classes, counters, table_bytes, frontier = _tools.shard_stats(self.shard)
        if self.eccs is not None:  # finished: the table went into the set
            classes, table_bytes = len(self.eccs), self.table_bytes
        return {"level": level, "classes": classes, "counters": counters, "table_bytes": table_bytes,
                "frontier": frontier, "peak_rss": _peak_rss(), "busy": dict(self.busy), "cpu": time.process_time()}

    def finish(self) -> tuple[int, int]:
        """Simplifies and sorts this shard's classes: (classes, classes of two or more circuits)."""
        begun = time.perf_counter()
        self.table_bytes = _tools.shard_stats(self.shard)[3]
        self.eccs = _tools.shard_finish(self.shard)
        self._timed("simplify", begun)
        return len(self.eccs), _tools.count_classes(self.eccs, 2)

    def piece(self, begin: int) -> bytes:
        started = time.perf_counter()
        out = _tools.eccs_piece(self.eccs, begin, begin + PIECE_CLASSES)
        self._timed("piece", started)
        return out

    def check(self, exact: bool) -> tuple[int, list[str]]:
        """(failing classes, the first ten as text): on a random state, or by full unitary."""
        if exact:
            from .verification import verify_eccs

            bad = [str(b) for b in verify_eccs(self.eccs)]
        else:
            bad = [str(e) for e in self.eccs.check()]
        return len(bad), bad[:10]

    def release(self) -> None:
        self.eccs = None

    def peak_rss(self) -> int:
        return _peak_rss()


def _peak_rss() -> int:
    """This process's peak resident memory in bytes."""
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


class LocalShards:
    """The shards in this process: calls run at once, futures are their values."""

    def __init__(self, workers: list[ShardWorker]) -> None:
        self.workers = workers

    def evaluate(self, s: int, lo: bytes, hi: bytes) -> list[typing.Any]:
        return self.workers[s].evaluate(lo, hi)

    def call(self, s: int, name: str, *args: typing.Any) -> typing.Any:
        return getattr(self.workers[s], name)(*args)

    def get(self, futures: typing.Any) -> typing.Any:
        return futures

    def write(self, nshards: int, classes: int, nqubits: int, options: dict[str, typing.Any]) -> typing.Any:
        return write_merged(lambda s, begin: self.workers[s].piece(begin), lambda f: f, nshards, classes, nqubits,
                            options)


@dataclass
class SearchReport:
    classes: int = 0
    multi: int = 0
    counters: list[int] = field(default_factory=lambda: [0, 0, 0])
    shard_classes: list[int] = field(default_factory=list)
    search_seconds: float = 0.0
    seconds: dict[str, float] = field(default_factory=dict)
    shard_stats: list[dict[str, typing.Any]] = field(default_factory=list)


def _slices(shards: typing.Any, nshards: int, ninstrs: int) -> tuple[int, list[tuple[bytes, bytes]]]:
    """The frontier's size and its slices [lo, hi) by index word (b"" for hi: no bound)."""
    fronts = shards.get([shards.call(s, "frontier", SAMPLE_EVERY) for s in range(nshards)])
    total = sum(size for size, _ in fronts)
    samples = sorted(w for _, ws in fronts for w in ws)
    per_slice = max(1, SLICE_CANDIDATES // max(1, ninstrs))
    step = max(1, per_slice // SAMPLE_EVERY)
    bounds = [samples[i] for i in range(step, len(samples), step)]
    edges = [b""] + bounds + [b""]
    return total, [(edges[i], edges[i + 1]) for i in range(len(edges) - 1)]


def run_search(shards: typing.Any, nshards: int, ninstrs: int,
               progress: typing.Callable[[int, int, float, list[int]], None] | None = None) -> SearchReport:
    """Runs the level loop over `shards` until no frontier is left."""
    report = SearchReport()
    start = time.perf_counter()
    level = 1
    while True:
        total, slices = _slices(shards, nshards, ninstrs)
        if total == 0:
            break
        level_start = time.perf_counter()
        pending: deque[list[list[typing.Any]]] = deque()
        last: list[typing.Any] = []
        evaluated_before = report.counters[1]

        def admit(outs: list[list[typing.Any]]) -> list[typing.Any]:
            # Every call goes out at once: the shards pass the slice's buffers and probes among
            # themselves, and none waits for this process.
            ambiguous = [outs[s][nshards] for s in range(nshards)]
            probes = [shards.call(d, "stage", *[outs[s][d] for s in range(nshards)], *ambiguous)
                      for d in range(nshards)]
            return [shards.call(d, "admit", *ambiguous, *probes) for d in range(nshards)]

        admitted: deque[list[typing.Any]] = deque()
        for lo, hi in slices:
            pending.append([shards.evaluate(s, lo, hi) for s in range(nshards)])
            if len(pending) > LOOKAHEAD:
                admitted.append(admit(pending.popleft()))
            while len(admitted) > IN_FLIGHT:
                last = admitted.popleft()
                _report(shards, last, report, progress, level, level_start, evaluated_before)
        while pending:
            admitted.append(admit(pending.popleft()))
        last = admitted[-1]
        _report(shards, last, report, progress, level, level_start, evaluated_before)
        for s in range(nshards):
            shards.call(s, "next_level")
        level += 1
    report.search_seconds = time.perf_counter() - start
    return report


def _report(shards: typing.Any, last: list[typing.Any], report: SearchReport,
            progress: typing.Callable[[int, int, float, list[int]], None] | None, level: int, level_start: float,
            evaluated_before: int) -> None:
    """Waits for the admissions `last` and updates the counts (and the progress line) from them."""
    results = shards.get(last)
    report.shard_classes = [classes for classes, _ in results]
    report.classes = sum(report.shard_classes)
    counters = [sum(c[i] for _, c in results) for i in range(3)]
    report.counters = counters
    if progress is not None:
        rate = (counters[1] - evaluated_before) / max(time.perf_counter() - level_start, 1e-9)
        progress(level, report.classes, rate, report.shard_classes)


def write_merged(piece: typing.Callable[[int, int], typing.Any], get: typing.Callable[[typing.Any], bytes],
                 nshards: int, classes: int, nqubits: int, options: dict[str, typing.Any]) -> typing.Any:
    """Merges the shards' sorted classes into the files, pulling a piece at a time from each (the
    next one requested while this one is merged). Returns the Quartz-ready summary, if written."""
    merge = _tools.merge_new(nshards, classes, nqubits, options.get("binary"), options.get("json"),
                             options.get("json_exact", False), options.get("swap_rules", False),
                             options.get("strict", False))
    position = [0] * nshards
    waiting = {s: piece(s, 0) for s in range(nshards)}
    while (need := _tools.merge_run(merge)) >= 0:
        data = get(waiting.pop(need))
        position[need] += PIECE_CLASSES
        waiting[need] = piece(need, position[need])  # past the end: an empty piece, the source is done
        _tools.merge_feed(merge, need, data)
    return _tools.merge_finish(merge)


def generate(shards: typing.Any, nshards: int, nqubits: int, gates: list[typing.Any], max_size: int,
             outputs: dict[str, typing.Any], check: str | None = None,
             progress: typing.Callable[[int, int, float, list[int]], None] | None = None,
             stage: typing.Callable[[str], None] = lambda _: None) -> tuple[SearchReport, typing.Any]:
    """Searches, simplifies in the shards, optionally checks (`check`: "random" or "exact"; raises
    CheckFailed), then writes `outputs` (keys binary, json, json_exact, swap_rules, strict). Returns
    the report and the Quartz-ready summary (or None). `stage` hears what is being done."""
    del max_size  # the shards were made for it
    stage("searching")
    report = run_search(shards, nshards, _instruction_count(gates, nqubits), progress)
    report.seconds = {"search": report.search_seconds, "simplify": 0.0, "check": 0.0, "write": 0.0}
    stage("simplifying the classes")
    begun = time.perf_counter()
    finished = shards.get([shards.call(s, "finish") for s in range(nshards)])
    report.seconds["simplify"] = time.perf_counter() - begun
    report.shard_classes = [c for c, _ in finished]
    report.classes = sum(report.shard_classes)
    report.multi = sum(m for _, m in finished)
    if check is not None:
        stage("checking the classes")
        begun = time.perf_counter()
        results = shards.get([shards.call(s, "check", check == "exact") for s in range(nshards)])
        report.seconds["check"] = time.perf_counter() - begun
        failed = sum(n for n, _ in results)
        if failed:
            raise CheckFailed(failed, [line for _, lines in results for line in lines][:10])
    summary = None
    stage("writing the files")
    begun = time.perf_counter()
    if outputs.get("binary") or outputs.get("json"):
        summary = shards.write(nshards, report.classes, nqubits, outputs)
    report.seconds["write"] = time.perf_counter() - begun
    report.shard_stats = shards.get([shards.call(s, "stats") for s in range(nshards)])
    shards.get([shards.call(s, "release") for s in range(nshards)])
    return report, summary


class CheckFailed(Exception):
    """Classes of a cluster run failed --check or --verify: (count, the first ten as text)."""


def local_generate(nqubits: int, gates: list[typing.Any], max_size: int, fixed_wires: bool, nshards: int,
                   outputs: dict[str, typing.Any], seed: int | None = None,
                   adjoints: bool = True) -> tuple[SearchReport, typing.Any]:
    """The sharded search and its files, every shard in this process (the cluster's logic without
    processes)."""
    seed = int.from_bytes(os.urandom(8), "little") if seed is None else seed
    workers = [ShardWorker(nqubits, seed, gates, max_size, fixed_wires, s, nshards, adjoints) for s in range(nshards)]
    return generate(LocalShards(workers), nshards, nqubits, gates, max_size, outputs)


def _instruction_count(gates: list[typing.Any], nqubits: int) -> int:
    """About how many instructions the search extends each circuit by (adjoints counted): only the
    slices' size depends on it."""
    return max(1, 2 * len(gates) * nqubits * max(1, nqubits - 1))


class RayShards:
    """The shards as Ray actors, one process each; the files are written by a task on this
    machine (the paths are this machine's)."""

    def __init__(self, ray: typing.Any, actors: list[typing.Any], node: str, gate_names: list[str]) -> None:
        self._ray: typing.Any = ray
        self.actors = actors
        self.node = node
        self.gate_names = gate_names
        self.writer_peak = 0

    def evaluate(self, s: int, lo: bytes, hi: bytes) -> list[typing.Any]:
        refs: list[typing.Any] = self.actors[s].evaluate.options(num_returns=len(self.actors) + 1).remote(lo, hi)
        return refs

    def call(self, s: int, name: str, *args: typing.Any) -> typing.Any:
        return getattr(self.actors[s], name).remote(*args)

    def get(self, futures: typing.Any) -> typing.Any:
        return self._ray.get(futures)

    def write(self, nshards: int, classes: int, nqubits: int, options: dict[str, typing.Any]) -> typing.Any:
        from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

        # A fresh process: classes are ordered by gate handles, which a process hands out in the
        # order it meets the gates, so the writer meets them in the order the shards did first.
        writer = self._ray.remote(num_cpus=0, max_restarts=0)(_Writer).options(
            scheduling_strategy=NodeAffinitySchedulingStrategy(node_id=self.node, soft=False)).remote(self.gate_names)
        try:
            summary, self.writer_peak = self._ray.get(writer.write.remote(self.actors, nshards, classes, nqubits,
                                                                          options))
            return summary
        finally:
            self._ray.kill(writer)


class _Writer:
    """The writer of a cluster run's files, on the machine that asked for them."""

    def __init__(self, gate_names: list[str]) -> None:
        from .varnok import Gate

        for name in gate_names:
            Gate.from_name(name)

    def write(self, actors: list[typing.Any], nshards: int, classes: int, nqubits: int,
              options: dict[str, typing.Any]) -> typing.Any:
        import ray

        summary = write_merged(lambda s, begin: actors[s].piece.remote(begin), ray.get, nshards, classes, nqubits,
                               options)
        return summary, _peak_rss()


class _RayWorker(ShardWorker):
    """A shard in a Ray actor: one thread, since the shards are the parallelism."""

    def __init__(self, nqubits: int, seed: int, gate_names: list[str], max_size: int, fixed_wires: bool,
                 shard: int, nshards: int, adjoints: bool = True) -> None:
        os.environ.setdefault("VARNOK_NUM_THREADS", "1")
        from .varnok import Gate

        gates = [Gate.from_name(name) for name in gate_names]
        super().__init__(nqubits, seed, gates, max_size, fixed_wires, shard, nshards, adjoints)


def parse_cluster(text: str) -> str | None:
    """The address of `--cluster ray[=ADDRESS]`: None for a local cluster. ValueError otherwise."""
    engine, _, address = text.partition("=")
    if engine != "ray":
        raise ValueError(f"--cluster: unknown engine {engine!r}; the one supported is ray (ray or ray=ADDRESS)")
    if "=" in text and not address:
        raise ValueError("--cluster: ray= needs an address (host:port, or auto)")
    return address or None


def _reachable(address: str) -> None:
    """Refuses a HOST:PORT no cluster answers at: Ray would wait for it for ever."""
    import socket

    host, _, port = address.rpartition(":")
    if not host or not port.isdigit():
        return  # "auto" and Ray's other forms: Ray's own checks
    try:
        socket.create_connection((host, int(port)), timeout=10).close()
    except OSError as e:
        raise ConnectionError(f"no Ray cluster answers at {address} ({e.strerror or e}); start one with "
                              "'ray start --head' or give its address") from None


class RayCluster:
    """A Ray session for one command: joins `address` (or `auto`), or starts a local cluster of
    this machine's processors. Leaving it ends the session's actors (and a local cluster)."""

    def __init__(self, address: str | None, shards: int | None) -> None:
        import ray

        self._ray: typing.Any = ray
        options: dict[str, typing.Any] = {"logging_level": "ERROR", "log_to_driver": False,
                                          "include_dashboard": False}
        if address is None:
            options["num_cpus"] = max(shards or 0, os.cpu_count() or 1)
            ray.init(**options)
        else:
            del options["include_dashboard"]
            _reachable(address)
            ray.init(address=address, **options)
        processors = int(ray.cluster_resources().get("CPU", 0))
        self.shards = shards or max(1, processors)
        if self.shards > processors:
            # Each shard takes a processor: more would wait for one for ever.
            ray.shutdown()
            raise ValueError(f"--shards {self.shards}: the cluster has {processors} processors, one per shard")
        self.errors: tuple[type[BaseException], ...] = (ray.exceptions.RayError,)
        self.node = ray.get_runtime_context().get_node_id()

    def shards_for(self, nqubits: int, gates: list[typing.Any], max_size: int, fixed_wires: bool,
                   adjoints: bool = True) -> RayShards:
        seed = int.from_bytes(os.urandom(8), "little")
        actor = self._ray.remote(num_cpus=1, max_restarts=0, max_task_retries=0)(_RayWorker)
        names = [str(g) for g in gates]
        actors = [actor.remote(nqubits, seed, names, max_size, fixed_wires, s, self.shards, adjoints)
                  for s in range(self.shards)]
        return RayShards(self._ray, actors, self.node, names)

    def release(self, shards: RayShards) -> None:
        for a in shards.actors:
            self._ray.kill(a)

    def close(self) -> None:
        self._ray.shutdown()

    def __enter__(self) -> RayCluster:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
