// Error values and results shared by every module.
//
// Every fallible operation returns Result<T>. An Error carries its message, an exit status when it
// is a refusal of the command layer (an "exit error"), the HTTP status and code when it is the log
// server's error answer (an "api error"), and an optional cause, so that "is or wraps" questions can
// look down the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#if defined(__cpp_concepts) && __cpp_concepts >= 202002L
#include <expected>
#endif

namespace velmo {

using Bytes = std::vector<uint8_t>;

struct Error {
  std::string msg;         // the error's text
  int exitCode = -1;       // >= 0: an exit error that ends the process with this status
  int httpStatus = 0;      // > 0: the log server's error answer with this HTTP status
  std::string apiCode;     // the log server's "code" member
  bool apiHasIndex = false;
  int64_t apiIndex = 0;    // the log server's "index" member, when present
  int64_t retryAfter = 0;  // > 0: the seconds a refused client should wait (the answer's Retry-After)
  std::shared_ptr<const Error> cause;

  const std::string& text() const { return msg; }
  bool isExit() const { return exitCode >= 0; }
  bool isApi() const { return httpStatus > 0; }
};

// First error in the chain (the error itself, then its causes) that is an exit error, or null.
inline const Error* FindExit(const Error& e) {
  for (const Error* p = &e; p; p = p->cause.get())
    if (p->isExit()) return p;
  return nullptr;
}
// First error in the chain that is an api error, or null.
inline const Error* FindApi(const Error& e) {
  for (const Error* p = &e; p; p = p->cause.get())
    if (p->isApi()) return p;
  return nullptr;
}

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
#else
// A small stand-in for std::expected for compilers whose library lacks it (clang 14 with
// libstdc++ 12, used for the fuzz build). It offers the subset of the interface the code uses.
class Unexpected {
 public:
  explicit Unexpected(Error e) : e_(std::move(e)) {}
  Error& error() & { return e_; }
  Error&& error() && { return std::move(e_); }
 private:
  Error e_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place) {}
  Result(const T& v) : v_(v) {}
  Result(T&& v) : v_(std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Unexpected> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(std::in_place, std::forward<U>(u)) {}
  Result(Unexpected u) : e_(std::move(u).error()) {}
  bool has_value() const { return v_.has_value(); }
  explicit operator bool() const { return v_.has_value(); }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }
  T&& operator*() && { return std::move(*v_); }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  T& value() & { return *v_; }
  const T& value() const& { return *v_; }
  T&& value() && { return std::move(*v_); }
  Error& error() & { return e_; }
  const Error& error() const& { return e_; }
  Error&& error() && { return std::move(e_); }
 private:
  std::optional<T> v_;
  Error e_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() : has_(true) {}
  Result(Unexpected u) : has_(false), e_(std::move(u).error()) {}
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void operator*() const {}
  void value() const {}
  Error& error() & { return e_; }
  const Error& error() const& { return e_; }
  Error&& error() && { return std::move(e_); }
 private:
  bool has_;
  Error e_;
};
#endif

using Status = Result<void>;

// A plain error with a message.
inline Unexpected Err(std::string msg) {
  Error e;
  e.msg = std::move(msg);
  return Unexpected(std::move(e));
}
// An exit error: ends the process with status code and prints msg when not empty.
inline Unexpected ExitErr(int code, std::string msg) {
  Error e;
  e.msg = std::move(msg);
  e.exitCode = code;
  return Unexpected(std::move(e));
}
// An error whose text is msg and whose cause is inner (found by FindExit / FindApi).
inline Error Wrap(std::string msg, Error inner) {
  Error e;
  e.msg = std::move(msg);
  e.cause = std::make_shared<const Error>(std::move(inner));
  return e;
}
inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }

}  // namespace velmo

#define VELMO_CAT2(a, b) a##b
#define VELMO_CAT(a, b) VELMO_CAT2(a, b)

// Returns the error of a Result expression from the enclosing function.
#define VTRY(expr)                                                          \
  do {                                                                      \
    auto&& velmo_try_r_ = (expr);                                           \
    if (!velmo_try_r_) return ::velmo::Fail(std::move(velmo_try_r_).error()); \
  } while (0)

// Declares `lhs` from the value of a Result expression, or returns its error.
#define VASSIGN(lhs, expr) VASSIGN_IMPL(VELMO_CAT(velmo_assign_r_, __LINE__), lhs, expr)
#define VASSIGN_IMPL(tmp, lhs, expr)                      \
  auto tmp = (expr);                                      \
  if (!tmp) return ::velmo::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
