#!/usr/bin/env bash
# The four benchmarks of the server and the window, each beside its
# baseline, one after another in one run on the cores kept for benchmarks,
# printing the machine's load between them (docs/benchmarks.md, "Side by
# side"). The server (or the window) gets the first core given, the load
# generators the others.
#
#   bench/side_by_side.sh BUILD_DIR [CPUS]      # CPUS: three cores, default 12-14
#
# QV_BENCH_LOCK=FILE runs each benchmark holding that lock (flock), for a
# machine whose benchmark cores are shared.
set -euo pipefail
build=${1:?release build folder}
cpus=${2:-12-14}
first=${cpus%%-*}
last=${cpus##*-}
server=$first
clients="$((first + 1))-$last"
bench=$build/bench
load() { echo "== $(date -u +%H:%M:%S) nproc $(nproc), $(uptime | sed 's/.*load/load/')"; }
quiet() { grep -v '^\[' || true; }
run() {
  if [[ -n "${QV_BENCH_LOCK:-}" ]]; then
    flock -o "$QV_BENCH_LOCK" "$@"
  else
    "$@"
  fi
}

load
for args in "--mode signups --max-batch 1" "--mode signups" \
            "--mode events --max-batch 1" "--mode events"; do
  # shellcheck disable=SC2086
  run "$bench/backend/backend_bench" $args --clients 256 --seconds 5 \
    --server-cpus "$server" --client-cpus "$clients" 2>&1 | quiet
done
load
run "$bench/relay/relay_bench" --peers 3000 --seconds 5 --rates 10,25 --handed-kib 4,0 --unreliable-share 0 \
  --traffic anchor,round --client-processes 2 --server-cpu "$server" --client-cpus "$clients" 2>&1 | quiet
load
run taskset -c "$server" "$bench/matchmaking/matchmaking_bench" 3000 2>&1 | quiet
run "$bench/matchmaking/matchmaking_bench" --sockets --players 3000 --window-seconds 2 \
  --server-cpus "$server" --client-cpus "$clients" 2>&1 | quiet
load
run taskset -c "$cpus" "$bench/render/render_bench" --frames 120 --rest-seconds 3 2>&1 | quiet
run taskset -c "$cpus" "$bench/render/render_bench" --frames 60 --rest-seconds 3 \
  --renderer opengl 2>&1 | quiet
load
