#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each of them in turn for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS is the time per target (default 60, or VOK_FUZZ_SECONDS); TARGET names limit
# the run to some of fuzz_graph, fuzz_reference, fuzz_graph_file, fuzz_simulate and fuzz_onnx. Each
# target starts from its seed corpus in crates/vok-fuzz/corpus/NAME (the target's name
# without fuzz_) and keeps what it finds in build/fuzz/corpus, so a later run goes on
# from there; VOK_FUZZ_FRESH=1 starts from the seeds alone. A finding stops the script
# with a failure status and leaves the input in build/fuzz/artifacts.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

seconds=${1:-${VOK_FUZZ_SECONDS:-60}}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_graph fuzz_reference fuzz_graph_file fuzz_simulate fuzz_onnx)

ensure_packages "${BUILD_PACKAGES[@]}" clang-19 libclang-rt-19-dev

configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 -DVOK_SANITIZE=address,undefined \
  -DVOK_BUILD_FUZZERS=ON -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_TOOLS=OFF -DVOK_BUILD_BENCHMARKS=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  seeds=crates/vok-fuzz/corpus/${target#fuzz_}
  work=build/fuzz/corpus/$target
  [ "${VOK_FUZZ_FRESH:-0}" = 1 ] && rm -rf "$work"
  mkdir -p "$work" build/fuzz/artifacts
  echo "== $target for ${seconds}s"
  # In-process and single-threaded: the machine's cores are shared.
  status=0
  "build/fuzz/crates/vok-fuzz/$target" "$work" "$seeds" \
    -max_total_time="$seconds" -seed="${VOK_FUZZ_SEED:-1}" -max_len=4096 -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/artifacts/"$target"- >"build/fuzz/$target.log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::|SUMMARY)|ERROR|check failed' "build/fuzz/$target.log" || true
  echo "corpus: $(find "$work" -type f | wc -l) files in $work"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "build/fuzz/$target.log"
    echo "$target found a fault (status $status); the input is in build/fuzz/artifacts"
    exit 1
  fi
done
