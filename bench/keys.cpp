// Hybrid keys: Ed25519 signing and verification alone, the hybrid Sign and Verify, and reading
// key files, whose cost is almost all scrypt.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "crypto/scrypt.h"
#include "keys/keyfile.h"
#include "keys/keys.h"

namespace {

using namespace velmo;

constexpr std::string_view kMessage = "velmo benchmark message: a statement of about a hundred bytes "
                                      "as signed envelopes carry them";
constexpr std::string_view kPassphrase = "correct horse battery";

keys::Key fixedKey() {
  const Bytes ed(32, 1), ml(32, 2);
  return keys::FromSeeds("signing", "bench", ed, ml).value();
}

void BM_Ed25519Sign(benchmark::State& state) {
  const Bytes seed(32, 1);
  const auto kp = crypto::ed25519::FromSeed(seed).value();
  for (auto _ : state) {
    auto sig = crypto::ed25519::Sign(kp.priv, AsBytes(kMessage));
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const Bytes seed(32, 1);
  const auto kp = crypto::ed25519::FromSeed(seed).value();
  const auto sig = crypto::ed25519::Sign(kp.priv, AsBytes(kMessage)).value();
  for (auto _ : state) {
    bool ok = crypto::ed25519::Verify(kp.pub, AsBytes(kMessage), sig);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify);

// The same with the key prepared once (decoded, with its tables), as the log's key cache holds it.
void BM_Ed25519VerifyPrepared(benchmark::State& state) {
  const Bytes seed(32, 1);
  const auto kp = crypto::ed25519::FromSeed(seed).value();
  const auto sig = crypto::ed25519::Sign(kp.priv, AsBytes(kMessage)).value();
  const auto key = crypto::ed25519::Prepare(kp.pub);
  for (auto _ : state) {
    bool ok = crypto::ed25519::Verify(*key, AsBytes(kMessage), sig);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519VerifyPrepared);

void BM_Ed25519Prepare(benchmark::State& state) {
  const Bytes seed(32, 1);
  const auto kp = crypto::ed25519::FromSeed(seed).value();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519::Prepare(kp.pub));
}
BENCHMARK(BM_Ed25519Prepare);

void BM_HybridFromSeeds(benchmark::State& state) {
  const Bytes ed(32, 1), ml(32, 2);
  for (auto _ : state) {
    auto k = keys::FromSeeds("signing", "bench", ed, ml);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_HybridFromSeeds);

void BM_HybridSign(benchmark::State& state) {
  const keys::Key key = fixedKey();
  for (auto _ : state) {
    auto sigs = key.Sign(kMessage);
    benchmark::DoNotOptimize(sigs);
  }
}
BENCHMARK(BM_HybridSign);

void BM_HybridVerify(benchmark::State& state) {
  const keys::Key key = fixedKey();
  const keys::PublicKey pub = key.Public();
  const keys::Signatures sigs = key.Sign(kMessage).value();
  for (auto _ : state) {
    auto st = keys::Verify(kMessage, sigs.ed, sigs.ml, pub);
    if (!st) state.SkipWithError("signatures did not verify");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_HybridVerify);

void BM_ParsePublic(benchmark::State& state) {
  const keys::PublicKey pub = fixedKey().Public();
  for (auto _ : state) {
    auto p = keys::ParsePublic("signing", pub.id, pub.ed, pub.mlEncoding);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParsePublic);

// Reading a key file of the standard cost (N = 32768, r = 8, p = 1: 32 MiB), from memory so
// that only the derivation, the opening and the rebuilding of the key are measured.
void BM_ReadKeyFile(benchmark::State& state) {
  const Bytes file = keys::EncryptKey(fixedKey(), kPassphrase).value();
  for (auto _ : state) {
    auto k = keys::DecryptKey(file, kPassphrase);
    if (!k) state.SkipWithError(k.error().msg.c_str());
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_ReadKeyFile)->Unit(benchmark::kMillisecond);

// scrypt alone at r = 8, p = 1 for N from 2^14 up to 2^19, the largest N the reader accepts at
// r = 8 (the 1 GiB bound counts the blocks as well as the 128·r·N vector).
void BM_Scrypt(benchmark::State& state) {
  const uint64_t N = uint64_t{1} << state.range(0);
  const Bytes salt(16, 3);
  for (auto _ : state) {
    auto key = crypto::scrypt::Derive(kPassphrase, salt, N, 8, 1);
    if (!key) state.SkipWithError(key.error().msg.c_str());
    benchmark::DoNotOptimize(key);
  }
  state.counters["MiB"] = static_cast<double>(crypto::scrypt::MemoryNeeded(N, 8, 1)) / (1 << 20);
}
BENCHMARK(BM_Scrypt)->DenseRange(14, 19, 1)->Unit(benchmark::kMillisecond);

}  // namespace
