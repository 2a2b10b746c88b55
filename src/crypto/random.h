// The system's secure random source and the wiping of secrets (libsodium).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace velmo::crypto {

// Makes libsodium ready for use. Safe to call from any thread and any number of times; fails
// only when the library cannot start (no usable random device).
Status SodiumInit();

// Fills out with bytes from the operating system's secure random source.
Status RandomBytes(std::span<uint8_t> out);

// Overwrites memory with zeros in a way the compiler may not remove.
void Wipe(void* data, size_t size);
inline void Wipe(std::span<uint8_t> data) { Wipe(data.data(), data.size()); }
void Wipe(std::string& s);  // the whole capacity of the string, then clears it
void Wipe(Bytes& b);        // the whole capacity of the vector, then clears it

// Takes a secret out of the environment variable name (empty when unset): the copy in the
// environment block is overwritten and removed, so that it does not linger in memory or pass to
// anything this process might start.
std::string TakeEnvSecret(const char* name);

// Wipes a buffer when the enclosing scope ends, on every path out of it.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::span<uint8_t> data) : data_(data) {}
  ~WipeOnExit() { Wipe(data_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::span<uint8_t> data_;
};

}  // namespace velmo::crypto
