#!/usr/bin/env bash
# Compares two builds of bench_mldsa65 (say, one of an older commit and one of today's) on a
# shared, noisy machine: runs them in alternation, ROUNDS times each (default 8), each run with
# --benchmark_repetitions=REPS (default 5), and prints for key generation, signing and
# verification, on each path, the median over all runs of the per-run medians (CPU time, and
# wall time beside it), their spread (lowest and highest per-run median) and the ratio new / old.
# Usage: bench/mldsa65_compare.sh OLD_BINARY NEW_BINARY
# Path 0 is the processor's own, 2 the same with Keccak kept to AVX2 (see bench/mldsa65.cpp);
# FILTER chooses other cases. CPU time is the figure to read on a shared machine: wall time
# also counts the time the process waited for a core.
set -euo pipefail
old=$1
new=$2
rounds=${ROUNDS:-8}
reps=${REPS:-5}
filter=${FILTER:-'BM_(KeyGen|Sign|Verify)/[02]$'}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "load average before: $(cat /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  # Alternate which build goes first.
  if ((r % 2 == 0)); then order="old new"; else order="new old"; fi
  for which in $order; do
    bin=$old
    [ "$which" = new ] && bin=$new
    VELMO_BENCH_ROUNDS=1 "$bin" --benchmark_filter="$filter" --benchmark_repetitions="$reps" \
      --benchmark_report_aggregates_only=true --benchmark_format=json \
      --benchmark_out="$out/$which.$r.json" --benchmark_out_format=json >/dev/null
  done
done
echo "load average after: $(cat /proc/loadavg)"
python3 - "$out" "$rounds" <<'EOF'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
data = {}  # (which, name) -> [(cpu, real) per run]
for which in ("old", "new"):
    for r in range(rounds):
        for b in json.load(open(f"{out}/{which}.{r}.json"))["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            data.setdefault((which, b["run_name"]), []).append((b["cpu_time"] / 1e3, b["real_time"] / 1e3))
# Only what both builds ran (an older build may lack a case).
names = sorted({n for (w, n) in data if w == "old"} & {n for (w, n) in data if w == "new"})
print(f"{'benchmark':<16} {'old cpu us':>10} {'new cpu us':>10} {'new/old':>8}   {'old spread':>15} {'new spread':>15}   {'old wall':>8} {'new wall':>8}")
for n in names:
    o, w = data[("old", n)], data[("new", n)]
    oc, nc = statistics.median(x[0] for x in o), statistics.median(x[0] for x in w)
    orl, nrl = statistics.median(x[1] for x in o), statistics.median(x[1] for x in w)
    osp = f"{min(x[0] for x in o):.1f}-{max(x[0] for x in o):.1f}"
    nsp = f"{min(x[0] for x in w):.1f}-{max(x[0] for x in w):.1f}"
    print(f"{n:<16} {oc:>10.2f} {nc:>10.2f} {nc / oc:>8.3f}   {osp:>15} {nsp:>15}   {orl:>8.2f} {nrl:>8.2f}")
EOF
