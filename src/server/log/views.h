// The read side of the API: answers built from a consistent view of the store.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "logd/logd.h"
#include "server/log/sequencer.h"
#include "server/store/store.h"

namespace velmo::server {

inline constexpr uint64_t kPageLimit = 1000;       // entries per page, default and maximum
inline constexpr size_t kMaxPageBytes = 16u << 20;  // a page stops growing at this size
inline constexpr uint64_t kLookupStatements = 100;  // statements listed by one lookup
inline constexpr uint64_t kLookupTags = 1000;       // tags listed by one lookup
inline constexpr size_t kMaxRef = 1024;             // bytes of a lookup reference

// A lookup reference: "registry/repository", then ":tag" and/or "@sha256:...".
struct LookupRef {
  std::string repo, tag, digest;
};
// api error 400 for an empty, over-long or malformed reference.
Result<LookupRef> ParseLookupRef(std::string_view ref);

// {"entries":[...]} for up to limit entries from start, written straight from the store (the hot
// path of every log download); byte for byte what the JSON writer makes of the EntryView records.
// count, when given, receives the number of entries on the page.
Result<std::string> EntriesPage(View& view, uint64_t start, uint64_t limit, uint64_t* count = nullptr);

// Complete pages (kPageLimit entries from a multiple of kPageLimit) never change once written, so
// they are kept as served. Every download of the log starts at entry 0, so the cache keeps the
// first pages that fit in its budget and never evicts: a scan of a log larger than the budget then
// still finds its first part here, where a least-recently-used cache would find nothing.
class PageCache {
 public:
  explicit PageCache(size_t budgetBytes) : budget_(budgetBytes) {}
  // The page of entries [start, start + kPageLimit), if it is kept.
  std::shared_ptr<const std::string> Get(uint64_t start) const;
  // Keeps a complete page if the budget allows.
  void Put(uint64_t start, std::shared_ptr<const std::string> page);
  size_t used() const;

 private:
  mutable std::mutex mu_;
  size_t budget_, used_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<const std::string>> pages_;
};

// Pages being sent share one buffer. While any connection (or the cache above) still holds a page
// of entries, another request for the same start and limit gets the same bytes instead of a copy of
// its own, and requests that arrive while a page is being read from the store wait for that one
// read. A page with all its entries never changes; a shorter one (the end of the log) is shared
// only while the log has the size it was made at. Safe from any thread.
class SharedPages {
 public:
  struct Page {
    std::shared_ptr<const std::string> text;
    uint64_t count = 0;  // entries on the page
  };
  // The page of up to limit entries from start, of a log of size entries (the size of the view
  // that make reads): a live buffer if one holds those entries, else what make gives.
  Result<Page> Get(uint64_t start, uint64_t limit, uint64_t size, const std::function<Result<Page>()>& make);
  // Pages still held somewhere (for tests).
  size_t live() const;

 private:
  struct Slot {
    std::weak_ptr<const std::string> text;
    uint64_t count = 0, size = 0;
    bool making = false;
  };
  mutable std::mutex mu_;
  std::condition_variable made_;
  std::map<std::pair<uint64_t, uint64_t>, Slot> slots_;
};

Result<logd::LookupView> Lookup(View& view, const Sequencer& seq, std::string_view ref);

// api error 404 "unknown_key" for a key that was never registered.
Result<logd::KeyStatus> KeyStatusOf(View& view, std::string_view keyID);

// A registered key and up to limit of the statements it signed, latest first; api error 404
// "unknown_key" for a key that was never registered.
Result<logd::KeyStatementsView> KeyStatementsOf(View& view, std::string_view keyID, uint64_t limit);

}  // namespace velmo::server
