#!/usr/bin/env bash
# Builds the benchmarks optimised and prints their figures.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DVARNOK_BUILD_PYTHON=OFF -DVARNOK_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build/bench" -j 2 >/dev/null
"$root/build/bench/core_bench"
"$root/build/bench/evaluator_bench"
