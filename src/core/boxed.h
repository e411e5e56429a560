// Boxed<T>: an optional value kept on the heap, for a large member that most records leave absent
// (a pointer's width in place of the whole value). Copies are deep, as std::optional's are, and its
// interface is the part of std::optional the records use.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace dovrik::core {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): as std::optional
  Boxed(T value)            // NOLINT(google-explicit-constructor): as std::optional
      : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const std::optional<T>& o)  // NOLINT(google-explicit-constructor)
      : p_(o ? std::make_unique<T>(*o) : nullptr) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) *this = o.p_ ? Boxed(*o.p_) : Boxed();
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const std::optional<T>& o) {
    if (o) return *this = *o;
    p_.reset();
    return *this;
  }
  Boxed& operator=(T value) {
    if (p_) {
      *p_ = std::move(value);
    } else {
      p_ = std::make_unique<T>(std::move(value));
    }
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T value_or(T fallback) const { return p_ ? *p_ : std::move(fallback); }
  operator std::optional<T>() const {  // NOLINT(google-explicit-constructor): as std::optional
    return p_ ? std::optional<T>(*p_) : std::nullopt;
  }
  // The value, or null when absent.
  const T* get() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b)
    requires requires(const T& x) { x == x; }
  {
    return a.p_ ? b.p_ && *a.p_ == *b.p_ : !b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace dovrik::core
