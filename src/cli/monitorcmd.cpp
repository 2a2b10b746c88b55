// The monitor command: reads what the log says about the user's keys and repositories since the
// last run, and says which of it the user did not do.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "cli/cli.h"
#include "cli/keyinfo.h"
#include "dsse/dsse.h"
#include "json/json.h"
#include "logclient/api.h"
#include "logclient/check.h"
#include "logclient/home.h"
#include "logclient/pin.h"
#include "logclient/sync.h"
#include "mirror/mirror.h"
#include "policy/policy.h"
#include "statement/claim.h"
#include "statement/statement.h"
#include "verify/claims.h"

namespace velmo::cli {
namespace {

// What the user asked to watch.
struct Watch {
  std::set<std::string> roots, keys;  // of the --name records
  std::vector<std::string> repos;     // patterns; a trailing "*" matches a prefix
  bool mine(const std::string& keyID) const { return keys.count(keyID) || roots.count(keyID); }
  bool repo(const std::string& r) const {
    return std::any_of(repos.begin(), repos.end(), [&](const std::string& p) { return policy::match(p, r); });
  }
};

struct Finding {
  std::string word;  // ours, foreign, revoked, moved, fork
  uint64_t index = 0;
  int64_t time = 0;
  std::string kind, repo, tag, digest, keyID;
};

// The newest tag statement seen so far per repository and tag, for witness records: its number,
// digest and key.
struct Latest {
  int64_t seq = 0;
  std::string digest, keyID;
};
using Newest = std::map<std::string, Latest>;

// The statement inside a logged envelope, when it reads as JSON.
std::optional<std::string> payloadOf(std::string_view body) {
  auto env = dsse::Parse(body);
  if (!env) return std::nullopt;
  auto bytes = env->PayloadBytes();
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The finding an entry makes for the watch, if any. Tag statements are remembered in newest
// whether watched or not, so that witness records are judged against the latest statement.
std::optional<Finding> judge(const tlog::Entry& e, const Watch& w, Newest& newest) {
  Finding f{"", e.Index, e.Time, e.Kind, "", "", "", ""};
  auto payload = payloadOf(e.Body);
  if (!payload) return std::nullopt;
  if (e.Kind == statement::kKindRegister) {
    auto r = statement::DecodeRegister(*payload);
    if (!r || !(w.mine(r->RootID) || w.mine(r->KeyID))) return std::nullopt;
    f.keyID = r->KeyID;
    // A register made by one of the user's roots is theirs; another root naming their key is not.
    f.word = w.roots.count(r->RootID) ? "ours" : "foreign";
    return f;
  }
  if (e.Kind == statement::kKindTag) {
    auto t = statement::DecodeTag(*payload);
    if (!t) return std::nullopt;
    auto& latest = newest[t->Repo + ":" + t->TagName];
    if (t->Seq >= latest.seq) latest = {t->Seq, t->Digest, t->KeyID};
    if (!(w.mine(t->KeyID) || w.repo(t->Repo))) return std::nullopt;
    f.repo = t->Repo, f.tag = t->TagName, f.digest = t->Digest, f.keyID = t->KeyID;
    f.word = w.mine(t->KeyID) ? "ours" : "foreign";
    return f;
  }
  if (e.Kind == statement::kKindDigest) {
    auto d = statement::DecodeDigest(*payload);
    if (!d || !(w.mine(d->KeyID) || w.repo(d->Repo))) return std::nullopt;
    f.repo = d->Repo, f.digest = d->Digest, f.keyID = d->KeyID;
    f.word = w.mine(d->KeyID) ? "ours" : "foreign";
    return f;
  }
  if (e.Kind == statement::kKindRevoke) {
    auto r = statement::DecodeRevoke(*payload);
    if (!r || !w.mine(r->KeyID)) return std::nullopt;
    f.keyID = r->KeyID;
    f.word = "revoked";
    return f;
  }
  if (e.Kind == statement::kKindWitness) {
    auto x = statement::DecodeWitness(*payload);
    if (!x || !w.repo(x->Repo)) return std::nullopt;
    f.repo = x->Repo, f.tag = x->TagName, f.digest = x->Digest;
    // A record that agrees with the tag's newest statement is labelled as that statement is.
    auto it = newest.find(x->Repo + ":" + x->TagName);
    if (it == newest.end() || it->second.digest != x->Digest) f.word = "moved";
    else f.word = w.mine(it->second.keyID) ? "ours" : "foreign";
    return f;
  }
  return std::nullopt;
}

// True when one of the watched keys signed a tag or digest statement for repo before entry
// `before`: a repository the watcher publishes to is watched for claims without --repo.
Result<bool> signedBefore(mirror::Mirror& copy, const std::string& repo, uint64_t before, const Watch& w) {
  VASSIGN(mirror::Mirror::Found about, copy.About(repo, ""));
  for (const tlog::Entry& e : about.entries) {
    if (e.Index >= before || (e.Kind != statement::kKindTag && e.Kind != statement::kKindDigest)) continue;
    auto payload = payloadOf(e.Body);
    if (!payload) continue;
    if (e.Kind == statement::kKindTag) {
      if (auto t = statement::DecodeTag(*payload); t && t->Repo == repo && w.keys.count(t->KeyID)) return true;
    } else if (auto d = statement::DecodeDigest(*payload); d && d->Repo == repo && w.keys.count(d->KeyID)) {
      return true;
    }
  }
  return false;
}

// The finding of a claim entry: a proven claim of a watched repository (by pattern, or one the
// watched keys signed for before it), or by a watched root. The watcher's own root's claim is
// "ours"; any other root's is "foreign", since it takes the repository over. A claim that is not
// proven changes no holder and makes no finding.
Result<std::optional<Finding>> judgeClaim(const tlog::Entry& e, mirror::Mirror& copy, uint64_t size, const Watch& w) {
  std::optional<tlog::Entry> next;
  if (e.Index + 1 < size) {
    VASSIGN(auto read, copy.Read(e.Index + 1));
    next = std::move(read.first);
  }
  auto c = verify::ProvenClaim(e, next ? &*next : nullptr);
  if (!c) return std::optional<Finding>();
  const bool ourRoot = w.roots.count(c->RootID) > 0;
  bool watched = ourRoot || w.repo(c->Repo);
  if (!watched) {
    VASSIGN(watched, signedBefore(copy, c->Repo, e.Index, w));
  }
  if (!watched) return std::optional<Finding>();
  return std::optional<Finding>(
      Finding{ourRoot ? "ours" : "foreign", e.Index, e.Time, e.Kind, c->Repo, c->TagName, c->Artifact, c->RootID});
}

// True for the log's witness record that proves the claim right before it: that claim's finding
// speaks for both.
Result<bool> provesClaim(const tlog::Entry& e, mirror::Mirror& copy) {
  if (e.Index == 0) return false;
  auto payload = payloadOf(e.Body);
  auto w = payload ? statement::DecodeWitness(*payload) : Result<statement::Witness>(Err(""));
  if (!w || !w->TagName.starts_with(statement::kClaimTagPrefix)) return false;
  VASSIGN(auto prev, copy.Read(e.Index - 1));
  return prev.first.Kind == statement::kKindClaim && verify::ProvenClaim(prev.first, &e).has_value();
}

json::Value findingJson(const Finding& f) {
  return json::Value::Object()
      .add("finding", json::Value::String(f.word))
      .add("index", json::Value::Uint(f.index))
      .add("time", json::Value::String(statement::FormatTime(f.time)))
      .add("kind", json::Value::String(f.kind))
      .add("repo", json::Value::String(f.repo))
      .add("tag", json::Value::String(f.tag))
      .add("digest", json::Value::String(f.digest))
      .add("key_id", json::Value::String(f.keyID));
}

std::string findingLine(const Finding& f) {
  std::string word = f.word;
  word.resize(8, ' ');
  std::string what = f.repo.empty() ? "-" : f.repo + (f.tag.empty() ? "" : ":" + f.tag);
  return word + "entry " + comma(f.index) + "  " + statement::FormatTime(f.time) + "  " + f.kind + "  " + what + "  " +
         (f.digest.empty() ? "-" : shortDigest(f.digest)) + "  " + (f.keyID.empty() ? "-" : f.keyID);
}

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

struct Totals {
  uint64_t read = 0;
  std::map<std::string, uint64_t> words;
  bool alarm() const {
    for (const auto& [w, n] : words)
      if (w != "ours" && n) return true;
    return false;
  }
};

struct Monitor {
  Cli& c;
  Watch watch;
  bool json = false;
  std::optional<uint64_t> since;
  Totals totals;
  uint64_t reached = 0;
  uint64_t failures = 0;  // rounds that could not read the log, under --follow
  // Checkpoints the log's cosigners have not cosigned: reported once a checkpoint beyond the
  // newest cosigned one has waited longer than this. Only for a log that serves cosignatures.
  std::chrono::nanoseconds cosignWithin = std::chrono::minutes(10);
  bool servesCosigned = false;
  uint64_t pendingSize = 0;  // the first checkpoint seen beyond the newest cosigned one
  int64_t pendingTime = 0;   // its time (unix seconds)
  uint64_t reportedFor = 0;  // the pending checkpoint already reported

  // Compares the log's checkpoint with its newest cosigned one. The first checkpoint seen beyond
  // the cosigned one is remembered across rounds, so that a log that keeps signing new
  // checkpoints while its cosigners are gone is still reported once that one is old enough.
  void cosigners(logclient::ApiClient& api, const keys::PublicKey& pub, uint64_t size, int64_t time) {
    auto got = api.cosignatures();
    if (!got) return;  // a log without cosigners (404), or none readable now: nothing to judge
    uint64_t cosignedSize = 0;
    auto cp = logclient::cpOf(got->Checkpoint);
    if (cp)
      if (auto head = tlog::VerifyNote(cp->Note, pub); head && head->size == cp->TreeSize && head->root == cp->Root)
        cosignedSize = cp->TreeSize;
    servesCosigned = true;
    if (size <= cosignedSize) {
      pendingSize = 0;
      return;
    }
    if (pendingSize == 0 || pendingSize <= cosignedSize) {
      pendingSize = size;
      pendingTime = time;
    }
    const auto now = std::chrono::system_clock::now();
    const auto age = now - std::chrono::system_clock::time_point(std::chrono::seconds(pendingTime));
    if (age <= cosignWithin || reportedFor == pendingSize) return;
    reportedFor = pendingSize;
    totals.words["uncosigned"]++;
    const uint64_t ageSeconds =
        static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count()));
    if (json) {
      c.line(json::Write(json::Value::Object()
                             .add("word", json::Value::String("uncosigned"))
                             .add("kind", json::Value::String("checkpoint"))
                             .add("index", json::Value::Uint(pendingSize))
                             .add("cosigned", json::Value::Uint(cosignedSize))
                             .add("age_seconds", json::Value::Uint(ageSeconds))));
      return;
    }
    c.line("!!  cosigners  checkpoint " + comma(pendingSize) + " is not cosigned after " +
           policy::FormatDuration(age) + "; the newest cosigned checkpoint is " + comma(cosignedSize));
  }

  void report(const Finding& f) {
    totals.words[f.word]++;
    c.line(json ? json::Write(findingJson(f)) : findingLine(f));
  }

  // One sync and the entries it brought; gives false when the log could not be trusted. Only the
  // entries past where the last round stopped are read from the local copy, and for a witness
  // record the tag statements before it.
  Result<bool> round(logclient::ApiClient& api, const keys::PublicKey& pub) {
    logclient::Snapshot snap;
    std::ostringstream notes;
    VASSIGN(logclient::State st, logclient::loadState());
    auto ls = st.Logs.find(api.base());
    const bool asked = since.has_value();
    const uint64_t from = since ? *since : (ls != st.Logs.end() && ls->second.Monitor ? *ls->second.Monitor : 0);
    std::vector<Finding> found;
    uint64_t read = 0;
    int64_t cpTime = 0;
    auto checked = logclient::onCopy(api, pub, snap, notes, nullptr, [&](logclient::Synced& synced) -> Result<uint64_t> {
      found.clear();
      read = 0;
      // An index past the log's end would be saved as the place to start from, and every entry
      // logged below it later would go unread.
      if (asked && from > synced.cp.TreeSize)
        return ExitErr(2, "--since " + std::to_string(from) + " is beyond the log's " + comma(synced.cp.TreeSize) +
                              " entries");
      VTRY(synced.copy.ScanChecked(from, [&](const tlog::Entry& e) -> Status {
        ++read;
        if (e.Kind == statement::kKindClaim) {
          VASSIGN(auto f, judgeClaim(e, synced.copy, synced.cp.TreeSize, watch));
          if (f) found.push_back(std::move(*f));
          return {};
        }
        if (e.Kind == statement::kKindWitness) {
          VASSIGN(bool ofClaim, provesClaim(e, synced.copy));
          if (ofClaim) return {};
        }
        Newest newest;
        if (e.Kind == statement::kKindWitness) {
          // The tag statements before the record, as a reading of the whole log would have
          // remembered them by then.
          auto payload = payloadOf(e.Body);
          auto x = payload ? statement::DecodeWitness(*payload) : Result<statement::Witness>(Err(""));
          if (x && watch.repo(x->Repo)) {
            VASSIGN(std::vector<tlog::Entry> tags, synced.copy.TagStatements(x->Repo, x->TagName, e.Index));
            for (const tlog::Entry& t : tags) (void)judge(t, watch, newest);
          }
        }
        if (auto f = judge(e, watch, newest)) found.push_back(std::move(*f));
        return {};
      }));
      cpTime = synced.cp.Time;
      return synced.cp.TreeSize;
    });
    if (!checked.reached()) return Fail(std::move(checked).error());
    if (!checked.passed()) {
      Finding f;
      f.word = "fork";
      f.kind = "checkpoint";
      f.index = snap.Checkpoint.TreeSize;
      f.time = snap.Checkpoint.Unix;
      totals.words["fork"]++;
      if (json) {
        json::Value v = findingJson(f);
        v.add("error", json::Value::String(checked.error().msg));
        c.line(json::Write(v));
      } else {
        c.line("fork    " + checked.error().msg);
      }
      return false;
    }
    since.reset();  // --since applies to the first round that reads the log
    totals.read += read;
    for (const Finding& f : found) report(f);
    reached = *checked;
    cosigners(api, pub, reached, cpTime);
    if (ls != st.Logs.end()) {
      // Never past the checkpoint that was read: a place beyond it (left by an older version)
      // comes back to it, so that the entries the log adds there are read.
      ls->second.Monitor = reached;
      VTRY(st.save());
    }
    return true;
  }

  // A round that could not reach or read the log, under --follow: one line, and another try.
  void failed(const std::string& why, std::chrono::seconds retry) {
    ++failures;
    if (json) {
      c.line(json::Write(json::Value::Object()
                             .add("sync_failed", json::Value::Bool(true))
                             .add("error", json::Value::String(why))
                             .add("retry_in_seconds", json::Value::Uint(static_cast<uint64_t>(retry.count())))));
      return;
    }
    c.line("!!  monitor    the log could not be read: " + why + "; trying again in " + policy::FormatDuration(retry));
  }

  void summary() {
    std::string byWord;
    for (const char* w : {"ours", "foreign", "revoked", "moved", "fork"}) {
      if (!byWord.empty()) byWord += ", ";
      byWord += std::string(w) + " " + comma(totals.words[w]);
    }
    if (json) {
      json::Value words = json::Value::Object();
      for (const char* w : {"ours", "foreign", "revoked", "moved", "fork"}) words.add(w, json::Value::Uint(totals.words[w]));
      if (servesCosigned) words.add("uncosigned", json::Value::Uint(totals.words["uncosigned"]));
      c.line(json::Write(json::Value::Object()
                             .add("summary", json::Value::Bool(true))
                             .add("entries_read", json::Value::Uint(totals.read))
                             .add("findings", std::move(words))
                             .add("checkpoint", json::Value::Uint(reached))
                             .add("failed_syncs", json::Value::Uint(failures))));
      return;
    }
    if (servesCosigned) byWord += ", uncosigned " + comma(totals.words["uncosigned"]);
    c.line("..  monitor    " + comma(totals.read) + " entries read; " + byWord + "; checkpoint " + comma(reached) +
           (failures ? "; " + comma(failures) + (failures == 1 ? " sync" : " syncs") + " failed" : ""));
  }
};

}  // namespace

namespace {

// "--output json" (or -output json, --output=json) among the arguments, before they are parsed:
// a run that fails on its flags still answers in JSON.
bool wantsJson(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    for (const std::string f : {"-output", "--output"}) {
      if (args[i] == f + "=json" || (args[i] == f && i + 1 < args.size() && args[i + 1] == "json")) return true;
    }
  }
  return false;
}

Status watch(Cli& c, const Args& args, Monitor& m);

}  // namespace

Status monitor(Cli& c, const Args& args) {
  Monitor m{c, {}, wantsJson(args), std::nullopt, {}, 0, 0};
  Status s = watch(c, args, m);
  // An exit error without a message is the run's verdict (findings), already summed up.
  const Error* verdict = s ? nullptr : FindExit(s.error());
  if (!s && m.json && !(verdict && verdict->msg.empty())) {
    // One object for the failure, as the other commands give with --output json; the failure
    // still goes to the error stream as well.
    const Error* x = FindExit(s.error());
    json::Value v = json::Value::Object();
    v.add("command", json::Value::String("monitor"));
    v.add("exit_status", json::Value::Uint(static_cast<uint64_t>(x ? x->exitCode : 2)));
    v.add("error", json::Value::String(x ? x->msg : s.error().msg));
    c.line(json::Write(v));
  }
  return s;
}

namespace {

Status watch(Cli& c, const Args& args, Monitor& m) {
  std::vector<std::string> names, repos;
  std::string name, repo, sinceText, interval, output, cosignedWithin;
  bool follow = false;
  // Repeatable flags: each occurrence is collected before the flags are read as usual.
  Args rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (const auto& [flag, into] : {std::pair<std::string, std::vector<std::string>*>{"name", &names}, {"repo", &repos}}) {
      for (const std::string dashes : {"-", "--"}) {
        if (a == dashes + flag && i + 1 < args.size()) {
          into->push_back(args[++i]);
          goto next;
        }
        if (a.starts_with(dashes + flag + "=")) {
          into->push_back(a.substr(dashes.size() + flag.size() + 1));
          goto next;
        }
      }
    }
    rest.push_back(a);
  next:;
  }
  FlagSet fs("monitor");
  fs.String("name", &name, "", "watch the keys of this local key record (repeatable)");
  fs.String("repo", &repo, "", "watch this repository; a trailing * matches a prefix (repeatable)");
  fs.String("since", &sinceText, "", "start at this entry index instead of where the last run stopped");
  fs.Bool("follow", &follow, false, "keep running, syncing every --interval, until interrupted");
  fs.String("interval", &interval, "60s", "how often --follow syncs");
  fs.String("output", &output, "", "json: one JSON object per line");
  fs.String("cosigned-within", &cosignedWithin, "10m",
            "report a checkpoint the log's cosigners have not cosigned after this long");
  VASSIGN(Args pos, parse(fs, rest));
  if (!name.empty()) names.push_back(name);
  if (!repo.empty()) repos.push_back(repo);
  const std::string usage =
      "velmo monitor --name <key name> [--repo <registry/path[*]>] [--since N] [--follow [--interval 60s]] "
      "[--output json]";
  if (!pos.empty() || (names.empty() && repos.empty())) return fail(usage);
  if (!output.empty() && output != "json") return fail("--output takes json");
  // Without a key record nothing is the watcher's own, so every statement would be foreign and
  // the run could never end well: say what to give instead.
  if (names.empty())
    return fail("monitor --repo needs --name <key name>: the keys of that record are the ones whose statements "
                "are yours");

  for (const std::string& n : names) {
    VASSIGN(InfoAt at, readInfo(n));
    m.watch.keys.insert(at.info.KeyID);
    m.watch.roots.insert(at.info.RootID);
  }
  for (const std::string& r : repos) {
    if (r.empty()) return fail(usage);
    m.watch.repos.push_back(r);
  }
  if (!sinceText.empty()) {
    uint64_t n = 0;
    if (!ParseUint64(sinceText, n)) return fail("--since takes an entry index, like 1200");
    m.since = n;
  }
  auto within = policy::ParseDuration(cosignedWithin);
  if (!within || within->count() < 0) return fail("--cosigned-within takes a duration, like 10m");
  m.cosignWithin = *within;
  auto every = policy::ParseDuration(interval);
  if (!every || *every < std::chrono::seconds(1)) return fail("--interval takes a duration of 1s or more, like 60s");

  VASSIGN(logclient::ApiClient * api, c.client());

  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt {}, oldTerm {};
  if (follow) {
    stopRequested = 0;
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    api->cancelled = [] { return stopRequested != 0; };  // a signal ends an exchange under way too
  }
  // The log key is fetched and pinned by the first round that gets an answer.
  std::optional<keys::PublicKey> pub;
  auto round = [&]() -> Result<bool> {
    if (!pub) {
      VASSIGN(logclient::State st, logclient::loadState());
      VASSIGN(logd::LogKey k, api->logKey());
      // The pin line, in JSON a line of its own like every other line of the stream.
      std::ostringstream pin;
      VASSIGN(keys::PublicKey p, logclient::pinned(st, api->base(), k, m.json ? pin : c.out));
      if (m.json && pin.tellp() > 0)
        c.line(json::Write(json::Value::Object()
                               .add("log_key_pinned", json::Value::Bool(true))
                               .add("key_id", json::Value::String(k.KeyID))
                               .add("server", json::Value::String(api->base()))));
      pub = std::move(p);
    }
    return m.round(*api, *pub);
  };
  Status result;
  std::optional<std::string> lastFailure;
  for (;;) {
    auto trusted = round();
    c.out.flush();  // a watcher reading through a pipe or a file sees each round as it ends
    if (follow && stopRequested) break;
    if (!trusted) {
      // Under --follow a log that cannot be reached or read is tried again at the next interval;
      // decisions (a changed log key, a --since past the log) end the run, as does any failure
      // of a single run.
      if (!follow || FindExit(trusted.error())) {
        result = Fail(std::move(trusted).error());
        break;
      }
      lastFailure = trusted.error().msg;
      m.failed(*lastFailure, std::chrono::duration_cast<std::chrono::seconds>(*every));
      c.out.flush();
    } else {
      lastFailure.reset();
      if (!*trusted || !follow) break;
    }
    const auto until = std::chrono::steady_clock::now() + *every;
    while (!stopRequested && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stopRequested) break;
  }
  if (follow) {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    api->cancelled = nullptr;
  }
  if (!result) return result;
  m.summary();
  if (m.totals.alarm()) return ExitErr(1, "");
  // Stopped while the log could not be read: the entries since the last good round are unread.
  if (lastFailure) return ExitErr(2, "monitor stopped while the log could not be read: " + *lastFailure);
  return {};
}

}  // namespace
}  // namespace velmo::cli
