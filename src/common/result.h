// Errors as values: every operation a user or the environment can fail returns a Result.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kova {

// What kind of failure an error is, so callers ask the code and never the text.
enum class ErrorCode {
  kUnknown,
  kCancelled,
  kInvalidArgument,
  kNotFound,
  kFailedPrecondition,
  kInternal,
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kUnknown;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }
  ErrorCode code() const { return ok() ? ErrorCode::kUnknown : error().code; }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}  // NOLINT
  static Status Ok() { return Status(); }
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  const std::string& message() const { return err_->message; }
  ErrorCode code() const { return err_ ? err_->code : ErrorCode::kUnknown; }

 private:
  std::optional<Error> err_;
};

inline Error MakeError(std::string message) { return Error{std::move(message)}; }
inline Error MakeError(ErrorCode code, std::string message) {
  return Error{std::move(message), code};
}

// The error's text after `context`, keeping its code.
inline Error WithContext(const std::string& context, const Error& error) {
  return Error{context + error.message, error.code};
}

}  // namespace kova
