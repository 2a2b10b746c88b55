// The log server's metrics, served at GET /metrics in the Prometheus text exposition format.
//
// Counters and histograms are fed as things happen (requests, submissions, commit groups,
// witness readings, connections); the tree size, the newest checkpoint's age, the store's size
// on disk and readiness (velmo_ready, and velmo_not_ready by reason) are read when the page is
// asked for. Every method is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/log/sequencer.h"

namespace velmo::server {

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Bytes the store takes on disk, read at each scrape; left out of the page while unset or when
  // it gives nothing. Set before serving.
  std::function<std::optional<uint64_t>()> storeBytes;

  // One answered request: its route (a short fixed name) and the time from its first byte.
  void Request(std::string_view route, double seconds);
  // One submission answered: accepted (code empty) or refused with an error code. Trial runs
  // are counted apart.
  void Submission(bool dryRun, std::string_view refusedCode);
  // Entries committed together in one group.
  void CommitGroup(size_t entries);
  // One reading of a registry for a witness record.
  void WitnessReading(bool ok);
  // One answer of the claim routes, by result: "challenge" (a challenge made), "accepted" (a claim
  // logged), or the refusal's code when it is one of kClaimResults; any other refusal counts as
  // "refused", a failure of the server as "error". The set of labels is fixed.
  void Claim(std::string_view result);
  // One push of a checkpoint to a cosigner (by its key id): cosigned (code empty) or failed with
  // the cosigner's refusal code, or "unreachable" / "invalid" when no usable answer came.
  void CosignerPush(std::string_view keyID, std::string_view failureCode);
  // Seconds from a checkpoint's publication until every cosigner had cosigned it or a later one.
  void CosignerQuorum(double seconds);
  void ConnectionOpened();
  void ConnectionClosed();

  // The page: every metric, with the gauges that are read now taken from seq.
  std::string Page(const Sequencer& seq);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The result labels of velmo_logd_claims_total, each present from the start.
inline constexpr const char* kClaimResults[] = {
    "challenge",         "accepted",           "bad_request",         "claims_off",       "registry_not_allowed",
    "challenge_invalid", "challenge_expired",  "challenge_used",      "registry_unreadable", "artifact_differs",
    "busy",              "rate_limited",       "refused",             "error"};

// The summed sizes of the files that exist among paths (missing ones count 0).
uint64_t FilesBytes(const std::vector<std::string>& paths);

}  // namespace velmo::server
