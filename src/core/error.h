// Error values shared by every package.
//
// An Error is a small immutable handle (a shared pointer to a node) that holds a message, the
// errors it wraps, and optionally a typed detail record (TaskError, ValidationError). A
// default-constructed Error means "no error"; it converts to false. Identity is the node (or the
// detail record) itself, so sentinels are compared with Is() through any amount of wrapping. Errors
// are safe to copy and read from any thread: a detail record is filled in before it becomes an
// error and only read after that.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace dovrik::core {

class Error;

// A typed record carried by an error. The record's Message() is the error's text; Cause() is the error
// it wraps, if any.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Message() const = 0;
  virtual Error Cause() const;
};

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A detail record as an error; the record itself is the identity.
  template <class T>
    requires std::derived_from<T, ErrorDetail>
  Error(std::shared_ptr<T> detail)  // NOLINT: implicit on purpose, like returning *T as error
      : Error(DetailError(std::static_pointer_cast<const ErrorDetail>(std::move(detail)))) {}

  // A new error with a fixed message and no cause (a sentinel when kept in a global).
  static Error New(std::string message);

  explicit operator bool() const { return static_cast<bool>(node_); }

  // The full text, wrapping context included. Empty for no error.
  std::string Message() const;

  // The errors this one wraps directly (one for Wrap/Annotate, several for Join).
  std::vector<Error> Causes() const;

  // The detail record held by this very node, or null. Read only once it is an error.
  const std::shared_ptr<const ErrorDetail>& Detail() const;

  // Identity, not text: two errors are equal when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.Identity() == b.Identity(); }

 private:
  struct Node;
  struct FromNodeTag {};
  Error(FromNodeTag, std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Error DetailError(std::shared_ptr<const ErrorDetail> detail);
  const void* Identity() const;

  friend Error Wrap(Error cause, std::string_view context);
  friend Error Annotate(Error cause, std::string_view detail);
  friend Error WithMessage(Error cause, std::string message);
  friend Error Join(std::vector<Error> errors);

  std::shared_ptr<const Node> node_;
};

// A value, or the error that kept it from being made. Dropping one drops an error, so the compiler
// refuses that unless the caller says so with a (void) cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;

  // Without this, std::expected's comparison with a plain value takes the other Result as that
  // value and never ends.
  template <std::same_as<Result> A, std::same_as<Result> B>
  friend bool operator==(const A& a, const B& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// Returns the error as the failure of a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// "context: cause". Wrapping no error gives no error.
[[nodiscard]] Error Wrap(Error cause, std::string_view context);
// "cause: detail" (a sentinel followed by what it is about, such as an identifier).
[[nodiscard]] Error Annotate(Error cause, std::string_view detail);
// An error with its own full text that still wraps cause for Is/As.
[[nodiscard]] Error WithMessage(Error cause, std::string message);
// Several errors as one, one message per line; no errors give no error.
[[nodiscard]] Error Join(std::vector<Error> errors);

template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
[[nodiscard]] Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// Reports whether target is err or any error that err wraps, by identity.
bool Is(const Error& err, const Error& target);

// Visits err and every error it wraps, depth first, until fn returns true.
template <class Fn>
bool Walk(const Error& err, Fn&& fn) {
  if (!err) return false;
  if (fn(err)) return true;
  if (const auto& detail = err.Detail()) {
    if (Walk(detail->Cause(), fn)) return true;
  }
  for (const Error& cause : err.Causes()) {
    if (Walk(cause, fn)) return true;
  }
  return false;
}

// The first detail record of type T along the chain (the record itself, not a copy), or null. Read
// only: every copy of the error shares the record, so a change shows up in all of them at once.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  std::shared_ptr<const T> found;
  Walk(err, [&](const Error& e) {
    if (const auto& detail = e.Detail()) found = std::dynamic_pointer_cast<const T>(detail);
    return found != nullptr;
  });
  return found;
}

// The message of a Result's error, or "" on success; handy in tests and logs.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r.has_value() ? std::string() : r.error().Message();
}

}  // namespace dovrik::core

template <>
struct fmt::formatter<dovrik::core::Error> : fmt::formatter<std::string_view> {
  auto format(const dovrik::core::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err ? err.Message() : "<nil>", ctx);
  }
};
