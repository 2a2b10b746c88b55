// Reached<T>: what reading a log gives. Either the log (a live log, the local copy or a bundle
// file) could not be read at all, or it was read and here is the verdict of its checks: the
// value, or the check that failed.
//
// The two failures mean different things to a command: a log that cannot be read is an error of
// the run (no answer, an api error such as "empty", an unreadable file), while a failed check is
// a finding about the log (a fork, entries that miss the signed root). Inside a function that
// returns Reached<T>, VTRY and VASSIGN pass an error on as "not read"; a failed check is given
// with Refused.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace velmo::logclient {

template <class T>
class [[nodiscard]] Reached {
  struct NoValue {};
  using Value = std::conditional_t<std::is_void_v<T>, NoValue, T>;

 public:
  // Read, and every check passed.
  Reached(Value v) requires(!std::is_void_v<T>) : verdict_(std::in_place, std::move(v)) {}
  Reached() requires std::is_void_v<T> : verdict_(std::in_place) {}
  // Not read: the error of the run.
  Reached(Unexpected u) : unread_(std::move(u).error()) {}
  // Read, and a check failed: the finding.
  static Reached Refused(Error e) { return Reached(RefusedTag{}, std::move(e)); }
  static Reached Refused(Unexpected u) { return Refused(std::move(u).error()); }
  // The failure of another read, passed on as it is (not read, or refused); only when
  // !other.passed().
  template <class U>
  static Reached FailureOf(Reached<U>&& other) {
    if (!other.reached()) return Reached(Fail(std::move(other).error()));
    return Refused(std::move(other).error());
  }

  // Whether the log was read (its verdict is then given, passed or not).
  bool reached() const { return !unread_.has_value(); }
  // Read, and every check passed.
  bool passed() const { return reached() && verdict_->has_value(); }
  // Why it was not read, or the check that failed.
  const Error& error() const& { return unread_ ? *unread_ : verdict_->error(); }
  Error&& error() && { return unread_ ? std::move(*unread_) : std::move(*verdict_).error(); }

  // The value; only when passed().
  template <class U = T>
    requires(!std::is_void_v<U>)
  U& operator*() & {
    return **verdict_;
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  const U& operator*() const& {
    return **verdict_;
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  U&& operator*() && {
    return std::move(**verdict_);
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  U* operator->() {
    return &**verdict_;
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  const U* operator->() const {
    return &**verdict_;
  }

 private:
  struct RefusedTag {};
  Reached(RefusedTag, Error e) : verdict_(std::in_place, Fail(std::move(e))) {}

  std::optional<Error> unread_;
  std::optional<Result<T>> verdict_;
};

}  // namespace velmo::logclient
