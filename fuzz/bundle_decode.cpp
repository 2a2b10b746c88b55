// Fuzzes the bundle reader: the fast scanner and the general reader must agree on every text
// (the same snapshot or the same message), and whatever they accept must write back to a text
// that reads back to the same bundle. The same text, taken as a page of entries from the log,
// must read the same through ReadEntryPage as through the JSON parser and logd::FromJson. Read
// from a file entry by entry (in small pieces), it must give what the whole reading gives. The
// cosigned checkpoint member, or the reason it could not be read, is the same from every reader.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "logclient/bundle.h"
#include "logclient/check.h"
#include "logclient/pin.h"

namespace {

void checkPage(std::string_view text) {
  std::vector<velmo::logd::EntryView> got, want;
  const velmo::Status fast = velmo::logclient::ReadEntryPage(text, got);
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

struct Collect final : velmo::logclient::EntrySink {
  std::vector<velmo::logd::EntryView> entries;
  void start(const velmo::logclient::Snapshot&) override { entries.clear(); }
  void entry(velmo::logd::EntryView& e) override { entries.push_back(e); }
};

void checkStreamed(std::string_view text, const velmo::Result<velmo::logclient::Snapshot>& whole) {
  const int fd = ::memfd_create("bundle", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return;
  }
  Collect sink;
  auto read = velmo::logclient::ReadSnapshotFile("/proc/self/fd/" + std::to_string(fd), sink, 7);
  ::close(fd);
  if (!read.reached()) std::abort();  // the file itself always reads
  if (read.passed() != whole.has_value()) std::abort();
  if (!whole) {
    if (read.error().msg != whole.error().msg) std::abort();
    return;
  }
  velmo::logclient::Snapshot got = std::move(*read);
  if (!got.Entries.empty()) std::abort();
  if (got.CosignedFault != whole->CosignedFault) std::abort();
  got.Entries = std::move(sink.entries);
  if (velmo::logclient::SnapshotJson(got) != velmo::logclient::SnapshotJson(*whole)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPage(text);
  auto s = velmo::logclient::ReadSnapshot(text);
  auto plain = velmo::logclient::ReadSnapshotPlain(text);
  if (s.has_value() != plain.has_value()) std::abort();
  checkStreamed(text, s);
  if (!s) {
    if (s.error().msg != plain.error().msg) std::abort();
    return 0;
  }
  (void)velmo::logclient::cpOf(s->Checkpoint);
  const std::string once = velmo::logclient::SnapshotJson(*s);
  if (velmo::logclient::SnapshotJson(*plain) != once) std::abort();
  if (plain->CosignedFault != s->CosignedFault) std::abort();
  auto back = velmo::logclient::ReadSnapshot(once);
  if (!back) std::abort();
  if (velmo::logclient::SnapshotJson(*back) != once) std::abort();
  return 0;
}
