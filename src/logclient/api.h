// The log server client: JSON over HTTP under /api/v1/, on libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "logclient/cosigned.h"
#include "logd/logd.h"

namespace velmo::logclient {

inline constexpr size_t kMaxAnswer = 268435456;  // 256 MiB, a page of entries
inline constexpr long kExchangeSeconds = 30;
// Answers that are one small record (log key, checkpoint, lookups, key status, submissions) are
// capped much lower, and must arrive whole within an overall deadline: a log that drips such an
// answer cannot hold a run for longer.
inline constexpr size_t kMaxSmallAnswer = 8u << 20;  // 8 MiB
inline constexpr long kSmallAnswerSeconds = 60;

// A failure to get an answer: "the log at %s did not answer: %v". An answer of status >= 300:
// an api error (Error::httpStatus, apiCode) whose text is the server's "error" member or
// "the log answered %d". A base address that does not form a valid URL: an exit error of
// status 2. An answer longer than its cap (maxAnswer for a page of entries, the smaller of
// maxAnswer and kMaxSmallAnswer for the rest) is not read further and fails with
// "the log's answer to <path> is larger than the <cap> limit"; the body is never held in more
// than one buffer of at most the cap (exactly its length when the log announces it).
//
// Time: connecting and the start of each answer get stallMs; a page of entries then takes as
// long as it needs, unless it stalls (less than 1 KB/s over a whole stallMs, rounded up to
// seconds). A small answer must also be complete within deadlineMs of its request, redirects
// included: "the log at %s did not answer: no complete answer within <n> s".
// Redirects are followed (at most 10) only to https addresses or within the same plain-http
// origin; any other target fails with "redirect to <scheme://host:port> refused".
class ApiClient {
 public:
  explicit ApiClient(std::string base, long stallMs = kExchangeSeconds * 1000, size_t maxAnswer = kMaxAnswer,
                     long deadlineMs = kSmallAnswerSeconds * 1000);
  const std::string& base() const { return base_; }

  Result<json::Value> get(std::string_view path);
  Result<json::Value> post(std::string_view path, std::string_view body);

  Result<logd::LogKey> logKey();
  Result<logd::CheckpointView> checkpoint();
  // Every entry of a tree of size n, in pages of 1000; never more than n are kept, whatever
  // the pages hold. n must come from a checkpoint whose note was checked.
  Result<std::vector<logd::EntryView>> entries(uint64_t n);
  // The entries from index from up to n (the first pages asked for start at from).
  Result<std::vector<logd::EntryView>> entries(uint64_t n, uint64_t from);
  // The same download handed over page by page (at most n - from entries in all), so that it is
  // never held whole; stops at fn's first failure and gives it.
  Status eachPage(uint64_t n, uint64_t from, const std::function<Status(std::vector<logd::EntryView>&)>& fn);
  Result<logd::Accepted> submit(std::string_view body, bool dryRun);
  Result<logd::LookupView> lookup(std::string_view ref);
  Result<logd::KeyStatus> keyStatus(std::string_view keyID);
  // The newest cosigned checkpoint with its cosignatures, or the newest one of the given tree
  // size. A log that has none answers 404 (apiCode "not_found"); one that does not know the
  // route answers 404 as well.
  Result<CosignaturesView> cosignatures(std::optional<uint64_t> size = std::nullopt);

  // Called when a download of entries starts (bytes 0), after each page, and once when it ends
  // however it ends (done equal to total), with the entries done, the tree size asked for and
  // the bytes read so far. Unset by default.
  std::function<void(uint64_t done, uint64_t total, uint64_t bytes)> progress;
  // Called once when this run has waited more than a second for another run's lock on this
  // computer's copy of the log, with that run's pid (0 when unknown). Unset by default.
  std::function<void(long pid)> waiting;
  // Consulted while an exchange runs; true ends it at once ("interrupted"). Unset by default.
  std::function<bool()> cancelled;

 private:
  // A small answer (the small cap and the deadline) unless small is false.
  Result<json::Value> exchange(std::string_view path, const std::string_view* body, bool small = true);

  std::string base_;
  long stallMs_;
  size_t maxAnswer_;
  long deadlineMs_;
  std::shared_ptr<void> curl_;  // one easy handle per client, so connections are reused
};

}  // namespace velmo::logclient
