// Fuzzes the bundle reader: the fast scanner and the general reader must agree on every text
// (the same snapshot or the same message), and whatever they accept must write back to a text
// that reads back to the same bundle. The same text, taken as a page of entries from the log,
// must read the same through ReadEntryPage as through the JSON parser and logd::FromJson.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli/snapshot.h"
#include "json/json.h"

namespace {

void checkPage(std::string_view text) {
  std::vector<velmo::logd::EntryView> got, want;
  const velmo::Status fast = velmo::cli::ReadEntryPage(text, got);
  std::string slowError;
  bool slowOK = false;
  if (auto v = velmo::json::Parse(text); !v) {
    slowError = v.error().msg;
  } else if (auto r = velmo::logd::FromJson(*v, want); !r) {
    slowError = r.error().msg;
  } else {
    slowOK = true;
  }
  if (fast.has_value() != slowOK) std::abort();
  if (!slowOK) {
    if (fast.error().msg != slowError) std::abort();
    return;
  }
  if (got.size() != want.size()) std::abort();
  for (size_t i = 0; i < got.size(); ++i)
    if (velmo::json::Write(velmo::logd::ToJson(got[i])) != velmo::json::Write(velmo::logd::ToJson(want[i])))
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPage(text);
  auto s = velmo::cli::ReadSnapshot(text);
  auto plain = velmo::cli::ReadSnapshotPlain(text);
  if (s.has_value() != plain.has_value()) std::abort();
  if (!s) {
    if (s.error().msg != plain.error().msg) std::abort();
    return 0;
  }
  (void)velmo::cli::cpOf(s->Checkpoint);
  const std::string once = velmo::cli::SnapshotJson(*s);
  if (velmo::cli::SnapshotJson(*plain) != once) std::abort();
  auto back = velmo::cli::ReadSnapshot(once);
  if (!back) std::abort();
  if (velmo::cli::SnapshotJson(*back) != once) std::abort();
  return 0;
}
