#!/usr/bin/env bash
# Runs every fuzz target for a bounded time (VOK_FUZZ_SECONDS, default 60 per target)
# from its seed corpus alone, with a fixed seed.
set -euo pipefail
cd "$(dirname "$0")/../.."
VOK_FUZZ_FRESH=1 exec bash scripts/fuzz.sh "${VOK_FUZZ_SECONDS:-60}"
