// The program that tests/hardening/ct_memcheck.sh runs under valgrind's memcheck: key
// generation, signing and a key-file round trip, on both ML-DSA-65 code paths, with the seeds
// marked undefined. Memcheck then reports every branch and every memory address that depends on
// them; the code marks as defined only what it makes public by design (base/ct.h). Exits 0 when
// every step worked; the memcheck findings are the script's to count.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <string>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/encoding_secret.h"
#include "crypto/mldsa65_internal.h"
#include "keys/keyfile.h"
#include "keys/keys.h"

namespace {

using namespace velmo;

bool fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "ct_driver: %s: %s\n", what, why.c_str());
  return false;
}

bool run(const char* path) {
  std::array<uint8_t, 32> edSeed{}, mlSeed{};
  for (size_t i = 0; i < 32; i++) {
    edSeed[i] = static_cast<uint8_t>(7 * i + 1);
    mlSeed[i] = static_cast<uint8_t>(13 * i + 5);
  }
  ct::Secret(edSeed.data(), edSeed.size());
  ct::Secret(mlSeed.data(), mlSeed.size());

  // Key generation from the seeds, and signing.
  auto key = keys::FromSeeds("signing", "ct", edSeed, mlSeed);
  if (!key) return fail(path, "key generation: " + key.error().msg);
  const std::string message = "a statement to sign";
  auto sigs = key->Sign(message);
  if (!sigs) return fail(path, "signing: " + sigs.error().msg);
  if (auto ok = keys::Verify(message, sigs->ed, sigs->ml, key->Public()); !ok)
    return fail(path, "verification: " + ok.error().msg);

  // The key file both ways (a small scrypt cost: scrypt's own memory access follows the
  // passphrase by design, and the passphrase is not what this run marks).
  auto file = keys::EncryptKey(*key, "correct horse", 1024, 8, 1);
  if (!file) return fail(path, "key file: " + file.error().msg);
  auto back = keys::DecryptKey(*file, "correct horse");
  if (!back) return fail(path, "key file read: " + back.error().msg);
  if (back->ID() != key->ID()) return fail(path, "key file read: another key");
  auto again = back->Sign(message);
  if (!again || !keys::Verify(message, again->ed, again->ml, key->Public()))
    return fail(path, "signing with the key read back");

  // Hexadecimal and base64 of secret bytes, read back.
  const std::string hex = HexEncode(edSeed);
  auto fromHex = HexDecode(hex);
  const std::string b64 = Base64EncodeSecret(mlSeed);
  auto fromB64 = Base64DecodeSecret(b64);
  if (!fromHex || !fromB64) return fail(path, "encodings of secret bytes");
  return true;
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) std::fprintf(stderr, "ct_driver: not under valgrind; nothing is checked\n");
  bool ok = true;
  velmo::crypto::mldsa65::internal::ForcePortable(false);
  ok &= run("default path");
  velmo::crypto::mldsa65::internal::ForcePortable(true);
  ok &= run("portable path");
  return ok ? 0 : 1;
}
