#!/usr/bin/env bash
# Builds and runs every test: the unit tests, the self-test executable, the tool's, the
# Python and the documentation tests in a release build; the same C++ tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, with the benchmarks compiled there;
# then the further stages in scripts/stages (fuzzing, ThreadSanitizer). Each build tree
# builds only what its stage runs. At the end, and when a stage fails, the wall time of
# each stage.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

stage_names=()
stage_seconds=()
current_stage=""
stage_start=0

# Starts timing a stage, closing the one before.
begin_stage() {
  end_stage
  current_stage=$1
  stage_start=$SECONDS
  echo "== $current_stage"
}

end_stage() {
  [ -n "$current_stage" ] || return 0
  stage_names+=("$current_stage")
  stage_seconds+=($((SECONDS - stage_start)))
  current_stage=""
}

print_times() {
  local status=$?
  local failed=$current_stage
  end_stage
  echo "== wall time per stage"
  local i
  for i in "${!stage_names[@]}"; do
    printf 'stage %s: %d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
  done
  printf 'total: %d s\n' "$SECONDS"
  [ "$status" -eq 0 ] || echo "stage $failed failed (status $status)"
}
trap print_times EXIT

begin_stage packages
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# The browser test of the HTML report fails, rather than skips, when the browser is missing.
export VOK_REQUIRE_BROWSER=1

begin_stage release
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_BUILD_BENCHMARKS=OFF
ctest --test-dir build/release -j "$(nproc)" --output-on-failure

# The benchmarks are compiled (not run) here, where an unoptimised build compiles them
# faster than the release build would; scripts/bench.sh runs them.
begin_stage asan
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVOK_SANITIZE=address,undefined \
  -DVOK_BUILD_BENCHMARKS=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$(nproc)" --output-on-failure

for stage in scripts/stages/*.sh; do
  [ -e "$stage" ] || continue
  begin_stage "$(basename "$stage" .sh)"
  bash "$stage"
done
end_stage
echo "all test stages passed"
