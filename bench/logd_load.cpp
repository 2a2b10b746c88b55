// Load driver for velmo-logd over loopback. Prints figures; it is not a Google Benchmark program
// (it has its own main) because it measures a server under concurrent clients.
//
//   bench_logd_load [--clients N] [--submissions N] [--entries N] [--readers N] [--passes N]
//                   [--page-cache MIB] [--dir PATH] [--db URL] [--servers N] [--pages-db URL]
//                   [--default-limits] [--no-state] [--copies]
//
// Each submitting server keeps its state file in --dir, as velmo-logd does (not with --no-state). Its submission limits
// are off, since every client of the load is one address and one root; --default-limits puts
// velmo-logd's defaults in force instead, to see what one address gets under them.
//
// --db URL: the submissions go to --servers servers (1 or 2) in this process, all on that empty
// PostgreSQL database, the clients spread over them in turn; --pages-db URL: the pages come from
// that empty PostgreSQL database. Without them both use SQLite files in --dir.
//
// 1. Submissions: a log server runs in this process on a kernel-chosen loopback port over a fresh
//    SQLite store (WAL, synchronous=FULL). N client threads, each with its own velmo client, submit
//    pre-signed tag statements (each a new tag, seq 1) under one registered key. Every answer waits
//    for its entry and a signed checkpoint covering it to be committed. Reported: accepted
//    submissions per second and latency percentiles. With --copies every envelope is then sent
//    once more: copies answered per second (each with its entry; the log must not grow).
// 2. Entry pages: a store of --entries entries (real tag envelopes as bodies) with a signed
//    checkpoint is served, and --readers threads download the whole log in pages of 1000 entries,
//    --passes times. Reported: MB/s of page bodies. The first pass reads every page from the
//    store; later passes find the first pages (up to --page-cache MiB) in the server's cache.
#include <httplib.h>
#include <libpq-fe.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "docs/docs.h"
#include "fill_store.h"
#include "keys/keys.h"
#include "logclient/api.h"
#include "server/api/http.h"
#include "server/log/sequencer.h"
#include "server/log/views.h"
#include "server/store/compact.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "tlog/tlog.h"

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

struct Flags {
  int clients = 8;
  int submissions = 2000;
  uint64_t entries = 100000;
  int readers = 2;
  int passes = 2;
  uint64_t pageCacheMiB = 256;
  std::string dir;
  std::string db, pagesDb;
  int servers = 1;
  bool defaultLimits = false;
  bool noState = false;
  bool copies = false;
};


[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench_logd_load: %s\n", msg.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().msg);
  return std::move(*r);
}
void Must(Status r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().msg);
}

std::unique_ptr<server::Store> OpenStore(const std::string& db) {
  if (server::IsPostgresURL(db)) return Must(server::OpenPostgres(db), "open store");
  return Must(server::OpenSQLite(db), "open store");
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Commit groups of the servers in this process, and the entries they appended.
std::atomic<uint64_t> groups{0}, grouped{0};

// A server in this process over the store in dir.
struct Running {
  std::unique_ptr<server::Store> store;
  std::unique_ptr<server::Sequencer> seq;
  std::unique_ptr<server::HttpServer> http;
  std::thread thread;
  std::string url;
  int port = 0;

  Running(const std::string& db, const keys::Key& logKey, uint64_t pageCacheMiB = 256, const std::string& state = "",
          bool defaultLimits = false) {
    store = OpenStore(db);
    server::SequencerOptions so;
    so.statePath = state;
    so.onCommit = [](size_t entries) {
      groups++;
      grouped += entries;
    };
    if (defaultLimits) {
      so.limits.addressRate = server::kDefaultAddressRate;
      so.limits.addressBurst = server::kDefaultAddressBurst;
      so.limits.rootRate = server::kDefaultRootRate;
      so.limits.rootBurst = server::kDefaultRootBurst;
    }
    so.refreshSeconds = 0;
    // The start-up check of every stored entry runs once a day in the background; it is left out
    // here so that the figures are those of serving, not of the check running beside it.
    so.scanSeconds = 0;
    seq = Must(server::Sequencer::Open(*store, logKey, so), "open log");
    server::HttpOptions ho;
    ho.threads = 64;
    ho.connectionsPerAddress = 0;  // every client of the load is on loopback
    ho.pageCacheBytes = static_cast<size_t>(pageCacheMiB) << 20;
    if (std::getenv("BENCH_REQUEST_LOG"))
      ho.logLine = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    http = std::make_unique<server::HttpServer>(*seq, ho);
    port = Must(http->Bind("127.0.0.1", 0), "bind");
    url = "http://127.0.0.1:" + std::to_string(port);
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "http-io");  // the server's, apart from the load's clients
      (void)http->Serve();
    });
  }
  ~Running() {
    http->Stop();
    thread.join();
    http.reset();
    seq.reset();
    store.reset();
  }
};

double Percentile(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Submissions(const Flags& f, const keys::Key& logKey, const keys::Key& root, const keys::Key& signing) {
  std::printf("== submissions: %d clients, %d tag statements, %d server%s on %s\n", f.clients, f.submissions,
              f.servers, f.servers == 1 ? "" : "s", f.db.empty() ? "SQLite" : "PostgreSQL");
  std::vector<std::string> bodies(static_cast<size_t>(f.submissions));
  auto t0 = Clock::now();
  for (int i = 0; i < f.submissions; ++i) {
    auto s = docs::Tag(signing, "bench.example/app", "t" + std::to_string(i),
                       "sha256:" + std::string(64, "0123456789abcdef"[i % 16]), 1, "", int64_t{1767225600});
    bodies[static_cast<size_t>(i)] = Must(std::move(s), "sign").envelope;
  }
  std::printf("   (pre-signed in %.1f s)\n", Seconds(Clock::now() - t0));

  const std::string db = f.db.empty() ? f.dir + "/submit.db" : f.db;
  std::vector<std::unique_ptr<Running>> servers;
  for (int i = 0; i < f.servers; ++i)
    servers.push_back(std::make_unique<Running>(db, logKey, 256,
                                                f.noState ? "" : f.dir + "/server-" + std::to_string(i) + ".state",
                                                f.defaultLimits));
  Running& r = *servers[0];
  logclient::ApiClient api(r.url, 60000);
  Must(api.submit(Must(docs::Register(root, signing), "register"), false), "submit register");

  // One pass of every body through the clients, with each answer's latency. The first pass notes
  // each answer's index in `index`; a second (again) checks that each copy gets the same one.
  struct Pass {
    std::vector<double> latencies;  // ms, sorted
    int failed = 0;
    double secs = 0;
  };
  std::vector<uint64_t> index(bodies.size(), ~uint64_t{0});
  auto pass = [&](bool again) {
    std::atomic<int> next{0}, failed{0};
    std::vector<std::vector<double>> lat(static_cast<size_t>(f.clients));
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < f.clients; ++c)
      threads.emplace_back([&, c] {
        logclient::ApiClient mine(servers[static_cast<size_t>(c) % servers.size()]->url, 60000);
        for (;;) {
          int i = next++;
          if (i >= f.submissions) return;
          auto q0 = Clock::now();
          auto a = mine.submit(bodies[static_cast<size_t>(i)], false);
          double ms = Seconds(Clock::now() - q0) * 1000.0;
          if (a && again && a->Index != index[static_cast<size_t>(i)]) a = Err("a copy answered with another entry");
          if (!a) {
            if (failed++ == 0) std::fprintf(stderr, "refused: %s\n", a.error().msg.c_str());
            continue;
          }
          if (!again) index[static_cast<size_t>(i)] = a->Index;
          lat[static_cast<size_t>(c)].push_back(ms);
        }
      });
    for (auto& t : threads) t.join();
    Pass out;
    out.secs = Seconds(Clock::now() - start);
    out.failed = failed.load();
    for (auto& v : lat) out.latencies.insert(out.latencies.end(), v.begin(), v.end());
    std::sort(out.latencies.begin(), out.latencies.end());
    return out;
  };
  auto latency = [](const std::vector<double>& all) {
    std::printf("   latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", Percentile(all, 50), Percentile(all, 90),
                Percentile(all, 99), all.empty() ? 0.0 : all.back());
  };
  Pass first = pass(false);
  auto cp = Must(api.checkpoint(), "checkpoint");
  std::printf("   accepted %zu, refused %d, in %.2f s: %.0f accepted/s\n", first.latencies.size(), first.failed,
              first.secs, static_cast<double>(first.latencies.size()) / first.secs);
  latency(first.latencies);
  std::printf("   checkpoint tree size %llu; %llu commit groups of %.1f entries on average\n",
              static_cast<unsigned long long>(cp.TreeSize), static_cast<unsigned long long>(groups.load()),
              groups ? static_cast<double>(grouped.load()) / static_cast<double>(groups.load()) : 0.0);
  if (f.copies) {
    // The same envelopes again: each is answered with its entry, and the log does not grow.
    Pass again = pass(true);
    auto after = Must(api.checkpoint(), "checkpoint");
    std::printf("   copies: answered %zu, failed %d, in %.2f s: %.0f copies/s; tree size %s\n", again.latencies.size(),
                again.failed, again.secs, static_cast<double>(again.latencies.size()) / again.secs,
                after.TreeSize == cp.TreeSize ? "unchanged" : "GREW");
    latency(again.latencies);
  }
}

void Pages(const Flags& f, const keys::Key& logKey, const keys::Key& signing) {
  std::printf("== entry pages: %llu entries, %d readers, %d passes\n", static_cast<unsigned long long>(f.entries),
              f.readers, f.passes);
  const std::string db = f.pagesDb.empty() ? f.dir + "/pages.db" : f.pagesDb;
  std::printf("   from %s\n", f.pagesDb.empty() ? "SQLite" : "PostgreSQL");
  auto t0 = Clock::now();
  Must(bench::FillStore(*OpenStore(db), f.entries, logKey, signing), "fill store");
  std::printf("   (store filled in %.1f s)\n", Seconds(Clock::now() - t0));
  if (!f.pagesDb.empty()) {
    t0 = Clock::now();
    // PostgreSQL's autovacuum visits a table soon after many inserts and marks its rows as
    // committed for all; without that the first read of each row writes its page back. The figures
    // are those of a log some minutes after its entries came in.
    PGconn* c = PQconnectdb(f.pagesDb.c_str());
    PGresult* v = PQexec(c, "VACUUM ANALYZE entries");
    if (PQresultStatus(v) != PGRES_COMMAND_OK) Die(std::string("vacuum: ") + PQerrorMessage(c));
    PQclear(v);
    // And the fill's writes reach the disk before the timing starts, not during it.
    v = PQexec(c, "CHECKPOINT");
    if (PQresultStatus(v) != PGRES_COMMAND_OK) Die(std::string("checkpoint: ") + PQerrorMessage(c));
    PQclear(v);
    PQfinish(c);
    std::printf("   (vacuumed and checkpointed in %.1f s)\n", Seconds(Clock::now() - t0));
  }
  Running r(db, logKey, f.pageCacheMiB);
  if (std::getenv("BENCH_PAGE_PARTS")) {
    auto v = Must(r.store->Read(), "read");
    for (int i = 0; i < 3; ++i) {
      auto q0 = Clock::now();
      std::clock_t c0 = std::clock();
      uint64_t n = 0;
      Must(v->ScanEntries(0, 1000, [&](const server::EntryRef& e) {
        n += e.body.size();
        return true;
      }), "scan");
      auto q1 = Clock::now();
      std::clock_t c1 = std::clock();
      std::string page = Must(server::EntriesPage(*v, 0, 1000), "page");
      auto q2 = Clock::now();
      std::clock_t c2 = std::clock();
      std::printf("   one page: scan %.1f ms (cpu %.1f), scan+json %.1f ms (cpu %.1f), %zu bytes\n",
                  Seconds(q1 - q0) * 1000, 1000.0 * double(c1 - c0) / CLOCKS_PER_SEC, Seconds(q2 - q1) * 1000,
                  1000.0 * double(c2 - c1) / CLOCKS_PER_SEC, page.size());
    }
  }
  for (int pass = 0; pass < f.passes; ++pass) {
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> pages{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < f.readers; ++c)
      threads.emplace_back([&] {
        // A plain HTTP client that only reads the bytes: the figure is the server's.
        httplib::Client c("127.0.0.1", r.port);
        c.set_read_timeout(60, 0);
        for (uint64_t s = 0; s < f.entries; s += 1000) {
          auto page = c.Get("/api/v1/entries?start=" + std::to_string(s) + "&limit=1000");
          if (!page || page->status != 200) Die("page at " + std::to_string(s));
          bytes += page->body.size();
          pages++;
        }
      });
    for (auto& t : threads) t.join();
    double secs = Seconds(Clock::now() - start);
    std::printf("   pass %d: %d pages, %.1f MB in %.2f s: %.0f MB/s (%.0f pages/s)\n", pass + 1, pages.load(),
                static_cast<double>(bytes.load()) / 1e6, secs, static_cast<double>(bytes.load()) / 1e6 / secs,
                pages.load() / secs);
  }
  // The same download through velmo's own client, which also parses every page.
  logclient::ApiClient api(r.url, 60000);
  auto start = Clock::now();
  auto all = Must(api.entries(f.entries), "entries");
  double secs = Seconds(Clock::now() - start);
  std::printf("   velmo client: %zu entries downloaded and parsed in %.2f s\n", all.size(), secs);
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) Die("flag " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--clients") f.clients = std::stoi(val());
    else if (a == "--submissions") f.submissions = std::stoi(val());
    else if (a == "--entries") f.entries = std::stoull(val());
    else if (a == "--readers") f.readers = std::stoi(val());
    else if (a == "--passes") f.passes = std::stoi(val());
    else if (a == "--dir") f.dir = val();
    else if (a == "--page-cache") f.pageCacheMiB = std::stoull(val());
    else if (a == "--db") f.db = val();
    else if (a == "--pages-db") f.pagesDb = val();
    else if (a == "--servers") f.servers = std::stoi(val());
    else if (a == "--default-limits") f.defaultLimits = true;
    else if (a == "--no-state") f.noState = true;
    else if (a == "--copies") f.copies = true;
    else Die("unknown flag " + a);
  }
  if (f.servers < 1 || f.servers > 8) Die("--servers must be from 1 to 8");
  if (f.servers > 1 && !server::IsPostgresURL(f.db)) Die("--servers 2 needs --db postgres://... (SQLite has one server)");
  std::filesystem::path tmp;
  if (f.dir.empty()) {
    std::string t = (std::filesystem::temp_directory_path() / "velmo-logd-bench.XXXXXX").string();
    if (!mkdtemp(t.data())) Die("mkdtemp");
    f.dir = t;
    tmp = t;
  }
  auto logKey = Must(keys::Generate("signing", "log"), "key");
  auto root = Must(keys::Generate("root", "bench"), "key");
  auto signing = Must(keys::Generate("signing", "bench-ci"), "key");
  if (f.submissions > 0) Submissions(f, logKey, root, signing);
  if (f.entries > 0) Pages(f, logKey, signing);
  if (!tmp.empty()) std::filesystem::remove_all(tmp);
  return 0;
}
