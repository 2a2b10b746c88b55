// The log and bundle commands: show the log and its pinned key; export the whole checked log.
#include "cli/api.h"
#include "cli/cli.h"
#include "cli/home.h"
#include "cli/snapshot.h"
#include "ref/ref.h"

namespace velmo::cli {

Status logInfo(Cli& c, const Args&) {
  VASSIGN(ApiClient * api, c.client());
  VASSIGN(State st, loadState());
  VASSIGN(logd::LogKey key, api->logKey());
  VTRY(pinned(c, st, api->base(), key));

  auto cp = api->checkpoint();
  if (!cp) {
    const Error* apiErr = FindApi(cp.error());
    if (!apiErr || apiErr->httpStatus != 404) return Fail(std::move(cp).error());
    c.line("log       " + api->base());
    c.line("log key   " + key.KeyID);
    c.line("entries   0 (no checkpoint yet)");
    return {};
  }
  c.line("log         " + api->base());
  c.line("log key     " + key.KeyID + " (pinned)");
  c.line("tree size   " + comma(cp->TreeSize));
  c.line("root        " + cp->Root);
  c.line("checkpoint  " + cp->Time + " (" + std::to_string(cp->AgeSeconds) + "s ago)");
  c.line("anchor      not anchored: Solana program not deployed");
  return {};
}

Status bundle(Cli& c, const Args& args) {
  FlagSet fs("bundle");
  VASSIGN(Args pos, parse(fs, args));
  if (pos.size() != 1) return fail("velmo bundle <image:tag> > image.velmo");
  auto r = ref::Parse(pos[0]);
  if (!r) return fail(r.error().msg);

  VASSIGN(State st, loadState());
  // The pin line goes to the error stream: the output stream is the bundle file.
  VASSIGN(CheckedLog loaded, loadChecked(c, "", st, c.err));
  Snapshot& snap = loaded.snap;
  auto& checked = loaded.replay;
  if (!checked) return ExitErr(1, checked.error().msg);
  for (tlog::Entry& e : checked->first.Entries)
    snap.Entries.push_back(logd::EntryView{e.Index, std::move(e.Kind), e.Slot, e.Time, std::move(e.Body)});

  snap.Ref = r->String();
  return WriteSnapshot(c.out, snap);
}

}  // namespace velmo::cli
