#!/usr/bin/env bash
# Figures for a first sync that is killed midway and run again: the bytes of entry pages that the
# two runs download beyond one whole download, for a kill at each PERCENT of the pages, and the
# time of an uninterrupted first sync.
#
#   bench/mirror_resume.sh DIR [PERCENT...]
#
# DIR is a folder left by `bench_sign_verify --entries N --dir DIR` (its log.db, log.key and
# verify.args). PERCENT defaults to 10 50 90. The first run is a `velmo verify` killed with
# SIGKILL once the log has answered that share of the pages; the second is the same verify, to
# its end. Uses $BUILD (default build-bench); $BASE names another velmo program whose
# uninterrupted first sync is timed beside this one's (for example one built without staging).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$SRC/build-bench}
DIR=$(cd "$1" && pwd)
shift
POINTS=${*:-10 50 90}
VELMO=$BUILD/src/cli/velmo
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmo-mirror-resume.XXXXXX")
PID=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; rm -rf "$WORK"' EXIT
VELMO_LOGD_PASSPHRASE="bench passphrase" "$BUILD/src/server/velmo-logd" --listen 127.0.0.1:0 --db "$DIR/log.db" \
  --key "$DIR/log.key" 2>"$WORK/logd.log" &
PID=$!
for _ in $(seq 600); do grep -q "listening on" "$WORK/logd.log" 2>/dev/null && break; sleep 0.1; done
export VELMO_SERVER=http://$(sed -n 's/.*listening on \([^ "]*\).*/\1/p' "$WORK/logd.log" | head -1)
for _ in $(seq 600); do curl -sf "$VELMO_SERVER/api/v1/checkpoint" >/dev/null && break; sleep 0.1; done
n=$(curl -s "$VELMO_SERVER/api/v1/checkpoint" | sed -n 's/.*"tree_size":\([0-9]*\).*/\1/p')
TARGET=$(awk '{print $4}' "$DIR/verify.args")
DIGEST=$(awk '{print $6}' "$DIR/verify.args")
mark() { wc -l <"$WORK/logd.log"; }
# Entry pages and their bytes since line $1 of the request log.
pages() { tail -n +"$1" "$WORK/logd.log" | awk '$4 ~ /^\/api\/v1\/entries\?start=/ { n++ } END { print n + 0 }'; }
bytes() { tail -n +"$1" "$WORK/logd.log" | awk '$4 ~ /^\/api\/v1\/entries\?start=/ { b += $6 } END { printf "%.0f", b }'; }
# A verify syncs the copy whatever its verdict (a DENY for an old checkpoint is status 1): only a
# failure of the run itself (status 2) stops the figures.
verify() {
  local rc=0
  VELMO_HOME=$WORK/home "$1" verify "$TARGET" --digest "$DIGEST" >"$WORK/out" 2>&1 || rc=$?
  [ "$rc" -le 1 ]
}

whole() {  # label, program: an uninterrupted first sync
  rm -rf "$WORK/home"
  local from=$(($(mark) + 1)) t0
  t0=$(date +%s.%N)
  verify "$2" || { cat "$WORK/out"; exit 1; }
  echo "$1: first sync of $n entries in $(echo "$(date +%s.%N) - $t0" | bc) s, $(pages "$from") pages, $(bytes "$from") bytes"
  full=${full:-$(bytes "$from")}
}
whole "velmo" "$VELMO"
[ -n "${BASE:-}" ] && whole "BASE ($BASE)" "$BASE"
allPages=$(((n + 999) / 1000))

for p in $POINTS; do
  rm -rf "$WORK/home"
  at=$((allPages * p / 100))
  from=$(($(mark) + 1))
  VELMO_HOME=$WORK/home "$VELMO" verify "$TARGET" --digest "$DIGEST" >"$WORK/out" 2>&1 &
  run=$!
  while [ "$(pages "$from")" -lt "$at" ] && kill -0 $run 2>/dev/null; do sleep 0.02; done
  kill -9 $run 2>/dev/null || true
  wait $run 2>/dev/null || true
  killedPages=$(pages "$from")
  killedBytes=$(bytes "$from")
  again=$(($(mark) + 1))
  t0=$(date +%s.%N)
  verify "$VELMO" || { cat "$WORK/out"; exit 1; }
  took=$(echo "$(date +%s.%N) - $t0" | bc)
  resumedBytes=$(bytes "$again")
  extra=$((killedBytes + resumedBytes - full))
  echo "killed at ${p}% (after $killedPages of $allPages pages): the next run asked for $(pages "$again") pages in $took s;" \
    "downloaded again $extra bytes, $(echo "scale=2; 100 * $extra / $full" | bc)% of the log's $full"
done
