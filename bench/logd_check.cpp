// The background check of velmo-logd on a log of 100,000 entries in a SQLite store: entry 0
// registers a signing key, the rest are digest statements (real signed envelopes, one per
// repository, in turn) with their side rows, as the server writes them.
//
// BM_FullScan: Sequencer::Scan, every entry against its leaf hash and the tree's root, every
//   entry's statement decoded and the keys, holders and statements tables compared with it.
// BM_CheckNewIdle: Sequencer::CheckNew with no new entries: the whole keys and holders tables
//   compared with what the entries say (what the check costs every 10 s on an idle log).
// BM_CheckNew1000: the same after 1,000 new entries, which are checked like the scan checks.
// The argument is the number of repositories (distinct envelopes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "docs/docs.h"
#include "dsse/dsse.h"
#include "fill_store.h"
#include "keys/keys.h"
#include "server/log/sequencer.h"
#include "server/store/compact.h"
#include "server/store/sqlite_store.h"
#include "statement/statement.h"
#include "tlog/tlog.h"

namespace {

using namespace velmo;

constexpr uint64_t kEntries = 100000;
constexpr int64_t kTime = 1767225600;

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "bench_logd_check: %s: %s\n", what, r.error().msg.c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void Must(Status r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "bench_logd_check: %s: %s\n", what, r.error().msg.c_str());
    std::exit(1);
  }
}

struct Statement {
  std::string envelope, repo, digest, hash;
};

// A log of n entries over repos repositories, with its side rows.
struct Log {
  std::string dir;
  keys::Key logKey = Must(keys::Generate("signing", "log"), "key");
  keys::Key root = Must(keys::Generate("root", "bench"), "key");
  keys::Key signing = Must(keys::Generate("signing", "bench"), "key");
  std::unique_ptr<server::Store> store;
  std::unique_ptr<server::Sequencer> seq;
  std::vector<Statement> pool;
  server::CompactRange range;

  explicit Log(int repos) {
    char tmpl[] = "/tmp/velmo-bench-check-XXXXXX";
    if (!mkdtemp(tmpl)) std::exit(1);
    dir = tmpl;
    store = Must(server::OpenSQLite(dir + "/log.db"), "open store");
    for (int i = 0; i < repos; ++i) {
      Statement s;
      s.repo = "bench.example/app" + std::to_string(i);
      s.digest = "sha256:" + std::string(64, 'a');
      s.envelope = Must(docs::Digest(signing, s.repo, s.digest, kTime), "sign");
      auto env = Must(dsse::Parse(s.envelope), "parse");
      auto payload = Must(env.PayloadBytes(), "payload");
      s.hash = statement::Hash(std::string(AsText(payload)));
      pool.push_back(std::move(s));
    }
    {
      auto txn = Must(store->Write(), "write");
      std::string reg = Must(docs::Register(root, signing), "register");
      server::SideEffects side;
      server::KeyRecord k;
      auto pr = root.Public();
      auto ps = signing.Public();
      k.keyID = signing.ID();
      k.rootID = root.ID();
      k.ed25519.assign(ps.ed.begin(), ps.ed.end());
      k.mldsa65 = ps.mlEncoding;
      k.rootEd25519.assign(pr.ed.begin(), pr.ed.end());
      k.rootMLDSA65 = pr.mlEncoding;
      side.newKey = k;
      Append(*txn, "register", reg, side);
      Must(txn->SetMeta("log_key_id", logKey.ID()), "meta");
      Must(txn->Commit(), "commit");
    }
    Grow(kEntries - 1);
    server::SequencerOptions so;
    so.scanSeconds = 0;
    so.refreshSeconds = 0;
    so.retrySeconds = 0;
    seq = Must(server::Sequencer::Open(*store, logKey, so), "open log");
  }
  ~Log() {
    seq.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void Append(server::Txn& txn, const char* kind, const std::string& body, const server::SideEffects& side) {
    const uint64_t index = range.size();
    tlog::Entry e{index, kind, body, index + 1, kTime};
    const tlog::Hash leaf = tlog::leafHash(e.Index, e.Kind, e.Body);
    Must(txn.Append(e, leaf, side), "append");
    range.Append(leaf);
  }

  // n more digest statements and a checkpoint over them, written straight into the store.
  void Grow(uint64_t n) {
    for (uint64_t done = 0; done < n;) {
      auto txn = Must(store->Write(), "write");
      for (uint64_t i = 0; i < 10000 && done < n; ++i, ++done) {
        const Statement& s = pool[range.size() % pool.size()];
        server::SideEffects side;
        server::StatementRow row;
        row.index = range.size();
        row.kind = "digest";
        row.repo = s.repo;
        row.digest = s.digest;
        row.keyID = signing.ID();
        row.rootID = root.ID();
        row.hash = s.hash;
        side.statement = row;
        if (!claimed.count(s.repo)) {
          claimed[s.repo] = true;
          side.claimRepo = s.repo;
          side.claimRoot = root.ID();
        }
        Append(*txn, "digest", s.envelope, side);
      }
      if (done == n) Must(txn->AddCheckpoint(Must(bench::SignedCheckpoint(logKey, range.size(), range.Root(), kTime), "sign")), "checkpoint");
      Must(txn->Commit(), "commit");
    }
  }
  std::map<std::string, bool> claimed;
};

Log& TheLog(int repos) {
  static std::map<int, std::unique_ptr<Log>> logs;
  auto& l = logs[repos];
  if (!l) l = std::make_unique<Log>(repos);
  return *l;
}

void BM_FullScan(benchmark::State& state) {
  Log& log = TheLog(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Must(log.seq->Scan(), "scan");
    if (log.seq->Damage()) {
      state.SkipWithError(log.seq->Damage()->what.c_str());
      return;
    }
  }
  state.counters["entries"] = static_cast<double>(log.range.size());
}
BENCHMARK(BM_FullScan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckNewIdle(benchmark::State& state) {
  Log& log = TheLog(static_cast<int>(state.range(0)));
  Must(log.seq->Scan(), "scan");
  for (auto _ : state) Must(log.seq->CheckNew(), "check");
  if (log.seq->Damage()) state.SkipWithError(log.seq->Damage()->what.c_str());
}
BENCHMARK(BM_CheckNewIdle)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CheckNew1000(benchmark::State& state) {
  Log& log = TheLog(static_cast<int>(state.range(0)));
  Must(log.seq->Scan(), "scan");
  for (auto _ : state) {
    state.PauseTiming();
    log.Grow(1000);
    state.ResumeTiming();
    Must(log.seq->CheckNew(), "check");
  }
  if (log.seq->Damage()) state.SkipWithError(log.seq->Damage()->what.c_str());
}
BENCHMARK(BM_CheckNew1000)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
