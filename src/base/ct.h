// Marks for the constant-time check (tests/hardening/ct_memcheck.sh). The check runs the key code
// under valgrind's memcheck with secret bytes marked undefined: any branch or memory address that
// depends on them is then reported. Secret() marks bytes as secret from here on; Public() marks
// bytes that the algorithm makes public by design (public keys, signatures, a rejection-sampling
// decision, the fact that a decoding failed). Outside valgrind both cost a few instructions and
// change nothing; where valgrind's header is missing they are empty.
#pragma once

#include <cstddef>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define VELMO_CT_MARKS 1
#else
#define VELMO_CT_MARKS 0
#endif

namespace velmo::ct {

inline void Secret([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) {
#if VELMO_CT_MARKS
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#endif
}

inline void Public([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) {
#if VELMO_CT_MARKS
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

// A value the algorithm makes public, returned for the branch that reads it.
template <typename T>
inline T Public(T v) {
  Public(&v, sizeof v);
  return v;
}

}  // namespace velmo::ct
