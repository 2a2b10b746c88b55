#include "cli/snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/encoding.h"
#include "base/text.h"
#include "cli/api.h"
#include "mirror/mirror.h"
#include "statement/statement.h"
#include "verify/quick.h"

namespace velmo::cli {
namespace {

// --- writing ---------------------------------------------------------------------------------

void appendEntry(std::string& out, const logd::EntryView& e) {
  out += "{\"index\":";
  out += std::to_string(e.Index);
  out += ",\"kind\":";
  json::AppendQuoted(out, e.Kind);
  out += ",\"slot\":";
  out += std::to_string(e.Slot);
  out += ",\"time\":";
  out += std::to_string(e.Time);
  out += ",\"body\":\"";
  out += Base64Encode(AsBytes(e.Body));  // base64 text needs no escapes
  out += "\"}";
}

// Everything before the first entry.
std::string head(const Snapshot& s) {
  std::string out = "{\"format\":";
  json::AppendQuoted(out, s.Format);
  if (!s.Ref.empty()) {
    out += ",\"ref\":";
    json::AppendQuoted(out, s.Ref);
  }
  out += ",\"server\":";
  json::AppendQuoted(out, s.Server);
  out += ",\"log_key\":";
  out += json::Write(logd::ToJson(s.LogKey));
  out += ",\"checkpoint\":";
  out += json::Write(logd::ToJson(s.Checkpoint));
  out += ",\"entries\":[";
  return out;
}

constexpr std::string_view kTail = "]}\n";

// --- reading ---------------------------------------------------------------------------------

size_t skipSpace(std::string_view t, size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  return p;
}

Unexpected syntax(std::string_view t, size_t p, std::string_view context) {
  if (p >= t.size()) return Err("unexpected end of JSON input");
  const auto c = static_cast<unsigned char>(t[p]);
  char buf[16];
  if (c < 0x20 || c >= 0x7F)
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  else
    std::snprintf(buf, sizeof buf, "'%c'", c);
  return Err(std::string("invalid character ") + buf + " " + std::string(context));
}

Unexpected mismatch(const json::Value& v, std::string_view name, std::string_view type) {
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return Err("json: cannot unmarshal " + std::string(kNames[static_cast<int>(v.kind)]) + " into field \"" +
             std::string(name) + "\" of type " + std::string(type));
}

// One JSON value at p; p moves past it.
Result<json::Value> valueAt(std::string_view t, size_t& p) {
  size_t end = 0;
  VASSIGN(json::Value v, json::ParseFirst(t.substr(p), end));
  p += end;
  return v;
}

// The "entries" array, read one entry at a time: each entry's text is parsed, its body decoded,
// and its parsed form dropped before the next one.
Status readEntries(std::string_view t, size_t& p, std::vector<logd::EntryView>& out) {
  if (p >= t.size() || t[p] != '[') {
    VASSIGN(json::Value v, valueAt(t, p));
    if (!v.isNull()) return mismatch(v, "entries", "[]EntryView");
    out.clear();
    return {};
  }
  std::vector<logd::EntryView> list;
  p = skipSpace(t, p + 1);
  if (p < t.size() && t[p] == ']') {
    ++p;
    out = std::move(list);
    return {};
  }
  for (;;) {
    VASSIGN(json::Value v, valueAt(t, p));
    if (!v.isObject() && !v.isNull()) return mismatch(v, "entries", "EntryView");
    logd::EntryView e;
    VTRY(logd::FromJson(v, e));
    list.push_back(std::move(e));
    p = skipSpace(t, p);
    if (p < t.size() && t[p] == ',') {
      ++p;
      continue;
    }
    if (p < t.size() && t[p] == ']') {
      ++p;
      break;
    }
    return syntax(t, p, "after array element");
  }
  out = std::move(list);
  return {};
}

template <class T>
Status getRecord(const json::Value& obj, std::string_view name, std::string_view type, T& out) {
  const json::Value* v = obj.find(name);
  if (!v || v->isNull()) return {};
  if (!v->isObject()) return mismatch(*v, name, type);
  return logd::FromJson(*v, out);
}

// The members other than the entries, read from the object that collected them.
Status fillHead(const json::Value& rest, Snapshot& s) {
  VTRY(json::Get(rest, "format", s.Format));
  VTRY(json::Get(rest, "ref", s.Ref));
  VTRY(json::Get(rest, "server", s.Server));
  VTRY(getRecord(rest, "log_key", "LogKey", s.LogKey));
  VTRY(getRecord(rest, "checkpoint", "CheckpointView", s.Checkpoint));
  return {};
}

// --- the fast reader -------------------------------------------------------------------------
//
// Bundles as WriteSnapshot writes them are read by a scanner that knows their layout: the members
// before "entries" through the JSON parser, then each entry as exactly
// {"index":N,"kind":"...","slot":N,"time":N,"body":"..."}, with the body decoded straight into
// place and no parsed tree in between. The scanner never fails: on anything else (other member
// names or order, escapes, blanks inside an entry, numbers it does not read plainly, base64 with
// line breaks or faults, members after the entries, a cut text) it gives up, and the general
// reader above reads the whole text from the start. So both accept and refuse the same texts,
// with the same results and messages.

enum class Scan { Done, More, GiveUp };  // More: the text read so far ends too early to tell

#define VELMO_SCAN(expr)                   \
  do {                                     \
    const Scan scan_ = (expr);             \
    if (scan_ != Scan::Done) return scan_; \
  } while (0)

// The text being scanned: all of it at once, or a file read piece by piece into one buffer.
class Feed {
 public:
  virtual ~Feed() = default;
  std::string_view data() const { return data_; }
  bool atEnd() const { return end_; }  // data() runs to the end of the input
  // Drops the bytes before keep, reads more after the rest; false when nothing more can come
  // (the end of the input was reached before, or reading failed).
  virtual bool more(size_t keep) = 0;

 protected:
  std::string_view data_;
  bool end_ = true;
};

class TextFeed final : public Feed {
 public:
  explicit TextFeed(std::string_view text) { data_ = text; }
  bool more(size_t) override { return false; }
};

class FileFeed final : public Feed {
 public:
  FileFeed(int fd, size_t chunk) : fd_(fd), chunk_(chunk < 16 ? 16 : chunk) { end_ = false; }
  bool more(size_t keep) override {
    if (end_) return false;
    const size_t held = len_ - keep;
    if (keep && held) std::memmove(buf_.data(), buf_.data() + keep, held);
    len_ = held;
    if (buf_.size() - len_ < chunk_) buf_.resize(std::max(buf_.size() * 2, len_ + chunk_));
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) end_ = true;
      len_ += static_cast<size_t>(n);
      break;
    }
    data_ = {buf_.data(), len_};
    return true;
  }

 private:
  int fd_;
  size_t chunk_;
  std::vector<char> buf_;
  size_t len_ = 0;
};

// The members before "entries" are expected within this much text.
constexpr size_t kHeadMax = 16 << 20;

Scan word(std::string_view t, size_t& p, std::string_view w) {
  const size_t n = std::min(w.size(), t.size() - p);
  if (t.substr(p, n) != w.substr(0, n)) return Scan::GiveUp;
  if (n < w.size()) return Scan::More;
  p += n;
  return Scan::Done;
}

// An unsigned integer as plain digits without a leading zero, as it is written.
Scan digits(std::string_view t, size_t& p, uint64_t& v) {
  size_t q = p;
  while (q < t.size() && t[q] >= '0' && t[q] <= '9') ++q;
  if (q >= t.size()) return Scan::More;
  const std::string_view d = t.substr(p, q - p);
  if (d.empty() || (d[0] == '0' && d.size() > 1) || !ParseUint64(d, v)) return Scan::GiveUp;
  p = q;
  return Scan::Done;
}

// A byte that stands for itself inside a JSON string.
bool plain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

Scan scanEntry(std::string_view t, size_t& p, logd::EntryView& e) {
  VELMO_SCAN(word(t, p, "{\"index\":"));
  VELMO_SCAN(digits(t, p, e.Index));
  VELMO_SCAN(word(t, p, ",\"kind\":\""));
  size_t q = p;
  while (q < t.size() && plain(t[q])) ++q;
  if (q >= t.size()) return Scan::More;
  if (t[q] != '"') return Scan::GiveUp;
  e.Kind.assign(t.substr(p, q - p));
  p = q + 1;
  VELMO_SCAN(word(t, p, ",\"slot\":"));
  VELMO_SCAN(digits(t, p, e.Slot));
  VELMO_SCAN(word(t, p, ",\"time\":"));
  uint64_t time = 0;
  VELMO_SCAN(digits(t, p, time));
  if (time > static_cast<uint64_t>(INT64_MAX)) return Scan::GiveUp;
  e.Time = static_cast<int64_t>(time);
  VELMO_SCAN(word(t, p, ",\"body\":\""));
  const void* quote = std::memchr(t.data() + p, '"', t.size() - p);
  if (!quote) return Scan::More;
  q = static_cast<size_t>(static_cast<const char*>(quote) - t.data());
  if (!Base64DecodePlain(t.substr(p, q - p), e.Body)) return Scan::GiveUp;
  p = q + 1;
  return word(t, p, "}");
}

// A JSON value at p that ends before the end of t (a number at the very end could go on in text
// not read yet); false when it does not parse there.
bool valueIn(std::string_view t, size_t& p, json::Value& v) {
  size_t end = 0;
  auto r = json::ParseFirst(t.substr(p), end);
  if (!r || p + end >= t.size()) return false;
  v = std::move(*r);
  p += end;
  return true;
}

// The members before "entries" into rest, and p just after the '[' that opens the entries. Read
// from the start of the text each time, so that a cut in the text read so far gives More.
Scan scanHead(std::string_view t, size_t& p, json::Value& rest) {
  rest = json::Value::Object();
  p = skipSpace(t, 0);
  if (p >= t.size()) return Scan::More;
  if (t[p] != '{') return Scan::GiveUp;
  p = skipSpace(t, p + 1);
  for (;;) {
    if (p >= t.size()) return Scan::More;
    if (t[p] != '"') return Scan::GiveUp;
    json::Value key;
    if (!valueIn(t, p, key)) return Scan::More;
    p = skipSpace(t, p);
    if (p >= t.size()) return Scan::More;
    if (t[p] != ':') return Scan::GiveUp;
    p = skipSpace(t, p + 1);
    if (p >= t.size()) return Scan::More;
    if (EqualFold(key.text, "entries")) {
      if (t[p] != '[') return Scan::GiveUp;
      ++p;
      return Scan::Done;
    }
    json::Value v;
    if (!valueIn(t, p, v)) return Scan::More;
    rest.add(std::move(key.text), std::move(v));
    p = skipSpace(t, p);
    if (p >= t.size()) return Scan::More;
    if (t[p] != ',') return Scan::GiveUp;
    p = skipSpace(t, p + 1);
  }
}

// The entries from just after '[' to the end of the input, which must be "]}" with blanks only;
// each is handed to each as it is read.
bool scanEntries(Feed& f, size_t p, const std::function<void(logd::EntryView&)>& each) {
  bool first = true, open = true;
  while (open) {
    const std::string_view t = f.data();
    size_t q = skipSpace(t, p);
    Scan r = Scan::More;
    if (first && q < t.size() && t[q] == ']') {
      p = q + 1;
      break;
    }
    logd::EntryView e;
    if (q < t.size()) r = scanEntry(t, q, e);
    if (r == Scan::Done) {
      q = skipSpace(t, q);
      if (q >= t.size()) {
        r = Scan::More;  // the entry is read again with the text that follows it
      } else if (t[q] == ',' || t[q] == ']') {
        open = t[q] == ',';
        each(e);
        p = q + 1;
        first = false;
        continue;
      } else {
        return false;
      }
    }
    if (r == Scan::GiveUp || !f.more(p)) return false;
    p = 0;
  }
  // The object's closing brace, and nothing but blanks after it.
  bool closed = false;
  for (;;) {
    const std::string_view t = f.data();
    const size_t q = skipSpace(t, p);
    if (q < t.size()) {
      if (closed || t[q] != '}') return false;
      closed = true;
      p = q + 1;
      continue;
    }
    if (closed && f.atEnd()) return true;
    if (!f.more(q)) return false;
    p = 0;
  }
}

// The members before the entries, read as far into the feed as they take; false when it gives up.
bool readHead(Feed& f, size_t& p, json::Value& rest) {
  for (;;) {
    const Scan r = scanHead(f.data(), p, rest);
    if (r == Scan::Done) return true;
    if (r == Scan::GiveUp || f.data().size() > kHeadMax || !f.more(0)) return false;
  }
}

// The whole fast reading of a bundle; false when it gives up.
bool readFast(Feed& f, Snapshot& s) {
  json::Value rest;
  size_t p = 0;
  if (!readHead(f, p, rest)) return false;
  std::vector<logd::EntryView> list;
  if (!scanEntries(f, p, [&](logd::EntryView& e) { list.push_back(std::move(e)); })) return false;
  if (!fillHead(rest, s)) return false;
  s.Entries = std::move(list);
  return true;
}

// The same reading with the entries handed to sink instead of kept: s gets the members before
// the entries, and sink starts with them.
bool readFast(Feed& f, Snapshot& s, EntrySink& sink) {
  json::Value rest;
  size_t p = 0;
  if (!readHead(f, p, rest)) return false;
  if (!fillHead(rest, s)) return false;
  sink.start(s);
  return scanEntries(f, p, [&](logd::EntryView& e) { sink.entry(e); });
}

#undef VELMO_SCAN

// --- checking --------------------------------------------------------------------------------

Result<tlog::Hash> hash32(std::string_view hex, const char* what) {
  auto b = tlog::decodeHex(hex);
  tlog::Hash h{};
  if (!b || b->size() != h.size()) return Err(what);
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

// The checkpoint's signature and fields; the entries are replayed by the caller.
Result<tlog::Checkpoint> checkedCheckpoint(const Snapshot& s, const keys::PublicKey& pub) {
  VASSIGN(tlog::Checkpoint cp, cpOf(s.Checkpoint));
  auto head = tlog::VerifyNote(cp.Note, pub);
  if (!head) return Err("checkpoint signature does not verify under the pinned log key");
  if (head->size != cp.TreeSize || head->root != cp.Root) return Err("checkpoint fields do not match its signed note");
  return cp;
}

Result<std::pair<tlog::Log, tlog::Checkpoint>> replay(std::vector<tlog::Entry> entries, const tlog::Checkpoint& cp) {
  auto log = tlog::Restore(std::move(entries), {cp});
  if (!log) {
    Error inner = std::move(log).error();
    return Fail(Wrap("the entries do not match the signed checkpoint: " + inner.msg, inner));
  }
  return std::pair<tlog::Log, tlog::Checkpoint>{std::move(*log), cp};
}

}  // namespace

std::string SnapshotJson(const Snapshot& s) {
  std::string out = head(s);
  for (size_t i = 0; i < s.Entries.size(); ++i) {
    if (i) out.push_back(',');
    appendEntry(out, s.Entries[i]);
  }
  out += kTail;
  return out;
}

Status WriteSnapshot(std::ostream& out, const Snapshot& s) {
  out << head(s);
  std::string piece;
  for (size_t i = 0; i < s.Entries.size() && out; ++i) {
    piece.clear();
    if (i) piece.push_back(',');
    appendEntry(piece, s.Entries[i]);
    out << piece;
  }
  out << kTail;
  out.flush();
  if (!out) return Err("the bundle could not be written");
  return {};
}

Result<Snapshot> ReadSnapshotPlain(std::string_view t) {
  Snapshot s;
  size_t p = skipSpace(t, 0);
  if (p >= t.size() || t[p] != '{') {
    // Not an object: null gives an empty record; anything else is the decoder's failure.
    VASSIGN(json::Value v, json::Parse(t));
    VTRY(json::CheckObject(v));
    return s;
  }
  // The top-level members are read one by one, so that the entries never exist twice in full.
  json::Value rest = json::Value::Object();
  p = skipSpace(t, p + 1);
  if (p < t.size() && t[p] == '}') {
    ++p;
  } else {
    for (;;) {
      if (p >= t.size() || t[p] != '"') return syntax(t, p, "looking for beginning of object key string");
      VASSIGN(json::Value key, valueAt(t, p));
      p = skipSpace(t, p);
      if (p >= t.size() || t[p] != ':') return syntax(t, p, "after object key");
      p = skipSpace(t, p + 1);
      if (EqualFold(key.text, "entries")) {
        VTRY(readEntries(t, p, s.Entries));
      } else {
        VASSIGN(json::Value v, valueAt(t, p));
        rest.add(std::move(key.text), std::move(v));
      }
      p = skipSpace(t, p);
      if (p < t.size() && t[p] == ',') {
        p = skipSpace(t, p + 1);
        continue;
      }
      if (p < t.size() && t[p] == '}') {
        ++p;
        break;
      }
      return syntax(t, p, "after object key:value pair");
    }
  }
  p = skipSpace(t, p);
  if (p != t.size()) return syntax(t, p, "after top-level value");
  VTRY(fillHead(rest, s));
  return s;
}

Result<Result<Snapshot>> ReadSnapshotFile(const std::string& path, EntrySink& sink, size_t chunk) {
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // Only a regular file can be read a second time, should the fast reader give up.
    struct stat st {};
    bool done = false;
    Snapshot s;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      FileFeed f(fd, chunk);
      done = readFast(f, s, sink);
    }
    ::close(fd);
    if (done) return Result<Snapshot>(std::move(s));
  }
  // Any other layout is read whole, as ReadSnapshot reads it, and handed on from there.
  VASSIGN(std::string text, readFile(path));
  auto read = ReadSnapshot(text);
  text = {};
  if (!read) return read;
  std::vector<logd::EntryView> entries = std::move(read->Entries);
  read->Entries.clear();
  sink.start(*read);
  for (logd::EntryView& e : entries) sink.entry(e);
  return read;
}

Result<Snapshot> ReadSnapshot(std::string_view text) {
  {
    TextFeed f(text);
    Snapshot s;
    if (readFast(f, s)) return s;
  }
  return ReadSnapshotPlain(text);
}

Result<Result<Snapshot>> ReadSnapshotFile(const std::string& path, size_t chunk) {
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // Only a regular file can be read a second time, should the fast reader give up.
    struct stat st {};
    bool done = false;
    Snapshot s;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      HeapReserve heap(static_cast<size_t>(st.st_size) / 4 * 3);
      FileFeed f(fd, chunk);
      done = readFast(f, s);
    }
    ::close(fd);
    if (done) return Result<Snapshot>(std::move(s));
  }  // the fast reader's buffer and entries are gone before the whole file is read
  VASSIGN(std::string text, readFile(path));
  return ReadSnapshot(text);
}

HeapReserve::HeapReserve(size_t bytes) {
#if defined(__GLIBC__)
  if (bytes < (64u << 20)) return;
  active_ = true;
  mallopt(M_TRIM_THRESHOLD, INT32_MAX);  // the freed block stays in the heap
  mallopt(M_MMAP_THRESHOLD, INT32_MAX);  // taken from the heap, not a mapping of its own
  void* p = std::malloc(bytes);
  if (p) {
    constexpr uintptr_t kHuge = 2u << 20;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    std::free(p);
  }
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
#else
  (void)bytes;
#endif
}

HeapReserve::~HeapReserve() {
#if defined(__GLIBC__)
  if (!active_) return;
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  malloc_trim(0);  // what was set aside and not used (all of it, when reading gave up) goes back
#endif
}

Status ReadEntryPage(std::string_view text, std::vector<logd::EntryView>& page) {
  {
    TextFeed f(text);
    size_t p = skipSpace(text, 0);
    std::vector<logd::EntryView> list;
    if (word(text, p, "{\"entries\":[") == Scan::Done &&
        scanEntries(f, p, [&](logd::EntryView& e) { list.push_back(std::move(e)); })) {
      page = std::move(list);
      return {};
    }
  }
  VASSIGN(json::Value v, json::Parse(text));
  return logd::FromJson(v, page);
}

Result<keys::PublicKey> pubOf(const logd::LogKey& k) {
  VASSIGN(Bytes ed, Base64Decode(k.Ed25519));
  VASSIGN(Bytes ml, Base64Decode(k.MLDSA65));
  return keys::ParsePublic("signing", k.KeyID, ed, ml);
}

namespace {

Result<keys::PublicKey> pinTo(std::ostream& notes, State& st, const std::string& base, const logd::LogKey& k) {
  auto it = st.Logs.find(base);
  if (it != st.Logs.end()) {
    const logd::LogKey& p = it->second.LogKey;
    if (p.Ed25519 != k.Ed25519 || p.MLDSA65 != k.MLDSA65)
      return ExitErr(1, "the log key changed: pinned " + p.KeyID + ", the log now shows " + k.KeyID);
  } else {
    LogState ls;
    ls.LogKey = k;
    ls.hasSeen = true;
    it = st.Logs.emplace(base, std::move(ls)).first;
    if (auto saved = st.save(); !saved) {
      st.Logs.erase(it);  // not pinned on disk, so not pinned in memory either
      return Fail(std::move(saved).error());
    }
    it = st.Logs.find(base);  // the save re-read the file into st
    notes << "..  log key    pinned " << k.KeyID << " on first use (" << base << ")\n";
  }
  // The same key material: the log's current texts replace the pinned ones in memory.
  it->second.hasSeen = true;
  it->second.LogKey = k;
  return pubOf(k);
}

}  // namespace

Result<keys::PublicKey> pinned(Cli& c, State& st, const std::string& base, const logd::LogKey& k) {
  return pinTo(c.out, st, base, k);
}

Result<keys::PublicKey> pinned(State& st, const std::string& base, const logd::LogKey& k, std::ostream& notes) {
  return pinTo(notes, st, base, k);
}

Result<Snapshot> snapshot(ApiClient& api, const keys::PublicKey& pub) {
  Snapshot s;
  VASSIGN(s.LogKey, api.logKey());
  VASSIGN(s.Checkpoint, api.checkpoint());
  if (checkedCheckpoint(s, pub)) {
    VASSIGN(s.Entries, api.entries(s.Checkpoint.TreeSize));
  }
  s.Format = std::string(kBundleFormat);
  s.Server = api.base();
  return s;
}

Result<std::pair<Snapshot, keys::PublicKey>> loadSnapshot(Cli& c, const std::string& bundlePath, State& st) {
  return loadSnapshot(c, bundlePath, st, c.out);
}

namespace {

// The key a bundle is checked under: the key pinned for its server, which must be the bundle's
// own, or else the bundle's own, with a line on notes saying so.
Result<keys::PublicKey> bundleKey(const Snapshot& s, State& st, std::ostream& notes) {
  logd::LogKey key = s.LogKey;
  if (auto it = st.Logs.find(s.Server); it != st.Logs.end()) {
    const logd::LogKey& p = it->second.LogKey;
    if (p.Ed25519 != s.LogKey.Ed25519 || p.MLDSA65 != s.LogKey.MLDSA65)
      return ExitErr(1, "the bundle's log key differs from the key pinned for " + s.Server);
    key = p;
  } else {
    notes << "..  log key    " << s.LogKey.KeyID << " taken from the bundle (not pinned on this computer)\n";
  }
  return pubOf(key);
}

}  // namespace

Result<std::pair<Snapshot, keys::PublicKey>> loadSnapshot(Cli& c, const std::string& bundlePath, State& st,
                                                          std::ostream& notes) {
  if (bundlePath.empty()) {
    VASSIGN(ApiClient * api, c.client());
    VASSIGN(logd::LogKey k, api->logKey());
    VASSIGN(keys::PublicKey pub, pinTo(notes, st, api->base(), k));
    VASSIGN(Snapshot s, snapshot(*api, pub));
    return std::pair<Snapshot, keys::PublicKey>{std::move(s), std::move(pub)};
  }

  Snapshot s;
  {
    VASSIGN(Result<Snapshot> read, ReadSnapshotFile(bundlePath));
    if (!read || read->Format != kBundleFormat) return ExitErr(2, "this file is not a VELMO bundle");
    s = std::move(*read);
  }

  VASSIGN(keys::PublicKey pub, bundleKey(s, st, notes));
  return std::pair<Snapshot, keys::PublicKey>{std::move(s), std::move(pub)};
}

namespace {

// The copy's own check on opening, without rereading its entries: its size is its checkpoint's,
// and the stored tree reaches the checkpoint's root. Entries are hashed again when they are read.
// The reason it fails, or empty.
Result<std::string> selfCheck(mirror::Mirror& m, const std::string& dir) {
  auto tip = m.ReadTip();
  if (!tip) {
    if (tip.error().apiCode != mirror::kDamaged) return Fail(std::move(tip).error());
    return tip.error().msg;
  }
  if (!tip->checkpoint) return std::string();
  auto cp = cpOf(*tip->checkpoint);
  if (!cp) return "the log copy in " + dir + " holds an unreadable checkpoint";
  const std::string mismatch = "the log copy in " + dir + " no longer matches its checkpoint: ";
  if (cp->TreeSize != tip->size)
    return mismatch + "checkpoint for " + std::to_string(cp->TreeSize) + " entries, log has " + std::to_string(tip->size);
  auto root = m.RootAt(cp->TreeSize);
  if (!root) {
    if (root.error().apiCode != mirror::kDamaged) return Fail(std::move(root).error());
    return root.error().msg;
  }
  if (*root != cp->Root)
    return mismatch + "checkpoint at size " + std::to_string(cp->TreeSize) + " does not match the entries";
  if (auto rows = m.CheckRows(); !rows) {
    if (rows.error().apiCode != mirror::kDamaged) return Fail(std::move(rows).error());
    return rows.error().msg;
  }
  return std::string();
}

}  // namespace

Result<std::optional<mirror::Summary>> peekChecked(const std::string& dir, const keys::PublicKey& pub,
                                                  const mirror::LockWait& waiting) {
  VASSIGN(std::optional<mirror::Summary> summary, mirror::Peek(dir, waiting));
  if (!summary || !summary->checkpoint) return summary;
  Snapshot s;
  s.Checkpoint = *summary->checkpoint;
  if (auto cp = checkedCheckpoint(s, pub); !cp) return Err("the log copy in " + dir + ": " + cp.error().msg);
  VASSIGN(mirror::Mirror copy, mirror::Mirror::Open(dir, pub.id, waiting));
  VASSIGN(std::string why, selfCheck(copy, dir));
  if (!why.empty()) return Err(why);
  return summary;
}

Status setAside(const std::string& dir, const std::string& why, std::ostream& notes) {
  VASSIGN(std::string aside, mirror::MoveAside(dir));
  notes << "..  mirror     " << why << "; moved to " << aside << ", read again from the log\n";
  return {};
}

namespace {

// Opens the copy for the log key; a damaged one is moved aside, with one line on notes, and an
// empty copy takes its place.
Result<mirror::Mirror> openCopy(const std::string& dir, std::string_view keyID, std::ostream& notes,
                                const mirror::LockWait& waiting = {}) {
  for (int attempt = 0;; ++attempt) {
    std::string why;
    {
      auto m = mirror::Mirror::Open(dir, std::string(keyID), waiting);
      if (m) {
        VASSIGN(why, selfCheck(*m, dir));
        if (why.empty()) return std::move(*m);
      } else {
        if (m.error().apiCode != mirror::kDamaged) return Fail(std::move(m).error());
        why = m.error().msg;
      }
    }  // the damaged copy is closed and unlocked here
    if (attempt > 0) return Err(why);
    VTRY(setAside(dir, why, notes));
  }
}

// Keeps the log's conflicting checkpoint beside the copy and says what no longer fits.
Error forkError(const std::string& dir, const logd::CheckpointView& theirs, const logd::CheckpointView& mine) {
  const std::string path = dir + "/conflict-" + std::to_string(theirs.TreeSize) + "-" + std::to_string(theirs.Unix) +
                           ".json";
  std::string kept = " (the log's checkpoint is kept in " + path + ")";
  if (!writeFile0600(path, json::Write(logd::ToJson(theirs)) + "\n")) kept = "";
  return Error{"the log's history no longer extends what this computer checked: the log signs " +
               std::to_string(theirs.TreeSize) + " entries with root " + theirs.Root + ", this computer checked " +
               std::to_string(mine.TreeSize) + " entries with root " + mine.Root + kept};
}

// A checked bundle of a log that this computer also keeps a copy of must tell the same history:
// one of the two trees must be a prefix of the other. The inner status is the finding.
Result<Status> agreesWithCopy(const verify::Source& bundle, const tlog::Checkpoint& theirs, const keys::PublicKey& pub,
                              const mirror::LockWait& waiting) {
  // First what this computer checked, which outlives its copy: a bundle at least that large must
  // hold it as its prefix. A smaller one is an older state of the log and is judged against the
  // copy, when there is one.
  VASSIGN(std::optional<CheckedTip> rec, checkedTip(pub.id));
  if (rec && rec->TreeSize > 0 && theirs.TreeSize >= rec->TreeSize) {
    auto prefix = bundle.PrefixRoot(rec->TreeSize);
    auto want = tlog::decodeHex(rec->Root);
    if (!prefix || !want || !std::equal(prefix->begin(), prefix->end(), want->begin(), want->end()))
      return Status(Err("the bundle's history contradicts what this computer checked: the bundle signs " +
                        std::to_string(theirs.TreeSize) + " entries with root " + HexEncode(theirs.Root) +
                        ", this computer checked " + std::to_string(rec->TreeSize) + " entries with root " +
                        rec->Root));
  }
  VASSIGN(std::string h, home());
  VASSIGN(std::string dir, mirror::DirFor(h, pub.id));
  VASSIGN(auto summary, mirror::Peek(dir, waiting));
  if (!summary || !summary->checkpoint) return Status{};
  const logd::CheckpointView& mine = *summary->checkpoint;
  VASSIGN(tlog::Checkpoint copyCp, cpOf(mine));
  bool same = false;
  if (theirs.TreeSize >= copyCp.TreeSize) {
    auto prefix = bundle.PrefixRoot(copyCp.TreeSize);
    same = prefix && *prefix == copyCp.Root;
  } else {
    VASSIGN(mirror::Mirror copy, mirror::Mirror::Open(dir, pub.id, waiting));
    auto prefix = copy.RootAt(theirs.TreeSize);
    same = prefix && *prefix == theirs.Root;
  }
  if (same) return Status{};
  return Status(Err("the bundle's history contradicts this computer's copy of the log: the bundle signs " +
                    std::to_string(theirs.TreeSize) + " entries with root " + HexEncode(theirs.Root) +
                    ", this computer checked " + std::to_string(copyCp.TreeSize) + " entries with root " + mine.Root));
}

}  // namespace

namespace {

CheckedTip tipOf(const logd::CheckpointView& v) { return CheckedTip{v.TreeSize, v.Root, v.NoteHash}; }

// Whether the log's signed checkpoint cp, with the entries the copy now holds (its open
// transaction included), extends the checkpoint this computer checked before (rec): cp is no
// smaller, and the copy's tree at rec's size has rec's root. The inner error is the fork, with
// the log's checkpoint kept beside the copy.
Result<Status> extendsRecord(mirror::Mirror& copy, const tlog::Checkpoint& cp, const logd::CheckpointView& theirs,
                             const std::optional<CheckedTip>& rec) {
  if (!rec || rec->TreeSize == 0) return Status{};
  logd::CheckpointView mine;
  mine.TreeSize = rec->TreeSize;
  mine.Root = rec->Root;
  if (cp.TreeSize < rec->TreeSize) return Status(Fail(forkError(copy.Dir(), theirs, mine)));
  VASSIGN(tlog::Hash at, copy.RootAt(rec->TreeSize));
  auto want = tlog::decodeHex(rec->Root);
  if (!want || !std::equal(at.begin(), at.end(), want->begin(), want->end()))
    return Status(Fail(forkError(copy.Dir(), theirs, mine)));
  return Status{};
}

// Raises this computer's record of the log to the checkpoint just checked, when it is newer.
Status raiseRecord(const std::string& keyID, const logd::CheckpointView& cp, const std::optional<CheckedTip>& rec) {
  if (rec && rec->TreeSize >= cp.TreeSize) return {};
  return recordChecked(keyID, tipOf(cp));
}

// The signed checkpoint a copy was last checked against, kept as a file beside its database: a
// copy set aside keeps it as evidence even when the database itself is unreadable.
void keepEvidence(const std::string& dir, const logd::CheckpointView& cp) {
  (void)writeFile0600(dir + "/checkpoint.json", json::Write(logd::ToJson(cp)) + "\n");
}

// After new entries failed to reach the log's signed root on top of the copy: reads the log's
// whole tree again to tell a fork (the log's own entries reach its signed root, yet their prefix
// is not what this computer checked) from entries that do not match the checkpoint (the log's
// entries do not reach its own signed root). The inner error says which.
Result<Status> forkOrBadEntries(ApiClient& api, const std::string& dir, const tlog::Checkpoint& cp,
                                const logd::CheckpointView& theirs, const logd::CheckpointView& mine,
                                const tlog::Hash& mineRoot) {
  tlog::RootBuilder tree;
  bool prefixDiffers = false;
  VTRY(api.eachPage(cp.TreeSize, 0, [&](std::vector<logd::EntryView>& page) -> Status {
    for (const logd::EntryView& e : page) {
      tree.add(tlog::leafHash(e.Index, e.Kind, e.Body));
      if (tree.size() == mine.TreeSize && tree.root() != mineRoot) prefixDiffers = true;
    }
    return {};
  }));
  if (tree.size() == cp.TreeSize && tree.root() == cp.Root && prefixDiffers)
    return Status(Fail(forkError(dir, theirs, mine)));
  return Status(Err("the entries do not match the signed checkpoint: checkpoint at size " +
                    std::to_string(cp.TreeSize) + " does not match the entries"));
}

}  // namespace

Result<Result<Synced>> syncCopy(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes,
                                const logd::LogKey* known) {
  VASSIGN(std::string h, home());
  VASSIGN(std::string dir, mirror::DirFor(h, pub.id));

  // The log's answers and the note's check come before the copy's lock: a slow log holds up
  // this run alone, never another run on the same home.
  s.Format = std::string(kBundleFormat);
  s.Server = api.base();
  if (known) {
    s.LogKey = *known;
  } else {
    VASSIGN(s.LogKey, api.logKey());
  }
  VASSIGN(s.Checkpoint, api.checkpoint());
  auto cp = checkedCheckpoint(s, pub);
  if (!cp) return Result<Synced>(Fail(std::move(cp).error()));

  VASSIGN(mirror::Mirror copy, openCopy(dir, pub.id, notes, api.waiting));
  VASSIGN(mirror::Mirror::Tip stored, copy.ReadTip());
  // What this computer checked before, read under the copy's lock: a run that held it may just
  // have raised it.
  VASSIGN(std::optional<CheckedTip> rec, checkedTip(pub.id));
  const uint64_t have = stored.size;
  if (stored.checkpoint && cp->TreeSize < have) {
    // Another run may have brought the copy past this checkpoint while this one waited for the
    // lock: the log is asked once more before its smaller tree counts against it.
    VASSIGN(s.Checkpoint, api.checkpoint());
    cp = checkedCheckpoint(s, pub);
    if (!cp) return Result<Synced>(Fail(std::move(cp).error()));
  }
  if (stored.checkpoint && cp->TreeSize < have) return Result<Synced>(Fail(forkError(dir, s.Checkpoint, *stored.checkpoint)));
  const bool same = stored.checkpoint && cp->TreeSize == have && stored.checkpoint->Note == s.Checkpoint.Note;
  if (same) {
    // The copy may be older than what this computer checked (restored from a backup): it must
    // still extend the record.
    VASSIGN(Status extends, extendsRecord(copy, *cp, s.Checkpoint, rec));
    if (!extends) return Result<Synced>(Fail(std::move(extends).error()));
    VTRY(raiseRecord(pub.id, s.Checkpoint, rec));
    return Result<Synced>(Synced{std::move(copy), std::move(*cp)});
  }
  // The new entries are checked as a whole replay checks them and added page by page inside one
  // transaction, committed only when the stored tree with them reaches the signed root. A page
  // that fails the replay stops the adding, not the download: a download that fails later is
  // reported first, as it would be had the whole log been read before it was replayed.
  auto replayFail = [](std::string msg) {
    return Result<Synced>(Fail(Error{"the entries do not match the signed checkpoint: " + std::move(msg)}));
  };
  // An empty copy is filled through its staging area, where an interrupted first sync left what
  // it had downloaded: the download resumes after it, and the root over the staged and the new
  // entries must still reach the signed root before any of them is used. Entries staged from
  // another history (a fork, a damaged file) cannot reach it: they are thrown away and the log
  // read again from its start, once, so that they cost time and never the verdict.
  const bool first = !stored.checkpoint;
  if (!first) VTRY(copy.DropStage());
  struct Rollback {
    mirror::Mirror& copy;
    bool armed = true;
    ~Rollback() {
      if (armed) copy.Abandon();
    }
  };
  for (int round = 0;; ++round) {
    uint64_t from = have, lastSlot = stored.lastSlot;
    if (first && cp->TreeSize > 0) {
      VASSIGN(mirror::Mirror::Staged staged, copy.Stage(cp->TreeSize));
      if (!staged.discarded.empty()) notes << "..  mirror     " << staged.discarded << "; read again from the log\n";
      from = staged.size;
      lastSlot = staged.lastSlot;
    }
    // Whether a failure below may be the staged entries' rather than the log's.
    const bool resumed = first && from > 0 && round == 0;
    VTRY(copy.Begin());
    Rollback rollback{copy};
    std::string badReplay;
    uint64_t next = from;
    std::vector<tlog::Entry> added;
    VTRY(api.eachPage(cp->TreeSize, from, [&](std::vector<logd::EntryView>& page) -> Status {
      if (!badReplay.empty()) return {};
      added.clear();
      for (logd::EntryView& e : page) {
        const uint64_t i = next++;
        if (e.Index != i) {
          badReplay = "entry " + std::to_string(i) + " is numbered " + std::to_string(e.Index);
          return {};
        }
        if (i > 0 && lastSlot >= e.Slot) {
          badReplay = "entry " + std::to_string(i) + " slot does not rise";
          return {};
        }
        lastSlot = e.Slot;
        added.push_back(tlog::Entry{e.Index, std::move(e.Kind), std::move(e.Body), e.Slot, e.Time});
      }
      return copy.Add(added);
    }));
    std::optional<tlog::Hash> grown;
    if (badReplay.empty() && cp->TreeSize != 0 && cp->TreeSize <= next) {  // next: the entries stored and added
      VASSIGN(grown, copy.RootAt(cp->TreeSize));
    }
    if (resumed && (!grown || *grown != cp->Root)) {
      rollback.armed = false;
      VTRY(copy.DropStage());
      notes << "..  mirror     the entries kept from an interrupted sync do not match the log's signed checkpoint;"
               " read again from the log\n";
      continue;
    }
    // Entries that miss the checkpoint are of no use to a later run either.
    auto refuse = [&](std::string msg) -> Result<Result<Synced>> {
      if (first) {
        rollback.armed = false;
        VTRY(copy.DropStage());
      }
      return replayFail(std::move(msg));
    };
    if (!badReplay.empty()) return refuse(badReplay);
    if (!grown)
      return refuse("checkpoint for " + std::to_string(cp->TreeSize) + " entries, log has " + std::to_string(next));
    if (*grown != cp->Root) {
      // New entries that miss the signed root are not by themselves a fork: only a signed
      // checkpoint whose own entries cannot extend the checked copy is one.
      if (!stored.checkpoint || have == 0)
        return refuse("checkpoint at size " + std::to_string(cp->TreeSize) + " does not match the entries");
      rollback.armed = false;
      copy.Abandon();
      VASSIGN(tlog::Hash mineRoot, copy.RootAt(have));
      VASSIGN(Status told, forkOrBadEntries(api, dir, *cp, s.Checkpoint, *stored.checkpoint, mineRoot));
      return Result<Synced>(Fail(std::move(told).error()));
    }
    rollback.armed = false;
    break;
  }
  Rollback rollback{copy};  // the transaction of the last round is still open
  if (crypto::Sha256(cp->Note) != cp->NoteHash) return replayFail("checkpoint note hash");
  // A new copy, or one read again after it was set aside, must extend what this computer had
  // already checked; and the record is raised before the copy is, so that nothing is ever used
  // that the record does not cover.
  VASSIGN(Status extends, extendsRecord(copy, *cp, s.Checkpoint, rec));
  if (!extends) {
    // A history that forks from what this computer checked: none of it is kept, staged or not.
    if (first) {
      rollback.armed = false;
      VTRY(copy.DropStage());
    }
    return Result<Synced>(Fail(std::move(extends).error()));
  }
  VTRY(raiseRecord(pub.id, s.Checkpoint, rec));
  rollback.armed = false;
  VTRY(copy.Finish(s.Checkpoint));
  keepEvidence(dir, s.Checkpoint);
  return Result<Synced>(Synced{std::move(copy), std::move(*cp)});
}

Result<Result<Replayed>> syncLive(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes,
                                  const logd::LogKey* known) {
  return onCopy(api, pub, s, notes, known, [](Synced& synced) -> Result<Replayed> {
    // The whole log, hashed once more as it is read: a copy changed on disk does not replay.
    VASSIGN(mirror::Mirror::Contents contents, synced.copy.Load());
    auto log = tlog::Restore(std::move(contents.entries), {synced.cp});
    if (log) return Replayed{std::move(*log), std::move(synced.cp)};
    Error e{"the log copy in " + synced.copy.Dir() + " no longer matches its checkpoint: " + log.error().msg};
    e.apiCode = mirror::kDamaged;
    return Fail(std::move(e));
  });
}

Result<CheckedLog> loadChecked(Cli& c, const std::string& bundlePath, State& st, std::ostream& notes) {
  CheckedLog out;
  if (bundlePath.empty()) {
    VASSIGN(ApiClient * api, c.client());
    VASSIGN(logd::LogKey k, api->logKey());
    VASSIGN(out.pub, pinTo(notes, st, api->base(), k));
    VASSIGN(out.replay, syncLive(*api, out.pub, out.snap, notes, &k));
    return out;
  }
  VASSIGN(auto loaded, loadSnapshot(c, bundlePath, st, notes));
  out.snap = std::move(loaded.first);
  out.pub = std::move(loaded.second);
  out.replay = rebuild(std::move(out.snap), out.pub);
  if (out.replay) {
    VASSIGN(Status agrees,
            agreesWithCopy(verify::LogSource(out.replay->first), out.replay->second, out.pub, c.waiting()));
    if (!agrees) out.replay = Fail(std::move(agrees).error());
  }
  return out;
}

namespace {



}  // namespace

namespace {

// What a verification of one repository reads out of a bundle, gathered while the file streams
// by: every entry is checked as a replay checks it and hashed, and only the entries the engine
// can read are kept (the repository's statements and witness records, as a quick look at each
// envelope tells, and every register and revoke entry, whose keys are known only later), with
// the leaf hashes for proofs and roots.
class BundleSink final : public EntrySink {
 public:
  explicit BundleSink(std::string_view repo) : needles_{verify::Needle(repo, false)} {}

  void start(const Snapshot&) override {
    kept.clear();
    leaves.clear();
    firstFault.clear();
    lastSlot_ = 0;
  }
  void entry(logd::EntryView& e) override {
    const uint64_t i = leaves.size();
    if (firstFault.empty()) {
      if (e.Index != i) firstFault = "entry " + std::to_string(i) + " is numbered " + std::to_string(e.Index);
      else if (i > 0 && lastSlot_ >= e.Slot) firstFault = "entry " + std::to_string(i) + " slot does not rise";
    }
    lastSlot_ = e.Slot;
    leaves.push_back(tlog::leafHash(e.Index, e.Kind, e.Body));
    const std::string_view k = e.Kind;
    bool keep = k == statement::kKindRegister || k == statement::kKindRevoke;
    if (!keep && (k == statement::kKindTag || k == statement::kKindDigest || k == statement::kKindWitness))
      keep = verify::quickLook(e.Body, needles_, scratch_) != verify::Quick::Skip;
    if (keep) kept.push_back(tlog::Entry{e.Index, std::move(e.Kind), std::move(e.Body), e.Slot, e.Time});
  }

  std::vector<tlog::Entry> kept;
  std::vector<tlog::Hash> leaves;
  std::string firstFault;  // the first entry that a replay refuses, if any

 private:
  std::vector<verify::Needle> needles_;
  std::string scratch_;
  uint64_t lastSlot_ = 0;
};

// Those entries as the engine reads them: proofs and roots from the leaf hashes, on demand.
class BundlePart final : public verify::Source {
 public:
  BundlePart(std::vector<tlog::Entry> kept, std::vector<tlog::Hash> leaves, tlog::Checkpoint cp)
      : kept_(std::move(kept)), leaves_(std::move(leaves)), cp_(std::move(cp)) {}
  std::span<const tlog::Entry> Entries() const override { return kept_; }
  std::span<const tlog::Checkpoint> Checkpoints() const override { return {&cp_, 1}; }
  velmo::Result<std::pair<tlog::Proof, tlog::Hash>> ProofAt(uint64_t index, uint64_t size) const override {
    if (size < 1 || size > leaves_.size() || index >= size) return Err("index out of range");
    return std::pair<tlog::Proof, tlog::Hash>{tlog::prove(std::span(leaves_).first(size), index), leaves_[index]};
  }
  velmo::Result<tlog::Hash> PrefixRoot(uint64_t size) const override {
    if (size < 1 || size > leaves_.size()) return Err("tree size");
    return tlog::tree(std::span(leaves_).first(size));
  }

 private:
  std::vector<tlog::Entry> kept_;
  std::vector<tlog::Hash> leaves_;
  tlog::Checkpoint cp_;
};

// The bundle file's part for repo, checked as loadChecked checks a bundle: the file, the log key
// against the pin, the checkpoint's note, the replay, and the copy's history.
Result<CheckedPart> bundlePart(const std::string& bundlePath, State& st, std::ostream& notes, std::string_view repo,
                               const mirror::LockWait& waiting) {
  CheckedPart out;
  BundleSink sink(repo);
  {
    VASSIGN(Result<Snapshot> read, ReadSnapshotFile(bundlePath, sink));
    if (!read || read->Format != kBundleFormat) return ExitErr(2, "this file is not a VELMO bundle");
    out.snap = std::move(*read);
  }
  VASSIGN(out.pub, bundleKey(out.snap, st, notes));
  auto cp = checkedCheckpoint(out.snap, out.pub);
  if (!cp) {
    out.part = Fail(std::move(cp).error());
    return out;
  }
  auto fault = [&](std::string msg) -> Result<CheckedPart> {
    out.part = Err("the entries do not match the signed checkpoint: " + msg);
    return std::move(out);
  };
  if (!sink.firstFault.empty()) return fault(sink.firstFault);
  const uint64_t n = sink.leaves.size();
  if (cp->TreeSize == 0 || cp->TreeSize > n)
    return fault("checkpoint for " + std::to_string(cp->TreeSize) + " entries, log has " + std::to_string(n));
  if (tlog::tree(std::span(sink.leaves).first(cp->TreeSize)) != cp->Root)
    return fault("checkpoint at size " + std::to_string(cp->TreeSize) + " does not match the entries");
  if (crypto::Sha256(cp->Note) != cp->NoteHash) return fault("checkpoint note hash");
  auto part = std::make_unique<BundlePart>(std::move(sink.kept), std::move(sink.leaves), *cp);
  VASSIGN(Status agrees, agreesWithCopy(*part, *cp, out.pub, waiting));
  if (!agrees) {
    out.part = Fail(std::move(agrees).error());
    return out;
  }
  out.part = CheckedPart::Part{std::move(part), std::move(*cp)};
  return out;
}

}  // namespace

Result<CheckedPart> loadPart(Cli& c, const std::string& bundlePath, State& st, std::ostream& notes,
                             std::string_view repo, std::string_view tag) {
  if (!bundlePath.empty()) return bundlePart(bundlePath, st, notes, repo, c.waiting());
  CheckedPart out;
  VASSIGN(ApiClient * api, c.client());
  VASSIGN(logd::LogKey k, api->logKey());
  VASSIGN(out.pub, pinTo(notes, st, api->base(), k));
  VASSIGN(out.part, onCopy(*api, out.pub, out.snap, notes, &k, [&](Synced& synced) -> Result<CheckedPart::Part> {
    VASSIGN(mirror::Mirror::Found found, synced.copy.About(repo, tag));
    return CheckedPart::Part{
        std::make_unique<verify::PartSource>(std::move(found.entries), std::move(found.proofs), synced.cp), synced.cp};
  }));
  return out;
}

Result<Result<std::optional<LoggedEntry>>> readEntry(ApiClient& api, const keys::PublicKey& pub, Snapshot& s,
                                                    std::ostream& notes, uint64_t index) {
  return onCopy(api, pub, s, notes, nullptr, [&](Synced& synced) -> Result<std::optional<LoggedEntry>> {
    if (index >= synced.cp.TreeSize) return std::optional<LoggedEntry>();
    VASSIGN(auto read, synced.copy.Read(index));
    return std::optional<LoggedEntry>(LoggedEntry{std::move(read.first), std::move(read.second), synced.cp});
  });
}

Result<Status> bundleLive(Cli& c, State& st, std::ostream& notes, const std::string& ref, std::ostream& out) {
  VASSIGN(ApiClient * api, c.client());
  VASSIGN(logd::LogKey k, api->logKey());
  VASSIGN(keys::PublicKey pub, pinTo(notes, st, api->base(), k));
  Snapshot snap;
  // The copy is checked whole before the first byte is written: a copy that fails is set aside
  // and read again from the log, as verify does. It is then written as it is read, and hashed
  // on the way once more; the copy stays locked between the two readings.
  VASSIGN(Result<bool> written, onCopy(*api, pub, snap, notes, &k, [&](Synced& synced) -> Result<bool> {
    VTRY(synced.copy.ScanChecked(0, [](const tlog::Entry&) -> Status { return {}; }));
    snap.Ref = ref;
    out << head(snap);
    tlog::RootBuilder tree;
    std::string piece;
    auto scanned = synced.copy.Scan(0, synced.cp.TreeSize, [&](const tlog::Entry& e) -> Status {
      piece.clear();
      if (tree.size()) piece.push_back(',');
      if (e.Index != tree.size())
        return Err("the log copy in " + synced.copy.Dir() + " lacks entry " + std::to_string(tree.size()));
      tree.add(tlog::leafHash(e.Index, e.Kind, e.Body));
      appendEntry(piece, logd::EntryView{e.Index, e.Kind, e.Slot, e.Time, e.Body});
      out << piece;
      if (!out) return Err("the bundle could not be written");
      return {};
    });
    if (!scanned) {
      Error e = std::move(scanned).error();
      e.apiCode.clear();  // bytes are out: not to be read again and written twice
      return Fail(std::move(e));
    }
    // Changed while it was locked: no retry can take back what was written, and the bundle is
    // left without its end, so that no reader takes it for a whole one.
    if (tree.size() != synced.cp.TreeSize || tree.root() != synced.cp.Root)
      return Err("the bundle could not be written: the log copy in " + synced.copy.Dir() +
                 " changed while it was written");
    return true;
  }));
  if (!written) return Status(Fail(std::move(written).error()));
  out << kTail;
  out.flush();
  if (!out) return Err("the bundle could not be written");
  return Status{};
}

Result<tlog::Checkpoint> cpOf(const logd::CheckpointView& v) {
  tlog::Checkpoint cp;
  cp.TreeSize = v.TreeSize;
  VASSIGN(cp.Root, hash32(v.Root, "checkpoint root"));
  cp.Note = v.Note;
  VASSIGN(cp.NoteHash, hash32(v.NoteHash, "checkpoint note hash"));
  cp.Time = v.Unix;
  cp.Slot = v.Slot;
  return cp;
}

Result<std::pair<tlog::Log, tlog::Checkpoint>> rebuild(const Snapshot& s, const keys::PublicKey& pub) {
  VASSIGN(tlog::Checkpoint cp, checkedCheckpoint(s, pub));
  std::vector<tlog::Entry> entries;
  entries.reserve(s.Entries.size());
  for (const logd::EntryView& e : s.Entries) entries.push_back(tlog::Entry{e.Index, e.Kind, e.Body, e.Slot, e.Time});
  return replay(std::move(entries), cp);
}

Result<std::pair<tlog::Log, tlog::Checkpoint>> rebuild(Snapshot&& s, const keys::PublicKey& pub) {
  VASSIGN(tlog::Checkpoint cp, checkedCheckpoint(s, pub));
  std::vector<tlog::Entry> entries;
  entries.reserve(s.Entries.size());
  for (logd::EntryView& e : s.Entries)
    entries.push_back(tlog::Entry{e.Index, std::move(e.Kind), std::move(e.Body), e.Slot, e.Time});
  s.Entries.clear();
  s.Entries.shrink_to_fit();
  return replay(std::move(entries), cp);
}

}  // namespace velmo::cli
