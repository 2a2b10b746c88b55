#!/usr/bin/env bash
# Starts or stops a throwaway PostgreSQL cluster in a folder, for the tests: a Unix socket in the
# folder and no TCP port, trust logins for the local user "postgres", no fsync (the tests crash
# servers, not the machine; PGCLUSTER_FSYNC=on keeps it, for benchmarks). Run as root (as CI
# does), the cluster runs as the postgres user.
#   pgcluster.sh start DIR    (a cluster left in DIR by an earlier run is stopped first)
#   pgcluster.sh stop DIR     (stops it and removes DIR)
#   pgcluster.sh pause DIR / resume DIR   (stops and starts the server, keeping its data)
set -euo pipefail
cmd=${1:?start, stop, pause or resume}
dir=${2:?folder}
bin=/usr/lib/postgresql/15/bin
[ -x "$bin/pg_ctl" ] || bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/pg_ctl" ] || { echo "pgcluster.sh: PostgreSQL is not installed (scripts/setup installs it)" >&2; exit 1; }
as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
server_up() {
  as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -c listen_addresses= -c fsync=${PGCLUSTER_FSYNC:-off} -c full_page_writes=${PGCLUSTER_FSYNC:-off} -c max_connections=400" \
    start </dev/null >/dev/null 2>&1 || { cat "$dir/server.log" >&2; exit 1; }
}
server_down() {
  as_pg "$bin/pg_ctl" -D "$dir/data" -m "$1" -w -t 60 stop </dev/null >/dev/null 2>&1 || true
}
case $cmd in
  start)
    if [ -d "$dir/data" ]; then server_down immediate; fi
    rm -rf "$dir"
    mkdir -m 0700 "$dir"
    if [ "$(id -u)" = 0 ]; then chown postgres:postgres "$dir"; fi
    as_pg "$bin/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --no-locale </dev/null >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    server_up
    ;;
  pause) server_down fast ;;
  resume) server_up ;;
  stop)
    if [ -d "$dir/data" ]; then server_down immediate; fi
    rm -rf "$dir"
    ;;
  *) echo "pgcluster.sh: unknown command $cmd" >&2; exit 2 ;;
esac
