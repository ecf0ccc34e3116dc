#!/usr/bin/env bash
# Sets up a new machine, builds the Release configuration and runs the game.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
exec build/release/apps/quorvela/quorvela "$@"
