#!/bin/bash
# Processor time of the server per accepted submission, for two builds of bench_logd_load side
# by side in interleaved rounds. Unlike accepted/s, this figure hardly moves with the load of a
# shared machine: it counts the time the server's threads ran, not the time they waited for a core.
#
#   bench/logd_cpu.sh BEFORE_BINARY AFTER_BINARY [ROUNDS] [CLIENTS] [SUBMISSIONS]
#
# Each run is a fresh SQLite log under `perf record` (1999 Hz, with call stacks);
# bench/logd_profile.py leaves out the main thread (key generation and pre-signing) and the load's
# own clients. One line per run (round, which, server samples, microseconds of processor time per
# submission, accepted/s, load average), then the medians and the split by phase of each build.
set -euo pipefail
before=$1
after=$2
rounds=${3:-3}
clients=${4:-32}
n=${5:-4000}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d /tmp/logd-cpu.XXXXXX)
trap 'rm -rf "$out"' EXIT
for r in $(seq 1 "$rounds"); do
  for which in before after; do
    bin=$before
    [ "$which" = after ] && bin=$after
    mkdir -p "$out/run/store"
    perf record -q -F 1999 --call-graph dwarf,8192 -o "$out/run/p.data" \
      "$bin" --clients "$clients" --submissions "$n" --entries 0 --dir "$out/run/store" >"$out/run/load.txt" 2>&1
    perf script -i "$out/run/p.data" -F tid,pid,comm,ip,sym,dso 2>/dev/null >"$out/run/p.txt"
    python3 "$here/logd_profile.py" "$out/run/p.txt" >"$out/$which.$r.split"
    server=$(sed -n 's/.*server \([0-9]*\)$/\1/p' "$out/$which.$r.split")
    rate=$(sed -n 's/.*: \([0-9]*\) accepted\/s/\1/p' "$out/run/load.txt")
    us=$(python3 -c "print('%.1f' % ($server / 1999 / $n * 1e6))")
    echo "$r $which $server $us ${rate:-?} load=$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$out/runs"
    rm -rf "$out/run"
  done
done
python3 - "$out" "$rounds" <<'PY'
import collections, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
us = collections.defaultdict(list)
for line in open(out + "/runs"):
    p = line.split()
    us[p[1]].append(float(p[3]))
b, a = statistics.median(us["before"]), statistics.median(us["after"])
print("server processor time per submission, us: before %s (median %.1f), after %s (median %.1f), after/before %.3f" % (
    ", ".join("%.1f" % x for x in us["before"]), b, ", ".join("%.1f" % x for x in us["after"]), a, a / b))
for which in ("before", "after"):
    phases = collections.Counter()
    total = 0
    for r in range(1, rounds + 1):
        for line in open("%s/%s.%d.split" % (out, which, r)).readlines()[1:]:
            name, n = line[:42].strip(), int(line[42:].split()[0])
            if not name.startswith("client"):
                phases[name] += n
                total += n
    print("%s: %s" % (which, "; ".join("%s %.1f%%" % (k, 100.0 * v / total) for k, v in phases.most_common())))
PY
