#!/usr/bin/env bash
# The main job: builds the project and runs the self-test executable.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

ensure_packages "${BUILD_PACKAGES[@]}"
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
./build/release/crates/vok-compiler/vok_selftest
