#!/usr/bin/env python3
"""Hostile clients against a velmo-logd program; prints figures, asserts nothing.

  bench/http_hostile.py BINARY [--old] [--seconds S] [--trickle N] [--threads N] [--keepalive N]

BINARY is a built velmo-logd. It is started on a loopback port over a fresh database in a
temporary directory (with --quiet). --old: BINARY predates --connections-per-address, so the
flag is not passed (otherwise 0 is passed, since every client here is on loopback).

1. Memory: 4 clients each try to upload 1 GiB chunked to POST /api/v1/entries, and 4 clients send
   header bytes without end (2 one endless line, 2 endless small fields), each reconnecting when
   cut off, for --seconds. Reported: the server's resident memory when idle and at its peak
   (sampled every 20 ms), and how much the clients got to send. The attack stops early when the
   server passes 3 GB, so that an old server cannot take the machine down.
2. Trickling: --trickle connections (default 1000) each send a POST head announcing 100 bytes and
   then one body byte every 5 s. Meanwhile one ordinary client makes 200 GETs of a page of entries,
   each on a new connection with a 10 s time limit. Reported: latency percentiles and failures.
3. Keep-alive: --keepalive clients (default 64) on kept-alive connections (ApacheBench, ab -k)
   make GETs of /api/v1/log-key, then of a page of entries, for 10 s each against a server started
   with --threads N (default 8).
   Reported: requests per second and latency percentiles.
"""
import argparse
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

CAP_KB = 3 * 1024 * 1024


def start(binary, old, extra):
    d = tempfile.mkdtemp(prefix="velmo-hostile.")
    env = dict(os.environ, VELMO_LOGD_PASSPHRASE="a passphrase for the bench")
    err = open(os.path.join(d, "err"), "w+")
    args = [binary, "--listen", "127.0.0.1:0", "--db", d + "/log.db", "--key", d + "/log.key", "--quiet"]
    if not old:
        args += ["--connections-per-address", "0"]
    p = subprocess.Popen(args + extra, stdout=subprocess.DEVNULL, stderr=err, env=env)
    mark = "velmo-logd listening on "
    for _ in range(3000):
        with open(os.path.join(d, "err")) as f:
            text = f.read()
        if mark in text:
            line = text[text.index(mark) + len(mark):].split("\n")[0]
            return p, int(line.rsplit(":", 1)[1]), d
        if p.poll() is not None:
            sys.exit("velmo-logd ended: " + text)
        time.sleep(0.01)
    sys.exit("velmo-logd did not start")


def stop(p, d):
    p.terminate()
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    shutil.rmtree(d, ignore_errors=True)


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


READ = "/api/v1/entries?start=0&limit=1"  # answered by a worker, from the store


def get(port, path="/api/v1/log-key", timeout=10.0):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def memory(binary, old, seconds):
    p, port, d = start(binary, old, [])
    get(port)
    time.sleep(0.5)
    idle = rss_kb(p.pid)
    stop_at = time.time() + seconds
    halt = threading.Event()
    peak = [idle]
    sent = {"upload": 0, "header": 0, "cut": 0}
    lock = threading.Lock()

    def sampler():
        while not halt.is_set():
            r = rss_kb(p.pid)
            peak[0] = max(peak[0], r)
            if r > CAP_KB:
                halt.set()
            time.sleep(0.02)

    def attack(head, filler, total, kind):
        done = 0
        while done < total and time.time() < stop_at and not halt.is_set():
            s = None
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(head)
                while done < total and time.time() < stop_at and not halt.is_set():
                    s.sendall(filler)
                    done += len(filler)
            except OSError:
                with lock:
                    sent["cut"] += 1
                time.sleep(0.01)
            finally:
                if s:
                    s.close()
        with lock:
            sent[kind] += done

    chunk = b"10000\r\n" + b"x" * 65536 + b"\r\n"
    up = b"POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    line = b"GET /api/v1/log-key HTTP/1.1\r\nHost: x\r\nX-Endless: "
    fields = b"GET /api/v1/log-key HTTP/1.1\r\nHost: x\r\n"
    small = b"".join(b"X-F%d: v\r\n" % i for i in range(4096))
    threads = [threading.Thread(target=sampler)]
    for _ in range(4):
        threads.append(threading.Thread(target=attack, args=(up, chunk, 1 << 30, "upload")))
    for i in range(4):
        threads.append(threading.Thread(target=attack, args=(line, b"a" * 65536, 1 << 40, "header") if i < 2
                                        else (fields, small, 1 << 40, "header")))
    for t in threads[1:]:
        t.start()
    threads[0].start()
    for t in threads[1:]:
        t.join()
    time.sleep(0.3)
    halt.set()
    threads[0].join()
    after = rss_kb(p.pid)
    alive = p.poll() is None
    stop(p, d)
    print("== memory: 4 chunked 1 GiB uploads + 4 endless-header clients for up to %d s" % seconds)
    print("   idle RSS %.1f MB, peak %.1f MB (%.1f MB above idle)%s, after %.1f MB; server %s" %
          (idle / 1024, peak[0] / 1024, (peak[0] - idle) / 1024, " [stopped at the 3 GB cap]" if peak[0] > CAP_KB else "",
           after / 1024, "alive" if alive else "DIED"))
    print("   sent: uploads %.1f MB, header bytes %.1f MB; connections cut by the server: %d" %
          (sent["upload"] / 1e6, sent["header"] / 1e6, sent["cut"]))


def trickle(binary, old, n):
    p, port, d = start(binary, old, [])
    socks = []
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
            socks.append(s)
        except OSError:
            pass
    halt = threading.Event()

    def drip():
        while not halt.wait(5):
            for s in socks:
                try:
                    s.send(b" ")
                except OSError:
                    pass

    t = threading.Thread(target=drip)
    t.start()
    lat, failed = [], 0
    begin = time.time()
    for _ in range(200):
        q = time.time()
        try:
            if get(port, READ) == 200:
                lat.append((time.time() - q) * 1000)
            else:
                failed += 1
        except OSError:
            failed += 1
        if time.time() - begin > 25:  # the server's 30 s request deadline would end the tricklers
            break
    halt.set()
    t.join()
    for s in socks:
        s.close()
    stop(p, d)
    print("== %d trickling connections open (%d accepted); ordinary GETs of %s on new connections" %
          (n, len(socks), READ))
    print("   answered %d, failed or timed out (10 s) %d; latency ms p50 %.2f p99 %.2f max %.2f" %
          (len(lat), failed, pct(lat, 50), pct(lat, 99), max(lat) if lat else float("nan")))


def keepalive(binary, old, clients, threads):
    for path in ("/api/v1/log-key", READ):
        keepalive_one(binary, old, clients, threads, path)


def keepalive_one(binary, old, clients, threads, path):
    p, port, d = start(binary, old, ["--threads", str(threads)])
    get(port)
    out = subprocess.run(["ab", "-q", "-k", "-c", str(clients), "-t", "10", "-n", "100000000",
                          "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True).stdout
    stop(p, d)
    figures = {}
    for line in out.splitlines():
        if line.startswith("Requests per second:"):
            figures["rps"] = line.split()[3]
        elif line.startswith("Failed requests:"):
            figures["failed"] = line.split()[2]
        elif line.strip().startswith(("50%", "90%", "99%", "100%")):
            k, v = line.split()[:2]
            figures[k] = v
    print("== %d keep-alive clients (ab -k), --threads %d, 10 s of GET %s" % (clients, threads, path))
    print("   %s requests/s, failed %s; latency ms p50 %s p90 %s p99 %s max %s" %
          (figures.get("rps"), figures.get("failed"), figures.get("50%"), figures.get("90%"), figures.get("99%"),
           figures.get("100%")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--old", action="store_true")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--trickle", type=int, default=1000)
    ap.add_argument("--keepalive", type=int, default=64)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--only", choices=["memory", "trickle", "keepalive"])
    a = ap.parse_args()
    if a.only in (None, "memory"):
        memory(a.binary, a.old, a.seconds)
    if a.only in (None, "trickle"):
        trickle(a.binary, a.old, a.trickle)
    if a.only in (None, "keepalive"):
        keepalive(a.binary, a.old, a.keepalive, a.threads)


if __name__ == "__main__":
    main()
