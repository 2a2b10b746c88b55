#include "keys/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/encoding_secret.h"
#include "crypto/aead.h"
#include "crypto/random.h"
#include "json/json.h"

namespace velmo::keys {
namespace {

constexpr size_t kMagicSize = 8;
constexpr size_t kSaltOffset = 10, kSaltSize = 16;
constexpr size_t kNOffset = 26, kROffset = 30, kPOffset = 32;
constexpr size_t kNonceOffset = 33;
static_assert(kNonceOffset + crypto::aead::kNonceSize == kKeyFileHeaderSize);
static_assert(kKeyFileHeaderSize + crypto::aead::kTagSize == kKeyFileMinSize);

// The additional data of the seal: the magic and the version digit, without the newline.
std::span<const uint8_t> additionalData() { return AsBytes(std::string_view("VELMOKEY1", 9)); }

// Zeroes every string inside a JSON value (the plaintext's seeds travel as base64 text).
void wipeValue(json::Value& v) {
  crypto::Wipe(v.text);
  for (auto& item : v.items) wipeValue(item);
  for (auto& [name, member] : v.members) {
    crypto::Wipe(name);
    wipeValue(member);
  }
}

// An error of the file system in the usual "op path: reason" form.
Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // "No such file or directory" reads "no such file or directory", as library messages do.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  Error e;
  e.msg = std::string(op) + " " + path + ": " + reason;
  return e;
}

Result<Bytes> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  Bytes data;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(osError("read", path, err));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

// Writes data to path with mode 0600. The bytes go to a new file beside the target first, which
// is then renamed over it, so an existing file is replaced whole or not at all.
Status writeFile0600(const std::string& path, std::span<const uint8_t> data) {
  std::array<uint8_t, 8> rnd{};
  VTRY(crypto::RandomBytes(rnd));
  const std::string tmp = path + ".tmp-" + HexEncode(rnd);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Errors name the file the caller asked for; the temporary name means nothing to a user.
  if (fd < 0) return Fail(osError("open", path, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(osError(op, path, err));
  };
  // The umask can only take bits away; set the mode explicitly all the same.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(osError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(osError("rename", path, err));
  }
  return {};
}

// The plaintext record, compact, members in order: role, name and both seeds in base64, as the
// JSON writer gives it. The seeds' text is put in as it stands: the writer would look at each of
// its characters to see whether it needs an escape, and base64 never does. Room for the whole
// record is taken first, so that no copy of the seeds is left behind in a freed buffer.
std::string secretRecord(const Key& key) {
  const std::string role = json::Write(json::Value::String(key.Role()));
  const std::string name = json::Write(json::Value::String(key.Name()));
  std::array<uint8_t, 32> edSeed = key.EdSeed(), mlSeed = key.MLSeed();
  crypto::WipeOnExit wipeEd(edSeed), wipeML(mlSeed);
  std::string ed = Base64EncodeSecret(edSeed), ml = Base64EncodeSecret(mlSeed);
  std::string out;
  out.reserve(role.size() + name.size() + ed.size() + ml.size() + 64);
  out += "{\"role\":";
  out += role;
  out += ",\"name\":";
  out += name;
  out += ",\"ed_seed\":\"";
  out += ed;
  out += "\",\"ml_seed\":\"";
  out += ml;
  out += "\"}";
  crypto::Wipe(ed);
  crypto::Wipe(ml);
  return out;
}

// A seed from its member: json::Get's results and messages, decoded by the constant-time decoder.
Status getSeed(const json::Value& record, std::string_view member, Bytes& out) {
  const json::Value* m = record.find(member);
  if (!m || m->kind != json::Kind::String) return json::Get(record, member, out);  // no text to hide
  VASSIGN(out, Base64DecodeSecret(m->text));
  return {};
}

// Marks the text of a member as secret for the constant-time check (base/ct.h).
void markSecret(const json::Value& record, std::string_view member) {
  if (const json::Value* m = record.find(member); m && m->kind == json::Kind::String)
    ct::Secret(m->text.data(), m->text.size());
}

uint32_t readLE32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

}  // namespace

Result<Bytes> EncryptKey(const Key& key, std::string_view passphrase, uint32_t N, uint16_t r, uint8_t p) {
  if (passphrase.empty()) return Err("empty password");

  std::string plaintext = secretRecord(key);
  std::array<uint8_t, kSaltSize> salt{};
  std::array<uint8_t, crypto::aead::kNonceSize> nonce{};
  auto sealed = [&]() -> Result<Bytes> {
    VTRY(crypto::RandomBytes(salt));
    VASSIGN(auto cipherKey, crypto::scrypt::Derive(passphrase, salt, N, r, p));
    crypto::WipeOnExit wipeKey(cipherKey);
    VTRY(crypto::RandomBytes(nonce));
    auto out = crypto::aead::Seal(cipherKey, nonce, AsBytes(plaintext), additionalData());
    if (out) ct::Public(out->data(), out->size());  // the sealed bytes are the file's, public
    return out;
  }();
  crypto::Wipe(plaintext);
  if (!sealed) return Fail(std::move(sealed).error());

  Bytes file;
  file.reserve(kKeyFileHeaderSize + sealed->size());
  file.insert(file.end(), kKeyFileMagic, kKeyFileMagic + kMagicSize);
  file.push_back('1');
  file.push_back('\n');
  file.insert(file.end(), salt.begin(), salt.end());
  for (int i = 0; i < 4; i++) file.push_back(static_cast<uint8_t>(N >> (8 * i)));
  for (int i = 0; i < 2; i++) file.push_back(static_cast<uint8_t>(r >> (8 * i)));
  file.push_back(p);
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  return file;
}

Result<Key> DecryptKey(std::span<const uint8_t> file, std::string_view passphrase,
                       const crypto::scrypt::Limits& limits) {
  if (file.size() < kKeyFileMinSize) return Err("short key file");
  if (!std::equal(file.begin(), file.begin() + kMagicSize, kKeyFileMagic) || file[8] != '1' || file[9] != '\n')
    return Err("not a velmo key file");

  const auto salt = file.subspan(kSaltOffset, kSaltSize);
  const uint32_t N = readLE32(file, kNOffset);
  const uint32_t r = uint32_t{file[kROffset]} | uint32_t{file[kROffset + 1]} << 8;
  const uint32_t p = file[kPOffset];
  const auto nonce = file.subspan<kNonceOffset, crypto::aead::kNonceSize>();
  const auto sealed = file.subspan(kKeyFileHeaderSize);

  VASSIGN(auto cipherKey, crypto::scrypt::Derive(passphrase, salt, N, r, p, limits));
  auto opened = crypto::aead::Open(cipherKey, nonce, sealed, additionalData());
  crypto::Wipe(cipherKey);
  if (!opened) return Err("wrong password or damaged key file");
  Bytes plaintext = std::move(*opened);

  // Read the record, then wipe every copy of the seeds on the way out.
  auto parsed = json::Parse(AsText(plaintext));
  crypto::Wipe(plaintext);
  if (!parsed) return Fail(std::move(parsed).error());
  json::Value secret = std::move(*parsed);
  // The seeds' text is secret from here on. The JSON reader before this point looks at each byte
  // only to find quotes, backslashes, control and non-ASCII bytes, none of which base64 holds,
  // so the seeds' values cannot change its path; what reads their values comes after.
  markSecret(secret, "ed_seed");
  markSecret(secret, "ml_seed");
  std::string role, name;
  Bytes edSeed, mlSeed;
  auto rebuilt = [&]() -> Result<Key> {
    VTRY(json::CheckObject(secret));
    VTRY(json::Get(secret, "role", role));
    VTRY(json::Get(secret, "name", name));
    VTRY(getSeed(secret, "ed_seed", edSeed));
    VTRY(getSeed(secret, "ml_seed", mlSeed));
    return FromSeeds(role, name, edSeed, mlSeed);
  }();
  wipeValue(secret);
  crypto::Wipe(edSeed);
  crypto::Wipe(mlSeed);
  return rebuilt;
}

Status WriteEncrypted(const std::string& path, const Key& key, std::string_view passphrase) {
  VASSIGN(const Bytes file, EncryptKey(key, passphrase));
  return writeFile0600(path, file);
}

Result<Key> ReadEncrypted(const std::string& path, std::string_view passphrase) {
  VASSIGN(const Bytes file, readWholeFile(path));
  return DecryptKey(file, passphrase);
}

}  // namespace velmo::keys
