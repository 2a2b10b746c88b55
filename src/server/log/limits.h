// Limits on submissions: how often one client address and one root may submit (token buckets),
// and the free disk space below which the log stops taking submissions before the disk is full.
//
// Each limit is a bucket of `burst` tokens that refills at `rate` tokens a second; a submission
// takes one token, and without one it is refused with 429 and the seconds until one is there
// (Retry-After). The buckets of addresses and roots are kept in tables of bounded size: the
// bucket used least recently is dropped first, and a dropped bucket starts full again when its key
// comes back, so memory stays bounded whatever the number of addresses an attacker uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace velmo::server {

// The program's defaults (velmo-logd's flags); the options below are off unless set.
inline constexpr double kDefaultAddressRate = 50;    // submissions a second from one address
inline constexpr double kDefaultAddressBurst = 500;  // ... taken at once after a quiet time
inline constexpr double kDefaultRootRate = 20;       // submissions a second signed under one root
inline constexpr double kDefaultRootBurst = 200;
inline constexpr uint64_t kDefaultMinFreeDiskMiB = 1024;

struct LimitOptions {
  double addressRate = 0, addressBurst = 0;  // rate 0: no limit per address
  double rootRate = 0, rootBurst = 0;        // rate 0: no limit per root
  size_t maxTracked = 65536;                 // buckets kept per table
  std::string diskPath;                      // a file or directory on the disk to watch
  uint64_t minFreeDiskBytes = 0;             // 0: no floor
};

class TokenBuckets {
 public:
  using Clock = std::chrono::steady_clock;
  // rate tokens a second (0: never refuses), burst tokens at most (at least 1), maxKeys buckets.
  TokenBuckets(double rate, double burst, size_t maxKeys);
  // Takes one token from key's bucket at now: nothing when there was one, else the whole seconds
  // (at least 1) until there is. Thread-safe.
  std::optional<int64_t> Take(std::string_view key, Clock::time_point now);
  // Gives back a token taken from key's bucket, if the bucket is still kept (never above the
  // burst).
  void Give(std::string_view key);
  size_t size() const;

 private:
  struct Bucket {
    std::string key;
    double tokens = 0;
    Clock::time_point at;
  };
  const double rate_, burst_;
  const size_t maxKeys_;
  mutable std::mutex mu_;
  std::list<Bucket> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Bucket>::iterator> index_;  // keys point into lru_
};

// What the per-address limit counts by: an IPv4 address, an IPv6 address's /64 network (one
// client commonly holds a whole /64; an IPv4-mapped address counts as the IPv4 address), or the
// text itself when it is neither.
std::string AddressKey(std::string_view address);

class Limits {
 public:
  explicit Limits(LimitOptions opts);

  // Takes a submission from the client at address (as the server shows it); a 429 api error with
  // the code "rate_limited" and Retry-After seconds when its bucket is empty.
  Status Address(std::string_view address, TokenBuckets::Clock::time_point now = TokenBuckets::Clock::now());
  // The same for a submission signed under root.
  Status Root(std::string_view rootID, TokenBuckets::Clock::time_point now = TokenBuckets::Clock::now());
  // Gives back what Root took for a submission that turned out not to use the root's allowance.
  void ReturnRoot(std::string_view rootID);
  // A 503 api error while the free disk space is below the floor.
  Status Disk() const;
  // Why submissions are refused for the disk, for readiness: nothing while there is room (or no
  // floor, or the free space cannot be read).
  std::optional<std::string> DiskReason() const;

  size_t trackedAddresses() const { return addresses_.size(); }
  size_t trackedRoots() const { return roots_.size(); }

 private:
  LimitOptions opts_;
  TokenBuckets addresses_, roots_;
};

}  // namespace velmo::server
