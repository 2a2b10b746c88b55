/*
 * Refuses submissions that come too fast or while the disk is short of space. Limits takes a token
 * from one of two separate TokenBuckets tables, by address or by root, and turns a refusal into an
 * API error; a root's token can be handed back. Each table has its own mutex, and its index refers
 * into its list, so the two must change together.
 */
#include "server/log/limits.h"

#include <arpa/inet.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>

#include "base/encoding.h"
#include "server/http/errors.h"

namespace velmo::server {
namespace {

constexpr uint64_t kMiB = 1u << 20;

Error RateLimited(const std::string& what, int64_t seconds) {
  Error e = ApiError(429, code::kRateLimited,
                     "too many submissions " + what + "; try again in " + std::to_string(seconds) + " s");
  e.retryAfter = seconds;
  return e;
}

}  // namespace

// With a capacity below one token the test in Take could never pass, and with room for no keys it
// would evict from an empty list.
TokenBuckets::TokenBuckets(double rate, double burst, size_t maxKeys)
    : rate_(rate), burst_(std::max(1.0, burst)), maxKeys_(std::max<size_t>(1, maxKeys)) {}

std::optional<int64_t> TokenBuckets::Take(std::string_view key, Clock::time_point now) {
  if (rate_ <= 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    if (index_.size() >= maxKeys_) {
      // The bucket used least recently goes; had it been kept it would most likely be full again.
      index_.erase(lru_.back().key);
      // The index entry goes first because its key is a view into this node's string.
      lru_.pop_back();
    }
    lru_.push_front(Bucket{std::string(key), burst_, now});
    it = index_.emplace(lru_.front().key, lru_.begin()).first;
  } else if (it->second != lru_.begin()) {
    // Splicing moves the node without copying it, so the iterator and the string view in index_
    // stay valid.
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  Bucket& b = *it->second;
  // Threads may get the lock out of time order; an earlier now must not take tokens away.
  if (now > b.at) {
    b.tokens = std::min(burst_, b.tokens + rate_ * std::chrono::duration<double>(now - b.at).count());
    b.at = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  // At rate 0.1 with 0.25 tokens left, 0.75 / 0.1 = 7.5 rounds up to 8 s. The cap comes before the
  // cast, as converting a double too large for int64_t is undefined.
  const double wait = std::ceil((1 - b.tokens) / rate_);
  return std::max<int64_t>(1, wait > 1e9 ? int64_t{1000000000} : static_cast<int64_t>(wait));
}

void TokenBuckets::Give(std::string_view key) {
  if (rate_ <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  Bucket& b = *it->second;
  b.tokens = std::min(burst_, b.tokens + 1);
}

size_t TokenBuckets::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return index_.size();
}

std::string AddressKey(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char out[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
      return out;
    }
    return "v6:" + HexEncode(std::span<const uint8_t>(v6.s6_addr, 8));
  }
  return text;
}

// The tables read opts_, since opts has been moved from; opts_ must therefore stay declared before
// them.
Limits::Limits(LimitOptions opts)
    : opts_(std::move(opts)),
      addresses_(opts_.addressRate, opts_.addressBurst, opts_.maxTracked),
      roots_(opts_.rootRate, opts_.rootBurst, opts_.maxTracked) {}

Status Limits::Address(std::string_view address, TokenBuckets::Clock::time_point now) {
  if (opts_.addressRate <= 0 || address.empty()) return {};
  if (auto wait = addresses_.Take(AddressKey(address), now)) return Fail(RateLimited("from this address", *wait));
  return {};
}

Status Limits::Root(std::string_view rootID, TokenBuckets::Clock::time_point now) {
  if (opts_.rootRate <= 0 || rootID.empty()) return {};
  if (auto wait = roots_.Take(rootID, now)) return Fail(RateLimited("under root " + std::string(rootID), *wait));
  return {};
}

void Limits::ReturnRoot(std::string_view rootID) {
  if (opts_.rootRate <= 0 || rootID.empty()) return;
  roots_.Give(rootID);
}

std::optional<std::string> Limits::DiskReason() const {
  if (opts_.minFreeDiskBytes == 0 || opts_.diskPath.empty()) return std::nullopt;
  struct statvfs st {};
  // A disk whose free space cannot be read is left to the store's own errors.
  if (statvfs(opts_.diskPath.c_str(), &st) != 0) return std::nullopt;
  // The space an unprivileged writer may take: the blocks reserved for root are not counted.
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  // Free space equal to the floor still passes. The message rounds down: one byte under a 1024 MiB
  // floor reads as 1023 MiB.
  if (free >= opts_.minFreeDiskBytes) return std::nullopt;
  return "the log's disk has " + std::to_string(free / kMiB) + " MiB free, below its floor of " +
         std::to_string(opts_.minFreeDiskBytes / kMiB) + " MiB";
}

Status Limits::Disk() const {
  if (auto reason = DiskReason())
    return ApiErr(503, code::kUnavailable, *reason + "; submissions are refused until space is freed");
  return {};
}

}  // namespace velmo::server
