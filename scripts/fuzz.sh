#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer into build/fuzz and runs
# each for SECONDS (default 60), keeping a corpus per target under
# build/fuzz/corpus/<target>. Seeds come from fuzz/<dir>/corpus/<target> when present.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${QV_FUZZ_JOBS:-6}"
status=0
while read -r target; do
  [ -n "$target" ] || continue
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  for dir in fuzz/*/corpus/"$target"; do [ -d "$dir" ] && seeds+=("$dir"); done
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/$target" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
      -artifact_prefix="$build/$target-" "$corpus" ${seeds[@]+"${seeds[@]}"}; then
    echo "fuzz: $target found a failure (see $build/$target-*)"
    status=1
  fi
done < "$build/fuzz_targets.txt"
exit $status
