// The tools' one way of telling whether a step was done: a Status is ok, or
// says why not, in the user's language, ready to be shown after the name of
// what it was about; a system call's failure keeps its errno too, for the
// callers that act on it (a file that is not there is often no failure).
// A StatusOr is a value or the Status of why there is none.
#pragma once

#include <optional>
#include <string>
#include <utility>

struct [[nodiscard]] Status {
  bool failed = false;
  int err = 0;      // the errno of the call that failed, or 0
  std::string why;  // empty when ok

  bool ok() const { return !failed; }
  static Status Ok() { return {}; }
  static Status Failed(std::string why) { return {true, 0, std::move(why)}; }
  // A system call's failure: `err` and its text (strerror) as the reason.
  static Status Errno(int err);
  // The reason, or none when ok: for callers that still pass a failure on
  // as an optional text.
  std::optional<std::string> Reason() const { return failed ? std::optional<std::string>(why) : std::nullopt; }
};

template <typename T>
struct [[nodiscard]] StatusOr {
  std::optional<T> value;
  Status status;

  StatusOr(T v) : value(std::move(v)) {}        // NOLINT: a value is a result
  StatusOr(Status s) : status(std::move(s)) {}  // NOLINT: so is a failure (never an ok Status)

  bool ok() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
  const std::string& why() const { return status.why; }
  T value_or(T otherwise) const { return value.value_or(std::move(otherwise)); }
};
