#!/usr/bin/env bash
# velmo-logd on PostgreSQL beside SQLite, on this machine: accepted submissions/s and latency at 8
# and 32 clients with SQLite, one server on PostgreSQL and two servers on one PostgreSQL database,
# then entry pages MB/s from PostgreSQL (from the database, then from the server's page cache).
# Starts a throwaway PostgreSQL cluster (fsync on, as in production) in a temporary folder and
# stops it at the end, also on failure.
#
#   bench/logd_postgres.sh [BUILD_DIR]    (default build/bench, configured with -DVELMO_BENCH=ON)
#   SUBMISSIONS=4000 ENTRIES=100000 bench/logd_postgres.sh
#
# With BASELINE set to another build's bench_logd_load, only the PostgreSQL submissions run:
# ROUNDS (default 3) rounds, each running both programs in turn at 8 and 32 clients with one and
# two servers, every run on a new database; then the median of each figure per program, since the
# machine may be busy with other work meanwhile. Beside the rates, the CPU time per submission of
# the load program (its clients, the pre-signing and the servers) and of the database (its
# sessions, as the cluster's postmaster counts them when they end): a busy machine slows both
# programs down, but changes their CPU time per submission much less.
#   BASELINE=/tmp/old/bench_logd_load ROUNDS=5 bench/logd_postgres.sh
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
# CPU seconds of the database's sessions that have ended (the postmaster's children).
dbcpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($16 + $17) / hz }' "/proc/$(head -n 1 "$pg/data/postmaster.pid")/stat"
}
if [ -n "${BASELINE:-}" ]; then
  [ -x "$BASELINE" ] || { echo "logd_postgres.sh: BASELINE $BASELINE is not a program" >&2; exit 1; }
  results=$(mktemp)
  for round in $(seq "${ROUNDS:-3}"); do
    for c in 8 32; do
      for servers in 1 2; do
        for which in baseline new; do
          prog=$bin
          [ "$which" = baseline ] && prog=$BASELINE
          db=$(newdb)
          pg0=$(dbcpu)
          # The subshell's `times` gives the CPU time of its child, the load program.
          out=$("$prog" --entries 0 --submissions "$subs" --clients "$c" --servers "$servers" --db "$db"; times)
          sleep 0.5  # the database's sessions end, and are counted, just after the program
          pg1=$(dbcpu)
          rate=$(echo "$out" | sed -n 's/.*: \([0-9]*\) accepted\/s.*/\1/p')
          lat=$(echo "$out" | sed -n 's/.*latency ms: p50 \([0-9.]*\).*p99 \([0-9.]*\).*/\1 \2/p')
          cpu=$(echo "$out" | tail -n 1 | awk -v n="$subs" '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%.3f", t * 1000 / n }')
          dbms=$(awk -v a="$pg0" -v b="$pg1" -v n="$subs" 'BEGIN { printf "%.3f", (b - a) * 1000 / n }')
          printf 'round %s  %-8s  %2s clients  %s server(s)  %5s accepted/s  p50/p99 ms %s  CPU ms/submission: program %s, database %s\n' \
            "$round" "$which" "$c" "$servers" "$rate" "$lat" "$cpu" "$dbms"
          echo "$which $c $servers $rate $lat $cpu $dbms" >>"$results"
        done
      done
    done
  done
  echo
  echo "== medians over ${ROUNDS:-3} rounds ($subs submissions each; load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
  for c in 8 32; do
    for servers in 1 2; do
      for which in baseline new; do
        med() { awk -v w="$which" -v c="$c" -v s="$servers" -v f="$1" '$1==w && $2==c && $3==s {print $f}' "$results" |
          sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
        range=$(awk -v w="$which" -v c="$c" -v s="$servers" '$1==w && $2==c && $3==s {print $4}' "$results" | sort -g |
          sed -n '1p;$p' | paste -sd-)
        printf 'PostgreSQL %s server(s), %2s clients  %-8s  %5s accepted/s (range %s)  p50 %s ms  p99 %s ms  CPU ms/submission: program %s, database %s\n' \
          "$servers" "$c" "$which" "$(med 4)" "$range" "$(med 5)" "$(med 6)" "$(med 7)" "$(med 8)"
      done
    done
  done
  rm -f "$results"
  exit 0
fi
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
