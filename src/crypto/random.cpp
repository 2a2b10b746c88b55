#include "crypto/random.h"

#include <sodium.h>
#include <stdlib.h>

#include <cstring>

namespace velmo::crypto {

Status SodiumInit() {
  // sodium_init is thread-safe and returns 1 when the library was already initialised.
  static const int rc = sodium_init();
  if (rc < 0) return Err("libsodium could not be initialised");
  return {};
}

Status RandomBytes(std::span<uint8_t> out) {
  VTRY(SodiumInit());
  if (!out.empty()) randombytes_buf(out.data(), out.size());
  return {};
}

void Wipe(void* data, size_t size) {
  if (data && size) sodium_memzero(data, size);
}

std::string TakeEnvSecret(const char* name) {
  char* v = std::getenv(name);
  if (!v) return {};
  std::string p(v);
  Wipe(v, std::strlen(v));
  unsetenv(name);
  return p;
}

void Wipe(std::string& s) {
  // Wipe up to the capacity: shorter contents may sit in front of older, longer ones.
  s.resize(s.capacity());
  Wipe(s.data(), s.size());
  s.clear();
}

void Wipe(Bytes& b) {
  b.resize(b.capacity());
  Wipe(b.data(), b.size());
  b.clear();
}

}  // namespace velmo::crypto
