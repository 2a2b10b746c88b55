#!/bin/bash
# Accepted submissions/s of two builds of bench_logd_load side by side, in interleaved rounds
# (before, after, before, after ...) at 1, 8, 32, 64 and 128 clients, and their medians.
#
#   bench/logd_rounds.sh BEFORE_BINARY AFTER_BINARY [ROUNDS] [OUT]
#
# Each run is a fresh SQLite log in a temporary folder. One line per run: round, clients, which,
# accepted/s, p50 ms, p99 ms, and the machine's load average when it ended; then the medians.
set -euo pipefail
before=$1
after=$2
rounds=${3:-3}
out=${4:-$(mktemp /tmp/logd-rounds.XXXXXX)}
: >"$out"
for r in $(seq 1 "$rounds"); do
  for c in 1 8 32 64 128; do
    n=4000
    [ "$c" = 1 ] && n=600
    [ "$c" = 8 ] && n=2000
    for which in before after; do
      bin=$before
      [ "$which" = after ] && bin=$after
      d=$(mktemp -d /tmp/logd-rounds-run.XXXXXX)
      res=$("$bin" --clients "$c" --submissions "$n" --entries 0 --dir "$d" 2>&1 | grep -E 'accepted/s|latency' || true)
      rm -rf "$d"
      rate=$(echo "$res" | sed -n 's/.*: \([0-9]*\) accepted\/s/\1/p')
      p50=$(echo "$res" | sed -n 's/.*p50 \([0-9.]*\).*/\1/p')
      p99=$(echo "$res" | sed -n 's/.*p99 \([0-9.]*\).*/\1/p')
      echo "$r $c $which $rate $p50 $p99 load=$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$out"
    done
  done
done
python3 - "$out" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    p = line.split()
    if len(p) >= 6 and p[3]:
        runs[(int(p[1]), p[2])].append((float(p[3]), float(p[4]), float(p[5])))
print("clients | before accepted/s (median) | after accepted/s (median) | ratio | p50 ms | p99 ms")
for c in sorted({k[0] for k in runs}):
    b, a = runs[(c, "before")], runs[(c, "after")]
    if not b or not a:
        continue
    med = lambda rows, i: statistics.median(x[i] for x in rows)
    print("%d | %s (%.0f) | %s (%.0f) | %.2fx | %.1f -> %.1f | %.1f -> %.1f" % (
        c, ", ".join("%.0f" % x[0] for x in b), med(b, 0), ", ".join("%.0f" % x[0] for x in a), med(a, 0),
        med(a, 0) / med(b, 0), med(b, 1), med(a, 1), med(b, 2), med(a, 2)))
PY
