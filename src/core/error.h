#pragma once
// One error type: a message and an optional cause. Failing functions answer a Result.
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vm {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // Wraps `cause` as "<context><cause text>", keeping the cause attached ("compile failed: " + cause).
  static Error Wrap(const std::string& context, Error cause) {
    std::string text = context + cause.message_;
    return Error(std::move(text), std::move(cause));
  }

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }
  bool HasPrefix(std::string_view prefix) const { return message_.rfind(prefix, 0) == 0; }

 private:
  std::string message_;
  std::shared_ptr<Error> cause_;
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// A Result without a value: empty on success.
class Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}
  static Status Ok() { return {}; }
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

// The system's text for an errno value ("Address already in use").
inline std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace vm
