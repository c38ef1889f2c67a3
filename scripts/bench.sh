#!/usr/bin/env bash
# Builds the benchmark suite in its own release tree and runs it. Arguments go to the
# benchmark binary, for example: scripts/bench.sh --benchmark_filter=stack24 --benchmark_min_time=0.2
# With VOK_BENCH_ONNX naming a model, ONNX Runtime's time on it follows as the comparator
# of onnx_evaluate when node finds the npm package onnxruntime-node (install it outside
# the repository with npm install --ignore-scripts onnxruntime-node and point NODE_PATH at
# its node_modules); nothing else needs it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

ensure_packages "${BUILD_PACKAGES[@]}"

dir=build/bench
configure_tree "$dir" -DCMAKE_BUILD_TYPE=Release -DVOK_BUILD_BENCHMARKS=ON \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_TOOLS=OFF
cmake --build "$dir" -j "$(nproc)" --target vok_bench
"$dir/crates/vok-bench/vok_bench" "$@"
if [ -n "${VOK_BENCH_ONNX:-}" ] && command -v node >/dev/null &&
  node -e "require.resolve('onnxruntime-node')" >/dev/null 2>&1; then
  node crates/vok-bench/ort_compare.js "$VOK_BENCH_ONNX"
fi
