#!/usr/bin/env bash
# Figures for the local copy of the log: what a verify downloads on the first run, after new
# entries, and with nothing new, read from velmo-logd's request log.
#
#   bench/mirror_sync.sh [ENTRIES] [NEW]
#
# Signs ENTRIES tag statements (default 300), verifies once (first sync), signs NEW more (default
# 100), verifies again, and verifies a third time with nothing new. Uses $BUILD (default
# build/release).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$SRC/build/release}
ENTRIES=${1:-300}
NEW=${2:-100}
VELMO=$BUILD/src/cli/velmo
DIR=$(mktemp -d "${TMPDIR:-/tmp}/velmo-mirror.XXXXXX")
PID=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; rm -rf "$DIR"' EXIT
VELMO_LOGD_PASSPHRASE=bench-passphrase "$BUILD/src/server/velmo-logd" --listen 127.0.0.1:0 --db "$DIR/log.db" \
  --key "$DIR/log.key" 2>"$DIR/logd.log" &
PID=$!
for _ in $(seq 100); do grep -q "listening on" "$DIR/logd.log" 2>/dev/null && break; sleep 0.1; done
export VELMO_SERVER=http://$(sed -n 's/.*listening on \([^ "]*\).*/\1/p' "$DIR/logd.log" | head -1)
export VELMO_PASSPHRASE=bench-passphrase
D=sha256:$(printf 'c%.0s' $(seq 64))
VELMO_HOME=$DIR/pub "$VELMO" key init --name acme >/dev/null
VELMO_HOME=$DIR/pub "$VELMO" key register --name acme >/dev/null
sign() { for i in $(seq "$1" "$2"); do VELMO_HOME=$DIR/pub "$VELMO" sign "localhost:1/acme/app:t$i" --name acme --digest "$D" >/dev/null; done; }
# Bytes and requests of entry pages since line $1 of the request log.
pages() { tail -n +"$1" "$DIR/logd.log" | awk '$4 ~ /^\/api\/v1\/entries\?start=/ { n++; b += $6 } END { printf "%d entry requests, %d bytes", n, b }'; }
mark() { wc -l <"$DIR/logd.log"; }
run() {
  local from=$(($(mark) + 1)) t0 t1
  t0=$(date +%s%N)
  VELMO_HOME=$DIR/consumer /usr/bin/time -f "%e s wall, %U s user, %M KiB peak" \
    "$VELMO" verify localhost:1/acme/app:t1 --digest "$D" >/dev/null 2>"$DIR/time" || true
  echo "$1: $(pages "$from"); $(tail -1 "$DIR/time"); requests in all $(($(mark) - from + 1))"
}
sign 1 "$ENTRIES"
run "first verify of $((ENTRIES + 1)) entries"
sign $((ENTRIES + 1)) $((ENTRIES + NEW))
run "verify after $NEW new entries"
run "verify with nothing new"
echo "tree size $(curl -s "$VELMO_SERVER/api/v1/checkpoint" | sed -n 's/.*"tree_size":\([0-9]*\).*/\1/p')"
