#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace velmo::crypto {

namespace {

// The digest is fetched from OpenSSL's provider once: EVP_sha256() would look it up again on
// every call, which costs more than hashing a small node.
const EVP_MD* Md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (!m) std::abort();
    return m;
  }();
  return md;
}

// One reusable context per thread for one-shot hashes.
struct ThreadCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Hash Sha256(std::span<const uint8_t> data) {
  thread_local ThreadCtx t;
  Hash h{};
  unsigned int len = 0;
  if (!t.ctx || EVP_DigestInit_ex2(t.ctx, Md(), nullptr) != 1 || EVP_DigestUpdate(t.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(t.ctx, h.data(), &len) != 1)
    std::abort();
  return h;
}

Hash Sha256(std::string_view data) {
  return Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Sha256Ctx::Sha256Ctx() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), Md(), nullptr) != 1) std::abort();
}

Sha256Ctx::~Sha256Ctx() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Ctx::update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}

void Sha256Ctx::update(std::string_view data) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Hash Sha256Ctx::final() {
  Hash h{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), h.data(), &len) != 1) std::abort();
  return h;
}

}  // namespace velmo::crypto
