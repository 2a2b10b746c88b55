/*
 * Turns stored rows and raw log entries into the answers of the read API: JSON pages of entries,
 * lookups by reference, and the state and statements of a key. Each view is filled through the one
 * View its caller passes in, and a failed read ends the call with an error rather than a partial
 * answer. Finished page texts are handed around as shared immutable strings: PageCache owns the
 * ones it keeps, while SharedPages holds weak pointers and so finds a page only while someone else
 * still owns it.
 */
#include "server/log/views.h"

#include "base/encoding.h"
#include "base/text.h"
#include "dsse/dsse.h"
#include "server/log/errors.h"
#include "server/log/rules.h"
#include "statement/statement.h"

namespace velmo::server {
namespace {

Unexpected BadRef(std::string msg) { return ApiErr(400, code::kBadRequest, "ref: " + std::move(msg)); }

// The parts of a logged envelope that a statement view shows.
struct Opened {
  std::string canonical;
  std::string issuedAt, prev;
  int64_t edSize = 0, mlSize = 0;
};

// Never fails: a part that cannot be parsed or decoded stays empty or zero, and the statement is
// still shown with what the row itself holds.
Opened Open(const tlog::Entry& e) {
  Opened o;
  auto env = dsse::Parse(e.Body);
  if (!env) return o;
  if (auto p = env->PayloadBytes()) o.canonical.assign(p->begin(), p->end());
  if (const dsse::Signature* s = env->ByAlg("ed25519"))
    if (auto b = s->SigBytes()) o.edSize = static_cast<int64_t>(b->size());
  if (const dsse::Signature* s = env->ByAlg("ml-dsa-65"))
    if (auto b = s->SigBytes()) o.mlSize = static_cast<int64_t>(b->size());
  // Only a tag statement has a Prev to show; an entry of another kind is tried as a digest
  // statement, which gives just the time.
  if (e.Kind == statement::kKindTag) {
    if (auto t = statement::DecodeTag(o.canonical)) {
      o.issuedAt = t->IssuedAt;
      o.prev = t->Prev;
    }
  } else if (auto d = statement::DecodeDigest(o.canonical)) {
    o.issuedAt = d->IssuedAt;
  }
  return o;
}

// Standard base64 with padding, appended in place (a page is mostly base64 of entry bodies).
void AppendBase64(std::string& out, std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t at = out.size();
  // Each started group of three bytes takes four characters: 1 to 3 bytes give 4, and 4 bytes give
  // 8. The loop and the tail below fill exactly this space.
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  // Read as unsigned, since a byte of 0x80 or more taken as a negative char would spill ones into
  // the higher bits of v.
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes are left. "M" (0x4D) gives v = 0x4D0000, so indexes 19 and 16 and the text
  // "TQ=="; "Ma" gives "TWE=".
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

logd::Check Ok(std::string name, std::string word) { return {std::move(name), "ok", std::move(word)}; }

// The presence of revokedIndex decides the state, not its value, so a revocation at entry 0 counts
// too.
logd::KeyBrief BriefOf(const KeyRecord& key) {
  logd::KeyBrief k;
  k.ID = key.keyID;
  k.RootID = key.rootID;
  k.State = key.revokedIndex ? "revoked" : "active";
  if (key.revokedIndex) k.RevokedEntry = static_cast<int64_t>(*key.revokedIndex);
  k.RevokedSlot = key.revokedSlot;
  k.Reason = key.reason;
  return k;
}

Result<logd::StatementView> StatementOf(View& view, const StatementRow& row, const tlog::Checkpoint* cp) {
  VASSIGN(auto entry, view.EntryAt(row.index));
  // A statement row without its entry means the store disagrees with itself, so the whole answer
  // fails. A missing key record is tolerated below and only drops the note on revocation.
  if (!entry) return Err("store: statement " + std::to_string(row.index) + " has no entry");
  VASSIGN(auto key, view.Key(row.keyID));
  Opened o = Open(*entry);

  logd::StatementView s;
  s.Index = row.index;
  s.Kind = row.kind;
  s.Repo = row.repo;
  s.Tag = row.tag;
  s.Seq = row.seq;
  s.Digest = row.digest;
  s.Prev = o.prev;
  s.IssuedAt = o.issuedAt;
  s.KeyID = row.keyID;
  s.RootID = row.rootID;
  s.LoggedAt = statement::FormatTime(entry->Time);
  s.Slot = entry->Slot;
  // The length has to be taken before the next line moves the text away.
  s.CanonicalLen = static_cast<int64_t>(o.canonical.size());
  s.Canonical = std::move(o.canonical);
  s.Hash = row.hash;
  s.Sizes.Ed25519 = o.edSize;
  s.Sizes.MLDSA65 = o.mlSize;

  // Every statement passed these checks when it was logged; the key line also tells of a
  // revocation that came later (which does not void earlier statements).
  s.Checks.push_back(Ok("signatures", "ed25519 and ml-dsa-65 verified when logged"));
  std::string keyWord = "registered by " + row.rootID;
  if (key && key->revokedIndex) keyWord += ", revoked later at entry " + std::to_string(*key->revokedIndex);
  s.Checks.push_back(Ok("key", keyWord));
  if (row.kind == statement::kKindTag)
    s.Checks.push_back(
        Ok("chain", row.seq == 1 ? std::string("first for this tag") : "follows #" + std::to_string(row.seq - 1)));
  // Entries count from 0, so a checkpoint of size 10 covers entries 0 to 9. A statement logged
  // after the latest checkpoint gets no inclusion line yet.
  if (cp && cp->TreeSize > row.index)
    s.Checks.push_back(Ok("inclusion", "entry " + std::to_string(row.index) + " in checkpoint " +
                                           std::to_string(cp->TreeSize)));
  s.OK = true;
  s.Word = "logged";
  // Pulls by digest, not by tag, so the command keeps naming the signed image even if the tag
  // moves.
  s.Pull = "docker pull " + row.repo + "@" + row.digest;
  return s;
}

}  // namespace

Result<LookupRef> ParseLookupRef(std::string_view ref) {
  if (ref.empty()) return BadRef("a reference is required, like registry/repository:tag");
  if (ref.size() > kMaxRef) return BadRef("longer than " + std::to_string(kMaxRef) + " bytes");
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and be
  // refused as blanks.
  for (unsigned char ch : ref)
    if (ch <= ' ' || ch == 0x7f) return BadRef("blanks and control characters are not allowed");
  LookupRef out;
  std::string_view rest = ref;
  // The digest is cut off first because it has a colon of its own, which the search for a tag
  // would otherwise find.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    out.digest = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!ValidDigest(out.digest)) return BadRef("the digest must be sha256: and 64 lowercase hex characters");
  }
  size_t slash = rest.rfind('/');
  size_t colon = rest.rfind(':');
  // A colon before the last slash belongs to a registry port. "localhost:5000/app" has its colon
  // at 9 and its slash at 14, so it has no tag; "localhost:5000/app:v1" has the tag "v1".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    out.tag = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    if (out.tag.empty()) return BadRef("empty tag");
  }
  if (rest.empty()) return BadRef("empty repository");
  out.repo = std::string(rest);
  return out;
}

Result<std::string> EntriesPage(View& view, uint64_t start, uint64_t limit, uint64_t* count) {
  // Room for a page of ordinary entries at once: address space that is never written costs
  // nothing, and the page is then built without a single regrowth copy.
  std::string out;
  // The cap keeps a huge limit from asking for a huge buffer: at most 1000 * 8192 + 64 = 8192064
  // bytes are reserved here.
  out.reserve(std::min<uint64_t>(limit, kPageLimit) * 8192 + 64);
  out = "{\"entries\":[";
  bool first = true;
  uint64_t n = 0;
  VTRY(view.ScanEntries(start, limit, [&](const EntryRef& e) {
    // A page ends early once it is large (the client asks again from where it ends).
    if (n > 0 && out.size() >= kMaxPageBytes) return false;
    // Counted only after the size test, so an entry that is turned away is not in the count. As
    // the test looks at the size before the entry is added, a page can pass kMaxPageBytes by its
    // last entry.
    ++n;
    out.reserve(out.size() + 128 + e.kind.size() + (e.body.size() + 2) / 3 * 4);
    if (!first) out += ',';
    first = false;
    out += "{\"index\":";
    out += std::to_string(e.index);
    out += ",\"kind\":";
    json::AppendQuoted(out, e.kind);
    out += ",\"slot\":";
    out += std::to_string(e.slot);
    out += ",\"time\":";
    out += std::to_string(e.time);
    out += ",\"body\":\"";
    // The base64 alphabet has no quote or backslash, so the body goes between quotes without JSON
    // escaping, unlike the kind.
    AppendBase64(out, e.body);
    out += "\"}";
    return true;
  }));
  out += "]}";
  if (count) *count = n;
  return out;
}

std::shared_ptr<const std::string> PageCache::Get(uint64_t start) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pages_.find(start);
  return it == pages_.end() ? nullptr : it->second;
}

void PageCache::Put(uint64_t start, std::shared_ptr<const std::string> page) {
  // Only the alignment of start is checked here; that the page has all its kPageLimit entries is
  // the caller's duty, since a kept page is never replaced.
  if (!page || start % kPageLimit != 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A page that does not fit is passed over, but a smaller one may still get in later: with 8 of
  // 10 bytes used, 3 more are refused and 2 are taken. A duplicate must not be added to used_
  // twice.
  if (used_ + page->size() > budget_ || pages_.count(start)) return;
  used_ += page->size();
  pages_.emplace(start, std::move(page));
}

size_t PageCache::used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

Result<SharedPages::Page> SharedPages::Get(uint64_t start, uint64_t limit, uint64_t size,
                                           const std::function<Result<Page>()>& make) {
  const auto key = std::make_pair(start, limit);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Looked up afresh on each round, because the slot may have been erased during the wait.
    Slot& slot = slots_[key];
    // A full page matches at any log size. One with 340 of 1000 entries, made at size 5340, is not
    // reused at size 5341. A page cut short by kMaxPageBytes counts as a shorter one too.
    if (auto text = slot.text.lock(); text && (slot.count == limit || slot.size == size))
      return Page{std::move(text), slot.count};
    if (!slot.making) break;
    made_.wait(lock);  // another request is reading this page; slots_ may change meanwhile
  }
  // Set before the lock is released, so that later requests for this page wait instead of reading
  // it again; it also keeps the sweep below from erasing the slot during the read.
  slots_[key].making = true;
  lock.unlock();
  // Runs without the lock, so a slow read does not hold up requests for other pages.
  Result<Page> page = make();
  lock.lock();
  Slot& slot = slots_[key];
  slot.making = false;
  // A failure goes only to this caller. The slot stores nothing, and a waiter that wakes finds
  // making cleared and does the read itself.
  if (page) {
    slot.text = page->text;
    slot.count = page->count;
    slot.size = size;
  }
  // Slots of pages nobody holds any more are dropped now and then, so that requests for many
  // different pages leave no trail.
  if (slots_.size() > 256) {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (!it->second.making && it->second.text.expired()) it = slots_.erase(it);
      else ++it;
    }
  }
  lock.unlock();
  // Waiters for all pages share one condition variable, so waking just one could wake a request
  // for a different page and leave the right one asleep.
  made_.notify_all();
  return page;
}

size_t SharedPages::live() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [key, slot] : slots_) n += slot.text.expired() ? 0 : 1;
  return n;
}

namespace {

constexpr const char* kNoRegistryReads = "this log does not read registries; the client compares digests itself";

// What the registry served for a tag as far as this log knows: its latest reading since the
// server started, else its latest witness record.
logd::Registry RegistryOf(const Sequencer& seq, const std::string& repo, const std::string& tag,
                          const std::vector<WitnessRow>& witnessed) {
  logd::Registry reg;
  if (!seq.Witnessing()) {
    reg.Note = kNoRegistryReads;
    return reg;
  }
  if (auto seen = seq.RegistryOf(repo, tag)) return *seen;
  // The rows must come newest first, since front() is taken as the latest record.
  if (!witnessed.empty()) {
    reg.Read = true;
    reg.Digest = witnessed.front().digest;
    reg.Note = "what the registry served at the latest witness record (entry " +
               std::to_string(witnessed.front().index) + ")";
    reg.At = witnessed.front().observedAt;
    return reg;
  }
  reg.Note = "the log has not read the registry for this tag";
  return reg;
}

}  // namespace

Result<logd::LookupView> Lookup(View& view, const Sequencer& seq, std::string_view ref) {
  VASSIGN(LookupRef r, ParseLookupRef(ref));
  VASSIGN(auto cp, view.LatestCheckpoint());

  std::vector<StatementRow> rows;
  // A tag decides the list even when the reference also has a digest, which is then returned in
  // the view without narrowing the rows.
  if (!r.tag.empty()) {
    VASSIGN(rows, view.TagStatements(r.repo, r.tag, kLookupStatements));
  } else if (!r.digest.empty()) {
    VASSIGN(rows, view.DigestStatements(r.repo, r.digest, kLookupStatements));
  } else {
    VASSIGN(rows, view.RepoStatements(r.repo, kLookupStatements));
  }

  logd::LookupView v;
  v.Ref = std::string(ref);
  v.Repo = r.repo;
  v.Tag = r.tag;
  v.Digest = r.digest;
  VASSIGN(auto holder, view.Holder(r.repo));
  if (holder) v.Holder = *holder;
  {
    // A holder by a proven claim says so; one by first publication does not.
    VASSIGN(auto claim, view.NewestClaim(r.repo));
    // A claim is mentioned only if its root is the present holder.
    if (claim && holder && claim->rootID == *holder)
      v.Claim = "claimed by root " + claim->rootID + " at entry " + std::to_string(claim->index);
  }
  VASSIGN(auto tags, view.Tags(r.repo, kLookupTags));
  for (const StatementRow& t : tags) v.Tags.push_back({t.tag, t.seq, t.digest});
  for (const StatementRow& row : rows) {
    VASSIGN(logd::StatementView s, StatementOf(view, row, cp ? &*cp : nullptr));
    v.Statements.push_back(std::move(s));
  }
  // Finding nothing is a normal answer with the state "unsigned", not an error. In the other
  // branch rows has at least one element, which rows.front() needs.
  if (v.Statements.empty()) {
    v.State = "unsigned";
    v.Message = "no statement for " + std::string(ref) + " in the log";
  } else {
    v.State = "ok";
    VASSIGN(auto key, view.Key(rows.front().keyID));
    if (key) v.Key = BriefOf(*key);
  }
  // Witness records are kept per tag, so a reference without one gets only a note on why there is
  // no registry reading.
  if (!r.tag.empty()) {
    VASSIGN(auto witnessed, view.Witnesses(r.repo, r.tag, kLookupStatements));
    for (const WitnessRow& w : witnessed) v.Witness.push_back({w.index, w.digest, w.prevDigest, w.observedAt});
    v.Reg = RegistryOf(seq, r.repo, r.tag, witnessed);
  } else {
    v.Reg.Read = false;
    v.Reg.Note = seq.Witnessing() ? "this log reads registries for tags only"
                                  : kNoRegistryReads;
  }
  if (cp) v.Checkpoint = seq.ViewOf(*cp);
  return v;
}

Result<logd::KeyStatus> KeyStatusOf(View& view, std::string_view keyID) {
  VASSIGN(auto key, view.Key(keyID));
  if (!key) return ApiErr(404, code::kUnknownKey, "key not registered");
  logd::KeyStatus s;
  s.State = key->revokedIndex ? "revoked" : "active";
  if (key->revokedIndex) s.RevokedIndex = *key->revokedIndex;
  return s;
}

Result<logd::KeyStatementsView> KeyStatementsOf(View& view, std::string_view keyID, uint64_t limit) {
  VASSIGN(auto key, view.Key(keyID));
  // Checked before the statements are read, so an empty list in the answer means a registered key
  // with nothing to list.
  if (!key) return ApiErr(404, code::kUnknownKey, "key not registered");
  VASSIGN(auto cp, view.LatestCheckpoint());
  VASSIGN(auto rows, view.KeyStatements(keyID, limit));
  logd::KeyStatementsView v;
  v.Key = BriefOf(*key);
  for (const StatementRow& row : rows) {
    VASSIGN(logd::StatementView s, StatementOf(view, row, cp ? &*cp : nullptr));
    v.Statements.push_back(std::move(s));
  }
  return v;
}

}  // namespace velmo::server
