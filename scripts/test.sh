#!/usr/bin/env bash
# What CI runs (.ci/run): sets up a new machine, checks the layout of every
# C++ file, builds the Debug configuration (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, builds the programs in
# Release and with clang (warnings are errors in every build), and fuzzes
# what comes from the network. Each step prints how long it took; the README
# says what to expect. Works from any folder, as root or as a user.
#
#   QV_JOBS          parallel build jobs (default: the number of cores)
#   QV_FUZZ_SECONDS  seconds per fuzz target (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QV_JOBS:-$(nproc)}"
timings=()

# Runs one step and prints its time as soon as it ends, so a run that fails
# (or is cut off) still shows how long every step before took.
step() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  local took=$((SECONDS - start))
  timings+=("$(printf '%-28s %4d s' "$name" "$took")")
  if [ "$status" -ne 0 ]; then
    echo "== $name FAILED after $took s (exit $status)"
    printf '   %s\n' "${timings[@]}"
    exit "$status"
  fi
  echo "== $name: $took s"
}

step "setup" bash scripts/setup.sh
step "format" bash scripts/format.sh
step "debug: configure" cmake --preset debug
step "debug: build" cmake --build --preset debug -j "$jobs"
step "debug: tests" ctest --preset debug -j "$jobs"
# Release and clang see what the Debug build does not: the optimiser's
# warnings, and the other compiler's. The programs and their libraries are
# enough for that; the tests ran above.
step "release: build" bash -c "cmake --preset release-apps >/dev/null && cmake --build --preset release-apps -j $jobs"
step "clang: build" bash -c "cmake --preset clang-apps >/dev/null && cmake --build --preset clang-apps -j $jobs"
# A short run of every fuzz target (clang + libFuzzer) over what comes from
# the network: backend messages, relay packets, the word service's requests.
step "fuzz" env QV_FUZZ_JOBS="$jobs" bash scripts/fuzz.sh "${QV_FUZZ_SECONDS:-20}"

echo "== all steps passed"
printf '   %s\n' "${timings[@]}"
