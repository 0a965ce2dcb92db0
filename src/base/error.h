// Errors as values: an Error carries a message, a kind and optionally the error it
// wraps; Result<T> is either a value or an Error. No exception crosses a module boundary.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovrin::base {

// What code tells errors apart by; the text is for people and the log. Only the
// kinds that some caller acts on are here.
enum class ErrorKind {
  Other,
  Cancelled,     // stopped on request before it finished
  Held,          // another process holds what this needed (a lock, say)
  ForPeople,     // the text is itself the sentence to show a person
  Unauthorized,  // the other side no longer accepts this side's credentials
  RateLimited,   // the other side asks to wait before trying again
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // "step: cause", of kind Other, keeping the cause reachable for Is().
  static Error Wrap(std::string_view step, Error cause);

  // The full text, causes included.
  const std::string& Message() const { return message_; }
  // This error's own kind; a wrapping error is Other.
  ErrorKind Kind() const { return kind_; }
  // The wrapped error, or null for an original one.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or one it wraps is of the given kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// Builds an Error from a format, like fmt::format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;

}  // namespace tovrin::base

template <>
struct fmt::formatter<tovrin::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tovrin::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
