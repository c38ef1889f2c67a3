#!/usr/bin/env bash
# The main job: builds the project, runs the self-test executable, then compiles the
# default encoder with vokc: the text summary on standard output, the memory plan of
# the busiest tile in out/encoder.svg, a Chrome trace in out/encoder.trace.json and the
# interactive memory report in out/encoder.html.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

ensure_packages "${BUILD_PACKAGES[@]}"
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
./build/release/crates/vok-compiler/vok_selftest

vokc=./build/release/crates/vokc/vokc
mkdir -p out
"$vokc" compile --encoder
"$vokc" compile --encoder --format svg -o out/encoder.svg
"$vokc" compile --encoder --format trace -o out/encoder.trace.json
"$vokc" compile --encoder --format html -o out/encoder.html
echo "wrote out/encoder.svg, out/encoder.trace.json and out/encoder.html"
