#pragma once
// Error values: a message, an optional errno, and the error that caused it.
// Fallible operations return Result<T> (or Status); nothing throws across modules.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

class Error {
 public:
  explicit Error(std::string message, int errnum = 0) : message_(std::move(message)), errnum_(errnum) {}

  // The "prefix: %w" form: the message reads prefix, ": ", then the cause's message,
  // and the cause stays reachable through cause().
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The errno of this error or of the nearest cause that carries one; 0 if none does.
  int errnum() const;
  // True when this error, or any error it wraps, is the cancellation error.
  bool canceled() const;

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  friend Error Canceled();
  std::string message_;
  int errnum_ = 0;
  bool canceled_ = false;
  std::shared_ptr<const Error> cause_;
};

// An error from a failed system call: "what: <system message>", keeping errno.
Error SysError(std::string_view what, int errnum);
// The system's message for errno, lower-case first letter ("connection refused").
std::string SysMessage(int errnum);
// The error of a cancelled context: "context canceled".
Error Canceled();

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::make_shared<Error>(std::move(error))) {}  // NOLINT
  static Status Ok() { return {}; }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

}  // namespace platform
