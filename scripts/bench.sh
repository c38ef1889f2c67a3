#!/usr/bin/env bash
# Builds the benchmark suite in its own release tree and runs it. Arguments go to the
# benchmark binary, for example: scripts/bench.sh --benchmark_filter=stack24 --benchmark_min_time=0.2
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

ensure_packages "${BUILD_PACKAGES[@]}"

dir=build/bench
configure_tree "$dir" -DCMAKE_BUILD_TYPE=Release -DVOK_BUILD_BENCHMARKS=ON \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_TOOLS=OFF
cmake --build "$dir" -j "$(nproc)" --target vok_bench
exec "$dir/crates/vok-bench/vok_bench" "$@"
