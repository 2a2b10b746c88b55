#!/usr/bin/env bash
# Figures for the local copy of a large log: the first sync beside a plain download and SHA-256
# of the same pages, verify and monitor after NEW more entries, and verify with nothing new.
#
#   bench/mirror_large.sh DIR [NEW]
#
# DIR is a folder left by `bench_sign_verify --entries N --dir DIR` (its log.db, log.key and the
# publisher's home). NEW (default 100) tag statements are signed between the runs. Uses $BUILD
# (default build-bench). Prints one line per figure; CPU is user + system time of the process.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$SRC/build-bench}
DIR=$(cd "$1" && pwd)
NEW=${2:-100}
VELMO=$BUILD/src/cli/velmo
PASS="bench passphrase"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmo-mirror-large.XXXXXX")
PID=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; rm -rf "$WORK"' EXIT
VELMO_LOGD_PASSPHRASE=$PASS "$BUILD/src/server/velmo-logd" --listen 127.0.0.1:0 --db "$DIR/log.db" --key "$DIR/log.key" \
  2>"$WORK/logd.log" &
PID=$!
for _ in $(seq 600); do grep -q "listening on" "$WORK/logd.log" 2>/dev/null && break; sleep 0.1; done
export VELMO_SERVER=http://$(sed -n 's/.*listening on \([^ "]*\).*/\1/p' "$WORK/logd.log" | head -1)
export VELMO_PASSPHRASE=$PASS
for _ in $(seq 600); do curl -sf "$VELMO_SERVER/api/v1/checkpoint" >/dev/null && break; sleep 0.1; done
size() { curl -s "$VELMO_SERVER/api/v1/checkpoint" | sed -n 's/.*"tree_size":\([0-9]*\).*/\1/p'; }
D=sha256:$(printf 'c%.0s' $(seq 64))
TARGET=$(awk '{print $4}' "$DIR/verify.args")
DIGEST=$(awk '{print $6}' "$DIR/verify.args")
mark() { wc -l <"$WORK/logd.log"; }
pages() { tail -n +"$1" "$WORK/logd.log" | awk '$4 ~ /^\/api\/v1\/entries\?start=/ { n++; b += $6 } END { printf "%d entry requests, %.0f bytes", n, b }'; }
run() {  # label, then the velmo command line
  local label=$1 from
  shift
  from=$(($(mark) + 1))
  VELMO_HOME=$WORK/consumer /usr/bin/time -f "%e %U %S %M" "$VELMO" "$@" >"$WORK/out" 2>"$WORK/time" || true
  read -r wall user sys rss < <(tail -1 "$WORK/time")
  echo "$label: ${wall} s wall, $(echo "$user + $sys" | bc) s cpu, $((rss / 1024)) MiB peak; $(pages "$from"); requests $(($(mark) - from + 1)); $(tail -1 "$WORK/out")"
}
sign() { for i in $(seq "$1" "$2"); do VELMO_HOME=$DIR/home "$VELMO" sign "bench.example/more:t$i" --name bench --digest "$D" >/dev/null; done; }

n=$(size)
t0=$(date +%s.%N)
for s in $(seq 0 1000 $((n - 1))); do curl -s "$VELMO_SERVER/api/v1/entries?start=$s&limit=1000"; done | sha256sum >/dev/null
echo "download of every page with curl + sha256sum of it: $(echo "$(date +%s.%N) - $t0" | bc) s ($n entries)"
run "first verify (first sync)" verify "$TARGET" --digest "$DIGEST"
echo "copy on disk: $(du -sh "$WORK/consumer/mirror" | cut -f1)"
run "first monitor (reads the copy)" monitor --repo bench.example/more
sign 1 "$NEW"
run "verify after $NEW new entries" verify "$TARGET" --digest "$DIGEST"
run "verify with nothing new" verify "$TARGET" --digest "$DIGEST"
sign $((NEW + 1)) $((2 * NEW))
run "monitor after $((2 * NEW)) new entries" monitor --repo bench.example/more
