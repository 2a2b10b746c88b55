#!/usr/bin/env python3
"""Processor time of bench_logd_load split by phase of the submission path, from a perf profile.

    perf record -F 1999 --call-graph dwarf,8192 -o logd.data \\
        build/bench/bench_logd_load --clients 32 --submissions 6000 --entries 0 --dir D
    perf script -i logd.data -F tid,pid,comm,ip,sym,dso > logd.txt
    bench/logd_profile.py logd.txt

Samples of the main thread (key generation and pre-signing) are left out. Each other sample goes
to the first phase whose frames its stack holds, in the order below; the load's own clients
(velmo's API client and libcurl) are shown apart from the server.
"""
import collections
import re
import sys


def samples(path):
    head, frames = None, []
    for line in open(path, errors="replace"):
        if not line.strip():
            if head:
                yield head, frames
            head, frames = None, []
            continue
        if not line[0].isspace():
            m = re.search(r"(\d+)/(\d+)", line)
            head = (int(m.group(1)), int(m.group(2)))
            continue
        parts = line.strip().split(None, 1)
        frames.append(parts[1] if len(parts) > 1 else "?")
    if head:
        yield head, frames


CRYPTO = r"mldsa|ed25519|Verify|sodium|crypto_sign|sha512|keccak|Keccak|RejUniform|ExpandA"


def phase(frames):
    s = " | ".join(frames)
    leaf = frames[0] if frames else ""
    if "ApiClient" in s or "curl" in s:
        return "client (the load itself)"
    if "Sequencer::Sign" in s:
        return "checkpoint signing"
    if "StateLoop" in s:
        return "state file writer (off the answer path)"
    if "CheckpointLoop" in s or "StartCheckpointer" in s or "sqlite3WalDefaultHook" in s or "AfterCommit" in s:
        return "SQLite: journal checkpoints"
    if "KeepRecord" in s or "MakeRecord" in s:
        return "syncs: checkpoint record"
    if "Commit" in s and "sqlite3" in s and re.search(r"fsync|fdatasync|jbd2|ext4_sync", s):
        return "syncs: SQLite commit"
    if "ScanLoop" in s or "CheckNew" in s:
        return "background check"
    if "Prepare" in s and re.search(CRYPTO, s):
        return "signature checks"
    if "Prepare" in s:
        return "JSON: envelope and statement parsing"
    if "FindLogged" in s:
        return "rules: search for a logged copy"
    if re.search(r"server::Check\b|ReadsOf|Prefetch", s):
        return "rules"
    if ("sqlite3" in s or "SQLite" in s) and ("CommitGroup" in s or "Sequencer::Run" in s):
        return "SQLite: appends and commit (committer)"
    if "sqlite3" in s or "SQLite" in s:
        return "SQLite: reads (request threads)"
    if "ToJson" in s or "json::Write" in s or "WriteAccepted" in s:
        return "answers (JSON writing)"
    if "CommitGroup" in s or "Sequencer::Run" in s or "Publish" in s:
        return "sequencer and publisher (other)"
    if "Sequencer::Submit" in s or "Enqueue" in s:
        return "submission queue"
    if re.search(r"Http|http|Serve|epoll|tcp_|sock|Parser", s):
        return "HTTP"
    if re.search(CRYPTO, leaf):
        return "signature checks"  # vector code whose stack did not unwind
    if re.search(r"futex|pvm_irq|schedule", leaf):
        return "wakeups and scheduling"
    return "other"


def main():
    counts = collections.Counter()
    setup = 0
    for (pid, tid), frames in samples(sys.argv[1]):
        if pid == tid:
            setup += 1
            continue
        counts[phase(frames)] += 1
    total = sum(counts.values())
    server = sum(v for k, v in counts.items() if not k.startswith("client"))
    print("samples: %d (setup, left out %d); server %d" % (total, setup, server))
    for name, n in counts.most_common():
        share = "" if name.startswith("client") else "%5.1f%% of the server" % (100.0 * n / server)
        print("%-42s %6d  %5.1f%% of all  %s" % (name, n, 100.0 * n / total, share))


if __name__ == "__main__":
    main()
