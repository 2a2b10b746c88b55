#!/bin/sh
# Figures for `velmo verify --bundle` on a log of 100,000 entries of real size (about 680 MB of
# bundle) and for `velmo sign` against a velmo-logd holding that log.
#
#   bench/verify_bundle.sh [--entries N] [--runs N]
#
# Builds velmo, velmo-logd and bench_sign_verify in $BUILD (default ./build-bench, Release), runs
# the figures program (see bench/sign_verify.cpp), then measures the verify run $TIMES more times
# (default 3) with /usr/bin/time -v beside `openssl dgst -sha256` over the same file.
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$SRC/build-bench}
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=ON >/dev/null
ninja -C "$BUILD" velmo velmo-logd bench_sign_verify >/dev/null

DIR=$(mktemp -d "${TMPDIR:-/tmp}/velmo-bench.XXXXXX")
trap 'rm -rf "$DIR"' EXIT
"$BUILD/bench_sign_verify" --dir "$DIR" "$@"

# shellcheck disable=SC2046
set -- $(cat "$DIR/verify.args")
BUNDLE=$3
SIZE=$(stat -c %s "$BUNDLE")
export VELMO_HOME="$DIR/consumer-time" VELMO_SERVER=http://127.0.0.1:9
field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }
secs() { field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$1" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'; }
openssl dgst -sha256 "$BUNDLE" >/dev/null
# $TIMES pairs of runs (default 3), each openssl then velmo; the medians of the ratios. On a
# machine that hands back freed memory to its host, the first run after a pause pays for fresh
# memory: the spread shows it.
echo
echo "== /usr/bin/time -v, ${TIMES:-3} runs each"
: >"$DIR/ratios"
i=0
while [ "$i" -lt "${TIMES:-3}" ]; do
  i=$((i + 1))
  /usr/bin/time -v openssl dgst -sha256 "$BUNDLE" >/dev/null 2>"$DIR/openssl.time"
  /usr/bin/time -v "$BUILD/src/cli/velmo" "$@" >/dev/null 2>"$DIR/velmo.time"
  OS=$(secs "$DIR/openssl.time")
  VS=$(secs "$DIR/velmo.time")
  VR=$(field 'Maximum resident set size (kbytes)' "$DIR/velmo.time")
  awk -v v="$VS" -v o="$OS" -v r="$VR" -v s="$SIZE" 'BEGIN {
    printf "   openssl %5.2f s   velmo verify --bundle %5.2f s, max RSS %d kB:  wall %.2f x openssl, RSS %.2f x the file\n",
      o, v, r, v / o, r * 1024 / s
    printf "%f %f\n", v / o, r * 1024 / s >> "'"$DIR/ratios"'" }'
done
median() { cut -d' ' -f"$1" "$DIR/ratios" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
awk -v t="$(median 1)" -v m="$(median 2)" -v s="$SIZE" 'BEGIN {
  printf "   median: wall time = %.2f x openssl;  max RSS = %.2f x the file (%d bytes)\n", t, m, s }'
