#!/usr/bin/env bash
# Sets up a new machine, builds the Debug configuration (with AddressSanitizer
# and UndefinedBehaviorSanitizer), runs every test, then fuzzes the decoders briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset debug
cmake --build --preset debug -j "$(nproc)"
ctest --preset debug -j "$(nproc)"
# A short run of every fuzz target (clang + libFuzzer) over what came from the network.
bash scripts/fuzz.sh "${QV_FUZZ_SECONDS:-20}"
