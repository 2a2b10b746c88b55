#include "crypto/mldsa65.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/keccak.h"
#include "crypto/mldsa65_internal.h"
#include "crypto/sha256.h"

namespace velmo::crypto {
namespace {

Bytes Hex(std::string_view s) {
  auto b = HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes{};
}

std::string ToHex(std::span<const uint8_t> b) { return HexEncode(b); }

// --- SHAKE ------------------------------------------------------------------------------------

TEST(Shake, KnownAnswers) {
  struct Case {
    const char* name;
    size_t rate;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"shake128 empty", keccak::kShake128Rate, "",
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"shake128 abc", keccak::kShake128Rate, "abc",
       "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      {"shake256 empty", keccak::kShake256Rate, "",
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {"shake256 abc", keccak::kShake256Rate, "abc",
       "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"
       "d5a15bef186a5386c75744c0527e1faa9f8726e462a12a4feb06bd8801e751e4"},
  };
  for (const auto& c : cases) {
    keccak::Xof x(c.rate);
    x.absorb(AsBytes(c.in));
    Bytes out(c.want.size() / 2);
    x.squeeze(out);
    EXPECT_EQ(ToHex(out), c.want) << c.name;
  }
}

Bytes OpenSslShake(bool is128, std::span<const uint8_t> in, size_t outLen) {
  Bytes out(outLen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, is128 ? EVP_shake128() : EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Inputs and outputs cut into random pieces, across block boundaries, must give the same stream
// as one-shot hashing by an independent implementation.
TEST(Shake, PiecewiseMatchesOneShot) {
  std::mt19937 rng(7);
  for (bool is128 : {true, false}) {
    const size_t rate = is128 ? keccak::kShake128Rate : keccak::kShake256Rate;
    for (size_t inLen : {size_t{0}, size_t{1}, rate - 1, rate, rate + 1, 3 * rate + 5, size_t{1000}}) {
      Bytes in(inLen);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      const size_t outLen = 2 * rate + 17;
      const Bytes want = OpenSslShake(is128, in, outLen);

      keccak::Xof x(rate);
      for (size_t pos = 0; pos < inLen;) {
        size_t n = std::min<size_t>(rng() % (rate + 3), inLen - pos);
        x.absorb(std::span<const uint8_t>(in.data() + pos, n));
        pos += n;
      }
      Bytes got(outLen);
      for (size_t pos = 0; pos < outLen;) {
        size_t n = std::min<size_t>(1 + rng() % (rate + 3), outLen - pos);
        x.squeeze(std::span<uint8_t>(got.data() + pos, n));
        pos += n;
      }
      EXPECT_EQ(ToHex(got), ToHex(want)) << (is128 ? "shake128 " : "shake256 ") << inLen;

      Bytes oneShot(outLen);
      if (is128)
        keccak::Shake128::Hash(in, oneShot);
      else
        keccak::Shake256::Hash(in, oneShot);
      EXPECT_EQ(ToHex(oneShot), ToHex(want));
    }
  }
}

// --- Test vectors -----------------------------------------------------------------------------

// Just enough of a JSON reader for the vector file: objects, arrays, plain strings, booleans.
struct Node {
  std::string text;  // string contents, or "true"/"false"
  std::vector<Node> items;
  std::map<std::string, Node> members;
  const Node& operator[](const std::string& k) const { return members.at(k); }
};

class MiniJson {
 public:
  explicit MiniJson(std::string s) : s_(std::move(s)) {}
  Node Read() {
    Skip();
    Node n;
    char ch = s_.at(i_);
    if (ch == '{') {
      ++i_;
      for (Skip(); s_.at(i_) != '}'; Skip()) {
        std::string key = Str();
        Skip();
        Expect(':');
        n.members[key] = Read();
        Skip();
        if (s_.at(i_) == ',') ++i_;
      }
      ++i_;
    } else if (ch == '[') {
      ++i_;
      for (Skip(); s_.at(i_) != ']'; Skip()) {
        n.items.push_back(Read());
        Skip();
        if (s_.at(i_) == ',') ++i_;
      }
      ++i_;
    } else if (ch == '"') {
      n.text = Str();
    } else {
      while (i_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[i_]))) n.text += s_[i_++];
    }
    return n;
  }

 private:
  void Skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void Expect(char c) {
    if (s_.at(i_) != c) ADD_FAILURE() << "bad json at " << i_;
    ++i_;
  }
  std::string Str() {
    Expect('"');
    size_t end = s_.find('"', i_);
    std::string out = s_.substr(i_, end - i_);
    i_ = end + 1;
    return out;
  }
  std::string s_;
  size_t i_ = 0;
};

const Node& Vectors() {
  static const Node root = [] {
    std::ifstream f(VELMO_TESTDATA "/mldsa65.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return MiniJson(ss.str()).Read();
  }();
  return root;
}

using namespace mldsa65;

// Runs the vector tests on the processor's own path, on the same with Keccak kept to AVX2
// (which differs where AVX-512VL is present: there the AVX2 permutation would otherwise not run
// inside ML-DSA at all), and on the portable one.
struct Path {
  bool portable;
  bool keccakAvx2Only;
  const char* name;
};
constexpr Path kPaths[] = {
    {false, false, "native"}, {false, true, "native, keccak avx2"}, {true, false, "portable"}};

struct ForcePath {
  explicit ForcePath(const Path& path) {
    mldsa65::internal::ForcePortable(path.portable);
    keccak::LimitToAvx2(path.keccakAvx2Only);
  }
  ~ForcePath() {
    mldsa65::internal::ForcePortable(false);
    keccak::LimitToAvx2(false);
  }
};

KeyPair MustKeyGen(std::span<const uint8_t> seed) {
  auto kp = KeyGen(seed);
  EXPECT_TRUE(kp.has_value());
  return *kp;
}

TEST(MlDsa65, KeyGenVectors) {
  for (const Path& path : kPaths) {
    ForcePath force(path);
    const auto& cases = Vectors()["keygen"].items;
    ASSERT_EQ(cases.size(), 8u);
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      auto kp = MustKeyGen(Hex(c["seed"].text));
      EXPECT_EQ(ToHex(kp.pubEncoding), c["pk"].text) << path.name << " case " << i;
      Bytes sk = PrivateKeyEncoding(*kp.priv);
      EXPECT_EQ(sk.size(), kPrivateKeySize);
      EXPECT_EQ(ToHex(Sha256(sk)), c["sk_sha256"].text) << path.name << " case " << i;
      // The parsed encoding must be as good as the generated key for verification.
      auto pk = ParsePublicKey(kp.pubEncoding);
      ASSERT_TRUE(pk.has_value());
      const std::string msg = "round trip";
      auto sig = SignWithRnd(*kp.priv, AsBytes(msg), std::array<uint8_t, 32>{});
      ASSERT_TRUE(sig.has_value());
      EXPECT_TRUE(Verify(**pk, AsBytes(msg), *sig));
      EXPECT_TRUE(Verify(*kp.pub, AsBytes(msg), *sig));
    }
  }
}

TEST(MlDsa65, SignVectors) {
  for (const Path& path : kPaths) {
    ForcePath force(path);
    const auto& cases = Vectors()["sign"].items;
    ASSERT_EQ(cases.size(), 16u);
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      auto kp = MustKeyGen(Hex(c["seed"].text));
      Bytes msg = Hex(c["msg"].text);
      Bytes rnd = Hex(c["rnd"].text);
      ASSERT_EQ(rnd.size(), 32u);
      auto sig = SignWithRnd(*kp.priv, msg, std::span<const uint8_t, 32>(rnd.data(), 32));
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(sig->size(), kSignatureSize);
      EXPECT_EQ(ToHex(*sig), c["sig"].text) << path.name << " case " << i << " msg bytes " << msg.size();
      EXPECT_TRUE(Verify(*kp.pub, msg, *sig)) << path.name << " case " << i;
    }
  }
}

TEST(MlDsa65, VerifyVectors) {
  for (const Path& path : kPaths) {
    ForcePath force(path);
    const auto& cases = Vectors()["verify"].items;
    ASSERT_EQ(cases.size(), 10u);
    for (const auto& c : cases) {
      Bytes pkBytes = Hex(c["pk"].text);
      auto pk = ParsePublicKey(pkBytes);
      ASSERT_TRUE(pk.has_value()) << path.name << " " << c["why"].text;
      EXPECT_EQ(Verify(**pk, Hex(c["msg"].text), Hex(c["sig"].text)), c["valid"].text == "true")
          << path.name << " " << c["why"].text;
    }
  }
}

// --- Behaviour around the vectors -------------------------------------------------------------

class MlDsa65Key : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes seed(32);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    kp_ = MustKeyGen(seed);
    auto sig = SignWithRnd(*kp_.priv, AsBytes(msg_), std::array<uint8_t, 32>{});
    ASSERT_TRUE(sig.has_value());
    sig_ = *sig;
    ASSERT_TRUE(Verify(*kp_.pub, AsBytes(msg_), sig_));
  }

  // Offsets of the signature's parts.
  static constexpr size_t kZ = 48;
  static constexpr size_t kHint = 48 + 5 * 640;  // 55 positions, then 6 counts
  static constexpr int kOmega = 55;

  bool VerifySig(const Bytes& sig) const { return Verify(*kp_.pub, AsBytes(msg_), sig); }

  KeyPair kp_;
  std::string msg_ = "velmo test message";
  Bytes sig_;
};

TEST_F(MlDsa65Key, WrongLengthsAreRefused) {
  for (size_t n : {size_t{0}, size_t{31}, size_t{33}, size_t{64}}) {
    auto r = KeyGen(Bytes(n, 1));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().msg, "ml-dsa-65 seed must be 32 bytes");
  }
  for (size_t n : {size_t{0}, kPublicKeySize - 1, kPublicKeySize + 1}) {
    Bytes enc(kp_.pubEncoding.begin(), kp_.pubEncoding.end());
    enc.resize(n);
    auto r = ParsePublicKey(enc);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().msg, "ml-dsa-65 public key must be 1952 bytes");
  }
  for (size_t n : {size_t{0}, kSignatureSize - 1, kSignatureSize + 1, 2 * kSignatureSize}) {
    Bytes sig = sig_;
    sig.resize(n);
    EXPECT_FALSE(VerifySig(sig)) << n;
  }
}

TEST_F(MlDsa65Key, FlippedBitsFail) {
  // One bit in each part of the signature: challenge, z, hint positions, hint counts.
  for (size_t pos : {size_t{0}, size_t{47}, kZ, kZ + 1234, kHint - 1, kHint, kHint + kOmega + 5}) {
    Bytes sig = sig_;
    sig[pos] ^= 0x01;
    EXPECT_FALSE(VerifySig(sig)) << "signature byte " << pos;
  }
  std::string msg = msg_;
  msg[3] ^= 0x20;
  EXPECT_FALSE(Verify(*kp_.pub, AsBytes(msg), sig_));
  EXPECT_FALSE(Verify(*kp_.pub, AsBytes(msg_ + "x"), sig_));
  EXPECT_FALSE(Verify(*kp_.pub, {}, sig_));
  for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, size_t{1000}, kPublicKeySize - 1}) {
    Bytes enc(kp_.pubEncoding.begin(), kp_.pubEncoding.end());
    enc[pos] ^= 0x80;
    auto pk = ParsePublicKey(enc);
    ASSERT_TRUE(pk.has_value());
    EXPECT_FALSE(Verify(**pk, AsBytes(msg_), sig_)) << "public key byte " << pos;
  }
}

// Encodings of the hint that decode to the same set of positions must still be refused, since
// a signature has exactly one valid encoding.
TEST_F(MlDsa65Key, MalformedHintsFail) {
  const uint8_t* counts = sig_.data() + kHint + kOmega;
  const int total = counts[5];
  ASSERT_GT(total, 1) << "pick a message whose signature has at least two hints";

  // Find a polynomial with at least two positions, to swap them.
  int first = 0, swapAt = -1;
  for (int i = 0; i < 6 && swapAt < 0; ++i) {
    if (counts[i] - first >= 2) swapAt = first;
    first = counts[i];
  }
  if (swapAt >= 0) {
    Bytes sig = sig_;
    std::swap(sig[kHint + swapAt], sig[kHint + swapAt + 1]);
    EXPECT_FALSE(VerifySig(sig)) << "positions out of order";
    sig = sig_;
    sig[kHint + swapAt + 1] = sig[kHint + swapAt];
    EXPECT_FALSE(VerifySig(sig)) << "repeated position";
  }
  if (total < kOmega) {
    Bytes sig = sig_;
    sig[kHint + total] = 1;  // padding after the last position must be zero
    EXPECT_FALSE(VerifySig(sig)) << "non-zero padding";
  }
  {
    Bytes sig = sig_;
    sig[kHint + kOmega + 5] = kOmega + 1;  // count above omega
    EXPECT_FALSE(VerifySig(sig)) << "count above omega";
    sig = sig_;
    sig[kHint + kOmega + 5] = 0xFF;
    EXPECT_FALSE(VerifySig(sig)) << "count far above omega";
  }
  {
    Bytes sig = sig_;
    sig[kHint + kOmega + 0] = static_cast<uint8_t>(total);  // counts must not decrease
    if (counts[0] != total) {
      EXPECT_FALSE(VerifySig(sig)) << "decreasing counts";
    }
  }
}

TEST_F(MlDsa65Key, OutOfBoundZFails) {
  // z coefficients are stored as gamma1 - z in 20 bits; the smallest code refused is
  // gamma1 - (gamma1 - beta) = beta, i.e. z = gamma1 - beta, and the largest 2^20 - 1.
  for (uint32_t code : {196u, 0u, (1u << 20) - 1}) {
    Bytes sig = sig_;
    sig[kZ] = static_cast<uint8_t>(code);
    sig[kZ + 1] = static_cast<uint8_t>(code >> 8);
    sig[kZ + 2] = static_cast<uint8_t>((sig[kZ + 2] & 0xF0) | ((code >> 16) & 0x0F));
    EXPECT_FALSE(VerifySig(sig)) << code;
  }
}

TEST_F(MlDsa65Key, HedgedSigningVerifiesAndVaries) {
  auto a = Sign(*kp_.priv, AsBytes(msg_));
  auto b = Sign(*kp_.priv, AsBytes(msg_));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifySig(*a));
  EXPECT_TRUE(VerifySig(*b));
  // With rnd fixed, signing is a function of key and message.
  auto c = SignWithRnd(*kp_.priv, AsBytes(msg_), std::array<uint8_t, 32>{});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, sig_);
}

TEST_F(MlDsa65Key, LongAndEmptyMessages) {
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  for (const Bytes& m : {Bytes{}, big}) {
    auto sig = Sign(*kp_.priv, m);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(Verify(*kp_.pub, m, *sig)) << m.size();
  }
  // A signature of one key does not verify under another.
  auto other = MustKeyGen(Bytes(32, 0xAB));
  EXPECT_FALSE(Verify(*other.pub, AsBytes(msg_), sig_));
}

}  // namespace
}  // namespace velmo::crypto
