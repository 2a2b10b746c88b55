#!/usr/bin/env python3
"""How busy the machine is while bench_logd_load submits: whether the load is bound by the
processors or waits (for syncs, for wake-ups) with cores idle.

    bench/logd_busy.py build/bench/bench_logd_load --clients 32 --submissions 20000 --entries 0 --dir D

Runs the program, waits until it has pre-signed its statements, then samples for SECONDS (default
1.5, from the environment) the machine's time split (/proc/stat: user, system, idle, waiting for
the disk, soft interrupts), the cores the program used, its busiest threads, and for the log's
own threads (logd-*) the share of the time each ran, waited for a core (runnable, not running),
and slept (on a sync, or for work), from /proc/<pid>/task/<tid>/schedstat; and how many cores
the server's threads and the load's own clients used. Give it enough
submissions that the sample falls inside the submissions.
"""
import os
import subprocess
import sys
import time


def schedstat(pid):
    """Per thread: (name, nanoseconds run, nanoseconds waited on a run queue)."""
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                run, wait = [int(x) for x in f.read().split()[:2]]
            out[t] = (name, run, wait)
        except OSError:
            pass
    return out


def process(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def machine():
    with open("/proc/stat") as f:
        return [int(x) for x in f.readline().split()[1:]]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    seconds = float(os.environ.get("SECONDS", "1.5"))
    hz = os.sysconf("SC_CLK_TCK")
    p = subprocess.Popen(["stdbuf", "-oL"] + sys.argv[1:], stdout=subprocess.PIPE, text=True)
    out = []
    for line in p.stdout:
        out.append(line)
        if "pre-signed" in line:
            break
    time.sleep(0.3)
    p0, m0, s0, w0 = process(p.pid), machine(), schedstat(p.pid), time.time()
    time.sleep(seconds)
    p1, m1, s1, dt = process(p.pid), machine(), schedstat(p.pid), time.time() - w0
    out += p.stdout.readlines()
    p.wait()
    d = [b - a for a, b in zip(m0, m1)]
    total = sum(d) or 1
    names = ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"]
    print("machine: " + ", ".join("%s %.0f%%" % (n, 100.0 * v / total) for n, v in zip(names, d)))
    print("program: %.2f cores" % ((p1 - p0) / hz / dt))
    # From schedstat's nanoseconds: the ticks of /proc/<pid>/task/<tid>/stat are too coarse for
    # many threads that each run a little.
    ran = {t: (s1[t][1] - s0.get(t, ("", 0, 0))[1]) / 1e9 / dt for t in s1}
    used = sorted(((r, s1[t][0]) for t, r in ran.items()), reverse=True)
    print("busiest threads: " + ", ".join("%s %.0f%%" % (name, 100 * u) for u, name in used[:6]))
    # The server's threads are named (logd-*, http-*); the rest, but the main thread, are the
    # load's own clients, which share the machine's cores with the server.
    server = sum(r for t, r in ran.items() if s1[t][0].startswith(("logd-", "http-")))
    clients = sum(r for t, r in ran.items() if t != str(p.pid) and not s1[t][0].startswith(("logd-", "http-")))
    print("server threads: %.2f cores; load's clients: %.2f cores" % (server, clients))
    for t, (name, run, wait) in sorted(s1.items(), key=lambda kv: kv[1][0]):
        if t not in s0 or not name.startswith("logd-"):
            continue
        ran = (run - s0[t][1]) / 1e9 / dt
        waited = (wait - s0[t][2]) / 1e9 / dt
        print("%s: ran %.0f%%, waited for a core %.0f%%, slept %.0f%%" %
              (name, 100 * ran, 100 * waited, max(0.0, 100 * (1 - ran - waited))))
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
