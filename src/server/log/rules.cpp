#include "server/log/rules.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/text.h"
#include "canon/canon.h"
#include "dsse/dsse.h"
#include "json/json.h"
#include "keys/keys.h"
#include "server/log/errors.h"
#include "statement/statement.h"

namespace velmo::server {
namespace {

Unexpected Bad(const char* c, std::string msg) { return ApiErr(400, c, std::move(msg)); }

// An error answer that names the entry it refers to (the earlier registration or revocation).
Unexpected WithIndex(Error e, uint64_t index) {
  e.apiHasIndex = true;
  e.apiIndex = static_cast<int64_t>(index);
  return Fail(std::move(e));
}

// The payload must be exactly the canonical bytes of the record it decodes to: no members the
// record lacks, none missing, no case-folded names. So what the log indexes is what every reader
// of the statement sees.
template <class Record>
Status SameRecord(const Record& r, std::string_view payload) {
  auto enc = statement::Encode(r);
  if (!enc) return Bad(code::kBadStatement, "statement cannot be encoded: " + enc.error().msg);
  if (enc->bytes != payload) return Bad(code::kBadStatement, "statement has members its type does not define");
  return {};
}

// A member name for a message: quoted, and cut short when long.
std::string NameOf(std::string_view name) {
  constexpr size_t kShown = 40;
  if (name.size() <= kShown) return Quote(name);
  return Quote(name.substr(0, kShown)) + "...";
}

// The object has only members named in own, each at most once. Readers of a repeated member may
// take either one (this system's reader takes the last, others the first), and members beyond
// the envelope's own are stored and served for nothing.
Status OwnMembers(const json::Value& obj, std::initializer_list<std::string_view> own, const std::string& what,
                  const char* ownText) {
  for (size_t i = 0; i < obj.members.size(); ++i) {
    const std::string& name = obj.members[i].first;
    bool known = false;
    for (std::string_view o : own) known = known || name == o;
    if (!known) return Bad(code::kBadEnvelope, what + " has a member " + NameOf(name) + " besides " + ownText);
    for (size_t j = 0; j < i; ++j)
      if (obj.members[j].first == name)
        return Bad(code::kBadEnvelope, what + " repeats the member " + NameOf(name) + ": readers could take either one");
  }
  return {};
}

// The envelope, and each of its signatures, hold only their own members, each once.
Status StrictEnvelope(const json::Value& v) {
  if (!v.isObject()) return {};  // the envelope reader refuses it with its own message
  VTRY(OwnMembers(v, {"payload", "payloadType", "signatures"}, "the envelope", "payload, payloadType and signatures"));
  const json::Value* sigs = v.find("signatures");
  if (!sigs || !sigs->isArray()) return {};
  for (size_t i = 0; i < sigs->items.size(); ++i)
    if (sigs->items[i].isObject())
      VTRY(OwnMembers(sigs->items[i], {"keyid", "sig", "alg"}, "signature " + std::to_string(i + 1),
                      "keyid, sig and alg"));
  return {};
}

Result<keys::PublicKey> PublicOf(std::string_view role, std::string_view id, std::string_view edB64,
                                 std::string_view mlB64, const char* what) {
  auto ed = keys::B64Dec(edB64);
  if (!ed) return Bad(code::kBadKey, std::string(what) + " ed25519 key: " + ed.error().msg);
  auto ml = keys::B64Dec(mlB64);
  if (!ml) return Bad(code::kBadKey, std::string(what) + " ml-dsa-65 key: " + ml.error().msg);
  auto pub = keys::ParsePublic(role, id, *ed, *ml);
  if (!pub) return Bad(code::kBadKey, std::string(what) + " key: " + pub.error().msg);
  return std::move(*pub);
}

// Parsed stored keys by their exact bytes (role, id and both encodings), so that each reading
// of a key does not expand its ML-DSA-65 matrix again; only the parse, which depends on nothing
// but these bytes, is kept. At most 64 keys (about 45 KB each, with the Ed25519 tables).
Result<keys::PublicKey> PublicOf(std::string_view role, std::string_view id, const Bytes& ed, const Bytes& ml) {
  static Kept<keys::PublicKey, 64> parsed;
  std::string name;
  name.reserve(role.size() + id.size() + ed.size() + ml.size() + 2);
  name.append(role).push_back('\0');
  name.append(id).push_back('\0');
  name.append(ed.begin(), ed.end());
  name.append(ml.begin(), ml.end());
  if (auto kept = parsed.Find(name)) return std::move(*kept);
  auto pub = keys::ParsePublic(role, id, ed, ml);
  if (!pub) return Err("stored key " + std::string(id) + ": " + pub.error().msg);
  // Kept for the signatures to come: worth the time of one verification to halve the rest's.
  pub->edPrepared = crypto::ed25519::Prepare(pub->ed);
  parsed.Keep(std::move(name), *pub);
  return std::move(*pub);
}

Status Signed(const dsse::Envelope& env, const keys::PublicKey& pub) {
  auto r = keys::VerifyEnvelope(env, pub);
  if (!r) return ApiErr(400, code::kBadSignature, "signature does not verify: " + r.error().msg);
  return {};
}

// The registered, unrevoked signing key of a statement.
Result<KeyRecord> ActiveKey(View& view, const std::string& keyID) {
  VASSIGN(auto rec, view.Key(keyID));
  if (!rec) return ApiErr(403, code::kUnregistered, "signing key is not registered");
  if (rec->revokedIndex)
    return ApiErr(403, code::kRevoked, "signing key was revoked at entry " + std::to_string(*rec->revokedIndex));
  return std::move(*rec);
}

Status RequireField(std::string_view value, const char* name) {
  if (value.empty()) return Bad(code::kBadStatement, std::string("statement has an empty ") + name);
  return {};
}

Result<Candidate> PrepareRegister(Candidate c, const dsse::Envelope& env, std::string_view payload) {
  auto rec = statement::DecodeRegister(payload);
  if (!rec) return Bad(code::kBadStatement, "statement: " + rec.error().msg);
  if (rec->Type != statement::kRegisterType) return Bad(code::kBadStatement, "not a register statement");
  VTRY(SameRecord(*rec, payload));
  VTRY(RequireField(rec->RootID, "root_id"));
  VTRY(RequireField(rec->KeyID, "key_id"));
  VASSIGN(keys::PublicKey root, PublicOf("root", rec->RootID, rec->RootEd25519, rec->RootMLDSA65, "root"));
  VASSIGN(keys::PublicKey signing, PublicOf("signing", rec->KeyID, rec->Ed25519, rec->MLDSA65, "signing"));
  VTRY(Signed(env, root));
  c.keyID = root.id;
  c.rootID = root.id;
  c.newKey.keyID = signing.id;
  c.newKey.rootID = root.id;
  c.newKey.ed25519.assign(signing.ed.begin(), signing.ed.end());
  c.newKey.mldsa65 = signing.mlEncoding;
  c.newKey.rootEd25519.assign(root.ed.begin(), root.ed.end());
  c.newKey.rootMLDSA65 = root.mlEncoding;
  return c;
}

// A claim is signed by the root it names, whose public keys it carries (as a register statement
// does): the log needs no earlier entry to check it.
Result<Candidate> PrepareClaim(Candidate c, const dsse::Envelope& env, std::string_view payload) {
  auto rec = statement::DecodeClaim(payload);
  if (!rec) return Bad(code::kBadStatement, "statement: " + rec.error().msg);
  if (rec->Type != statement::kClaimType) return Bad(code::kBadStatement, "not a claim statement");
  VTRY(SameRecord(*rec, payload));
  VTRY(RequireField(rec->Repo, "repo"));
  VTRY(RequireField(rec->TagName, "tag"));
  VTRY(RequireField(rec->Challenge, "challenge"));
  VTRY(RequireField(rec->RootID, "root_id"));
  if (!ValidDigest(rec->Artifact))
    return Bad(code::kBadStatement, "artifact must be sha256: and 64 lowercase hex characters");
  VASSIGN(keys::PublicKey root, PublicOf("root", rec->RootID, rec->RootEd25519, rec->RootMLDSA65, "root"));
  VTRY(Signed(env, root));
  c.keyID = root.id;
  c.rootID = root.id;
  c.row.kind = c.kind;
  c.row.repo = rec->Repo;
  c.row.tag = rec->TagName;
  c.claim.repo = rec->Repo;
  c.claim.rootID = root.id;
  c.claim.challenge = rec->Challenge;
  c.claim.artifact = rec->Artifact;
  return c;
}

Result<Candidate> PrepareStatement(Candidate c, const dsse::Envelope& env, std::string_view payload, View& view,
                                   KnownKeys* keep) {
  StatementRow& row = c.row;
  row.kind = c.kind;
  if (c.kind == statement::kKindTag) {
    auto rec = statement::DecodeTag(payload);
    if (!rec) return Bad(code::kBadStatement, "statement: " + rec.error().msg);
    if (rec->Type != statement::kTagType) return Bad(code::kBadStatement, "not a tag statement");
    VTRY(SameRecord(*rec, payload));
    VTRY(RequireField(rec->TagName, "tag"));
    if (rec->Seq < 1) return Bad(code::kBadStatement, "seq must be 1 or more");
    if (rec->Seq == 1 && !rec->Prev.empty())
      return ApiErr(409, code::kChain, "the first statement of a tag must not name a previous one");
    row.repo = rec->Repo;
    row.tag = rec->TagName;
    row.seq = rec->Seq;
    row.digest = rec->Digest;
    row.keyID = rec->KeyID;
    c.prev = rec->Prev;
  } else {
    auto rec = statement::DecodeDigest(payload);
    if (!rec) return Bad(code::kBadStatement, "statement: " + rec.error().msg);
    if (rec->Type != statement::kDigestType) return Bad(code::kBadStatement, "not a digest statement");
    VTRY(SameRecord(*rec, payload));
    row.repo = rec->Repo;
    row.digest = rec->Digest;
    row.keyID = rec->KeyID;
  }
  VTRY(RequireField(row.repo, "repo"));
  VTRY(RequireField(row.keyID, "key_id"));
  if (!ValidDigest(row.digest)) return Bad(code::kBadStatement, "digest must be sha256: and 64 lowercase hex characters");
  row.hash = statement::Hash(payload);

  std::shared_ptr<const KnownKey> known;
  if (keep) known = keep->Find(row.keyID).value_or(nullptr);
  if (!known) {
    VASSIGN(KeyRecord key, ActiveKey(view, row.keyID));
    VASSIGN(keys::PublicKey pub, PublicOf("signing", key.keyID, key.ed25519, key.mldsa65));
    known = std::make_shared<const KnownKey>(KnownKey{std::move(pub), std::move(key.rootID)});
    if (keep) keep->Keep(known->pub.id, known);
  }
  VTRY(Signed(env, known->pub));
  c.signer = known;
  row.rootID = known->rootID;
  c.keyID = known->pub.id;
  c.rootID = known->rootID;
  return c;
}

Result<Candidate> PrepareRevoke(Candidate c, const dsse::Envelope& env, std::string_view payload, View& view) {
  auto rec = statement::DecodeRevoke(payload);
  if (!rec) return Bad(code::kBadStatement, "statement: " + rec.error().msg);
  if (rec->Type != statement::kRevokeType) return Bad(code::kBadStatement, "not a revoke statement");
  VTRY(SameRecord(*rec, payload));
  VTRY(RequireField(rec->KeyID, "key_id"));
  VASSIGN(auto key, view.Key(rec->KeyID));
  if (!key) return ApiErr(404, code::kUnknownKey, "key not registered");

  // The signer is named by the signatures; only the key itself and the root that registered it
  // may withdraw it.
  const dsse::Signature* sig = env.ByAlg("ed25519");
  std::string signer = sig ? sig->keyid : std::string();
  keys::PublicKey pub;
  if (signer == key->keyID) {
    VASSIGN(pub, PublicOf("signing", key->keyID, key->ed25519, key->mldsa65));
    c.rootID = key->rootID;
  } else if (signer == key->rootID) {
    VASSIGN(pub, PublicOf("root", key->rootID, key->rootEd25519, key->rootMLDSA65));
    c.rootID = key->rootID;
  } else {
    return ApiErr(403, code::kNotAuthorized, "a key can be revoked only by itself or by the root that registered it");
  }
  VTRY(Signed(env, pub));
  c.keyID = pub.id;
  c.revokeKeyID = key->keyID;
  c.reason = rec->Reason;
  return c;
}

}  // namespace

bool ValidDigest(std::string_view d) {
  if (d.size() != 71 || d.substr(0, 7) != "sha256:") return false;
  for (char ch : d.substr(7))
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

Result<Candidate> Prepare(std::string body, View& view, Route route, KnownKeys* keep) {
  if (body.size() > kMaxSubmission)
    return ApiErr(413, code::kTooLarge, "a submission is limited to " + std::to_string(kMaxSubmission) + " bytes");
  // Only envelopes that every reader reads alike are stored.
  auto v = json::Parse(body);
  if (!v) return Bad(code::kBadEnvelope, "the body is not a signed envelope: " + v.error().msg);
  VTRY(StrictEnvelope(*v));
  auto env = dsse::FromValue(*v);
  if (!env) return Bad(code::kBadEnvelope, "the body is not a signed envelope: " + env.error().msg);

  Candidate c;
  const std::string& type = env->payloadType;
  if (type == statement::kRegisterPayload) c.kind = statement::kKindRegister;
  else if (type == statement::kTagPayload) c.kind = statement::kKindTag;
  else if (type == statement::kDigestPayload) c.kind = statement::kKindDigest;
  else if (type == statement::kRevokePayload) c.kind = statement::kKindRevoke;
  else if (type == statement::kWitnessPayload)
    return Bad(code::kUnsupported, "witness records are written by the log itself");
  else if (type == statement::kClaimPayload)
    c.kind = statement::kKindClaim;
  else
    return Bad(code::kUnsupported, "unknown payload type " + Quote(type));
  if (route == Route::kEntries && c.kind == statement::kKindClaim)
    return Bad(code::kUnsupported, "claim statements are submitted to /api/v1/claims");
  if (route == Route::kClaims && c.kind != statement::kKindClaim)
    return Bad(code::kUnsupported, "payload type " + Quote(type) + " is not a claim; claims are of payload type " +
                                       statement::kClaimPayload);

  auto payloadBytes = env->PayloadBytes();
  if (!payloadBytes) return Bad(code::kBadEnvelope, "payload: " + payloadBytes.error().msg);
  std::string payload(AsText(*payloadBytes));

  // Each kind's checks begin with its record's canonical encoding, which the payload must equal
  // (SameRecord), before anything else is read or verified: a payload that passes is canonical.
  // So the canonical check runs only for a payload that fails, whose refusal is then "not
  // canonical" whenever it is not, whatever the kind's checks found.
  c.body = std::move(body);
  Result<Candidate> checked = [&] {
    if (c.kind == statement::kKindRegister) return PrepareRegister(std::move(c), *env, payload);
    if (c.kind == statement::kKindRevoke) return PrepareRevoke(std::move(c), *env, payload, view);
    if (c.kind == statement::kKindClaim) return PrepareClaim(std::move(c), *env, payload);
    return PrepareStatement(std::move(c), *env, payload, view, keep);
  }();
  if (!checked && !canon::Equal(payload)) return Bad(code::kNotCanonical, "statement is not canonical");
  return checked;
}

Result<SideEffects> Check(const Candidate& c, View& view, KnownKeys* keep) {
  SideEffects side;
  if (c.kind == statement::kKindRegister) {
    VASSIGN(auto existing, view.Key(c.newKey.keyID));
    if (existing) return WithIndex(ApiError(409, code::kRegistered, "key already registered"), existing->registerIndex);
    side.newKey = c.newKey;
    return side;
  }
  if (c.kind == statement::kKindRevoke) {
    VASSIGN(auto key, view.Key(c.revokeKeyID));
    if (!key) return ApiErr(404, code::kUnknownKey, "key not registered");
    if (keep) keep->Forget(c.revokeKeyID);
    if (key->revokedIndex)
      return WithIndex(ApiError(409, code::kAlreadyRevoked, "key already revoked"), *key->revokedIndex);
    side.revokeKeyID = c.revokeKeyID;
    side.revokeReason = c.reason;
    return side;
  }
  if (c.kind == statement::kKindClaim) {
    // Checked again here, inside the write: of two claims with one challenge only one lands.
    VASSIGN(auto used, view.ClaimOf(c.claim.challenge));
    if (used)
      return WithIndex(ApiError(409, code::kChallengeUsed,
                                "the challenge was used by the claim at entry " + std::to_string(used->index)),
                       used->index);
    side.claim = c.claim;
    return side;
  }

  // Tag and digest statements.
  const StatementRow& row = c.row;
  auto active = ActiveKey(view, row.keyID);
  if (!active) {
    if (keep) keep->Forget(row.keyID);
    return Fail(std::move(active.error()));
  }
  KeyRecord& key = *active;
  if (c.signer && (!std::equal(key.ed25519.begin(), key.ed25519.end(), c.signer->pub.ed.begin(), c.signer->pub.ed.end()) ||
                   key.mldsa65 != c.signer->pub.mlEncoding)) {
    // Only a store changed behind the log's back holds other bytes for a key id: judged as a
    // stored key read afresh is, refused as a failure of this submission alone with the detail
    // in the server's log.
    if (keep) keep->Forget(row.keyID);
    auto parsed = PublicOf("signing", key.keyID, key.ed25519, key.mldsa65);
    const std::string why = parsed ? "stored key " + key.keyID + ": its keys differ from those its statement was checked with"
                                   : parsed.error().msg;
    std::cerr << ("velmo-logd: " + why + "\n") << std::flush;
    return ApiErr(500, code::kInternal, "internal error");
  }
  if (key.rootID != c.rootID) {
    // Only a store changed behind the log's back gives a key another root.
    if (keep) keep->Forget(row.keyID);
    return ApiErr(503, code::kUnavailable, "the signing key's record changed while the statement was checked; send it again");
  }
  VASSIGN(auto holder, view.Holder(row.repo));
  if (holder && *holder != key.rootID)
    return ApiErr(403, code::kNotHolder,
                  "repository " + row.repo + " is held by root " + *holder + "; statements from other roots are refused");
  if (!holder) {
    side.claimRepo = row.repo;
    side.claimRoot = key.rootID;
  }
  if (c.kind == statement::kKindTag) {
    VASSIGN(auto head, view.Head(row.repo, row.tag));
    if (!head) {
      if (row.seq != 1 || !c.prev.empty())
        return ApiErr(409, code::kChain,
                      "the tag " + row.repo + ":" + row.tag + " has no statement yet; the first is #1 with an empty prev");
    } else if (row.seq != head->seq + 1 || c.prev != head->hash) {
      return ApiErr(409, code::kChain,
                    "the latest statement for " + row.repo + ":" + row.tag + " is #" + std::to_string(head->seq) +
                        " with hash " + head->hash + "; the next must be #" + std::to_string(head->seq + 1) +
                        " naming it as prev");
    }
  }
  side.statement = row;
  return side;
}

Result<std::optional<tlog::Entry>> FindLogged(const Candidate& c, View& view) {
  std::vector<StatementRow> rows;
  if (c.kind == statement::kKindTag) {
    // A tag's chain holds one statement per seq: a copy can only be at or below the head.
    VASSIGN(auto head, view.Head(c.row.repo, c.row.tag));
    if (!head || head->seq < c.row.seq) return std::optional<tlog::Entry>();
    const uint64_t back = static_cast<uint64_t>(head->seq - c.row.seq) + 1;
    if (back > kLoggedWindow) return std::optional<tlog::Entry>();
    VASSIGN(rows, view.TagStatements(c.row.repo, c.row.tag, back));
  } else if (c.kind == statement::kKindDigest) {
    VASSIGN(rows, view.DigestStatements(c.row.repo, c.row.digest, kLoggedWindow));
  } else {
    return std::optional<tlog::Entry>();
  }
  for (const StatementRow& r : rows) {
    if (r.kind != c.kind || r.hash != c.row.hash || r.seq != c.row.seq) continue;
    // The side table only points the way; the entry itself must hold the same bytes.
    VASSIGN(auto e, view.EntryAt(r.index));
    if (e && e->Kind == c.kind && e->Body == c.body) return e;
  }
  return std::optional<tlog::Entry>();
}

GroupReads ReadsOf(const std::vector<const Candidate*>& group) {
  GroupReads r;
  for (const Candidate* c : group) {
    if (c->kind == statement::kKindRegister) {
      r.keys.push_back(c->newKey.keyID);
    } else if (c->kind == statement::kKindRevoke) {
      r.keys.push_back(c->revokeKeyID);
    } else if (c->kind == statement::kKindTag || c->kind == statement::kKindDigest) {
      r.keys.push_back(c->row.keyID);
      r.repos.push_back(c->row.repo);
      if (c->kind == statement::kKindTag) r.heads.emplace_back(c->row.repo, c->row.tag);
    }
  }
  return r;
}

}  // namespace velmo::server
