#!/usr/bin/env bash
# velmo-logd on PostgreSQL beside SQLite, on this machine: accepted submissions/s and latency at 8
# and 32 clients with SQLite, one server on PostgreSQL and two servers on one PostgreSQL database,
# then entry pages MB/s from PostgreSQL (from the database, then from the server's page cache).
# Starts a throwaway PostgreSQL cluster (fsync on, as in production) in a temporary folder and
# stops it at the end, also on failure.
#
#   bench/logd_postgres.sh [BUILD_DIR]    (default build/bench, configured with -DVELMO_BENCH=ON)
#   SUBMISSIONS=4000 ENTRIES=100000 bench/logd_postgres.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
if [ ! -x "$build/bench_logd_load" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=ON >/dev/null
  nice -n 10 ninja -C "$build" -j2 bench_logd_load >/dev/null
fi
bin="$build/bench_logd_load"
subs=${SUBMISSIONS:-3000}
entries=${ENTRIES:-50000}
pg=$(mktemp -d /tmp/velmo-pg-bench.XXXXXX)
rmdir "$pg"
trap 'tests/server/pgcluster.sh stop "$pg"' EXIT
PGCLUSTER_FSYNC=on tests/server/pgcluster.sh start "$pg"
newdb() {
  local n
  n=$(date +%s%N)
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- psql -q -h "$pg" -d postgres -c "CREATE DATABASE bench$n" >/dev/null
  else
    psql -q -h "$pg" -U postgres -d postgres -c "CREATE DATABASE bench$n" >/dev/null
  fi
  echo "postgresql://postgres@/bench$n?host=$pg"
}
summary=()
run() {
  local label=$1
  shift
  local out
  out=$("$bin" --entries 0 --submissions "$subs" "$@")
  echo "$out"
  local rate lat
  rate=$(echo "$out" | grep -o '[0-9]* accepted/s')
  lat=$(echo "$out" | sed -n 's/.*latency ms: p50 \([0-9.]*\).*p99 \([0-9.]*\).*/p50 \1 ms  p99 \2 ms/p')
  summary+=("$(printf '%-28s %-18s %s' "$label" "$rate" "$lat")")
}
for c in 8 32; do
  run "SQLite, $c clients" --clients "$c"
  run "PostgreSQL 1 server, $c cl." --clients "$c" --db "$(newdb)"
  run "PostgreSQL 2 servers, $c cl." --clients "$c" --db "$(newdb)" --servers 2
done
# Without the server's page cache every page comes from PostgreSQL: pass 1 with the database's
# buffers cold (its rows read from the file system's cache), pass 2 with them warm.
"$bin" --submissions 0 --entries "$entries" --readers 2 --passes 2 --page-cache 0 --pages-db "$(newdb)"
# With the default --page-cache: pass 2 finds the full pages in the server's cache.
"$bin" --submissions 0 --entries "$entries" --readers 2 --passes 2 --page-cache 256 --pages-db "$(newdb)"
echo
echo "== summary ($subs submissions each)"
printf '%s\n' "${summary[@]}"
