// Publisher keys and revocation, read out of the log below the anchored size.
#include "base/encoding.h"
#include "canon/canon.h"
#include "verify/engine.h"
#include "verify/quick.h"

namespace velmo::verify {
namespace {

struct ReadRegister {
  statement::Register reg;
  dsse::Envelope env;
};

// A register entry as publisher reads it: envelope, base64 payload, canonical form, record.
velmo::Result<ReadRegister> readRegister(std::string_view body) {
  VASSIGN(dsse::Envelope env, dsse::Parse(body));
  VASSIGN(velmo::Bytes raw, env.PayloadBytes());
  const std::string_view payload = AsText(raw);
  VTRY(canon::Equal(payload));
  VASSIGN(statement::Register reg, statement::DecodeRegister(payload));
  return ReadRegister{std::move(reg), std::move(env)};
}

// The signing and root keys of the deciding registration, and the root's signature on it.
velmo::Result<Publisher> delegation(const ReadRegister& r) {
  const statement::Register& g = r.reg;
  VASSIGN(velmo::Bytes ed, keys::B64Dec(g.Ed25519));
  VASSIGN(velmo::Bytes ml, keys::B64Dec(g.MLDSA65));
  VASSIGN(keys::PublicKey signing, keys::ParsePublic("signing", g.KeyID, ed, ml));
  VASSIGN(velmo::Bytes rootEd, keys::B64Dec(g.RootEd25519));
  VASSIGN(velmo::Bytes rootML, keys::B64Dec(g.RootMLDSA65));
  VASSIGN(keys::PublicKey root, keys::ParsePublic("root", g.RootID, rootEd, rootML));
  if (!keys::VerifyEnvelope(r.env, root)) return Err("delegation signature");
  return Publisher{g.RootID, std::move(signing)};
}

}  // namespace

velmo::Result<Publisher> publisher(const Source& log, std::string_view keyID, uint64_t size) {
  const std::vector<Needle> needles{Needle(keyID, true)};
  std::string payload;
  for (const tlog::Entry* e : ofKind(log, statement::kKindRegister, size)) {
    if (quickLook(e->Body, needles, payload) == Quick::Skip) continue;
    auto r = readRegister(e->Body);
    if (!r || r->reg.Type != statement::kRegisterType || r->reg.KeyID != keyID) continue;
    return delegation(*r);  // the first readable registration decides
  }
  return Err("signing key is not registered");
}

bool revoked(const Source& log, std::string_view keyID, uint64_t slot, uint64_t size) {
  const std::vector<Needle> needles{Needle(keyID, false)};
  std::string payload;
  for (const tlog::Entry* e : ofKind(log, statement::kKindRevoke, size)) {
    if (e->Slot > slot) continue;
    if (quickLook(e->Body, needles, payload) == Quick::Skip) continue;
    auto env = dsse::Parse(e->Body);
    if (!env) continue;
    auto raw = env->PayloadBytes();
    if (!raw) continue;
    auto rv = statement::DecodeRevoke(AsText(*raw));
    if (!rv) continue;
    if (rv->Type == statement::kRevokeType && rv->KeyID == keyID) return true;
  }
  return false;
}

}  // namespace velmo::verify
