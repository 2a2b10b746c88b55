#include "logclient/bundle.h"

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
#include "logclient/home.h"

namespace velmo::logclient {

// --- writing ---------------------------------------------------------------------------------

void AppendBundleEntry(std::string& out, const logd::EntryView& e) {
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

std::string BundleHead(const Snapshot& s) {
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
  if (s.Cosigned) {
    out += ",\"cosigned\":";
    out += json::Write(ToJson(*s.Cosigned));
  }
  out += ",\"entries\":[";
  return out;
}

namespace {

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
  s.Cosigned.reset();
  s.CosignedFault.clear();
  if (const json::Value* v = rest.find("cosigned"); v && !v->isNull()) {
    CosignaturesView c;
    if (Status read = FromJson(*v, c); read)
      s.Cosigned = std::move(c);
    else
      s.CosignedFault = "the bundle's cosigned checkpoint cannot be read: " + read.error().msg;
  }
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

}  // namespace

std::string SnapshotJson(const Snapshot& s) {
  std::string out = BundleHead(s);
  for (size_t i = 0; i < s.Entries.size(); ++i) {
    if (i) out.push_back(',');
    AppendBundleEntry(out, s.Entries[i]);
  }
  out += kBundleTail;
  return out;
}

Status WriteSnapshot(std::ostream& out, const Snapshot& s) {
  out << BundleHead(s);
  std::string piece;
  for (size_t i = 0; i < s.Entries.size() && out; ++i) {
    piece.clear();
    if (i) piece.push_back(',');
    AppendBundleEntry(piece, s.Entries[i]);
    out << piece;
  }
  out << kBundleTail;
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

Reached<Snapshot> ReadSnapshotFile(const std::string& path, EntrySink& sink, size_t chunk) {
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
    if (done) return s;
  }
  // Any other layout is read whole, as ReadSnapshot reads it, and handed on from there.
  VASSIGN(std::string text, readFile(path));
  auto read = ReadSnapshot(text);
  text = {};
  if (!read) return Reached<Snapshot>::Refused(std::move(read).error());
  std::vector<logd::EntryView> entries = std::move(read->Entries);
  read->Entries.clear();
  sink.start(*read);
  for (logd::EntryView& e : entries) sink.entry(e);
  return std::move(*read);
}

Result<Snapshot> ReadSnapshot(std::string_view text) {
  {
    TextFeed f(text);
    Snapshot s;
    if (readFast(f, s)) return s;
  }
  return ReadSnapshotPlain(text);
}

Reached<Snapshot> ReadSnapshotFile(const std::string& path, size_t chunk) {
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
    if (done) return s;
  }  // the fast reader's buffer and entries are gone before the whole file is read
  VASSIGN(std::string text, readFile(path));
  auto read = ReadSnapshot(text);
  if (!read) return Reached<Snapshot>::Refused(std::move(read).error());
  return std::move(*read);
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
}  // namespace velmo::logclient
