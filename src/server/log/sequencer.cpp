#include "server/log/sequencer.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "base/config.h"
#include "base/encoding.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "server/log/errors.h"
#include "statement/claim.h"
#include "statement/statement.h"

namespace velmo::server {
namespace {

// The shortest time between two writes of the state file while submissions arrive.
constexpr auto kStatePause = std::chrono::milliseconds(50);

constexpr uint64_t kLoadChunk = 65536;
// Entries per read view in the background check: short read transactions, so that the writer's
// journal checkpoints are never held up for long.
constexpr uint64_t kScanBatch = 256;
// The size of the row a write check rewrites: about one submission, so that a store with room for
// it has room for a submission too.
constexpr size_t kWriteCheckBytes = 4096;

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One line to the server's standard error in a single write, so that lines of other threads never
// land inside it.
void logLine(std::string line) {
  line += '\n';
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

Error StoreFailure(const Error& e) {
  logLine("velmo-logd: " + e.msg);
  return ApiError(503, code::kUnavailable, "the log cannot store submissions right now");
}

Error Damaged(const StoreDamage& d) {
  return ApiError(503, code::kUnavailable,
                  "the log's store is damaged (" + d.what + "); submissions are refused until it is repaired");
}

std::string Entries(uint64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

Error Behind(const std::string& what) {
  return ApiError(503, code::kUnavailable,
                  "the log's store is behind what this server has seen (" + what +
                      "); submissions are refused until it is restored and the server restarted");
}

// The answer for an envelope the log already holds: the existing entry's.
logd::Accepted LoggedAnswer(const tlog::Entry& e, const Candidate& c) {
  logd::Accepted a;
  a.Index = e.Index;
  a.Kind = e.Kind;
  a.Slot = e.Slot;
  a.Time = statement::FormatTime(e.Time);
  a.Body = e.Body;
  a.KeyID = c.keyID;
  a.RootID = c.rootID;
  return a;
}

bool Statement(const Candidate& c) { return c.kind == statement::kKindTag || c.kind == statement::kKindDigest; }

}  // namespace

std::string NoteText(uint64_t size, const tlog::Hash& root, int64_t time) {
  std::string t = config::kOrigin;
  t += "\nsize " + std::to_string(size);
  t += "\nroot " + HexEncode(root);
  t += "\ntime " + std::to_string(time);
  t += "\n\n";
  return t;
}

Sequencer::Sequencer(Store& store, keys::Key key, SequencerOptions opts)
    : store_(store), key_(std::move(key)), pub_(key_.Public()), opts_(std::move(opts)), limits_(opts_.limits) {
  logKey_.Origin = config::kOrigin;
  logKey_.KeyID = key_.ID();
  logKey_.NoteName = opts_.noteName;
  logKey_.Ed25519 = keys::B64(pub_.ed);
  logKey_.MLDSA65 = keys::B64(pub_.mlEncoding);
  // The challenges' mac key: a hash of both seeds under a label of its own, so that it is the
  // same wherever this log key signs and tells nothing of the seeds.
  std::array<uint8_t, 32> ed = key_.EdSeed(), ml = key_.MLSeed();
  constexpr std::string_view kLabel = "velmo-logd claim challenge mac key v1\n";
  std::string material;
  material.reserve(kLabel.size() + ed.size() + ml.size());  // one buffer: no copy left behind
  material.append(kLabel);
  material.append(reinterpret_cast<const char*>(ed.data()), ed.size());
  material.append(reinterpret_cast<const char*>(ml.data()), ml.size());
  auto k = crypto::Sha256(material);
  std::copy(k.begin(), k.end(), claimKey_.begin());
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(ed.data(), ed.size());
  OPENSSL_cleanse(ml.data(), ml.size());
  OPENSSL_cleanse(material.data(), material.size());
}

bool Sequencer::ChallengeMacRaw(std::string_view input, std::array<uint8_t, 32>& out) const {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), claimKey_.data(), static_cast<int>(claimKey_.size()),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &len) &&
         len == out.size();
}

std::string Sequencer::ChallengeMac(std::string_view input) const {
  std::array<uint8_t, 32> mac{};
  if (!ChallengeMacRaw(input, mac)) return std::string();
  return HexEncode(mac);  // given to the client: no secret any more
}

bool Sequencer::ChallengeMacMatches(std::string_view input, std::string_view macHex) const {
  // The mac the log would make is compared as bytes, in constant time, and never hex-encoded
  // (an encoding table indexed by its bytes would leak them through the cache); only the
  // client's own text is decoded.
  auto given = HexDecode(macHex);
  std::array<uint8_t, 32> want{};
  const bool made = ChallengeMacRaw(input, want);
  const bool same = made && given && given->size() == want.size() &&
                    CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
  OPENSSL_cleanse(want.data(), want.size());
  return same;
}

Result<std::unique_ptr<Sequencer>> Sequencer::Open(Store& store, keys::Key key, SequencerOptions opts) {
  if (opts.noteName.empty()) return Err("the note name must not be empty");
  for (char ch : opts.noteName)
    if (ch <= ' ' || ch == 0x7f) return Err("the note name must not contain blanks or control characters");
  auto s = std::unique_ptr<Sequencer>(new Sequencer(store, std::move(key), std::move(opts)));
  if (!s->opts_.statePath.empty()) {
    VASSIGN(s->state_, StateFile::Open(s->opts_.statePath));
  }
  {
    std::lock_guard<std::mutex> w(s->writeMu_);
    VTRY(s->Load());
  }
  // Named, so that top -H and profiles show which part of the log is busy.
  if (s->state_)
    s->stateWriter_ = std::thread([p = s.get()] {
      pthread_setname_np(pthread_self(), "logd-state");
      p->StateLoop();
    });
  // A shared store keeps no record: its groups are published by the committer itself.
  if (!store.Shared())
    s->publisher_ = std::thread([p = s.get()] {
      pthread_setname_np(pthread_self(), "logd-publish");
      p->PublishLoop();
    });
  s->RegisterProbes();
  s->committer_ = std::thread([p = s.get()] {
    pthread_setname_np(pthread_self(), "logd-commit");
    p->Run();
  });
  if (s->opts_.scanSeconds > 0)
    s->scanner_ = std::thread([p = s.get()] {
      pthread_setname_np(pthread_self(), "logd-check");
      p->ScanLoop();
    });
  return s;
}

Sequencer::~Sequencer() {
  Stop();
  OPENSSL_cleanse(claimKey_.data(), claimKey_.size());
}

int64_t Sequencer::Now() const { return opts_.clock ? opts_.clock() : SystemNow(); }

Result<tlog::Checkpoint> Sequencer::Sign(uint64_t size, const tlog::Hash& root, int64_t time) const {
  tlog::Checkpoint cp;
  cp.TreeSize = size;
  cp.Root = root;
  cp.Time = time;
  cp.Slot = size;  // the slot of the last entry it covers (entry slots are index + 1)
  std::string text = NoteText(size, root, time);
  VASSIGN(keys::Signatures sigs, key_.Sign(text));
  cp.Note = text;
  cp.Note += "\xE2\x80\x94 " + opts_.noteName + " " + keys::B64(sigs.ed) + "\n";
  cp.Note += "\xE2\x80\x94 " + opts_.noteName + " " + keys::B64(sigs.ml) + "\n";
  cp.NoteHash = crypto::Sha256(cp.Note);
  return cp;
}

// Reads the store once at start: binds it to this log key, rebuilds the compact range from the
// stored leaf hashes, checks them against the latest signed checkpoint and against the checkpoint
// record, and checks the newest entries' bodies against their leaves. The caller holds writeMu_.
Status Sequencer::Load() {
  VASSIGN(auto txn, store_.Write());
  VASSIGN(auto boundKey, txn->Meta("log_key_id"));
  if (boundKey && *boundKey != key_.ID())
    return Err("the store was made with log key " + *boundKey + ", but the key file holds " + key_.ID());
  if (!boundKey) {
    VTRY(txn->SetMeta("log_key_id", key_.ID()));
    VTRY(txn->SetMeta("origin", config::kOrigin));
  }

  // The record is read and verified first, so that the root at its size is taken on the way.
  VASSIGN(auto record, store_.ReadRecord());
  std::optional<tlog::NoteHead> recorded;
  if (record) {
    auto head = tlog::VerifyNote(*record, pub_);
    if (!head)
      return Err("the checkpoint record " + store_.RecordName() + " is damaged or belongs to another log (" +
                 head.error().msg + "): restore it from a backup; if the database is known to hold every entry the "
                 "log acknowledged, remove the record and it is written anew");
    recorded = *head;
  }
  // The server's own state file, which a restored database does not bring back.
  std::optional<std::string> stateNote;
  std::optional<tlog::NoteHead> stated;
  if (state_) {
    VASSIGN(stateNote, state_->Read());
    if (stateNote) {
      auto head = tlog::VerifyNote(*stateNote, pub_);
      if (!head)
        return Err("the state file " + state_->path() + " does not hold a checkpoint of this log (" +
                   head.error().msg + "): give the state file of this log (--state), or restore it from a backup; "
                   "if the database is known to hold every entry the log acknowledged, move it away and it is "
                   "written anew");
      stated = *head;
    }
  }

  VASSIGN(uint64_t size, txn->Size());
  VASSIGN(auto latest, txn->LatestCheckpoint());
  if (latest && (latest->TreeSize == 0 || latest->TreeSize > size))
    return Err("the store is damaged: its latest checkpoint covers " + std::to_string(latest->TreeSize) +
               " entries, but it holds " + std::to_string(size));
  if (!latest && size > 0) return Err("the store holds entries but no checkpoint");

  CompactRange range;
  std::optional<tlog::Hash> rootAtLatest, rootAtRecord, rootAtState;
  while (range.size() < size) {
    VASSIGN(auto leaves, txn->Leaves(range.size(), kLoadChunk));
    if (leaves.empty()) return Err("the store is damaged: entry " + std::to_string(range.size()) + " is missing");
    for (const tlog::Hash& leaf : leaves) {
      range.Append(leaf);
      if (latest && range.size() == latest->TreeSize) rootAtLatest = range.Root();
      if (recorded && range.size() == recorded->size) rootAtRecord = range.Root();
      if (stated && range.size() == stated->size) rootAtState = range.Root();
    }
  }
  if (latest) {
    if (!rootAtLatest || *rootAtLatest != latest->Root)
      return Err("the store is damaged: its entries do not match its latest checkpoint");
    auto head = tlog::VerifyNote(latest->Note, pub_);
    if (!head) return Err("the latest checkpoint in the store does not verify under the log key: " + head.error().msg);
    if (head->size != latest->TreeSize || head->root != latest->Root)
      return Err("the store is damaged: the latest checkpoint's note does not match its fields");
  }
  if (recorded && recorded->size > size)
    return Err(std::to_string(recorded->size - size) + " acknowledged " +
               (recorded->size - size == 1 ? "entry is" : "entries are") + " missing: the checkpoint record " +
               store_.RecordName() + " shows a signed log of " + Entries(recorded->size) +
               ", but the database holds " + Entries(size) +
               " (it lost committed writes, as a damaged or deleted write-ahead log or an older copy of the "
               "database does); restore the database from a backup that holds them, or start a new log with a "
               "new key file");
  if (recorded && recorded->size > 0 && (!rootAtRecord || *rootAtRecord != recorded->root))
    return Err("the database's entries do not reach the root of the checkpoint record " + store_.RecordName() +
               " at size " + std::to_string(recorded->size) +
               ": the log differs from what it acknowledged; restore the database from a backup, or start a new "
               "log with a new key file");
  if (stated && stated->size > size)
    return Err(std::to_string(stated->size - size) + " acknowledged " +
               (stated->size - size == 1 ? "entry is" : "entries are") + " missing: the state file " +
               state_->path() + " shows a signed log of " + Entries(stated->size) + ", but the database holds " +
               Entries(size) +
               " (it was restored from an older backup, or its newest entries were deleted); restore the database "
               "from a backup that holds them, or start a new log with a new key file");
  if (stated && stated->size > 0 && (!rootAtState || *rootAtState != stated->root))
    return Err("the database's entries differ from the log in the state file " + state_->path() + " at size " +
               std::to_string(stated->size) +
               ": serving them would fork the log that clients have seen; restore the database from a backup of "
               "that log, or start a new log with a new key file");
  {
    uint64_t from = size > kStartCheck ? size - kStartCheck : 0;
    VASSIGN(auto found, CheckEntries(*txn, from, size - from, nullptr));
    if (found) return Err("the store is damaged: " + found->what);
  }

  bool changed = !boundKey;
  if (latest && latest->TreeSize < size) {
    // Entries beyond the latest checkpoint cannot come from this server (each group commits with
    // its checkpoint), but if they are there, cover them before serving.
    VASSIGN(auto cp, Sign(size, range.Root(), std::max(Now(), latest->Time)));
    VTRY(txn->AddCheckpoint(cp));
    latest = cp;
    changed = true;
  }
  if (changed) VTRY(txn->Commit());
  txn.reset();
  // A record missing (a store from before records, or one removed on purpose) or behind the store
  // (a crash between commit and record) is brought up to the latest checkpoint.
  if (latest && (!record || *record != latest->Note)) VTRY(store_.KeepRecord(latest->Note));
  // The same for the state file: missing on a first start with this file (a new log, or a store
  // that predates it), or behind after a crash between the commit and the write.
  if (stateNote && !stateWriter_.joinable()) {
    std::lock_guard<std::mutex> lock(stateMu_);
    stateNote_ = stateWant_ = *stateNote;
  }
  if (latest) VTRY(KeepState(*latest));
  range_ = std::move(range);
  broken_ = false;
  committed_ = latest;
  std::lock_guard<std::mutex> lock(mu_);
  latest_ = latest;
  return {};
}

Result<std::optional<StoreDamage>> Sequencer::CheckEntries(View& view, uint64_t start, uint64_t count,
                                                           CompactRange* range) {
  if (count == 0) return std::optional<StoreDamage>();
  VASSIGN(auto leaves, view.Leaves(start, count));
  if (leaves.size() < count) {
    uint64_t missing = start + leaves.size();
    return std::optional<StoreDamage>(StoreDamage{missing, "entry " + std::to_string(missing) + " is missing"});
  }
  std::optional<StoreDamage> found;
  uint64_t want = start;
  VTRY(view.ScanEntries(start, count, [&](const EntryRef& e) {
    if (e.index != want) {
      found = StoreDamage{want, "entry " + std::to_string(want) + " is missing"};
      return false;
    }
    if (tlog::leafHash(e.index, e.kind, e.body) != leaves[want - start]) {
      found = StoreDamage{want, "entry " + std::to_string(want) + " does not match its leaf hash"};
      return false;
    }
    ++want;
    return true;
  }));
  if (!found && want != start + count)
    found = StoreDamage{want, "entry " + std::to_string(want) + " is missing"};
  if (!found && range)
    for (const tlog::Hash& leaf : leaves) range->Append(leaf);
  return found;
}

void Sequencer::MarkDamaged(StoreDamage d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (damage_) return;
    damage_ = d;
  }
  logLine("velmo-logd: the store is damaged: " + d.what + "; submissions are refused from now on, reads are still served");
}

std::optional<StoreDamage> Sequencer::Damage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return damage_;
}

void Sequencer::MarkBehind(std::string what) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (behind_) return;
    behind_ = what;
  }
  logLine("velmo-logd: " + what +
          "; submissions are refused until the store is restored and the server restarted, reads are still served");
}

std::optional<std::string> Sequencer::Refusal() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (behind_) return behind_;
  }
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (stateError_) return "the state file cannot be written: " + *stateError_;
  }
  return limits_.DiskReason();
}

Status Sequencer::KeepState(const tlog::Checkpoint& cp) {
  if (!state_) return {};
  std::lock_guard<std::mutex> lock(stateMu_);
  if (cp.Note == stateWant_) return {};
  if (!stateWriter_.joinable()) {
    // At start: durable before anything is served.
    VTRY(state_->Keep(cp.Note));
    stateNote_ = stateWant_ = cp.Note;
    return {};
  }
  stateWant_ = cp.Note;
  stateCv_.notify_all();
  return {};
}

void Sequencer::StateLoop() {
  std::unique_lock<std::mutex> lock(stateMu_);
  for (;;) {
    stateCv_.wait(lock, [&] { return stateStop_ || stateWant_ != stateNote_; });
    if (stateWant_ == stateNote_) return;  // stopping, with nothing left to write
    const std::string note = stateWant_;
    lock.unlock();
    auto r = state_->Keep(note);
    lock.lock();
    if (r) {
      if (stateError_) logLine("velmo-logd: the state file " + state_->path() + " is written again");
      stateError_.reset();
      stateNote_ = note;
      stateCv_.notify_all();
      // The groups committed meanwhile are written together: a write per small group would
      // compete with the commits' own syncs for the disk. A stop ends the pause at once.
      stateCv_.wait_for(lock, kStatePause, [&] { return stateStop_; });
      continue;
    }
    if (!stateError_) logLine("velmo-logd: " + r.error().msg + "; submissions are refused until it can be");
    stateError_ = r.error().msg;
    stateCv_.notify_all();
    if (stateStop_) return;
    // Tried again shortly, with the newest checkpoint by then.
    stateCv_.wait_for(lock, std::chrono::seconds(1), [&] { return stateStop_; });
  }
}

Status Sequencer::SyncState() {
  std::unique_lock<std::mutex> lock(stateMu_);
  if (!stateWriter_.joinable()) return {};
  stateCv_.wait(lock, [&] { return stateNote_ == stateWant_ || stateError_.has_value(); });
  if (stateNote_ != stateWant_ && stateError_) return Err(*stateError_);
  return {};
}

void Sequencer::RegisterProbes() {
  readiness_.Declare("writes");
  readiness_.Register("damage", [this]() -> std::optional<std::string> {
    if (auto d = Damage()) return "the store is damaged: " + d->what;
    return std::nullopt;
  });
  readiness_.Register("stopping", [this]() -> std::optional<std::string> {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return "the log is shutting down";
    return std::nullopt;
  });
  readiness_.Register("store", [this]() -> std::optional<std::string> {
    if (broken_) return "the store failed and cannot be reloaded; restart the server";
    return std::nullopt;
  });
  // A store that holds fewer entries, or an older newest checkpoint, than this server has seen
  // (rows deleted, an older backup put back under a running server) would fork the log.
  readiness_.Register("behind", [this]() -> std::optional<std::string> {
    {
      // Found by a write that met a shared store behind (or beside) the state file's log.
      std::lock_guard<std::mutex> lock(mu_);
      if (behind_) return behind_;
    }
    auto seen = Seen();
    if (!seen) return std::nullopt;
    auto view = store_.Read();
    if (!view) return "the store does not answer: " + view.error().msg;
    auto size = (*view)->Size();
    auto cp = size ? (*view)->LatestCheckpoint() : Result<std::optional<tlog::Checkpoint>>(Fail(size.error()));
    if (!cp) return "the store does not answer: " + cp.error().msg;
    if (*size < seen->TreeSize)
      return "the store holds " + Entries(*size) + ", fewer than the " + Entries(seen->TreeSize) +
             " this server has seen signed";
    if (!*cp || (**cp).TreeSize < seen->TreeSize)
      return "the store's newest checkpoint covers " + Entries(*cp ? (**cp).TreeSize : 0) + ", fewer than the " +
             Entries(seen->TreeSize) + " this server has seen signed";
    return std::nullopt;
  });
  readiness_.Register("state_file", [this]() -> std::optional<std::string> {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (stateError_) return "the state file cannot be written: " + *stateError_;
    return std::nullopt;
  });
  readiness_.Register("disk_floor", [this]() -> std::optional<std::string> { return limits_.DiskReason(); });
}

void Sequencer::WriteFailed(const Error& e) {
  const Error* inner = &e;
  while (inner->cause) inner = inner->cause.get();
  std::lock_guard<std::mutex> lock(failMu_);
  ++writeFailures_;
  readiness_.Set("writes", "writes to the store fail: " + inner->msg);
}

void Sequencer::RecordSucceeded(uint64_t failures) {
  std::lock_guard<std::mutex> lock(failMu_);
  if (writeFailures_ == failures) readiness_.Clear("writes");
}

Status Sequencer::TryWrite() {
  std::lock_guard<std::mutex> w(writeMu_);
  if (broken_ || Damage()) return {};
  Bytes noise(kWriteCheckBytes / 2);
  VTRY(crypto::RandomBytes(noise));
  Status s = [&]() -> Status {
    VASSIGN(auto txn, store_.WriteAfter(range_.size()));
    if (store_.Shared())
      if (auto synced = Resync(*txn); !synced) return Fail(synced.error());
    VTRY(txn->SetMeta("write_check", HexEncode(noise)));
    return txn->Commit();
  }();
  if (!s) {
    WriteFailed(s.error());
    return s;
  }
  WriteSucceeded();
  return {};
}

Result<std::optional<StoreDamage>> Sequencer::CheckRange(uint64_t from, uint64_t to, Derived& derived,
                                                         CompactRange* range, std::optional<StoreDamage>& tables) {
  // Entries below a checkpoint's size never change, so each batch may read a view of its own.
  // A batch is read whole before any of it is taken into derived, so that a store that fails to
  // answer half way leaves derived as it was before the batch.
  for (uint64_t start = from; start < to;) {
    if (scanStop_) return std::optional<StoreDamage>();
    const uint64_t n = std::min(kScanBatch, to - start);
    VASSIGN(auto view, store_.Read());
    VASSIGN(auto leaves, view->Leaves(start, n));
    VASSIGN(auto entries, view->Entries(start, n));
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t want = start + i;
      if (i >= leaves.size() || i >= entries.size() || entries[i].Index != want)
        return std::optional<StoreDamage>(StoreDamage{want, "entry " + std::to_string(want) + " is missing"});
      const tlog::Entry& e = entries[i];
      if (tlog::leafHash(e.Index, e.Kind, e.Body) != leaves[i])
        return std::optional<StoreDamage>(StoreDamage{want, "entry " + std::to_string(want) + " does not match its leaf hash"});
    }
    if (range)
      for (const tlog::Hash& leaf : leaves) range->Append(leaf);
    start += n;
    // After the first difference in the side tables only the tree is checked on: damage to the
    // entries themselves, found later, is the one to report.
    if (tables) continue;
    for (const tlog::Entry& e : entries)
      if (auto bad = derived.Add(e.Index, e.Kind, e.Body, e.Slot)) {
        tables = StoreDamage{e.Index, *bad};
        break;
      }
    if (tables) continue;
    VASSIGN(auto diff, derived.CompareRows(*view, start - n));
    if (diff) tables = StoreDamage{std::nullopt, *diff};
  }
  return std::optional<StoreDamage>();
}

Result<std::optional<StoreDamage>> Sequencer::CheckUpTo(const tlog::Checkpoint& cp, uint64_t from, Derived& derived,
                                                        CompactRange& range) {
  std::optional<StoreDamage> tables;
  VASSIGN(auto found, CheckRange(from, cp.TreeSize, derived, &range, tables));
  if (found || scanStop_) return found;
  if (range.Root() != cp.Root)
    return std::optional<StoreDamage>(StoreDamage{
        std::nullopt,
        "the stored leaf hashes do not reach the root of the signed checkpoint of size " + std::to_string(cp.TreeSize)});
  return tables;
}

Status Sequencer::Scan() {
  std::lock_guard<std::mutex> check(checkMu_);
  std::optional<tlog::Checkpoint> cp;
  {
    VASSIGN(auto view, store_.Read());
    VASSIGN(cp, view->LatestCheckpoint());
  }
  if (!cp) return {};
  const auto started = std::chrono::steady_clock::now();
  Derived derived;
  CompactRange range;
  VASSIGN(auto found, CheckUpTo(*cp, 0, derived, range));
  if (found) {
    MarkDamaged(std::move(*found));
    return {};
  }
  if (scanStop_) return {};
  {
    VASSIGN(auto view, store_.Read());
    VASSIGN(auto diff, derived.CompareTables(*view));
    if (diff) {
      MarkDamaged({std::nullopt, std::move(*diff)});
      return {};
    }
  }
  derived_ = std::move(derived);
  checkedRange_ = std::move(range);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", secs);
  logLine("velmo-logd: checked " + Entries(cp->TreeSize) + " and the tables made from them in " + took + " s");
  return {};
}

Status Sequencer::CheckNew() {
  std::lock_guard<std::mutex> check(checkMu_);
  if (!derived_ || Damage()) return {};
  std::optional<tlog::Checkpoint> cp;
  {
    VASSIGN(auto view, store_.Read());
    VASSIGN(cp, view->LatestCheckpoint());
  }
  // A store behind what was checked is readiness's to report ("behind"); nothing new to check.
  if (cp && cp->TreeSize > checkedRange_.size()) {
    // The leaves and derived_ grow together batch by batch, so that a store that stops answering
    // half way leaves them in step for the next time.
    VASSIGN(auto found, CheckUpTo(*cp, checkedRange_.size(), *derived_, checkedRange_));
    if (found) {
      MarkDamaged(std::move(*found));
      return {};
    }
    if (scanStop_) return {};
  }
  // The tables of keys and repository holders are small beside the log and decide what is
  // accepted: compared whole every time.
  VASSIGN(auto view, store_.Read());
  VASSIGN(auto diff, derived_->CompareTables(*view));
  if (diff) MarkDamaged({std::nullopt, std::move(*diff)});
  return {};
}

void Sequencer::ScanLoop() {
  // The check is background work: the lowest CPU priority and the idle I/O class (where the disk
  // scheduler has one), for this thread only.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
  (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, gettid(), kIoprioClassIdle << kIoprioClassShift);
  using SteadyClock = std::chrono::steady_clock;
  const auto full = std::chrono::seconds(opts_.scanSeconds);
  auto nextFull = SteadyClock::now();
  std::unique_lock<std::mutex> lock(scanMu_);
  for (;;) {
    const bool whole = SteadyClock::now() >= nextFull;
    lock.unlock();
    if (whole) {
      if (auto r = Scan(); !r) logLine("velmo-logd: checking the stored entries: " + r.error().msg);
      nextFull = SteadyClock::now() + full;
    } else if (auto r = CheckNew(); !r) {
      logLine("velmo-logd: checking the new entries: " + r.error().msg);
    }
    lock.lock();
    auto wake = nextFull;
    if (opts_.checkNewSeconds > 0) wake = std::min(wake, SteadyClock::now() + std::chrono::seconds(opts_.checkNewSeconds));
    if (scanCv_.wait_until(lock, wake, [&] { return scanStop_.load(); })) return;
  }
}

std::optional<tlog::Checkpoint> Sequencer::Latest() const {
  if (store_.Shared())
    if (auto newest = Newest()) return *newest;
  std::lock_guard<std::mutex> lock(mu_);
  return latest_;
}

std::optional<tlog::Checkpoint> Sequencer::Seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_;
}

Result<std::optional<tlog::Checkpoint>> Sequencer::Newest() const {
  if (!store_.Shared()) {
    std::lock_guard<std::mutex> lock(mu_);
    return latest_;
  }
  VASSIGN(auto view, store_.Read());
  return view->LatestCheckpoint();
}

Result<std::optional<tlog::Checkpoint>> Sequencer::Resync(View& txn) {
  VASSIGN(uint64_t size, txn.Size());
  if (size < range_.size()) {
    std::string what = "the store holds " + Entries(size) + ", fewer than the " + Entries(range_.size()) +
                       " this server has seen committed";
    MarkBehind(what);
    return Err(what);
  }
  while (range_.size() < size) {
    VASSIGN(auto leaves, txn.Leaves(range_.size(), std::min(kLoadChunk, size - range_.size())));
    if (leaves.empty()) {
      StoreDamage d{range_.size(), "entry " + std::to_string(range_.size()) + " is missing"};
      MarkDamaged(d);
      return Err("the store is damaged: " + d.what);
    }
    for (const tlog::Hash& leaf : leaves) range_.Append(leaf);
  }
  VASSIGN(auto latest, txn.LatestCheckpoint());
  if (latest && latest->TreeSize == size && latest->Root != range_.Root()) {
    // The entries up to what this server has seen were replaced: another server numbered new
    // entries anew over a store that had gone back.
    std::string what = "the store's entries differ from the log this server has seen: a fork";
    MarkBehind(what);
    return Err(what);
  }
  if (latest && latest->TreeSize != size) return Err("the store's newest checkpoint does not match its entries");
  std::lock_guard<std::mutex> lock(mu_);
  latest_ = latest;
  return latest;
}

logd::CheckpointView Sequencer::ViewOf(const tlog::Checkpoint& cp) const {
  logd::CheckpointView v;
  v.TreeSize = cp.TreeSize;
  v.Root = HexEncode(cp.Root);
  v.Note = cp.Note;
  v.NoteHash = HexEncode(cp.NoteHash);
  v.Time = statement::FormatTime(cp.Time);
  v.Unix = cp.Time;
  v.Slot = cp.Slot;
  int64_t age = Now() - cp.Time;
  v.AgeSeconds = age < 0 ? 0 : age;
  v.Anchored = false;
  return v;
}

// What every submission passes before it is read: the log able to take it, and the client within
// its rate. A trial run is refused too: it would promise an acceptance the log cannot give.
Status Sequencer::Admit(std::string_view client) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return ApiErr(503, code::kUnavailable, "the log is shutting down");
    if (damage_) return Fail(Damaged(*damage_));
    if (behind_) return Fail(Behind(*behind_));
  }
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (stateError_)
      return ApiErr(503, code::kUnavailable,
                    "the log cannot confirm submissions right now: its state file cannot be written");
  }
  VTRY(limits_.Disk());
  // Before any parsing, so that a client over its rate costs next to nothing.
  return limits_.Address(client);
}

Result<std::optional<logd::Accepted>> Sequencer::AnsweredCopy(const Candidate& cand, View& view) {
  if (!Statement(cand)) return std::optional<logd::Accepted>();
  VASSIGN(auto logged, FindLogged(cand, view));
  if (!logged) return std::optional<logd::Accepted>();
  auto cp = Latest();
  if (!cp || cp->TreeSize <= logged->Index) return std::optional<logd::Accepted>();
  logd::Accepted a = LoggedAnswer(*logged, cand);
  a.Checkpoint = ViewOf(*cp);
  return std::optional<logd::Accepted>(std::move(a));
}

Result<logd::Accepted> Sequencer::Submit(std::string body, bool dryRun, std::string_view client) {
  VTRY(Admit(client));
  Candidate cand;
  {
    VASSIGN(auto view, store_.Read());
    VASSIGN(cand, Prepare(std::move(body), *view, Route::kEntries, &known_));
    if (dryRun) {
      VASSIGN(auto copy, AnsweredCopy(cand, *view));
      if (copy) {
        copy->DryRun = true;
        return std::move(*copy);
      }
      VASSIGN(SideEffects side, Check(cand, *view, &known_));
      (void)side;
      VASSIGN(uint64_t size, view->Size());
      logd::Accepted a;
      a.Index = size;
      a.Kind = cand.kind;
      a.Slot = size + 1;
      a.Time = statement::FormatTime(Now());
      a.Body = std::move(cand.body);
      a.KeyID = cand.keyID;
      a.RootID = cand.rootID;
      a.DryRun = true;
      if (auto latest = Latest()) a.Checkpoint = ViewOf(*latest);
      return a;
    }
  }
  // A copy of a logged statement (a retry after a lost answer, or a replay) is not looked for
  // here: the committer looks for one inside the write, for every statement, and answers it with
  // its entry. A read here would cost every new statement a round trip to the store.
  // Only a signed, new statement uses up its root's allowance: a copy gives back what it took, and
  // a copy over the rate is answered all the same.
  if (auto charged = limits_.Root(cand.rootID); !charged) {
    VASSIGN(auto view, store_.Read());
    VASSIGN(auto copy, AnsweredCopy(cand, *view));
    if (copy) return std::move(*copy);
    return Fail(charged.error());
  }
  const bool tag = cand.kind == statement::kKindTag && tagHook_;
  std::string repo, tagName, rootID = cand.rootID;
  if (tag) {
    repo = cand.row.repo;
    tagName = cand.row.tag;
  }
  bool copy = false;
  auto answer = Enqueue(std::move(cand), &copy);
  // The registry is read for a newly logged tag statement only: a replayed copy adds nothing.
  if (copy) {
    limits_.ReturnRoot(rootID);
  } else if (answer && tag) {
    tagHook_(repo, tagName);
  }
  return answer;
}

Result<logd::Accepted> Sequencer::SubmitClaim(std::string body, std::string_view client, const ClaimReader& read) {
  VTRY(Admit(client));
  Candidate cand;
  {
    VASSIGN(auto view, store_.Read());
    VASSIGN(cand, Prepare(std::move(body), *view, Route::kClaims, &known_));
  }
  const ClaimRow& claim = cand.claim;
  // The challenge: made by this log for this repository and root, and the tag named from it.
  auto invalid = [&] {
    return ApiErr(403, code::kChallengeInvalid,
                  "the challenge was not made by this log for " + claim.repo + " and root " + claim.rootID);
  };
  auto ch = statement::ParseChallenge(claim.challenge);
  if (!ch) return invalid();
  if (!ChallengeMacMatches(statement::ChallengeMacInput(claim.repo, claim.rootID, ch->Expires, ch->Nonce), ch->Mac))
    return invalid();
  if (cand.row.tag != statement::ClaimTag(*ch)) return invalid();
  if (ch->Expires < Now())
    return ApiErr(410, code::kChallengeExpired,
                  "the challenge expired at " + statement::FormatTime(ch->Expires) + "; ask for a new one");
  {
    // Before the registry is read; checked again inside the write.
    VASSIGN(auto view, store_.Read());
    VASSIGN(auto used, view->ClaimOf(claim.challenge));
    if (used) {
      Error e = ApiError(409, code::kChallengeUsed,
                         "the challenge was used by the claim at entry " + std::to_string(used->index));
      e.apiHasIndex = true;
      e.apiIndex = static_cast<int64_t>(used->index);
      return Fail(std::move(e));
    }
  }
  VTRY(limits_.Root(cand.rootID));
  VASSIGN(Served served, read(claim.repo, cand.row.tag));
  const std::string where = claim.repo + ":" + cand.row.tag;
  if (served.digest != claim.artifact)
    return ApiErr(409, code::kArtifactDiffers,
                  "the registry serves " + where + " as " + served.digest + ", not the claimed " + claim.artifact);
  if (auto ok = statement::CheckClaimArtifact(served.manifest, claim.repo, claim.rootID, claim.challenge); !ok)
    return ApiErr(409, code::kArtifactDiffers, ok.error().msg);
  cand.row.digest = served.digest;
  cand.observedAt = statement::FormatTime(served.at);
  return Enqueue(std::move(cand));
}

Result<logd::Accepted> Sequencer::Enqueue(Candidate cand, bool* copy) {
  auto p = std::make_unique<Pending>();
  p->cand = std::move(cand);
  p->copy = copy;
  auto answer = p->done.get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return ApiErr(503, code::kUnavailable, "the log is shutting down");
    queue_.push_back(std::move(p));
  }
  cv_.notify_one();
  return answer.get();
}

Result<logd::Accepted> Sequencer::AppendWitness(const std::string& repo, const std::string& tag,
                                                const std::string& digest, int64_t observedAt) {
  VTRY(limits_.Disk());
  Candidate c;
  c.kind = statement::kKindWitness;
  c.keyID = key_.ID();
  c.rootID = key_.ID();
  c.row.kind = statement::kKindWitness;
  c.row.repo = repo;
  c.row.tag = tag;
  c.row.digest = digest;
  c.observedAt = statement::FormatTime(observedAt);
  return Enqueue(std::move(c));
}

Status Sequencer::AppendClaimWitness(const Candidate& claim, int64_t now, Txn& txn) {
  Candidate w;
  w.kind = statement::kKindWitness;
  w.row.kind = statement::kKindWitness;
  w.row.repo = claim.claim.repo;
  w.row.tag = claim.row.tag;
  w.row.digest = claim.row.digest;
  w.observedAt = claim.observedAt;
  VASSIGN(SideEffects side, MakeWitness(w, txn));
  tlog::Entry e;
  e.Index = range_.size();
  e.Kind = w.kind;
  e.Slot = e.Index + 1;
  e.Time = now;
  tlog::Hash leaf = tlog::leafHash(e.Index, e.Kind, w.body);
  e.Body = std::move(w.body);
  VTRY(txn.Append(e, leaf, side));
  range_.Append(leaf);
  return {};
}

Result<SideEffects> Sequencer::MakeWitness(Candidate& cand, View& view) const {
  VASSIGN(auto before, view.Witnesses(cand.row.repo, cand.row.tag, 1));
  statement::Witness w;
  w.Repo = cand.row.repo;
  w.TagName = cand.row.tag;
  w.Digest = cand.row.digest;
  w.PrevDigest = before.empty() ? std::string() : before[0].digest;
  w.ObservedAt = cand.observedAt;
  VASSIGN(statement::Encoded enc, statement::Encode(w));
  VASSIGN(cand.body, key_.Envelope(statement::kWitnessPayload, enc.bytes));
  SideEffects side;
  WitnessRow row;
  row.repo = w.Repo;
  row.tag = w.TagName;
  row.digest = w.Digest;
  row.prevDigest = w.PrevDigest;
  row.observedAt = w.ObservedAt;
  side.witness = std::move(row);
  return side;
}

void Sequencer::NoteRegistry(const std::string& repo, const std::string& tag, logd::Registry seen) {
  std::lock_guard<std::mutex> lock(regMu_);
  // Display only: a bounded table, started afresh when full.
  if (registry_.size() >= 100000) registry_.clear();
  registry_[repo + ":" + tag] = std::move(seen);
}

std::optional<logd::Registry> Sequencer::RegistryOf(const std::string& repo, const std::string& tag) const {
  std::lock_guard<std::mutex> lock(regMu_);
  auto it = registry_.find(repo + ":" + tag);
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

void Sequencer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // After a failed write, a write is tried every retrySeconds until one succeeds.
    const bool retry = opts_.retrySeconds > 0 && readiness_.IsSet("writes");
    auto woken = [&] { return stopping_ || !queue_.empty(); };
    if (retry) {
      cv_.wait_for(lock, std::chrono::seconds(opts_.retrySeconds), woken);
    } else if (opts_.refreshSeconds > 0) {
      cv_.wait_for(lock, std::chrono::seconds(std::min<int64_t>(opts_.refreshSeconds, 60)), woken);
    } else {
      cv_.wait(lock, woken);
    }
    if (!queue_.empty()) {
      lock.unlock();
      std::unique_lock<std::mutex> w(writeMu_);
      // On a shared store the write transaction, and with it the writer lock that another server
      // may hold, is waited for before the group is taken: submissions that arrive meanwhile
      // join this group instead of waiting for the next turn of the lock.
      std::optional<Result<std::unique_ptr<Txn>>> txn;
      if (store_.Shared() && !broken_ && !Damage()) txn = store_.WriteAfter(range_.size());
      std::deque<std::unique_ptr<Pending>> group;
      lock.lock();
      while (!queue_.empty() && group.size() < opts_.maxBatch) {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      CommitGroup(std::move(group), std::move(txn));
      w.unlock();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    lock.unlock();
    if (opts_.retrySeconds > 0 && readiness_.IsSet("writes")) {
      if (auto r = TryWrite(); !r) logLine("velmo-logd: writes to the store still fail: " + r.error().msg);
    }
    if (auto r = Refresh(); !r) logLine("velmo-logd: refreshing the checkpoint: " + r.error().msg);
    lock.lock();
  }
}

void Sequencer::CommitGroup(std::deque<std::unique_ptr<Pending>> group,
                            std::optional<Result<std::unique_ptr<Txn>>> opened) {
  auto failAll = [&](const Error& e) {
    for (auto& p : group)
      if (p) p->done.set_value(Fail(e));
  };
  // A failure of the store: readiness is lost until a write succeeds again.
  auto storeFailed = [&](const Error& e) {
    WriteFailed(e);
    failAll(StoreFailure(e));
  };
  if (broken_) return failAll(ApiError(503, code::kUnavailable, "the log cannot store submissions right now"));
  if (auto d = Damage()) return failAll(Damaged(*d));
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (behind_) {
      Error e = Behind(*behind_);
      lock.unlock();
      return failAll(e);
    }
  }

  auto txn = opened ? std::move(*opened) : store_.WriteAfter(range_.size());
  if (!txn) return storeFailed(txn.error());

  std::optional<tlog::Checkpoint> before;
  if (store_.Shared()) {
    auto synced = Resync(**txn);
    if (!synced) {
      std::unique_lock<std::mutex> lock(mu_);
      if (behind_) {
        Error e = Behind(*behind_);
        lock.unlock();
        return failAll(e);
      }
      lock.unlock();
      return storeFailed(synced.error());
    }
    before = *synced;
  } else {
    // Only this server writes, but rows may have been deleted behind its back: appending after
    // them would leave a gap, or give acknowledged numbers again.
    auto size = (**txn).Size();
    if (size && *size != range_.size())
      size = Fail(Error{"the store holds " + Entries(*size) + ", but this server has committed " +
                        Entries(range_.size())});
    if (!size) return storeFailed(size.error());
    // The newest checkpoint committed, which may still wait for its record.
    before = committed_;
  }
  const CompactRange saved = range_;
  int64_t now = Now();
  if (before && before->Time > now) now = before->Time;  // checkpoint times never go back

  std::vector<Answered> accepted;
  std::vector<Answered> logged;  // copies of envelopes the log already holds, answered with their entry
  {
    std::vector<const Candidate*> cands;
    for (const auto& p : group) cands.push_back(&p->cand);
    if (auto r = (**txn).Prefetch(ReadsOf(cands)); !r) {
      range_ = saved;
      return storeFailed(r.error());
    }
  }
  for (auto& p : group) {
    if (Statement(p->cand)) {
      // Also a copy sent while the first was on its way, or earlier in this very group.
      auto found = FindLogged(p->cand, **txn);
      if (!found) {
        range_ = saved;
        return failAll(StoreFailure(found.error()));
      }
      if (*found) {
        if (p->copy) *p->copy = true;
        logged.push_back({p.get(), LoggedAnswer(**found, p->cand)});
        continue;
      }
    }
    auto side = p->cand.kind == statement::kKindWitness ? MakeWitness(p->cand, **txn) : Check(p->cand, **txn, &known_);
    if (!side) {
      // A refusal answers only this submission; a store failure ends the whole group.
      if (side.error().isApi()) {
        p->done.set_value(Fail(side.error()));
        p.reset();
        continue;
      }
      range_ = saved;
      return storeFailed(side.error());
    }
    tlog::Entry e;
    e.Index = range_.size();
    e.Kind = p->cand.kind;
    e.Slot = e.Index + 1;
    e.Time = now;
    tlog::Hash leaf = tlog::leafHash(e.Index, e.Kind, p->cand.body);
    e.Body = std::move(p->cand.body);
    if (auto r = (*txn)->Append(e, leaf, *side); !r) {
      range_ = saved;
      return storeFailed(r.error());
    }
    range_.Append(leaf);
    if (p->cand.kind == statement::kKindClaim) {
      // The claim's proof goes with it: the witness record of what the log read, right after it.
      if (auto r = AppendClaimWitness(p->cand, now, **txn); !r) {
        range_ = saved;
        return storeFailed(r.error());
      }
    }
    logd::Accepted a;
    a.Index = e.Index;
    a.Kind = e.Kind;
    a.Slot = e.Slot;
    a.Time = statement::FormatTime(e.Time);
    a.Body = std::move(e.Body);
    a.KeyID = p->cand.keyID;
    a.RootID = p->cand.rootID;
    accepted.push_back({p.get(), std::move(a)});
  }
  if (accepted.empty()) {
    // Nothing new: the transaction rolls back. Copies are answered with the checkpoint as the
    // group found it, when it covers their entries (it does unless a record could not be written):
    // without a record of its own, the publisher's newest, after the groups handed to it before.
    txn->reset();
    if (!store_.Shared()) {
      Committed c;
      c.group = std::move(group);
      c.logged = std::move(logged);
      return Hand(std::move(c));
    }
    if (before) {
      if (auto r = KeepState(*before); !r) logLine("velmo-logd: " + r.error().msg);
    }
    for (Answered& d : logged) {
      if (before && before->TreeSize > d.a.Index) {
        d.a.Checkpoint = ViewOf(*before);
        d.p->done.set_value(std::move(d.a));
      } else {
        d.p->done.set_value(Fail(ApiError(503, code::kUnavailable, "the log cannot confirm submissions right now")));
      }
    }
    return;
  }

  auto cp = Sign(range_.size(), range_.Root(), now);
  Status stored = cp ? (*txn)->AddCheckpoint(*cp) : Fail(cp.error());
  if (stored) stored = (*txn)->Commit();
  if (!stored) {
    range_ = saved;
    txn->reset();
    // A shared store is read again inside the next write transaction, which also finds a commit
    // whose answer was lost with the connection.
    if (store_.Shared()) return storeFailed(stored.error());
    // A failed commit is rolled back; reload to be sure memory and store agree again, once the
    // publisher, which writes the record that Load reads, has finished the groups before it.
    DrainPublisher();
    if (auto r = Load(); !r) {
      logLine("velmo-logd: the store cannot be reloaded: " + r.error().msg);
      broken_ = true;
    }
    return storeFailed(stored.error());
  }
  // The group is committed; it is acknowledged, and its checkpoint shown, only once the record of
  // that checkpoint is durable: the publisher's part.
  committed_ = *cp;
  Committed c;
  {
    std::lock_guard<std::mutex> lock(failMu_);
    c.failures = writeFailures_;
  }
  c.group = std::move(group);
  c.cp = std::move(*cp);
  c.accepted = std::move(accepted);
  c.logged = std::move(logged);
  Hand(std::move(c));
}

void Sequencer::Hand(Committed c) {
  if (!publisher_.joinable()) {
    std::deque<Committed> one;
    one.push_back(std::move(c));
    return Publish(std::move(one));
  }
  {
    std::lock_guard<std::mutex> lock(pubMu_);
    toPublish_.push_back(std::move(c));
  }
  pubCv_.notify_all();
}

void Sequencer::PublishLoop() {
  std::unique_lock<std::mutex> lock(pubMu_);
  for (;;) {
    pubCv_.wait(lock, [&] { return pubStop_ || !toPublish_.empty(); });
    if (toPublish_.empty()) return;  // stopping, with every group answered
    std::deque<Committed> groups = std::move(toPublish_);
    toPublish_.clear();
    publishing_ = true;
    lock.unlock();
    Publish(std::move(groups));
    lock.lock();
    publishing_ = false;
    pubCv_.notify_all();
  }
}

void Sequencer::DrainPublisher() {
  std::unique_lock<std::mutex> lock(pubMu_);
  pubCv_.wait(lock, [&] { return toPublish_.empty() && !publishing_; });
}

void Sequencer::Publish(std::deque<Committed> groups) {
  // Groups come in the order of their commits, so the last checkpoint is the newest; its record
  // covers every group before it.
  const Committed* last = nullptr;
  for (const Committed& c : groups)
    if (c.cp) last = &c;
  const tlog::Checkpoint* newest = last ? &*last->cp : nullptr;
  std::optional<Error> refused;
  if (newest) {
    // Without the record the entries stay in the log unacknowledged (the next group's record
    // covers them) and the callers hear that the log cannot confirm them.
    if (auto r = store_.KeepRecord(newest->Note); !r) {
      logLine("velmo-logd: " + r.error().msg);
      WriteFailed(r.error());
      refused = ApiError(503, code::kUnavailable,
                         "the log cannot confirm submissions right now: its checkpoint record cannot be written");
    } else if (auto k = KeepState(*newest); !k) {
      logLine("velmo-logd: " + k.error().msg);
      refused = ApiError(503, code::kUnavailable,
                         "the log cannot confirm submissions right now: its state file cannot be written");
    } else {
      RecordSucceeded(last->failures);
      {
        std::lock_guard<std::mutex> lock(mu_);
        latest_ = *newest;
      }
      if (opts_.onPublish) opts_.onPublish(*newest);
    }
  }
  const std::optional<tlog::Checkpoint> published = Seen();
  for (Committed& c : groups) {
    if (!c.cp) {
      // Copies only: answered with the published checkpoint when it covers their entries.
      for (Answered& d : c.logged) {
        if (published && published->TreeSize > d.a.Index) {
          d.a.Checkpoint = ViewOf(*published);
          d.p->done.set_value(std::move(d.a));
        } else {
          d.p->done.set_value(Fail(ApiError(503, code::kUnavailable, "the log cannot confirm submissions right now")));
        }
      }
      continue;
    }
    if (refused) {
      for (Answered& d : c.accepted) d.p->done.set_value(Fail(*refused));
      for (Answered& d : c.logged) d.p->done.set_value(Fail(*refused));
      continue;
    }
    if (opts_.onCommit) opts_.onCommit(c.accepted.size());
    logd::CheckpointView view = ViewOf(*c.cp);
    for (Answered& d : c.accepted) {
      d.a.Checkpoint = view;
      d.p->done.set_value(std::move(d.a));
    }
    for (Answered& d : c.logged) {
      d.a.Checkpoint = view;
      d.p->done.set_value(std::move(d.a));
    }
  }
}

Status Sequencer::Refresh() {
  auto r = RefreshOnce();
  if (!r) WriteFailed(r.error());
  return r;
}

Status Sequencer::RefreshOnce() {
  std::lock_guard<std::mutex> w(writeMu_);
  if (broken_ || opts_.refreshSeconds <= 0 || Damage()) return {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (behind_) return {};
  }
  std::unique_ptr<Txn> txn;
  std::optional<tlog::Checkpoint> latest;
  if (store_.Shared()) {
    // Another server may have grown the log or refreshed its checkpoint already.
    VASSIGN(txn, store_.WriteAfter(range_.size()));
    VASSIGN(latest, Resync(*txn));
  } else {
    // The groups committed before are published first: the record is written here next.
    DrainPublisher();
    latest = Latest();
  }
  int64_t now = Now();
  if (range_.size() == 0) return {};
  // Behind: a group was committed but its record could not be written, so it was not published.
  const bool behind = !latest || latest->TreeSize != range_.size();
  // A checkpoint another server signed is adopted into the state file as well.
  if (!behind && now - latest->Time < opts_.refreshSeconds) return KeepState(*latest);
  if (latest && latest->Time > now) now = latest->Time;
  if (!txn) {
    VASSIGN(txn, store_.Write());
  }
  VASSIGN(auto cp, Sign(range_.size(), range_.Root(), now));
  VTRY(txn->AddCheckpoint(cp));
  VTRY(txn->PruneCheckpoints(cp.TreeSize));
  VTRY(txn->Commit());
  committed_ = cp;
  VTRY(store_.KeepRecord(cp.Note));
  VTRY(KeepState(cp));
  WriteSucceeded();
  std::lock_guard<std::mutex> lock(mu_);
  latest_ = cp;
  return {};
}

void Sequencer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(scanMu_);
    scanStop_ = true;
  }
  scanCv_.notify_all();
  if (committer_.joinable()) committer_.join();
  // The publisher answers the groups the committer handed over before it ends.
  {
    std::lock_guard<std::mutex> lock(pubMu_);
    pubStop_ = true;
  }
  pubCv_.notify_all();
  if (publisher_.joinable()) publisher_.join();
  if (scanner_.joinable()) scanner_.join();
  // The state file's writer last, so that it writes the newest checkpoint of the committer.
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    stateStop_ = true;
  }
  stateCv_.notify_all();
  if (stateWriter_.joinable()) stateWriter_.join();
}

}  // namespace velmo::server
