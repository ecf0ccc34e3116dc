#!/usr/bin/env bash
# A throwaway PostgreSQL server for the storage tests.
#
#   pg_server.sh start DIR PORT   fresh cluster in DIR/data, listening on
#                                 127.0.0.1 at PORT or the next free port;
#                                 writes the connection string to DIR/connection
#   pg_server.sh stop DIR         stops it and removes its data
#   pg_server.sh halt DIR         stops it (fast shutdown), keeping its data
#   pg_server.sh resume DIR       starts a halted one again on its port
#   pg_server.sh freeze DIR       SIGSTOPs the server and its backends: a
#                                 server that is there but never answers
#   pg_server.sh thaw DIR         SIGCONTs them
#
# QV_PG_DURABLE=1 keeps PostgreSQL's own durability settings (fsync on), for
# benchmarks that should pay for every commit as production does.
# QV_PG_SOCKET_ONLY=1 listens on a Unix socket in the cluster's own folder
# and on no TCP port: a halted server's address cannot be taken meanwhile by
# another test's server (PORT then only names the socket).
#
# postgres refuses to run as root, so as root (CI) the cluster belongs to the
# postgres user and every server command runs through runuser. That user may
# not be able to reach DIR (a clone in root's own 0700 home), so as root the
# cluster lives in a folder of the postgres user's under /tmp, whose name is
# kept in DIR/cluster; DIR holds only the connection file.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
cmd=${1:?start or stop}
dir=$(realpath -m "${2:?folder for the cluster}")
first_port=${3:-55432}
attempts=20

# Where the cluster of DIR lives: DIR itself, or as root the folder DIR/cluster names.
set_cluster_dir() {
  base=$dir
  if [ "$(id -u)" = 0 ]; then
    base=""
    if [ -f "$dir/cluster" ]; then
      base=$(cat "$dir/cluster")
      # Only a folder this script made: the file must not point anywhere else.
      case $base in /tmp/qv-pg.*) ;; *) base="" ;; esac
    fi
  fi
  data=${base:+$base/data}
  sockets=${base:+$base/run}
}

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
  set_cluster_dir
  if [ -n "$base" ] && [ -f "$data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  if [ -n "$base" ]; then
    rm -rf "$data" "$sockets"
    [ "$base" = "$dir" ] || rm -rf "$base"
  fi
  rm -f "$dir/connection" "$dir/cluster" "$dir/options"
}

port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_server() {
  mkdir -p "$dir"
  stop_server
  if [ "$(id -u)" = 0 ]; then
    base=$(mktemp -d /tmp/qv-pg.XXXXXXXX)
    echo "$base" >"$dir/cluster"
    set_cluster_dir
    mkdir -p "$data" "$sockets"
    chown postgres:postgres "$base" "$data" "$sockets"
  else
    base=$dir
    data=$dir/data
    sockets=$dir/run
    mkdir -p "$data" "$sockets"
  fi
  chmod 700 "$data"
  # initdb and the server start in their own folder, which their user can reach.
  cd "$base"
  as_owner "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C -N \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }

  local port=$first_port
  local listen="-c listen_addresses=127.0.0.1"
  local host=127.0.0.1
  if [ "${QV_PG_SOCKET_ONLY:-0}" = 1 ]; then
    listen="-c listen_addresses=''"
    host=$sockets
    attempts=1
  fi
  for ((i = 0; i < attempts; i++, port++)); do
    [ "${QV_PG_SOCKET_ONLY:-0}" = 1 ] || ! port_taken "$port" || continue
    # A throwaway cluster: durability settings off, it only has to be fast.
    local durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    [ "${QV_PG_DURABLE:-0}" = 1 ] && durability=""
    local options="$listen -c port=$port -c unix_socket_directories=$sockets \
          $durability -c max_connections=200"
    if as_owner "$bin/pg_ctl" -D "$data" -l "$sockets/server.log" -w -t 30 -o "$options" \
      start >/dev/null; then
      echo "$options" >"$dir/options"
      echo "host=$host port=$port dbname=postgres user=postgres" >"$dir/connection.tmp"
      mv "$dir/connection.tmp" "$dir/connection"
      echo "PostgreSQL for the tests on $host:$port"
      return 0
    fi
    # Another process took the port between the check and the bind: next one.
    tail -n 3 "$sockets/server.log" >&2 || true
  done
  echo "no free port from $first_port on" >&2
  exit 1
}

halt_server() {
  set_cluster_dir
  [ -n "$base" ] || { echo "no server in $dir" >&2; exit 1; }
  as_owner "$bin/pg_ctl" -D "$data" -m fast -w -t 30 stop >/dev/null
}

resume_server() {
  set_cluster_dir
  [ -n "$base" ] && [ -f "$dir/options" ] || { echo "no server in $dir" >&2; exit 1; }
  as_owner "$bin/pg_ctl" -D "$data" -l "$sockets/server.log" -w -t 30 -o "$(cat "$dir/options")" \
    start >/dev/null
}

# The postmaster and every process it started, by their ids.
signal_server() {
  set_cluster_dir
  [ -n "$base" ] && [ -f "$data/postmaster.pid" ] || { echo "no server in $dir" >&2; return 1; }
  local postmaster
  postmaster=$(head -n 1 "$data/postmaster.pid")
  local children
  children=$(ps -o pid= --ppid "$postmaster" || true)
  if [ "$1" = STOP ]; then
    # The postmaster first, so that it starts nothing new meanwhile.
    kill -STOP "$postmaster"
    for pid in $children; do kill -STOP "$pid" 2>/dev/null || true; done
  else
    for pid in $children; do kill -CONT "$pid" 2>/dev/null || true; done
    kill -CONT "$postmaster"
  fi
}

case $cmd in
  start) start_server ;;
  stop) { signal_server CONT || true; } 2>/dev/null; stop_server ;;
  halt) halt_server ;;
  resume) resume_server ;;
  freeze) signal_server STOP || exit 1 ;;
  thaw) signal_server CONT || exit 1 ;;
  *) echo "usage: $0 start|stop|halt|resume|freeze|thaw DIR [PORT]" >&2; exit 2 ;;
esac
