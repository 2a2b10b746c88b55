#include "statement/claim.h"

#include <charconv>

#include "canon/canon.h"
#include "json/json.h"
#include "statement/statement.h"

namespace velmo::statement {
namespace {

bool lowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

constexpr size_t kMaxArtifactManifest = 64 * 1024;

}  // namespace

Result<Challenge> ParseChallenge(std::string_view text) {
  auto bad = [] { return Err("challenge: not of the form c1.<expiry>.<nonce>.<mac>"); };
  if (!text.starts_with("c1.")) return bad();
  text.remove_prefix(3);
  const size_t a = text.find('.');
  if (a == std::string_view::npos || a == 0 || a > 12) return bad();
  const std::string_view exp = text.substr(0, a);
  if (exp.size() > 1 && exp[0] == '0') return bad();
  Challenge c;
  for (char ch : exp)
    if (ch < '0' || ch > '9') return bad();
  auto [p, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), c.Expires);
  if (ec != std::errc() || p != exp.data() + exp.size()) return bad();
  text.remove_prefix(a + 1);
  if (text.size() != 32 + 1 + 64 || text[32] != '.') return bad();
  c.Nonce = std::string(text.substr(0, 32));
  c.Mac = std::string(text.substr(33));
  if (!lowerHex(c.Nonce, 32) || !lowerHex(c.Mac, 64)) return bad();
  return c;
}

std::string FormatChallenge(const Challenge& c) {
  return "c1." + std::to_string(c.Expires) + "." + c.Nonce + "." + c.Mac;
}

std::string ChallengeMacInput(std::string_view repo, std::string_view rootID, int64_t expires, std::string_view nonce) {
  std::string s = "velmo claim challenge\n";
  s.append(repo).append("\n").append(rootID).append("\n").append(std::to_string(expires)).append("\n").append(nonce);
  return s;
}

std::string ClaimTag(const Challenge& c) { return kClaimTagPrefix + c.Nonce; }

Result<ClaimArtifact> BuildClaimArtifact(std::string_view repo, std::string_view rootID, std::string_view challenge) {
  ClaimArtifact a;
  a.config = "{}";
  a.configDigest = Hash(a.config);
  json::Value layer = json::Value::Object();
  layer.add("challenge", json::Value::String(std::string(challenge)))
      .add("repo", json::Value::String(std::string(repo)))
      .add("root_id", json::Value::String(std::string(rootID)));
  VASSIGN(a.layer, canon::Bytes(layer));
  a.layerDigest = Hash(a.layer);

  auto descriptor = [](const char* type, const std::string& digest, size_t size) {
    json::Value d = json::Value::Object();
    d.add("mediaType", json::Value::String(type))
        .add("digest", json::Value::String(digest))
        .add("size", json::Value::Uint(size));
    return d;
  };
  json::Value annotations = json::Value::Object();
  annotations.add(kAnnotationChallenge, json::Value::String(std::string(challenge)))
      .add(kAnnotationRepo, json::Value::String(std::string(repo)))
      .add(kAnnotationRoot, json::Value::String(std::string(rootID)));
  json::Value layers = json::Value::Array();
  layers.push(descriptor(kClaimLayerType, a.layerDigest, a.layer.size()));
  json::Value m = json::Value::Object();
  m.add("schemaVersion", json::Value::Int(2))
      .add("mediaType", json::Value::String(kOciManifestType))
      .add("artifactType", json::Value::String(kClaimArtifactType))
      .add("config", descriptor(kOciEmptyType, a.configDigest, a.config.size()))
      .add("layers", std::move(layers))
      .add("annotations", std::move(annotations));
  a.manifest = json::Write(m);
  a.manifestDigest = Hash(a.manifest);
  return a;
}

Status CheckClaimArtifact(std::string_view manifest, std::string_view repo, std::string_view rootID,
                          std::string_view challenge) {
  auto notManifest = [] { return Err("the artifact is not an OCI image manifest"); };
  if (manifest.size() > kMaxArtifactManifest) return notManifest();
  auto v = json::Parse(manifest);
  if (!v || v->kind != json::Kind::Object) return notManifest();
  const json::Value* mt = v->find("mediaType");
  const json::Value* sv = v->find("schemaVersion");
  if (!mt || mt->kind != json::Kind::String || mt->text != kOciManifestType) return notManifest();
  if (!sv || sv->kind != json::Kind::Number || sv->text != "2") return notManifest();
  const json::Value* ann = v->find("annotations");
  auto member = [&](const char* name) -> std::string {
    if (!ann || ann->kind != json::Kind::Object) return "(none)";
    const json::Value* m = ann->find(name);
    if (!m || m->kind != json::Kind::String) return "(none)";
    return m->text;
  };
  const std::string r = member(kAnnotationRepo), k = member(kAnnotationRoot), c = member(kAnnotationChallenge);
  if (r != repo) return Err("the artifact names repository " + r + ", not " + std::string(repo));
  if (k != rootID) return Err("the artifact names root " + k + ", not " + std::string(rootID));
  if (c != challenge) return Err("the artifact names challenge " + c + ", not " + std::string(challenge));
  return {};
}

}  // namespace velmo::statement
