#include "keys/keys.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace velmo::keys {

namespace mldsa = crypto::mldsa65;
namespace ed25519 = crypto::ed25519;

// Everything a private key holds. Never changed after FromSeeds builds it; the seeds and the
// Ed25519 private form are wiped when the last Key sharing it goes away (the ML-DSA-65 private
// key wipes itself).
struct Key::State {
  std::string role;
  std::string name;
  std::array<uint8_t, ed25519::kPrivateKeySize> ed{};  // seed || public key
  std::array<uint8_t, mldsa::kSeedSize> mlSeed{};
  std::shared_ptr<const mldsa::PrivateKey> ml;
  std::string id;
  std::shared_ptr<const mldsa::PublicKey> mlPubKey;
  std::array<uint8_t, mldsa::kPublicKeySize> mlPub{};
  std::array<uint8_t, ed25519::kPublicKeySize> edPub{};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    crypto::Wipe(ed);
    crypto::Wipe(mlSeed);
  }
};

namespace {

const std::string& emptyString() {
  static const std::string s;
  return s;
}

}  // namespace

// --- Key methods ----------------------------------------------------------------------------

const std::string& Key::Role() const { return s_ ? s_->role : emptyString(); }
const std::string& Key::Name() const { return s_ ? s_->name : emptyString(); }
const std::string& Key::ID() const { return s_ ? s_->id : emptyString(); }

std::array<uint8_t, 32> Key::EdSeed() const {
  std::array<uint8_t, 32> seed{};
  if (s_) std::copy_n(s_->ed.begin(), seed.size(), seed.begin());
  return seed;
}

std::array<uint8_t, 32> Key::MLSeed() const {
  std::array<uint8_t, 32> seed{};
  if (s_) seed = s_->mlSeed;
  return seed;
}

PublicKey Key::Public() const {
  PublicKey pub;
  if (!s_) return pub;
  pub.id = s_->id;
  pub.role = s_->role;
  pub.ed = s_->edPub;
  pub.ml = s_->mlPubKey;
  pub.mlEncoding.assign(s_->mlPub.begin(), s_->mlPub.end());
  return pub;
}

Result<Signatures> Key::Sign(std::string_view message) const {
  if (!s_) return Err("empty key");
  const auto msg = AsBytes(message);
  VASSIGN(auto edSig, ed25519::Sign(s_->ed, msg));
  VASSIGN(auto mlSig, mldsa::Sign(*s_->ml, msg));
  Signatures sigs;
  sigs.ed.assign(edSig.begin(), edSig.end());
  sigs.ml = std::move(mlSig);
  return sigs;
}

Result<std::string> Key::Envelope(std::string_view payloadType, std::string_view statement) const {
  const std::string pae = dsse::PAE(payloadType, statement);
  VASSIGN(auto sigs, Sign(pae));
  std::vector<dsse::Signature> list;
  list.push_back(dsse::Signature{ID(), B64(sigs.ed), "ed25519"});
  list.push_back(dsse::Signature{ID(), B64(sigs.ml), "ml-dsa-65"});
  return dsse::New(payloadType, statement, std::move(list)).Marshal();
}

// --- Making keys -----------------------------------------------------------------------------

Result<Key> Generate(std::string_view role, std::string_view name) {
  if (role != "root" && role != "signing") return Err("role " + Quote(role));
  std::array<uint8_t, 32> edSeed{}, mlSeed{};
  crypto::WipeOnExit wipeEd(edSeed), wipeML(mlSeed);
  VTRY(crypto::RandomBytes(edSeed));
  VTRY(crypto::RandomBytes(mlSeed));
  return FromSeeds(role, name, edSeed, mlSeed);
}

Result<Key> FromSeeds(std::string_view role, std::string_view name, std::span<const uint8_t> edSeed,
                      std::span<const uint8_t> mlSeed) {
  if (edSeed.size() != ed25519::kSeedSize) return Err("ed25519 seed");
  VASSIGN(auto ml, mldsa::KeyGen(mlSeed));
  VASSIGN(auto ed, ed25519::FromSeed(edSeed));

  auto s = std::make_shared<Key::State>();
  s->role = std::string(role);
  s->name = std::string(name);
  s->ed = ed.priv;
  std::copy(mlSeed.begin(), mlSeed.end(), s->mlSeed.begin());
  s->ml = std::move(ml.priv);
  s->mlPubKey = std::move(ml.pub);
  s->mlPub = ml.pubEncoding;
  s->edPub = ed.pub;
  s->id = ID(role, s->edPub, s->mlPub);
  return Key(std::move(s));
}

std::string ID(std::string_view role, std::span<const uint8_t> edPub, std::span<const uint8_t> mlPub) {
  crypto::Sha256Ctx h;
  h.update(edPub);
  h.update(mlPub);
  const crypto::Hash digest = h.final();
  const std::string body = Lower(Base32Encode(std::span<const uint8_t>(digest.data(), 20)));
  return (role == "root" ? "k_root_" : "k_") + body;
}

// --- Verifying -------------------------------------------------------------------------------

Status Verify(std::string_view message, std::span<const uint8_t> edSig, std::span<const uint8_t> mlSig,
              const PublicKey& pub) {
  if (edSig.empty() || mlSig.empty()) return Err("both signatures are required");
  const auto msg = AsBytes(message);
  const bool edOk = pub.edPrepared && ed25519::IsFormOf(*pub.edPrepared, pub.ed)
                        ? ed25519::Verify(*pub.edPrepared, msg, edSig)
                        : ed25519::Verify(pub.ed, msg, edSig);
  if (!edOk) return Err("ed25519");
  if (!pub.ml || !mldsa::Verify(*pub.ml, msg, mlSig)) return Err("ml-dsa-65");
  return {};
}

Result<PublicKey> ParsePublic(std::string_view role, std::string_view expectedID, std::span<const uint8_t> ed,
                              std::span<const uint8_t> ml) {
  if (ed.size() != kEdPublicSize) return Err("ed25519 public key");
  VASSIGN(auto mlKey, mldsa::ParsePublicKey(ml));
  std::string id = ID(role, ed, ml);
  if (!expectedID.empty() && expectedID != id) return Err("key id mismatch");
  PublicKey pub;
  pub.id = std::move(id);
  pub.role = std::string(role);
  std::copy(ed.begin(), ed.end(), pub.ed.begin());
  pub.ml = std::move(mlKey);
  pub.mlEncoding.assign(ml.begin(), ml.end());
  return pub;
}

Status VerifyEnvelope(const dsse::Envelope& env, const PublicKey& pub) {
  VASSIGN(const std::string pae, env.PAEBytes());
  const dsse::Signature* edSig = env.ByAlg("ed25519");
  if (!edSig) return Err("missing ed25519 signature");
  const dsse::Signature* mlSig = env.ByAlg("ml-dsa-65");
  if (!mlSig) return Err("missing ml-dsa-65 signature");
  if (edSig->keyid != pub.id || mlSig->keyid != pub.id) return Err("signature key id");
  VASSIGN(const Bytes edBytes, edSig->SigBytes());
  VASSIGN(const Bytes mlBytes, mlSig->SigBytes());
  return Verify(pae, edBytes, mlBytes, pub);
}

// --- Base64 ----------------------------------------------------------------------------------

std::string B64(std::span<const uint8_t> data) { return Base64Encode(data); }
Result<Bytes> B64Dec(std::string_view text) { return Base64Decode(text); }

}  // namespace velmo::keys
