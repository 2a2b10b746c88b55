// Cosigners under load. Prints figures; it has its own main, like bench_logd_load.
//
//   bench_logd_cosigners [--clients N] [--submissions N]
//
// A log (sequencer over a fresh SQLite store, in this process) takes N pre-signed tag statements
// from --clients threads calling the sequencer directly (no HTTP), twice: without cosigners, then
// with three cosigners on loopback (small cpp-httplib servers over the real cosigner store, each a
// SQLite file with synchronous commits) that every new checkpoint is pushed to. Reported: accepted
// submissions/s of both runs, and the time from each checkpoint's publication until all three
// cosigners had cosigned it or a later one (p50, p99, max).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cosign/request.h"
#include "cosign/store.h"
#include "docs/docs.h"
#include "json/json.h"
#include "keys/keys.h"
#include "server/log/cosigners.h"
#include "server/log/sequencer.h"
#include "server/store/sqlite_store.h"

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench_logd_cosigners: %s\n", msg.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().msg);
  return std::move(*r);
}

// An honest cosigner on the real store.
class Cosigner {
 public:
  // The log is watched and the routes are registered before the server thread starts. The handlers
  // capture this, so the object must stay at one address; Run keeps each one behind a unique_ptr.
  Cosigner(const std::string& path, const keys::PublicKey& logKey) {
    store_ = Must(cosign::Cosigner::Open(path, Must(keys::Generate("signing", "bench"), "key")), "cosigner");
    if (!store_->Watch(logKey)) Die("watch");
    server_.Get("/key", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(store_->KeyRecord("bench"), "application/json");
    });
    server_.Get("/logs", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"logs":[],"conflicts":0})", "application/json");
    });
    server_.Post("/add-checkpoint", [this](const httplib::Request& req, httplib::Response& res) {
      auto r = cosign::ParseAddRequest(req.body);
      if (!r) {
        res.status = 400;
        return;
      }
      auto c = store_->AddCheckpoint(r->LogKeyID, r->OldSize, r->Proof, r->Note);
      if (!c) {
        // The store's codes are spelled with dashes and the HTTP answer with underscores, so
        // old-size becomes old_size before the comparison below. The three codes about sizes and
        // conflicts give 409, the rest 400, and size is added when the error carries an index.
        std::string code = c.error().apiCode;
        std::replace(code.begin(), code.end(), '-', '_');
        json::Value o = json::Value::Object().add("code", json::Value::String(code)).add("error", json::Value::String(c.error().msg));
        if (c.error().apiHasIndex) o.add("size", json::Value::Uint(static_cast<uint64_t>(c.error().apiIndex)));
        res.status = code == "old_size" || code == "smaller_size" || code == "conflict" ? 409 : 400;
        res.set_content(json::Write(o), "application/json");
        return;
      }
      std::string line = cosign::Encode(*c);
      line.pop_back();
      res.set_content(json::Write(json::Value::Object().add("cosignature", json::Value::String(line))), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The thread runs inside server_ and its handlers use store_, so it is joined before the members
  // are destroyed.
  ~Cosigner() {
    server_.stop();
    thread_.join();
  }
  server::CosignerTarget Target() const {
    return {"http://127.0.0.1:" + std::to_string(port_), store_->Key().ID()};
  }

 private:
  std::unique_ptr<cosign::Cosigner> store_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// v must be sorted in ascending order. Takes the nearest rank: with 200 values p99 is 0.99 * 199 +
// 0.5 = 197.51, so index 197. An empty v gives 0.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One run on a store of its own, named after the number of cosigners so that the second run does
// not find the first one's entries. The clock covers the submissions alone; registration comes
// before it and the wait for cosignatures after it.
double Run(const std::string& dir, const keys::Key& logKey, const std::string& reg,
           const std::vector<std::string>& bodies, int clients, int cosigners) {
  auto store = Must(server::OpenSQLite(dir + "/log-" + std::to_string(cosigners) + ".db"), "store");
  std::vector<std::unique_ptr<Cosigner>> peers;
  for (int i = 0; i < cosigners; ++i)
    peers.push_back(std::make_unique<Cosigner>(dir + "/cosigner-" + std::to_string(i) + ".db", logKey.Public()));
  std::mutex mu;
  std::unique_ptr<server::Cosigners> pusher;
  std::vector<double> quorum;
  server::SequencerOptions so;
  so.scanSeconds = 0;
  // The callback has to be in the options when the sequencer opens, but the pusher needs an open
  // sequencer, so pusher is still null at first. Checkpoints published until it is set are not
  // handed on.
  so.onPublish = [&](const tlog::Checkpoint& cp) {
    std::lock_guard<std::mutex> lock(mu);
    if (pusher) pusher->Published(cp);
  };
  auto seq = Must(server::Sequencer::Open(*store, logKey, so), "sequencer");
  if (cosigners > 0) {
    server::CosignersOptions co;
    for (auto& p : peers) co.cosigners.push_back(p->Target());
    co.onQuorum = [&](double s) {
      std::lock_guard<std::mutex> lock(mu);
      quorum.push_back(s * 1000.0);
    };
    auto c = Must(server::Cosigners::Start(*seq, std::move(co)), "cosigners");
    std::lock_guard<std::mutex> lock(mu);
    pusher = std::move(c);
  }
  // The tag statements are signed with the key this registers, so it goes in first.
  Must(seq->Submit(reg, false), "register");
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      for (;;) {
        // The shared counter gives each index to one thread. Each client leaves on its first index
        // past the end, so with 2000 bodies and 32 clients next finishes at 2032.
        size_t i = next++;
        if (i >= bodies.size()) return;
        if (!seq->Submit(bodies[i], false)) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rate = static_cast<double>(bodies.size() - static_cast<size_t>(failed.load())) / secs;
  std::printf("== %d cosigner%s: %zu submissions from %d clients in %.2f s: %.0f accepted/s (%d refused)\n", cosigners,
              cosigners == 1 ? "" : "s", bodies.size(), clients, secs, rate, failed.load());
  if (cosigners > 0) {
    // Let the last checkpoint reach its quorum.
    const uint64_t size = seq->Latest()->TreeSize;
    // Asks the store up to 300 times, 100 ms apart, so for about 30 s; if cosignatures are still
    // missing then, the figures are printed from what has arrived.
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        auto v = store->Read();
        if (v) {
          auto rows = (*v)->Cosignatures(size);
          if (rows && rows->size() >= static_cast<size_t>(cosigners)) break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Stopped before mu is taken: if Stop waits for a callback, that callback may need mu.
    pusher->Stop();
    std::lock_guard<std::mutex> lock(mu);
    std::sort(quorum.begin(), quorum.end());
    std::printf("   checkpoint to all %d cosignatures, ms: p50 %.1f  p99 %.1f  max %.1f  (%zu checkpoints)\n", cosigners,
                Percentile(quorum, 50), Percentile(quorum, 99), quorum.empty() ? 0.0 : quorum.back(), quorum.size());
  }
  seq->Stop();
  {
    // The sequencer is stopped but still exists here. pusher is declared before seq and would
    // otherwise be destroyed after it, although it was started on it.
    std::lock_guard<std::mutex> lock(mu);
    pusher.reset();
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 32, submissions = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    else if (a == "--submissions") submissions = std::atoi(argv[i + 1]);
    else Die("unknown flag " + a);
  }
  if (clients < 1 || submissions < 1) Die("--clients and --submissions must be at least 1");
  const std::string dir = std::filesystem::temp_directory_path() / ("bench-cosigners-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto logKey = Must(keys::Generate("signing", "log"), "key");
  auto root = Must(keys::Generate("root", "bench"), "key");
  auto signing = Must(keys::Generate("signing", "bench-ci"), "key");
  const std::string reg = Must(docs::Register(root, signing), "register");
  std::vector<std::string> bodies(static_cast<size_t>(submissions));
  // The statements are signed before either run, so signing is not timed. The tag names differ,
  // while the digest repeats every 16: i = 17 gives t17 and 64 times the digit 1.
  for (int i = 0; i < submissions; ++i)
    bodies[static_cast<size_t>(i)] =
        Must(docs::Tag(signing, "bench.example/app", "t" + std::to_string(i),
                       "sha256:" + std::string(64, "0123456789abcdef"[i % 16]), 1, "", int64_t{1767225600}),
             "sign")
            .envelope;
  // The same bodies go to both runs, first without cosigners as the baseline. Run's stores and
  // servers are gone when it returns, so the folder can be removed afterwards.
  Run(dir, logKey, reg, bodies, clients, 0);
  Run(dir, logKey, reg, bodies, clients, 3);
  std::filesystem::remove_all(dir);
  return 0;
}
