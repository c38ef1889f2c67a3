#!/usr/bin/env bash
# Builds the tests that start threads under ThreadSanitizer and runs them: the
# concurrency tests (one graph compiled from several threads at once), evaluate and its
# fast kernels on several threads, and evaluate on every committed ONNX fixture on 1, 2
# and 3 threads. ThreadSanitizer finds races between threads only, so the tests that
# start none (all the others, which the release and sanitizer stages run) are not built
# here; the Python module's thread tests run in the release stage, since an extension
# is never built with a sanitizer.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"

ensure_packages "${BUILD_PACKAGES[@]}"
configure_tree build/tsan -DCMAKE_BUILD_TYPE=Debug -DVOK_SANITIZE=thread \
  -DVOK_BUILD_TOOLS=OFF -DVOK_BUILD_BENCHMARKS=OFF -DVOK_TEST_THREADS_ONLY=ON
cmake --build build/tsan -j "$(nproc)" --target vok_compiler_tests vok_evaluate_fixtures_test
# The test executables not built here stand in CTest's list as <target>_NOT_BUILT.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -j "$(nproc)" --output-on-failure -E '_NOT_BUILT$|^repo\.'
