// Cosigners: independent servers that each keep the newest checkpoint of this log they have
// checked, and cosign a new one only with a consistency proof from it. velmo-logd pushes every
// new checkpoint to each cosigner given with --cosigner and keeps the cosignatures it gets, so
// that clients can require a quorum of them.
//
// Each cosigner has a thread of its own, so all are asked at once and a slow one delays nobody
// else; each has at most one request in flight, and the next request carries the newest
// checkpoint (those published meanwhile are skipped: a cosignature of a later checkpoint covers
// them). A request waits a bounded time; after a failure the cosigner is asked again after a
// growing pause. An answer "old_size" (the cosigner holds another size than assumed) is followed
// at once by a request from the size it names. Every cosignature is checked under the cosigner's
// key before it is kept. Submissions never wait for any of this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "cosign/cosignature.h"
#include "logd/logd.h"
#include "server/log/proofs.h"
#include "server/log/sequencer.h"

namespace velmo::server {

// One --cosigner URL=KEYID: the cosigner's base address and the id of its key.
struct CosignerTarget {
  std::string url;  // http:// or https://, without a final slash
  std::string keyID;
};

// Reads "URL=KEYID": an http or https URL and a key id ("k_" and 32 base32 letters).
Result<CosignerTarget> ParseCosignerTarget(std::string_view text);

struct CosignersOptions {
  std::vector<CosignerTarget> cosigners;
  std::chrono::milliseconds timeout{5000};       // one request, connecting included
  std::chrono::milliseconds minBackoff{1000};     // the first pause after a failure, doubled up to
  std::chrono::milliseconds maxBackoff{60000};    // this
  std::chrono::milliseconds poll{1000};           // the newest checkpoint is looked at this often
                                                  // even without a publication (refreshes, other
                                                  // servers of a shared store)
  std::function<void(const std::string&)> logLine;  // one line per event worth an operator's eye
  // After each push: the cosigner's key id and "" when a cosignature was kept, else the code.
  std::function<void(const std::string& keyID, std::string_view failureCode)> onPush;
  // Seconds from a checkpoint's publication until every cosigner had cosigned it or a later one.
  std::function<void(double seconds)> onQuorum;
  // Milliseconds since 1970 for the rows kept; the system clock when empty.
  std::function<int64_t()> clockMs;
};

class Cosigners {
 public:
  // Asks each cosigner for its key (GET /key) and what it holds (GET /logs). Fails when a
  // cosigner's key is not the one given, or when it holds a larger checkpoint of this log than
  // the store's newest: then entries acknowledged once are missing from the store. A cosigner
  // that cannot be asked is named in one log line and asked again later. Then starts the threads.
  static Result<std::unique_ptr<Cosigners>> Start(Sequencer& seq, CosignersOptions opts);
  ~Cosigners();
  Cosigners(const Cosigners&) = delete;
  Cosigners& operator=(const Cosigners&) = delete;

  // A checkpoint was published: every cosigner behind it is asked. Returns at once.
  void Published(const tlog::Checkpoint& cp);
  // The key records of the cosigners whose key is known, in the order they were given.
  std::vector<logd::CosignerRecord> Records() const;
  // Stops the threads; a request under way ends within the timeout.
  void Stop();

 private:
  struct Peer;
  Cosigners(Sequencer& seq, CosignersOptions opts);
  // The newest checkpoint as seen now, noting when a new one was first seen.
  std::optional<tlog::Checkpoint> Newest();
  void Run(Peer& p);
  // Fetches the cosigner's key and what it holds; the reason when it cannot.
  Status Introduce(Peer& p, void* curl);
  // One push of cp; gives whether to push again at once (an old_size answer).
  Result<bool> Push(Peer& p, void* curl, const tlog::Checkpoint& cp);
  void Cosigned(Peer& p, uint64_t size);
  void Log(const std::string& line) const;
  int64_t NowMs() const;

  Sequencer& seq_;
  CosignersOptions opts_;
  ProofMaker proofs_;
  std::vector<std::unique_ptr<Peer>> peers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t wakes_ = 0;  // bumped by each publication
  std::string seenNote_;
  // Checkpoints published and not yet cosigned by everyone: size and when first seen.
  std::deque<std::pair<uint64_t, std::chrono::steady_clock::time_point>> pending_;
};

}  // namespace velmo::server
