#!/usr/bin/env bash
# Builds the unit tests and the self-test executable under ThreadSanitizer and runs them;
# the concurrency tests compile one graph from several threads at once.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"

ensure_packages "${BUILD_PACKAGES[@]}"
configure_and_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DVOK_SANITIZE=thread \
  -DVOK_BUILD_TOOLS=OFF -DVOK_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -j "$(nproc)" --output-on-failure
