#!/usr/bin/env bash
# Sets up a new machine, builds the Debug configuration (with AddressSanitizer
# and UndefinedBehaviorSanitizer), fuzzes the decoders briefly and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset debug
cmake --build --preset debug -j "$(nproc)"
# A short run of every fuzz target (clang + libFuzzer) over what comes from the network.
bash scripts/fuzz.sh "${QV_FUZZ_SECONDS:-20}"
ctest --preset debug -j "$(nproc)"
