// The log server client: JSON over HTTP under /api/v1/, on libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "logd/logd.h"

namespace velmo::cli {

inline constexpr size_t kMaxAnswer = 268435456;  // 256 MiB
inline constexpr long kExchangeSeconds = 30;

// A failure to get an answer: "the log at %s did not answer: %v". An answer of status >= 300:
// an api error (Error::httpStatus, apiCode) whose text is the server's "error" member or
// "the log answered %d". A base address that does not form a valid URL: an exit error of
// status 2. Answers longer than maxAnswer bytes are cut at that length.
//
// Time: connecting and the start of each answer get stallMs; an answer then takes as long as it
// needs, unless it stalls (less than 1 KB/s over a whole stallMs, rounded up to seconds).
// Redirects are followed (at most 10) only to https addresses or within the same plain-http
// origin; any other target fails with "redirect to <scheme://host:port> refused".
class ApiClient {
 public:
  explicit ApiClient(std::string base, long stallMs = kExchangeSeconds * 1000, size_t maxAnswer = kMaxAnswer);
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

  // Called when a download of entries starts (bytes 0), after each page, and once when it ends
  // however it ends (done equal to total), with the entries done, the tree size asked for and
  // the bytes read so far. Unset by default.
  std::function<void(uint64_t done, uint64_t total, uint64_t bytes)> progress;

 private:
  Result<json::Value> exchange(std::string_view path, const std::string_view* body);

  std::string base_;
  long stallMs_;
  size_t maxAnswer_;
  std::shared_ptr<void> curl_;  // one easy handle per client, so connections are reused
};

// Query escaping: blank as "+", every byte but letters, digits and "-_.~" as %XX (upper case).
std::string QueryEscape(std::string_view s);
// Path-segment escaping: every byte but letters, digits and "-_.~" as %XX (upper case).
std::string PathEscape(std::string_view s);

}  // namespace velmo::cli
