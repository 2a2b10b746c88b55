#include "keys/keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "crypto/aead.h"
#include "crypto/random.h"
#include "crypto/scrypt.h"
#include "json/json.h"
#include "keys/keys.h"
#include "testdata.h"

namespace velmo::keys {
namespace {

namespace fs = std::filesystem;
using testing::HybridData;
using testing::ReadFile;

const char kPassphrase[] = "correct horse battery";

Key signingKey() {
  const auto& c = HybridData().keys[1];
  return FromSeeds(c.role, c.name, B64Dec(c.edSeed).value(), B64Dec(c.mlSeed).value()).value();
}

template <class T>
void expectErr(const Result<T>& r, std::string_view msg, std::string_view what = "") {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().msg, msg) << what;
}

// A key file made by hand from the layout, with any plaintext, so that the reader can be fed
// plaintexts that the writer never makes. Small scrypt cost to stay fast.
Bytes sealByHand(std::string_view plaintext, std::string_view passphrase, uint32_t N = 1024) {
  const std::string_view head = "VELMOKEY1\n";
  Bytes file(head.begin(), head.end());
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 24> nonce{};
  EXPECT_TRUE(crypto::RandomBytes(salt));
  EXPECT_TRUE(crypto::RandomBytes(nonce));
  file.insert(file.end(), salt.begin(), salt.end());
  for (int i = 0; i < 4; i++) file.push_back(static_cast<uint8_t>(N >> (8 * i)));
  file.push_back(8);
  file.push_back(0);
  file.push_back(1);
  file.insert(file.end(), nonce.begin(), nonce.end());
  auto key = crypto::scrypt::Derive(passphrase, salt, N, 8, 1).value();
  auto sealed = crypto::aead::Seal(key, nonce, AsBytes(plaintext), AsBytes("VELMOKEY1")).value();
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "velmo-keyfile-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// --- Files from the independent writer ----------------------------------------------------------

TEST(KeyFile, ReadsIndependentFiles) {
  struct Case {
    const char* file;
    const char* id;
    const char* role;
  };
  const Case cases[] = {
      {"acme.root.key", "k_root_odhxobigxzpyw3d5pyvmze52wkjlkaeo", "root"},  // N = 16384
      {"acme.key", "k_qskb2ia2ioii3f6j4jiop6f5offqmjgw", "signing"},         // N = 32768
  };
  for (const Case& c : cases) {
    auto k = ReadEncrypted(std::string(VELMO_TESTDATA) + "/keyfiles/" + c.file, kPassphrase);
    ASSERT_TRUE(k) << c.file << ": " << k.error().msg;
    EXPECT_EQ(k->ID(), c.id);
    EXPECT_EQ(k->Role(), c.role);
    EXPECT_EQ(k->Name(), "acme");
  }
  expectErr(ReadEncrypted(std::string(VELMO_TESTDATA) + "/keyfiles/acme.root.key", "correct horse battery "),
            "wrong password or damaged key file");
}

TEST(KeyFile, MissingFile) {
  TempDir dir;
  const std::string path = (dir.path / "absent.key").string();
  expectErr(ReadEncrypted(path, kPassphrase), "open " + path + ": no such file or directory");
}

// --- Writing ------------------------------------------------------------------------------------

TEST(KeyFile, WriteLayoutAndPlaintext) {
  TempDir dir;
  const std::string path = (dir.path / "acme.key").string();
  const Key key = signingKey();
  ASSERT_TRUE(WriteEncrypted(path, key, kPassphrase));
  const std::string file = ReadFile(path);
  const auto& c = HybridData().keys[1];
  const std::string plaintext = "{\"role\":\"signing\",\"name\":\"acme\",\"ed_seed\":\"" + c.edSeed +
                                "\",\"ml_seed\":\"" + c.mlSeed + "\"}";
  ASSERT_EQ(file.size(), 57 + plaintext.size() + 16);
  EXPECT_EQ(file.substr(0, 10), "VELMOKEY1\n");
  EXPECT_EQ(file.substr(26, 7), std::string("\x00\x80\x00\x00\x08\x00\x01", 7));  // N, r, p

  // Open it by hand from the layout: scrypt over the header's salt, the nine bytes as aad.
  const auto b = AsBytes(file);
  auto cipherKey = crypto::scrypt::Derive(kPassphrase, b.subspan(10, 16), 32768, 8, 1).value();
  auto opened = crypto::aead::Open(cipherKey, b.subspan<33, 24>(), b.subspan(57), AsBytes("VELMOKEY1"));
  ASSERT_TRUE(opened) << opened.error().msg;
  EXPECT_EQ(AsText(*opened), plaintext);
}

TEST(KeyFile, WriteReplacesWithMode0600) {
  TempDir dir;
  const std::string path = (dir.path / "acme.key").string();
  {
    std::ofstream old(path);
    old << "an older file";
  }
  fs::permissions(path, fs::perms(0644));
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the umask
  const Status st = WriteEncrypted(path, signingKey(), kPassphrase);
  ::umask(oldMask);
  ASSERT_TRUE(st) << st.error().msg;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path).substr(0, 8), "VELMOKEY");
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(KeyFile, EmptyPasswordWritesNothing) {
  TempDir dir;
  const std::string path = (dir.path / "acme.key").string();
  expectErr(WriteEncrypted(path, signingKey(), ""), "empty password");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(KeyFile, WriteIntoMissingDirectoryFails) {
  TempDir dir;
  const std::string path = (dir.path / "no-such-dir" / "acme.key").string();
  expectErr(WriteEncrypted(path, signingKey(), kPassphrase), "open " + path + ": no such file or directory");
}

TEST(KeyFile, TwoWritesDifferButReadBackAlike) {
  TempDir dir;
  const Key key = signingKey();
  const std::string a = (dir.path / "a.key").string(), b = (dir.path / "b.key").string();
  ASSERT_TRUE(WriteEncrypted(a, key, kPassphrase));
  ASSERT_TRUE(WriteEncrypted(b, key, kPassphrase));
  const std::string fa = ReadFile(a), fb = ReadFile(b);
  EXPECT_NE(fa.substr(10, 16), fb.substr(10, 16));  // salt
  EXPECT_NE(fa.substr(33, 24), fb.substr(33, 24));  // nonce
  EXPECT_NE(fa.substr(57), fb.substr(57));
  for (const std::string& p : {a, b}) {
    auto k = ReadEncrypted(p, kPassphrase);
    ASSERT_TRUE(k) << k.error().msg;
    EXPECT_EQ(k->ID(), key.ID());
    EXPECT_EQ(k->EdSeed(), key.EdSeed());
    EXPECT_EQ(k->MLSeed(), key.MLSeed());
  }
}

// The role in the file decides the key id's prefix.
TEST(KeyFile, RoleDecidesPrefix) {
  const Key key = signingKey();
  const auto ed = key.EdSeed(), ml = key.MLSeed();
  const Key asRoot = FromSeeds("root", "acme", ed, ml).value();
  auto bytes = EncryptKey(asRoot, kPassphrase, 1024);
  ASSERT_TRUE(bytes);
  auto back = DecryptKey(*bytes, kPassphrase);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->ID(), "k_root_" + key.ID().substr(2));
  EXPECT_EQ(back->Role(), "root");
}

// --- Damaged and foreign files ------------------------------------------------------------------

// The writer's own format with a small scrypt cost, so that the many reads stay fast; the
// positions of the fields do not depend on the cost.
constexpr uint32_t kSmallN = 1024;

struct DamageFixture : ::testing::Test {
  static void SetUpTestSuite() { file = new Bytes(EncryptKey(signingKey(), kPassphrase, kSmallN).value()); }
  static void TearDownTestSuite() { delete file; }
  static Bytes* file;
};
Bytes* DamageFixture::file = nullptr;

TEST_F(DamageFixture, EveryPartIsChecked) {
  const Bytes& f = *file;
  ASSERT_TRUE(DecryptKey(f, kPassphrase));
  using Edit = std::function<void(Bytes&)>;
  auto setByte = [](size_t at, uint8_t v) { return Edit([=](Bytes& b) { b[at] = v; }); };
  auto flipByte = [](size_t at) { return Edit([=](Bytes& b) { b[at] ^= 0x01; }); };
  auto setParams = [](uint32_t N, uint16_t r, uint8_t p) {
    return Edit([=](Bytes& b) {
      for (int i = 0; i < 4; i++) b[26 + i] = static_cast<uint8_t>(N >> (8 * i));
      b[30] = static_cast<uint8_t>(r);
      b[31] = static_cast<uint8_t>(r >> 8);
      b[32] = p;
    });
  };
  const std::string wrong = "wrong password or damaged key file";
  struct Case {
    const char* name;
    Edit edit;
    std::string err;
  };
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "short key file"},
      {"72 bytes", [](Bytes& b) { b.resize(72); }, "short key file"},
      {"72 bytes, bad magic too",
       [](Bytes& b) {
         b.resize(72);
         b[0] = 'X';
       },
       "short key file"},
      {"magic", setByte(0, 'v'), "not a velmo key file"},
      {"magic last byte", setByte(7, 'Z'), "not a velmo key file"},
      {"version 2", setByte(8, '2'), "not a velmo key file"},
      {"no newline", setByte(9, '\r'), "not a velmo key file"},
      {"salt first byte", flipByte(10), wrong},
      {"salt last byte", flipByte(25), wrong},
      {"N doubled", setParams(2 * kSmallN, 8, 1), wrong},
      {"N high byte", setByte(29, 0x01), "scrypt: N must be a power of two greater than 1"},
      {"r 9", setParams(kSmallN, 9, 1), wrong},
      {"r high byte", setByte(31, 0x01), wrong},
      {"p 2", setParams(kSmallN, 8, 2), wrong},
      {"nonce first byte", flipByte(33), wrong},
      {"nonce last byte", flipByte(56), wrong},
      {"ciphertext first byte", flipByte(57), wrong},
      {"tag last byte", [](Bytes& b) { b.back() ^= 0x01; }, wrong},
      {"one byte cut", [](Bytes& b) { b.pop_back(); }, wrong},
      {"one byte added", [](Bytes& b) { b.push_back(0); }, wrong},
      {"N not a power of two", setParams(kSmallN + 1, 8, 1), "scrypt: N must be a power of two greater than 1"},
      {"N zero", setParams(0, 8, 1), "scrypt: N must be a power of two greater than 1"},
      {"r zero", setParams(kSmallN, 0, 1), "scrypt: r and p must be at least 1"},
      {"p zero", setParams(kSmallN, 8, 0), "scrypt: r and p must be at least 1"},
      // Costs that a damaged or hostile file could ask for are refused before any allocation.
      {"N 2^31", setParams(1u << 31, 8, 1), "scrypt parameters need more than 1 GiB of memory"},
      {"r 65535", setParams(kSmallN, 65535, 1), "scrypt parameters need more than 1 GiB of memory"},
      {"p 255 at N 32768", setParams(32768, 8, 255), "scrypt parameters need more than 4 GiB of work"},
  };
  for (const Case& c : cases) {
    Bytes b = f;
    c.edit(b);
    expectErr(DecryptKey(b, kPassphrase), c.err, c.name);
  }
}

TEST_F(DamageFixture, WrongPassphrase) {
  expectErr(DecryptKey(*file, "Correct horse battery"), "wrong password or damaged key file");
  expectErr(DecryptKey(*file, ""), "wrong password or damaged key file");
}

TEST_F(DamageFixture, TighterLimitsForFuzzing) {
  const crypto::scrypt::Limits small{uint64_t{1} << 20, uint64_t{1} << 22};
  expectErr(DecryptKey(*file, kPassphrase, small), "scrypt parameters need more than 1 MiB of memory");
}

// Plaintexts the writer never makes: the reader passes the JSON reader's and fromSeeds' errors on.
TEST(KeyFile, ForeignPlaintexts) {
  const std::string ed = HybridData().keys[1].edSeed, ml = HybridData().keys[1].mlSeed;
  struct Case {
    const char* name;
    std::string plaintext;
    std::string err;  // empty: reads, giving id
    std::string id;
  };
  const Case cases[] = {
      {"members in another order and case",
       "{\"ML_SEED\":\"" + ml + "\",\"Ed_Seed\":\"" + ed + "\",\"name\":\"x\",\"role\":\"signing\"}", "",
       HybridData().keys[1].keyID},
      {"unknown role is not checked", "{\"role\":\"admin\",\"ed_seed\":\"" + ed + "\",\"ml_seed\":\"" + ml + "\"}", "",
       HybridData().keys[1].keyID},
      {"empty object", "{}", "ed25519 seed", ""},
      {"null", "null", "ed25519 seed", ""},
      {"short ed25519 seed",
       "{\"role\":\"signing\",\"ed_seed\":\"" + B64(Bytes(31, 1)) + "\",\"ml_seed\":\"" + ml + "\"}", "ed25519 seed",
       ""},
      {"short ml-dsa-65 seed",
       "{\"role\":\"signing\",\"ed_seed\":\"" + ed + "\",\"ml_seed\":\"" + B64(Bytes(31, 1)) + "\"}",
       "ml-dsa-65 seed must be 32 bytes", ""},
      {"seed not base64", "{\"ed_seed\":\"***\"}", "illegal base64 data at input byte 0", ""},
      // The seeds are read by the constant-time decoder: the same rules and messages.
      {"seeds with line breaks",
       "{\"ed_seed\":\"" + ed.substr(0, 20) + "\\r\\n" + ed.substr(20) + "\",\"ml_seed\":\"\\n" + ml + "\\n\"}", "",
       HybridData().keys[1].keyID},
      {"seed padding misplaced", "{\"ed_seed\":\"QQ=AQUJD\"}", "illegal base64 data at input byte 3", ""},
      {"seed with text after its padding", "{\"ed_seed\":\"" + ed + "QQ==\"}",
       "illegal base64 data at input byte " + std::to_string(ed.size()), ""},
      {"seed cut short", "{\"ed_seed\":\"" + ed.substr(0, 42) + "\"}", "illegal base64 data at input byte 42", ""},
  };
  for (const Case& c : cases) {
    auto k = DecryptKey(sealByHand(c.plaintext, kPassphrase), kPassphrase);
    if (c.err.empty()) {
      ASSERT_TRUE(k) << c.name << ": " << k.error().msg;
      EXPECT_EQ(k->ID(), c.id) << c.name;
    } else {
      expectErr(k, c.err, c.name);
    }
  }
  // Text that is not JSON fails with the reader's error, whatever its wording.
  EXPECT_FALSE(DecryptKey(sealByHand("not json", kPassphrase), kPassphrase));
  EXPECT_FALSE(DecryptKey(sealByHand("[1]", kPassphrase), kPassphrase));
  EXPECT_FALSE(DecryptKey(sealByHand("{\"ed_seed\":5}", kPassphrase), kPassphrase));
}

}  // namespace
}  // namespace velmo::keys
