#!/usr/bin/env bash
# A throwaway PostgreSQL server for the storage tests.
#
#   pg_server.sh start DIR PORT   fresh cluster in DIR/data, listening on
#                                 127.0.0.1 at PORT or the next free port;
#                                 writes the connection string to DIR/connection
#   pg_server.sh stop DIR         stops it and removes its data
#
# QV_PG_DURABLE=1 keeps PostgreSQL's own durability settings (fsync on), for
# benchmarks that should pay for every commit as production does.
#
# postgres refuses to run as root, so as root (CI) the cluster belongs to the
# postgres user and every server command runs through runuser.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
cmd=${1:?start or stop}
dir=$(realpath -m "${2:?folder for the cluster}")
first_port=${3:-55432}
data=$dir/data
sockets=$dir/run
attempts=20

as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# Stops a server left running by an earlier run of this folder (a crash or a
# cancelled ctest), so that its port and data folder are free again.
stop_server() {
  if [ -f "$data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$data" "$sockets" "$dir/connection"
}

port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_server() {
  mkdir -p "$dir"
  stop_server
  mkdir -p "$data" "$sockets"
  chmod 700 "$data"
  if [ "$(id -u)" = 0 ]; then
    chown postgres:postgres "$data" "$sockets"
    # The server's own user must be able to reach its folders.
    chmod o+x "$dir"
  fi
  cd "$dir"
  as_owner "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C -N \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }

  local port=$first_port
  for ((i = 0; i < attempts; i++, port++)); do
    port_taken "$port" && continue
    # A throwaway cluster: durability settings off, it only has to be fast.
    local durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    [ "${QV_PG_DURABLE:-0}" = 1 ] && durability=""
    if as_owner "$bin/pg_ctl" -D "$data" -l "$sockets/server.log" -w -t 30 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$sockets \
          $durability -c max_connections=200" \
      start >/dev/null; then
      echo "host=127.0.0.1 port=$port dbname=postgres user=postgres" >"$dir/connection.tmp"
      mv "$dir/connection.tmp" "$dir/connection"
      echo "PostgreSQL for the tests on 127.0.0.1:$port"
      return 0
    fi
    # Another process took the port between the check and the bind: next one.
    tail -n 3 "$sockets/server.log" >&2 || true
  done
  echo "no free port from $first_port on" >&2
  exit 1
}

case $cmd in
  start) start_server ;;
  stop) stop_server ;;
  *) echo "usage: $0 start|stop DIR [PORT]" >&2; exit 2 ;;
esac
