// Point arithmetic of the prepared-key verifier (ed25519_verify.cpp), on encodings, for tests
// that build edge cases (points of small order, keys with a small-order part) and check the
// verifier against libsodium on them. Not for production use: variable time throughout.
#pragma once

#include <cstdint>

namespace velmo::crypto::ed25519::internal {

// out = p + q. False when p or q is not the encoding of a curve point.
bool PointAdd(const uint8_t p[32], const uint8_t q[32], uint8_t out[32]);
// out = [k]p for any 256-bit little-endian k (not reduced). False when p is not a point.
bool PointMul(const uint8_t k[32], const uint8_t p[32], uint8_t out[32]);
// out = [k]B, B the base point.
void BaseMul(const uint8_t k[32], uint8_t out[32]);

}  // namespace velmo::crypto::ed25519::internal
