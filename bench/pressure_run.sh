#!/usr/bin/env bash
# The benchmarks of docs/benchmarks.md that measure the server and the window
# under pressure, one after another in one run, so that their figures and the
# baselines they are compared with share the machine's load. Prints the load
# average between them.
#
#   bench/pressure_run.sh BUILD_DIR PG_DIR
#
# PG_DIR: a PostgreSQL started with
#   QV_PG_DURABLE=1 tests/server_storage/pg_server.sh start PG_DIR 56432
set -euo pipefail
build=${1:?release build folder}
pg_dir=${2:?folder of a running PostgreSQL from pg_server.sh}
bench=$build/bench
pg=$(cat "$pg_dir/connection")
# PostgreSQL on cores of its own, away from the server's and the clients'.
taskset -a -p -c 9-12 "$(head -1 "$pg_dir/data/postmaster.pid")" >/dev/null
load() { echo "== $(date -u +%H:%M:%S) nproc $(nproc), $(uptime | sed 's/.*load/load/')"; }
quiet() { grep -v '^\['; }

load
for args in "--mode events --max-batch 1" "--mode events" \
            "--mode signups --max-batch 1" "--mode signups"; do
  # shellcheck disable=SC2086
  "$bench/backend/backend_bench" $args --clients 256 --seconds 5 \
    --server-cpus 2 --client-cpus 3-6 2>&1 | quiet
done
for args in "--mode events --connections 1 --max-batch 1" "--mode events --connections 8" \
            "--mode signups --connections 1 --max-batch 1" "--mode signups --connections 8"; do
  # shellcheck disable=SC2086
  "$bench/backend/backend_bench" $args --storage "$pg" --clients 256 --seconds 5 \
    --server-cpus 2 --client-cpus 3-6 2>&1 | quiet
done
load
"$bench/relay/relay_bench" --peers 3000 --seconds 5 --rates 10,15,20,25 \
  --client-processes 10 --server-cpu 2 --client-cpus 3-12 2>&1 | quiet
load
taskset -c 10-13 "$bench/render/render_bench" --frames 100 --rest-seconds 5 2>&1 | quiet
taskset -c 10-13 "$bench/render/render_bench" --frames 30 --rest-seconds 2 \
  --renderer software 2>&1 | quiet
load
