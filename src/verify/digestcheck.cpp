// The digest statement check and the witness record check.
#include "base/encoding.h"
#include "canon/canon.h"
#include "verify/engine.h"
#include "verify/quick.h"

namespace velmo::verify {
namespace {

struct ReadDigest {
  statement::DigestDoc doc;
  dsse::Envelope env;
};

velmo::Result<ReadDigest> readDigest(std::string_view body) {
  VASSIGN(dsse::Envelope env, dsse::Parse(body));
  VASSIGN(velmo::Bytes raw, env.PayloadBytes());
  const std::string_view payload = AsText(raw);
  VTRY(canon::Equal(payload));
  VASSIGN(statement::DigestDoc doc, statement::DecodeDigest(payload));
  return ReadDigest{std::move(doc), std::move(env)};
}

velmo::Result<statement::Witness> readWitness(std::string_view body) {
  VASSIGN(dsse::Envelope env, dsse::Parse(body));
  VASSIGN(velmo::Bytes raw, env.PayloadBytes());
  return statement::DecodeWitness(AsText(raw));
}

}  // namespace

void digestDoc(Result& r, const Source& log, const Recorder& fail, std::string_view repo, const Input& in, const tlog::Checkpoint& cp) {
  const std::vector<Needle> needles{Needle(repo, true), Needle(in.Digest, true)};
  const auto entries = ofKind(log, statement::kKindDigest, cp.TreeSize);
  // The last candidate in log order is the one checked: search from the end.
  const tlog::Entry* e = nullptr;
  std::optional<ReadDigest> d;
  std::string payload;
  for (auto it = entries.rbegin(); it != entries.rend() && !e; ++it) {
    if (quickLook((*it)->Body, needles, payload) == Quick::Skip) continue;
    auto rd = readDigest((*it)->Body);
    if (!rd || rd->doc.Type != statement::kDigestType || rd->doc.Repo != repo || rd->doc.Digest != in.Digest) continue;
    e = *it;
    d = std::move(*rd);
  }
  if (!e) {
    fail("no digest statement in the anchored log");
    return;
  }
  r.Digest = d->doc.Digest;
  r.KeyID = d->doc.KeyID;
  r.Found = true;
  r.Entry = static_cast<int64_t>(e->Index);

  checkSigner(fail, log, in, cp, d->doc.KeyID, d->env);
  if (revoked(log, d->doc.KeyID, e->Slot, cp.TreeSize)) fail("key was revoked before this statement");
  if (auto s = included(log, *e, cp); !s) fail(s.error().msg);
}

void witness(Result& r, const Source& log, const Recorder& fail, std::string_view repo, std::string_view tag, const Input& in,
             const tlog::Checkpoint& cp) {
  r.Found = false;
  const std::vector<Needle> needles{Needle(repo, false), Needle(tag, false)};
  const auto entries = ofKind(log, statement::kKindWitness, cp.TreeSize);
  // The last record for the tag in log order counts, even when its digest is empty.
  std::string seen, payload;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (quickLook((*it)->Body, needles, payload) == Quick::Skip) continue;
    auto w = readWitness((*it)->Body);
    if (!w || w->Repo != repo || w->TagName != tag) continue;
    seen = w->Digest;
    break;
  }
  if (seen.empty()) {
    fail("no witness record in the anchored log");
    return;
  }
  r.Digest = seen;
  if (in.Digest.empty()) return;
  if (in.Digest != seen) fail("witness saw a different digest");
}

}  // namespace velmo::verify
