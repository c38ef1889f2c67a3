#!/usr/bin/env bash
# Builds and runs every test: the unit tests and the self-test executable in a release
# build and again under AddressSanitizer and UndefinedBehaviorSanitizer, then the further
# stages (thread sanitizer, fuzzing, packaging) where the tree has them.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# The browser test of the HTML report fails, rather than skips, when the browser is missing.
export VOK_REQUIRE_BROWSER=1

echo "== release build"
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_BUILD_BENCHMARKS=ON
ctest --test-dir build/release -j "$(nproc)" --output-on-failure

echo "== address and undefined-behaviour sanitizers"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVOK_SANITIZE=address,undefined \
  -DVOK_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$(nproc)" --output-on-failure

for stage in scripts/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $(basename "$stage" .sh)"
  bash "$stage"
done
echo "all test stages passed"
