#!/usr/bin/env bash
# Sets up a new machine, builds the programs (Release) and runs the game. With
# no display, where a window cannot open, it plays one guest through a whole
# match against bots without a window instead and prints an account of it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release-apps
cmake --build --preset release-apps -j "$(nproc)"
game=build/release-apps/apps/quorvela/quorvela
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${SDL_VIDEODRIVER:-}" ]; then
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are not set), so no window can open:" \
       "playing one match without a window instead (quorvela --headless-match)." \
       "On a desktop, or under 'xvfb-run -a ./scripts/run.sh', the game opens its window." >&2
  exec "$game" --headless-match "$@"
fi
exec "$game" "$@"
