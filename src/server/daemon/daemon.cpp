/*
 * Turns command-line flags into a running log server and takes it down again in order. ParseArgs
 * fills an Options, which Run uses to open the store, get the log key, start the sequencer, attach
 * the optional witness and cosigners, and serve HTTP until a stop signal. Before a key or a new
 * database is made, a group of checks compares the key file, database, checkpoint record and state
 * file, and refuses a start that would begin a second log where one was kept. Run owns the
 * long-lived objects as locals that point at each other, so the order of their declarations and
 * the order of the stops at the end both matter.
 */
#include "server/daemon/daemon.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/config.h"
#include "base/flags.h"
#include "base/text.h"
#include "crypto/random.h"
#include "server/api/http.h"
#include "server/log/sequencer.h"
#include "server/log/claims.h"
#include "server/log/witness.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "server/web/metrics.h"

namespace velmo::server {
namespace {

// Any failure of stat counts as absent, not just a missing file. Links are followed, and a
// directory counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A log is its key, its database and the database's checkpoint record. Made together on the first
// start; afterwards a key or a record without a database holding the log means the log's entries
// are elsewhere (a deleted, emptied or wrongly named database), and a new log under the old key
// would fork what clients have seen. Checked before anything is made.
Status CheckLogFiles(const Options& opts) {
  // The variable db carries the middle of the error messages: it is set when the database is
  // missing or empty, and the function goes on to the key and record only in those two cases.
  struct stat st {};
  std::string db;
  if (stat(opts.db.c_str(), &st) != 0) {
    // Only ENOENT means that there is no database. Another error, such as a directory that may not
    // be searched, says nothing about whether a log is there, so it is reported as it is.
    if (errno != ENOENT) return Err("cannot read " + opts.db + ": " + std::strerror(errno));
    db = "does not exist";
  } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
    // SQLite opens a file of 0 bytes as a new, empty database, so such a file has to be treated
    // like a missing one.
    db = "is empty (0 bytes)";
  } else {
    // Something is there, but its content is not looked at yet. CheckStoreHoldsLog does that once
    // the store is open.
    return {};
  }
  // The key is tested before the record, so when both are present the message about the key is the
  // one given.
  if (Exists(opts.key))
    return Err("the log key " + opts.key + " exists, but the database " + opts.db + " " + db +
               ": give the right --db, restore the database from a backup, or start a new log with a new key "
               "file (--key)");
  const std::string record = CheckpointRecordPath(opts.db);
  if (Exists(record))
    return Err("the checkpoint record " + record + " shows that a log was kept in " + opts.db + ", but it " + db +
               ": give the right --db, or restore the database and its key file from a backup; to start a new log "
               "there, move the record away");
  // No database, no key and no record: this is a first start, and all three may be made.
  return {};
}

// The same for a database that exists: with the key file or the record present it must already
// hold a log.
Status CheckStoreHoldsLog(const Options& opts, Store& store) {
  // PostgreSQL has no checkpoint record file beside it, so there only the key file can show that a
  // log was kept. The path of the record stays empty and is not tested.
  const bool pg = IsPostgresURL(opts.db);
  const std::string record = pg ? std::string() : CheckpointRecordPath(opts.db);
  // The URL goes through RedactURL before it may appear in a message.
  const std::string db = pg ? RedactURL(opts.db) : opts.db;
  const bool key = Exists(opts.key), recorded = !pg && Exists(record);
  // With neither file present an empty store is acceptable as a new log, and a store that does
  // hold one is left to LoadOrCreateKey, which refuses it for lack of its key.
  if (!key && !recorded) return {};
  VASSIGN(auto view, store.Read());
  VASSIGN(auto bound, view->Meta("log_key_id"));
  // The log_key_id entry is the mark of a log in the store; LoadOrCreateKey goes by the same
  // entry. Tables without it count as no log.
  if (bound) return {};
  if (key)
    return Err("the log key " + opts.key + " exists, but the database " + db +
               " holds no log: give the right --db, restore the database from a backup, or start a new log with a "
               "new key file (--key)");
  return Err("the checkpoint record " + record + " shows that a log was kept in " + opts.db +
             ", but it holds no log: give the right --db, or restore the database and its key file from a backup; to "
             "start a new log there, move the record away");
}

// A log's state file with no key file beside it: the log was signed with a key that is gone, and
// a new key would start a second log. Checked before a key is made.
Status CheckStateHasKey(const Options& opts) {
  // This runs for both kinds of store, unlike CheckLogFiles. No state file, or a state file with
  // its key file, passes. With the key path log.key and no --state, the file looked for is
  // log.key.state.
  const std::string state = StatePath(opts);
  if (!Exists(state) || Exists(opts.key)) return {};
  return Err("the state file " + state + " shows that a log was kept with the key file " + opts.key +
             ", but that file does not exist: give the right --key, or restore the key file from a backup; to start "
             "a new log, move the state file away");
}

// A rate in submissions a second: a decimal number from 0 to 1000000.
Status ParseRate(const std::string& name, const std::string& text, double& out) {
  // strtod reports an overflow such as 1e999 through errno alone and does not clear an earlier
  // value, so errno is set to 0 first.
  char* end = nullptr;
  errno = 0;
  const double v = text.empty() ? -1 : std::strtod(text.c_str(), &end);
  // The test for empty text must come first, since end is still null then and *end would read
  // through it. For "20x" end stops at the x, which is refused. The range is written as a negated
  // condition because strtod accepts "nan": comparisons with NaN are false, so the negation
  // refuses it, where v < 0 || v > 1e6 would let it through.
  if (text.empty() || errno != 0 || *end != '\0' || !(v >= 0 && v <= 1e6))
    return Err("flag --" + name + " needs a number from 0 to 1000000, not " + Quote(text));
  // The target is written only after the checks, so a refused flag leaves the previous value in
  // place.
  out = v;
  return {};
}

// Where the sequencer's publications go: the cosigners' pusher once it runs, nowhere before and
// after it.
struct PusherHook {
  // Guards target and is also held during the call into it. Set(nullptr) therefore returns only
  // after a Published call already under way has finished, and the pusher can then be destroyed
  // without a publication still using it.
  std::mutex mu;
  Cosigners* target = nullptr;
  void Set(Cosigners* c) {
    std::lock_guard<std::mutex> lock(mu);
    target = c;
  }
  // Called by the sequencer's onPublish. A checkpoint published while no target is set is dropped
  // here, not queued.
  void Published(const tlog::Checkpoint& cp) {
    std::lock_guard<std::mutex> lock(mu);
    if (target) target->Published(cp);
  }
};

}  // namespace

// The defaults and limits named in this text are plain words, not taken from Options or ParseArgs,
// so a change there has to be repeated here. Only the origin line at the end comes from the
// configuration.
std::string Usage() {
  return std::string(
             "velmo-logd runs a velmo transparency log: it checks and records signed statements, and\n"
             "serves the log, its signed checkpoints, lookups and key states over HTTP under /api/v1/.\n"
             "Beside them: GET /healthz (200 while reads are served, else 503 with the reason),\n"
             "GET /readyz (200 while submissions can be accepted, else 503 with the reasons),\n"
             "GET /metrics (Prometheus text format) and a read-only web page at /.\n"
             "\n"
             "Usage: velmo-logd [flags]\n"
             "\n"
             "Flags:\n"
             "  --listen HOST:PORT   address to serve on (default 127.0.0.1:7400); port 0 picks a free\n"
             "                       port. The address in use is printed as \"velmo-logd listening on\n"
             "                       HOST:PORT\". The server speaks plain HTTP: put a TLS proxy in front\n"
             "                       of it to serve anything but this computer.\n"
             "  --db PATH|URL        the log's SQLite database, made on first start (default velmo-log.db).\n"
             "                       Beside it, PATH.checkpoint records the newest signed checkpoint;\n"
             "                       a database that lost acknowledged entries is refused at start.\n"
             "                       A postgres:// or postgresql:// URL keeps the log in PostgreSQL\n"
             "                       instead, where several servers with the same key may share it.\n"
             "                       The URL holds no password: PGPASSWORD, ~/.pgpass or a service\n"
             "                       file give it. The tables are made on first start.\n"
             "  --copy-from PATH     copy the SQLite log at PATH into the empty PostgreSQL database\n"
             "                       given by --db, check that the copy replays to the same newest\n"
             "                       checkpoint, and exit. Stop the server of PATH first.\n"
             "  --key PATH           the log key's encrypted key file (default log.key). On first start,\n"
             "                       with no such file and a new database, a new hybrid key is made and\n"
             "                       written there; keep a copy, since the log cannot sign without it.\n"
             "                       With the key file present, a database that is missing, empty or\n"
             "                       holds no log is refused rather than started as a new log.\n"
             "  --note-name NAME     the name on the checkpoints' signature lines (default velmo.log)\n"
             "  --refresh SECONDS    sign a fresh checkpoint of an unchanged log this often, so that\n"
             "                       clients find a recent one (default 300; 0 turns it off)\n"
             "  --scan-interval SECONDS  check every stored entry against the log's tree in the\n"
             "                       background, at start and then this often (default 86400; 0 turns\n"
             "                       it off), with the tables of keys, holders, statements and witness\n"
             "                       records rebuilt from the entries and compared; new entries and\n"
             "                       the keys and holders tables every 10 s between scans. Damage\n"
             "                       found is logged and stops submissions (503, /readyz says so);\n"
             "                       the log is still served. The newest 1000 entries are checked at\n"
             "                       every start regardless.\n"
             "  --threads N          requests served at once (default 32)\n"
             "  --connections-per-address N  connections one client address (an IPv6 /64) may hold\n"
             "                       open (default 64; 0: no limit). Behind a reverse proxy every\n"
             "                       client has the proxy's address: raise it to the proxy's\n"
             "                       connection count, and limit clients at the proxy.\n"
             "  --page-cache MIB     memory for complete pages of entries, which never change and are\n"
             "                       served from memory once read (default 256; 0 turns it off)\n"
             "  --body-memory MIB    memory for submission bodies being received, in all (default\n"
             "                       128); beyond it a submission is refused with 503 before its body\n"
             "                       is read\n"
             "  --answer-memory MIB  memory for answers that clients have not yet read, in all (default\n"
             "                       128; a page asked by many clients counts once); beyond it reads\n"
             "                       of entries, lookups and statements are refused with 503\n"
             "  --min-read-rate BYTES  a client that reads its answers slower than this many bytes\n"
             "                       per second, over 30 seconds, is disconnected (default 1024; 0:\n"
             "                       no floor)\n"
             "  --quiet              do not log requests\n"
             "  --witness            after each accepted tag statement, read the tag at its registry\n"
             "                       and append a witness record of the digest it served, signed by\n"
             "                       the log key (off by default). A registry that cannot be read\n"
             "                       gets no record and one line in the server's log; the submission\n"
             "                       is accepted all the same. With --witness the log also takes\n"
             "                       claims of repositories (POST /api/v1/claims/challenge and\n"
             "                       /api/v1/claims): it reads the claim's tag at the registry itself\n"
             "                       and logs the claim with a witness record of what it read.\n"
             "  --witness-allow HOSTS  comma-separated registry hosts the log may read, without ports\n"
             "                       (required with --witness; may be repeated). Token servers and\n"
             "                       redirect targets must be listed too. Registries named\n"
             "                       localhost:PORT or 127.0.0.1:PORT are read over plain HTTP,\n"
             "                       every other one over HTTPS.\n"
             "  --witness-auth PATH  Docker-style config.json whose \"auths\" hold the log's registry\n"
             "                       logins (default: anonymous)\n"
             "  --witness-ca PATH    PEM file of certificate authorities for registries (default: the\n"
             "                       system's)\n"
             "  --witness-timeout SECONDS  time for one reading of a tag (default 10)\n"
             "  --state PATH         the server's own record of the newest checkpoint it has signed or\n"
             "                       seen (default: the key file's path with .state added). Keep it\n"
             "                       apart from the database's backups: a database restored without\n"
             "                       the entries the record shows, or with others in their place, is\n"
             "                       refused at start rather than served as a shorter or forked log.\n"
             "  --address-rate N     submissions a second from one client address, an IPv6 /64\n"
             "                       (default 50; 0: no limit); over it the answer is 429 with\n"
             "                       Retry-After. Behind a reverse proxy every client has the proxy's\n"
             "                       address: raise it, and limit clients at the proxy.\n"
             "  --address-burst N    submissions one address may send at once after a quiet time\n"
             "                       (default 500)\n"
             "  --root-rate N        submissions a second signed under one root key (default 20; 0:\n"
             "                       no limit)\n"
             "  --root-burst N       submissions under one root at once (default 200)\n"
             "  --min-free-disk MIB  refuse submissions (503) while the disk of the SQLite database has\n"
             "                       less free space than this (default 1024; 0 turns it off). A\n"
             "                       PostgreSQL store's disk is the database server's to watch.\n"
             "  --cosigner URL=KEYID push each new checkpoint to the cosigner at URL, whose key id is\n"
             "                       KEYID (repeatable; all are asked at once, each request waits 5 s\n"
             "                       at most and a failed one is tried again later). Cosignatures are\n"
             "                       checked, kept in the store and served at GET /api/v1/cosignatures.\n"
             "                       At start a cosigner that holds a larger checkpoint of this log\n"
             "                       than the store refuses the start: entries are missing. A\n"
             "                       cosigner that cannot be reached is named in the log and asked\n"
             "                       again later; submissions never wait for cosigners.\n"
             "  --help               print this text\n"
             "  --version            print the version\n"
             "\n"
             "Environment:\n"
             "  VELMO_LOGD_PASSPHRASE  passphrase of the key file (required; there is no default)\n"
             "  PGPASSWORD, PGSERVICE, ...  libpq's settings, for a PostgreSQL --db\n"
             "\n"
             "Each request is logged as one line on standard error. SIGTERM or SIGINT stops the server\n"
             "after the submissions under way are stored. Checkpoint notes begin with the origin line\n"
             "\"") +
         config::kOrigin + "\".\n";
}

// Reads the flags one by one and checks the range of each as it is read. Rules between flags wait
// until after the loop, so the order in which flags are given does not matter to them. A repeated
// flag replaces its earlier value, except --witness-allow and --cosigner, which add to theirs. The
// first error ends the parsing.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  FlagReader flags(args);
  for (;;) {
    VASSIGN(bool more, flags.Next());
    if (!more) break;
    const std::string& name = flags.Name();
    auto boolean = [&](bool& flag) { return flags.Boolean(flag); };
    auto text = [&] { return flags.Text(); };
    auto number = [&](uint64_t& out) { return flags.Uint(out); };
    if (name == "help" || name == "h") {
      VTRY(boolean(o.help));
    } else if (name == "version") {
      VTRY(boolean(o.version));
    } else if (name == "quiet") {
      VTRY(boolean(o.quiet));
    } else if (name == "listen") {
      VASSIGN(o.listen, text());
    } else if (name == "db") {
      VASSIGN(o.db, text());
    } else if (name == "copy-from") {
      VASSIGN(o.copyFrom, text());
      // An empty copyFrom is how Run tells that no copy is wanted, so an empty value here would
      // start the server instead of copying.
      if (o.copyFrom.empty()) return Err("flag --copy-from needs the path of an SQLite log");
    } else if (name == "key") {
      VASSIGN(o.key, text());
    } else if (name == "note-name") {
      VASSIGN(o.noteName, text());
    } else if (name == "refresh") {
      uint64_t n = 0;
      VTRY(number(n));
      // Run also doubles this value for the age at which /healthz fails: 300 gives 600 seconds,
      // the upper limit gives 172800, and 0 stays 0, which turns the age test off along with the
      // re-signing.
      if (n > 86400) return Err("flag --refresh must be at most 86400 seconds");
      o.refreshSeconds = static_cast<int64_t>(n);
    } else if (name == "scan-interval") {
      uint64_t n = 0;
      VTRY(number(n));
      // The product is 7776000 seconds, the number in the message.
      if (n > 90 * 86400) return Err("flag --scan-interval must be at most 7776000 seconds (90 days)");
      o.scanSeconds = static_cast<int64_t>(n);
    } else if (name == "page-cache") {
      VTRY(number(o.pageCacheMiB));
      // The limit is 2^20 MiB. Run shifts the value left by 20 to get bytes, so the largest result
      // is 2^40. Zero is allowed here and turns the cache off.
      if (o.pageCacheMiB > (1u << 20)) return Err("flag --page-cache is in MiB and must be at most 1048576");
    } else if (name == "body-memory" || name == "answer-memory") {
      // Both flags share one branch, and the reference picks the field that is filled. Unlike
      // --page-cache these refuse 0, since they are budgets that requests draw on and not
      // something that can be turned off.
      uint64_t& mib = name == "body-memory" ? o.bodyMemoryMiB : o.answerMemoryMiB;
      VTRY(number(mib));
      if (mib < 1 || mib > (1u << 20)) return Err("flag --" + name + " is in MiB and must be from 1 to 1048576");
    } else if (name == "min-read-rate") {
      VTRY(number(o.minReadRate));
      if (o.minReadRate > (1u << 30)) return Err("flag --min-read-rate must be at most 1073741824 bytes per second");
    } else if (name == "threads") {
      VTRY(number(o.threads));
      if (o.threads < 1 || o.threads > 1024) return Err("flag --threads must be from 1 to 1024");
    } else if (name == "connections-per-address") {
      VTRY(number(o.connectionsPerAddress));
      if (o.connectionsPerAddress > 1000000) return Err("flag --connections-per-address must be at most 1000000");
    } else if (name == "witness") {
      VTRY(boolean(o.witness));
    } else if (name == "witness-allow") {
      VASSIGN(std::string list, text());
      VASSIGN(auto hosts, ParseAllowList(list));
      // The hosts are added to those of earlier --witness-allow flags, so repeating the flag
      // widens the list.
      o.witnessAllow.insert(hosts.begin(), hosts.end());
    } else if (name == "witness-auth") {
      VASSIGN(o.witnessAuth, text());
    } else if (name == "witness-ca") {
      VASSIGN(o.witnessCA, text());
    } else if (name == "witness-timeout") {
      VTRY(number(o.witnessTimeoutSeconds));
      if (o.witnessTimeoutSeconds < 1 || o.witnessTimeoutSeconds > 60)
        return Err("flag --witness-timeout must be from 1 to 60 seconds");
    } else if (name == "state") {
      // The state file and the submission limits.
      VASSIGN(o.state, text());
      // StatePath takes an empty state as "not given" and falls back to the key file's path, so an
      // empty value would be silently replaced by the default.
      if (o.state.empty()) return Err("flag --state needs a path");
    } else if (name == "address-rate" || name == "address-burst" || name == "root-rate" || name == "root-burst") {
      VASSIGN(std::string t, text());
      // The name selects which of the four fields is written. The last case needs no test of its
      // own, because the branch condition leaves only root-burst.
      double& out = name == "address-rate"    ? o.addressRate
                    : name == "address-burst" ? o.addressBurst
                    : name == "root-rate"     ? o.rootRate
                                              : o.rootBurst;
      VTRY(ParseRate(name, t, out));
    } else if (name == "cosigner") {
      VASSIGN(std::string t, text());
      VASSIGN(CosignerTarget target, ParseCosignerTarget(t));
      // Cosigners are told apart by key id and not by URL: the same key at two addresses is
      // refused, while two keys at one address pass this check.
      for (const CosignerTarget& other : o.cosigners)
        if (other.keyID == target.keyID) return Err("--cosigner " + target.keyID + " is given twice");
      o.cosigners.push_back(std::move(target));
    } else if (name == "min-free-disk") {
      VTRY(number(o.minFreeDiskMiB));
      // Run turns MiB into bytes with a shift by 20: 2^40 MiB become 2^60 bytes, which still fits
      // in 64 bits. Without the limit a large value could lose its top bits and end up as a small
      // threshold.
      if (o.minFreeDiskMiB > (uint64_t{1} << 40)) return Err("flag --min-free-disk is in MiB and must be at most 2^40");
    } else {
      return Err("unknown flag " + Quote(flags.Word()) + " (see --help)");
    }
  }
  // From here on the flags are checked against each other, with defaults filled in where a flag
  // was not given.
  if (o.db.empty() || o.key.empty()) return Err("--db and --key must not be empty");
  if (!o.copyFrom.empty() && !IsPostgresURL(o.db))
    return Err("--copy-from copies into PostgreSQL: give --db postgres://...");
  if (o.witness && o.witnessAllow.empty())
    return Err("--witness needs --witness-allow with the registry hosts the log may read");
  // Settings for a witness that is off are an error rather than ignored, so that a forgotten
  // --witness is noticed at start.
  if (!o.witness && (!o.witnessAllow.empty() || !o.witnessAuth.empty() || !o.witnessCA.empty()))
    return Err("--witness-allow, --witness-auth and --witness-ca take effect only with --witness");
  return o;
}

// Used both by CheckStateHasKey and for the sequencer's statePath, so the file checked at start is
// the one the sequencer is given.
std::string StatePath(const Options& opts) { return opts.state.empty() ? opts.key + ".state" : opts.state; }

// Gives the key in the file when there is one, and otherwise makes one, but only for a store with
// no log in it. Which key was used or made is told on err. The passphrase is only borrowed; Run
// wipes it after the call.
Result<keys::Key> LoadOrCreateKey(const std::string& path, std::string_view passphrase, Store& store,
                                  std::ostream& err) {
  if (Exists(path)) {
    auto key = keys::ReadEncrypted(path, passphrase);
    if (!key) return Err("reading the log key " + path + ": " + key.error().msg);
    // A key file can decrypt well and still hold a key of another role. Only the role "signing" is
    // accepted, the same one that a new key is generated with below.
    if (key->Role() != "signing") return Err("the key in " + path + " is a " + key->Role() + " key, not a log key");
    err << "velmo-logd: log key " << key->ID() << " from " << path << "\n";
    return std::move(*key);
  }
  // A missing key file is made only for a new log: a log that has signed with a key must keep it.
  VASSIGN(auto view, store.Read());
  VASSIGN(auto bound, view->Meta("log_key_id"));
  // The view has served its purpose and is not kept open while the key is generated and written.
  view.reset();
  if (bound) return Err("the key file " + path + " is missing; this log was made with log key " + *bound);
  VASSIGN(keys::Key key, keys::Generate("signing", "velmo-logd"));
  // The key is on disk before it is handed back. If the write fails the start ends here, so no
  // checkpoint is signed with a key that exists only in memory.
  if (auto w = keys::WriteEncrypted(path, key, passphrase); !w)
    return Err("writing the new log key to " + path + ": " + w.error().msg);
  err << "velmo-logd: made a new log key " << key.ID() << " in " << path << "\n";
  return key;
}

// Returns 0 after a finished copy or a stop by signal, 2 for a bad listen address or a missing
// passphrase, and 1 for the other failures. Each step relies on those before it: the file checks
// precede opening the store, the store precedes the key, and the key precedes the sequencer.
int Run(const Options& opts, std::ostream& err) {
  // Copying is a run of its own: it ends before the listen address, the passphrase and the key
  // file are looked at, so none of them is needed for it.
  if (!opts.copyFrom.empty()) {
    auto copied = CopySQLiteToPostgres(opts.copyFrom, opts.db);
    if (!copied) {
      err << "velmo-logd: " << copied.error().msg << "\n";
      return 1;
    }
    err << "velmo-logd: " << *copied << "\n";
    return 0;
  }
  auto listen = ParseListen(opts.listen);
  if (!listen) {
    err << "velmo-logd: " << listen.error().msg << "\n";
    return 2;
  }
  // From here until the key is loaded, each early return has to wipe the passphrase first. A new
  // check placed in between needs the same line.
  std::string passphrase = crypto::TakeEnvSecret(kPassphraseEnv);
  if (passphrase.empty()) {
    err << "velmo-logd: set " << kPassphraseEnv << " to the passphrase of the log key file\n";
    return 2;
  }
  if (auto s = crypto::SodiumInit(); !s) {
    crypto::Wipe(passphrase);
    err << "velmo-logd: " << s.error().msg << "\n";
    return 1;
  }

  // A thread inherits the signal mask of the thread that starts it, so this has to come before
  // threads are started. Otherwise a stop signal could be delivered to one of them and end the
  // process, instead of waiting for the sigwait at the end.
  const sigset_t sigs = server::BlockStopSignals();

  const bool pg = IsPostgresURL(opts.db);
  const std::string dbName = pg ? RedactURL(opts.db) : opts.db;
  // This must run before the store is opened, because opening makes a missing SQLite database, and
  // then its absence could no longer be seen. A PostgreSQL URL names no local file, so the check
  // is skipped with an empty Status, which counts as success.
  if (auto files = pg ? Status() : CheckLogFiles(opts); !files) {
    crypto::Wipe(passphrase);
    err << "velmo-logd: " << files.error().msg << "\n";
    return 1;
  }
  if (auto stated = CheckStateHasKey(opts); !stated) {
    crypto::Wipe(passphrase);
    err << "velmo-logd: " << stated.error().msg << "\n";
    return 1;
  }
  auto store = pg ? OpenPostgres(opts.db) : OpenSQLite(opts.db);
  if (!store) {
    crypto::Wipe(passphrase);
    err << "velmo-logd: " << store.error().msg << "\n";
    return 1;
  }
  // Looks inside the store, so it can only follow the opening. It must precede LoadOrCreateKey,
  // which accepts an existing key file without asking whether the store holds a log.
  if (auto holds = CheckStoreHoldsLog(opts, **store); !holds) {
    crypto::Wipe(passphrase);
    err << "velmo-logd: " << holds.error().msg << "\n";
    return 1;
  }
  auto key = LoadOrCreateKey(opts.key, passphrase, **store, err);
  // One wipe covers success and failure, as it comes before the result is tested.
  crypto::Wipe(passphrase);
  if (!key) {
    err << "velmo-logd: " << key.error().msg << "\n";
    return 1;
  }

  // Shared, since the callbacks below capture it by value and count into this one object from the
  // sequencer, the witness, the cosigners, the claims and the HTTP server.
  auto metrics = std::make_shared<Metrics>();
  // The database with its write-ahead log and shared-memory index, and the checkpoint record.
  // A PostgreSQL database's size is asked of the database server.
  if (!IsPostgresURL(opts.db)) {
    metrics->storeBytes = [db = opts.db] {
      return FilesBytes({db, db + "-wal", db + "-shm", CheckpointRecordPath(db)});
    };
  } else {
    // Holds a bare pointer into store. The store is declared earlier in this function than the
    // HTTP server that is given these metrics, so it is destroyed after it.
    metrics->storeBytes = [s = store->get()] { return s->Bytes(); };
  }
  SequencerOptions so;
  so.onCommit = [metrics](size_t n) { metrics->CommitGroup(n); };
  so.noteName = opts.noteName;
  so.refreshSeconds = opts.refreshSeconds;
  so.scanSeconds = opts.scanSeconds;
  // The state file and the submission limits.
  so.statePath = StatePath(opts);
  so.limits.addressRate = opts.addressRate;
  so.limits.addressBurst = opts.addressBurst;
  so.limits.rootRate = opts.rootRate;
  so.limits.rootBurst = opts.rootBurst;
  // Without a path for PostgreSQL there is no local disk to name, although the threshold below is
  // set in both cases.
  if (!pg) so.limits.diskPath = opts.db;
  // MiB to bytes: the default of 1024 becomes 1073741824.
  so.limits.minFreeDiskBytes = opts.minFreeDiskMiB << 20;
  // The sequencer needs its onPublish callback when it is opened, but the cosigners' pusher can
  // only be started with an open sequencer. The hook breaks this circle: it is handed over now and
  // gets its target later.
  auto hook = std::make_shared<PusherHook>();
  if (!opts.cosigners.empty()) so.onPublish = [hook](const tlog::Checkpoint& cp) { hook->Published(cp); };
  // The key moves into the sequencer here, so key must not be used after this line.
  auto seq = Sequencer::Open(**store, std::move(*key), so);
  if (!seq) {
    err << "velmo-logd: " << seq.error().msg << "\n";
    return 1;
  }
  if (auto cp = (*seq)->Latest())
    err << "velmo-logd: log of " << cp->TreeSize << " entries from " << dbName << "\n";
  else
    err << "velmo-logd: empty log in " << dbName << "\n";

  // Keeps lines written by different threads from mixing. The log callbacks below capture it by
  // reference, so it is declared ahead of the witness, the cosigners and the HTTP server and
  // outlives them.
  std::mutex logMu;
  // Stays null without --witness, and is passed on in that state to the claims below.
  std::unique_ptr<Witness> witness;
  if (opts.witness) {
    WitnessOptions wo;
    wo.allow = opts.witnessAllow;
    wo.credentials = opts.witnessAuth;
    wo.caFile = opts.witnessCA;
    wo.timeout = std::chrono::seconds(opts.witnessTimeoutSeconds);
    wo.onReading = [metrics](bool ok) { metrics->WitnessReading(ok); };
    wo.logLine = [&err, &logMu](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMu);
      err << line << "\n" << std::flush;
    };
    auto w = Witness::Attach(**seq, std::move(wo));
    if (!w) {
      err << "velmo-logd: " << w.error().msg << "\n";
      return 1;
    }
    witness = std::move(*w);
    std::string hosts;
    for (const std::string& h : opts.witnessAllow) hosts += (hosts.empty() ? "" : ",") + h;
    err << "velmo-logd: witness records on; registries read: " << hosts << "\n";
  }
  // The cosigners: asked before anything is served, since one that holds more of this log than
  // the store refuses the start.
  std::unique_ptr<Cosigners> cosigners;
  if (!opts.cosigners.empty()) {
    CosignersOptions co;
    co.cosigners = opts.cosigners;
    co.logLine = [&err, &logMu](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMu);
      err << line << "\n" << std::flush;
    };
    co.onPush = [metrics](const std::string& keyID, std::string_view code) { metrics->CosignerPush(keyID, code); };
    co.onQuorum = [metrics](double seconds) { metrics->CosignerQuorum(seconds); };
    auto c = Cosigners::Start(**seq, std::move(co));
    if (!c) {
      err << "velmo-logd: " << c.error().msg << "\n";
      return 1;
    }
    cosigners = std::move(*c);
    // Only now do the sequencer's publications reach the pusher; before this the hook had no
    // target.
    hook->Set(cosigners.get());
    err << "velmo-logd: pushing checkpoints to " << opts.cosigners.size() << " cosigner"
        << (opts.cosigners.size() == 1 ? "" : "s") << "\n";
  }
  // Unhooked before the pusher goes, whichever way this function ends.
  struct Unhook {
    std::shared_ptr<PusherHook> h;
    // Locals are destroyed in reverse order, so this object must stay declared after cosigners:
    // its destructor then clears the target before the pusher is destroyed, also when Bind fails
    // and the function returns early. After a normal stop the target is already null and clearing
    // it again changes nothing.
    ~Unhook() { h->Set(nullptr); }
  } unhook{hook};
  HttpOptions ho;
  ho.metrics = metrics;
  {
    ClaimsOptions clo;
    clo.onResult = [metrics](std::string_view result) { metrics->Claim(result); };
    // Made whether or not there is a witness; without one the claims receive a null pointer.
    ho.claims = std::make_shared<Claims>(**seq, witness.get(), std::move(clo));
  }
  // Left unset without cosigners, which the route answers with 404. The captured pointer stays
  // good because the HTTP server is declared later and so is destroyed before the cosigners.
  if (cosigners) ho.cosigners = [c = cosigners.get()] { return c->Records(); };
  ho.threads = opts.threads;
  ho.connectionsPerAddress = static_cast<size_t>(opts.connectionsPerAddress);
  // The three sizes are given in MiB and wanted in bytes; 256 becomes 268435456. The limits in
  // ParseArgs keep these shifts from overflowing a 64-bit size_t.
  ho.pageCacheBytes = static_cast<size_t>(opts.pageCacheMiB) << 20;
  ho.bodyBudgetBytes = static_cast<size_t>(opts.bodyMemoryMiB) << 20;
  ho.answerBudgetBytes = static_cast<size_t>(opts.answerMemoryMiB) << 20;
  ho.slowReadBytesPerSecond = static_cast<size_t>(opts.minReadRate);
  // A rate of 0 means no floor, and then the measuring window is set to 0 as well.
  ho.slowReadSeconds = opts.minReadRate > 0 ? 30 : 0;
  // A checkpoint is re-signed every refresh interval: twice that without one means trouble.
  ho.healthMaxAgeSeconds = 2 * static_cast<int64_t>(opts.refreshSeconds);
  if (!opts.quiet)
    ho.logLine = [&err, &logMu](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMu);
      err << line << "\n" << std::flush;
    };
  HttpServer http(**seq, ho);
  // Binding happens on this thread before the server thread exists, so a port in use ends the
  // start with a plain return and nothing to join. With port 0 the result holds the port actually
  // chosen, which is the one printed below.
  auto port = http.Bind(listen->first, listen->second);
  if (!port) {
    err << "velmo-logd: " << port.error().msg << "\n";
    return 1;
  }
  // An IPv6 address contains colons itself and needs brackets to keep the port apart: ::1 with
  // port 7400 is printed as [::1]:7400.
  std::string host = listen->first.find(':') != std::string::npos ? "[" + listen->first + "]" : listen->first;
  {
    std::lock_guard<std::mutex> lock(logMu);
    // One write: the line tells scripts and tests where to connect.
    err << ("velmo-logd listening on " + host + ":" + std::to_string(*port) + "\n") << std::flush;
  }

  // Written by the server thread and read here only after join, which orders the two accesses, so
  // it needs no lock. The flag stopping is read while both threads run and is therefore atomic.
  Status served;
  std::atomic<bool> stopping{false};
  std::thread server([&] {
    pthread_setname_np(pthread_self(), "logd-http");
    served = http.Serve();
    // Serving ended on its own (not through a signal): wake the waiting thread.
    if (!stopping) kill(getpid(), SIGTERM);
  });
  int sig = 0;
  // Waits here for as long as the server runs. The signals are blocked, so one that arrived
  // earlier, or one sent by the server thread before this line was reached, is still pending and
  // is taken at once. When serving ended on its own, the line below names SIGTERM too.
  sigwait(&sigs, &sig);
  // Set before http.Stop, so that the server thread, when Serve returns because of it, does not
  // take that for an unexpected end and send another signal.
  stopping = true;
  {
    std::lock_guard<std::mutex> lock(logMu);
    err << "velmo-logd: " << (sig == SIGTERM ? "SIGTERM" : "SIGINT") << ", stopping\n" << std::flush;
  }
  // The parts stop from the outside in. Once the server thread is joined no request is being
  // served and no new submission can come in over HTTP. Then the hook is cleared, the pusher
  // stopped and, last, the sequencer that the others work on.
  http.Stop();
  server.join();
  // Waits for a publication that is just being handed over, so that the pusher is not called any
  // more when it is stopped on the next line.
  hook->Set(nullptr);
  if (cosigners) cosigners->Stop();
  (*seq)->Stop();
  // An error from Serve is reported only after everything has been stopped, so a failed server
  // goes through the same shutdown as a signal and differs in the exit code.
  if (!served) {
    err << "velmo-logd: " << served.error().msg << "\n";
    return 1;
  }
  err << "velmo-logd: stopped\n";
  return 0;
}

}  // namespace velmo::server
