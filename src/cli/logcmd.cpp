// The log and bundle commands: show the log and its pinned key; export the whole checked log.
#include <algorithm>
#include <cstdio>

#include "cli/api.h"
#include "cli/cli.h"
#include "cli/home.h"
#include "cli/snapshot.h"
#include "mirror/mirror.h"
#include "ref/ref.h"

namespace velmo::cli {

namespace {

std::string sizeText(uint64_t bytes) {
  char buf[32];
  if (bytes < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  else if (bytes < (1ull << 30)) std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / (1 << 30));
  return buf;
}

// This computer's copy of the log, once there is one: its size, its bytes on disk and the
// checkpoint it was last checked against. Read as it is; the log command does not sync it.
Status mirrorLine(Cli& c, const keys::PublicKey& pub) {
  VASSIGN(std::string h, home());
  VASSIGN(std::string dir, mirror::DirFor(h, pub.id));
  auto summary = peekChecked(dir, pub);
  if (!summary) {
    c.err << "mirror      " << dir << " cannot be read: " << summary.error().msg << "\n";
    return {};
  }
  if (!*summary || !(*summary)->checkpoint) return {};  // no copy yet: nothing to add
  const mirror::Summary& m = **summary;
  c.field("mirror", json::Value::Object()
                        .add("entries", json::Value::Uint(m.size))
                        .add("bytes", json::Value::Uint(m.bytes))
                        .add("checkpoint_size", json::Value::Uint(m.checkpoint->TreeSize))
                        .add("root", json::Value::String(m.checkpoint->Root)));
  // On the error stream, like the other notes of this computer's own state: the output stream
  // keeps the log's lines alone.
  c.err << "mirror      " << comma(m.size) << " entries, " << sizeText(m.bytes) << " on disk, checked against checkpoint "
        << comma(m.checkpoint->TreeSize) << " (" << m.checkpoint->Time << ", root " << m.checkpoint->Root.substr(0, 16)
        << "...)\n";
  return {};
}

}  // namespace

Status logInfo(Cli& c, const Args&) {
  VASSIGN(ApiClient * api, c.client());
  VASSIGN(State st, loadState());
  VASSIGN(logd::LogKey key, api->logKey());
  VASSIGN(keys::PublicKey pub, pinned(c, st, api->base(), key));

  auto cp = api->checkpoint();
  if (!cp) {
    const Error* apiErr = FindApi(cp.error());
    if (!apiErr || apiErr->httpStatus != 404) return Fail(std::move(cp).error());
    c.field("server", api->base());
    c.field("log_key", key.KeyID);
    c.field("tree_size", uint64_t{0});
    c.line("log       " + api->base());
    c.line("log key   " + key.KeyID);
    c.line("entries   0 (no checkpoint yet)");
    return {};
  }
  c.field("server", api->base());
  c.field("log_key", key.KeyID);
  c.field("tree_size", cp->TreeSize);
  c.field("root", cp->Root);
  c.field("checkpoint_time", cp->Time);
  c.field("checkpoint_age_seconds", static_cast<uint64_t>(std::max<int64_t>(0, cp->AgeSeconds)));
  c.line("log         " + api->base());
  c.line("log key     " + key.KeyID + " (pinned)");
  c.line("tree size   " + comma(cp->TreeSize));
  c.line("root        " + cp->Root);
  c.line("checkpoint  " + cp->Time + " (" + std::to_string(cp->AgeSeconds) + "s ago)");
  c.line("anchor      not anchored: Solana program not deployed");
  return mirrorLine(c, pub);
}

Status bundle(Cli& c, const Args& args) {
  FlagSet fs("bundle");
  VASSIGN(Args pos, parse(fs, args));
  if (pos.size() != 1) return fail("velmo bundle <image:tag> > image.velmo");
  auto r = ref::Parse(pos[0]);
  if (!r) return fail(r.error().msg);

  VASSIGN(State st, loadState());
  // The pin line goes to the error stream: the output stream is the bundle file.
  VASSIGN(Status written, bundleLive(c, st, c.err, r->String(), c.out));
  if (!written) return ExitErr(1, written.error().msg);
  return {};
}

}  // namespace velmo::cli
