// ML-DSA-65 key generation, hedged signing and verification of a short message, on the
// processor's own path (AVX2 where present) and on the portable one; SHAKE256 against
// OpenSSL's.
//
// The Google Benchmark cases come first; argument 2 is the processor's path with Keccak kept to
// AVX2 where AVX-512VL is present. Then, since the machine is shared and its load changes from
// second to second, a second part runs the paths in interleaved rounds and prints the medians
// and the ratio portable / native, with the load average before and after; "keccak avx2" is
// the native path with Keccak kept to AVX2. The number of rounds is VELMO_BENCH_ROUNDS (default
// 3000). bench/mldsa65_compare.sh compares two builds of this program.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "crypto/keccak.h"
#include "crypto/mldsa65.h"
#include "crypto/mldsa65_internal.h"

namespace {

using namespace velmo::crypto::mldsa65;
using velmo::crypto::keccak::Shake256;

// 59 bytes, the size the figures in the issue tracker were taken with.
constexpr std::string_view kMessage = "velmo benchmark message: a statement of 59 bytes, signed...";
static_assert(kMessage.size() == 59);

KeyPair FixedKey() {
  std::array<uint8_t, kSeedSize> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  return *KeyGen(seed);
}

// Selects the path for the benchmark's lifetime: range(0) == 1 forces the portable code, and
// range(0) == 2 the processor's path with Keccak kept to AVX2 (no AVX-512VL even where present).
struct PathScope {
  explicit PathScope(benchmark::State& state) {
    const bool portable = state.range(0) == 1;
    const bool avx2Only = state.range(0) == 2;
    internal::ForcePortable(portable);
    velmo::crypto::keccak::LimitToAvx2(avx2Only);
    state.SetLabel(portable ? "portable"
                            : !internal::UseAvx2() ? "portable (no avx2)"
                            : avx2Only             ? "avx2, keccak avx2 only"
                                                   : "avx2");
  }
  ~PathScope() {
    internal::ForcePortable(false);
    velmo::crypto::keccak::LimitToAvx2(false);
  }
};

void BM_KeyGen(benchmark::State& state) {
  PathScope path(state);
  std::array<uint8_t, kSeedSize> seed{};
  for (auto _ : state) {
    seed[0]++;
    auto kp = KeyGen(seed);
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_KeyGen)->Arg(0)->Arg(1)->Arg(2);

void BM_Sign(benchmark::State& state) {
  PathScope path(state);
  const KeyPair kp = FixedKey();
  for (auto _ : state) {
    auto sig = Sign(*kp.priv, velmo::AsBytes(kMessage));
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Sign)->Arg(0)->Arg(1)->Arg(2);

void BM_Verify(benchmark::State& state) {
  PathScope path(state);
  const KeyPair kp = FixedKey();
  const auto sig = *Sign(*kp.priv, velmo::AsBytes(kMessage));
  for (auto _ : state) {
    bool ok = Verify(*kp.pub, velmo::AsBytes(kMessage), sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1)->Arg(2);

void BM_ParsePublicKey(benchmark::State& state) {
  PathScope path(state);
  const KeyPair kp = FixedKey();
  for (auto _ : state) {
    auto pk = ParsePublicKey(kp.pubEncoding);
    benchmark::DoNotOptimize(pk);
  }
}
BENCHMARK(BM_ParsePublicKey)->Arg(0)->Arg(1)->Arg(2);

// What a log server pays per submission: decode the key, then verify.
void BM_ParseAndVerify(benchmark::State& state) {
  PathScope path(state);
  const KeyPair kp = FixedKey();
  const auto sig = *Sign(*kp.priv, velmo::AsBytes(kMessage));
  for (auto _ : state) {
    auto pk = ParsePublicKey(kp.pubEncoding);
    bool ok = Verify(**pk, velmo::AsBytes(kMessage), sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ParseAndVerify)->Arg(0)->Arg(1)->Arg(2);

constexpr size_t kShakeOut = 5 * 1024;

void BM_Shake256_5K(benchmark::State& state) {
  std::vector<uint8_t> out(kShakeOut);
  for (auto _ : state) {
    Shake256::Hash(velmo::AsBytes(kMessage), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShakeOut));
}
BENCHMARK(BM_Shake256_5K);

const EVP_MD* OpenSslShake256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  return md;
}

// OpenSSL's one-shot XOF: a reused context, init, update, final.
void OpenSslShake(EVP_MD_CTX* ctx, std::span<uint8_t> out) {
  if (EVP_DigestInit_ex(ctx, OpenSslShake256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, kMessage.data(), kMessage.size()) != 1 ||
      EVP_DigestFinalXOF(ctx, out.data(), out.size()) != 1)
    std::abort();
}

void BM_OpenSslShake256_5K(benchmark::State& state) {
  std::vector<uint8_t> out(kShakeOut);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    OpenSslShake(ctx, out);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShakeOut));
}
BENCHMARK(BM_OpenSslShake256_5K);

// --- Interleaved rounds -----------------------------------------------------------------------

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  std::getline(f, line);
  return line;
}

double Micros(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void InterleavedRounds() {
  int rounds = 3000;
  if (const char* env = std::getenv("VELMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  std::printf("\nInterleaved rounds: %d, message %zu bytes, load average before: %s\n", rounds,
              kMessage.size(), LoadAverage().c_str());
  const KeyPair kp = FixedKey();
  const auto sig = *Sign(*kp.priv, velmo::AsBytes(kMessage));
  std::array<uint8_t, kSeedSize> seed{};
  std::vector<uint8_t> out(kShakeOut);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();

  struct Op {
    const char* name;
    std::function<void()> run;
    std::vector<double> t[3];  // [0] native path, [1] portable, [2] native with Keccak on AVX2 only
  };
  Op ops[] = {
      {"keygen", [&] { seed[0]++; benchmark::DoNotOptimize(KeyGen(seed)); }, {}},
      {"sign", [&] { benchmark::DoNotOptimize(Sign(*kp.priv, velmo::AsBytes(kMessage))); }, {}},
      {"parse + verify",
       [&] {
         auto pk = ParsePublicKey(kp.pubEncoding);
         if (!Verify(**pk, velmo::AsBytes(kMessage), sig)) std::abort();
       },
       {}},
      {"verify", [&] { if (!Verify(*kp.pub, velmo::AsBytes(kMessage), sig)) std::abort(); }, {}},
  };
  std::vector<double> ours, openssl;
  for (int r = 0; r < rounds; ++r) {
    for (Op& op : ops) {
      for (int p = 0; p < 3; ++p) {
        // Rotate which path goes first, so none always runs on a warm cache.
        const int path = (p + r) % 3;
        internal::ForcePortable(path == 1);
        velmo::crypto::keccak::LimitToAvx2(path == 2);
        op.t[path].push_back(Micros(op.run));
      }
    }
    internal::ForcePortable(false);
    velmo::crypto::keccak::LimitToAvx2(false);
    ours.push_back(Micros([&] { Shake256::Hash(velmo::AsBytes(kMessage), out); }));
    openssl.push_back(Micros([&] { OpenSslShake(ctx, out); }));
  }
  EVP_MD_CTX_free(ctx);

  std::printf("%-16s %12s %12s %12s %8s   (medians, microseconds; native path: %s)\n", "operation",
              "native", "keccak avx2", "portable", "ratio", internal::UseAvx2() ? "avx2" : "portable");
  for (Op& op : ops) {
    const double a = Median(op.t[0]), c = Median(op.t[2]), b = Median(op.t[1]);
    std::printf("%-16s %12.1f %12.1f %12.1f %7.2fx\n", op.name, a, c, b, b / a);
  }
  const double a = Median(ours), b = Median(openssl);
  std::printf("%-16s %12.2f %12.2f %7.2fx   (ours, OpenSSL; %zu-byte output)\n", "shake256 5K", a, b, b / a,
              kShakeOut);
  std::printf("load average after: %s\n", LoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("load average: %s\n", LoadAverage().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  InterleavedRounds();
  return 0;
}
