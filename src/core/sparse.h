// Sparse<T>: a text, list or map member that most records leave empty, kept on the heap only when
// it holds something (a pointer's width in place of the whole container: a std::string is four).
// It reads as the container it holds (const T&, and std::string_view for text), takes the
// container's values, and forwards the members the records use; changing members allocate.
// Copies are deep. Not safe to change from two threads at once, as the container is not.
#pragma once

#include <compare>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace dovrik::core {

// Two states read as empty: a null p_, and an allocated container with no items, as edit(),
// reserve() or erase() can leave behind. Code here must therefore ask empty() or value() and not
// take a set pointer as proof of content. Constructing from an empty value or assigning one ends
// in the null state.
template <class T>
class Sparse {
  static constexpr bool kText = std::is_same_v<T, std::string>;
  // Keeps the forwarding constructor and assignment away from Sparse and T themselves. Without it,
  // copying from a non-const Sparse would prefer the template, as U&& binds more closely than
  // const Sparse&.
  template <class U>
  static constexpr bool kOther = !std::is_same_v<std::remove_cvref_t<U>, Sparse> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, T>;

 public:
  using value_type = typename T::value_type;
  using size_type = typename T::size_type;
  using iterator = typename T::iterator;
  using const_iterator = typename T::const_iterator;

  Sparse() = default;
  Sparse(T value) { Set(std::move(value)); }  // NOLINT(google-explicit-constructor): as T
  template <class U>
    requires(kOther<U> && std::is_constructible_v<T, U &&>)
  Sparse(U&& value)  // NOLINT(google-explicit-constructor): as T
  {
    // An empty argument such as "" builds an empty T, which Set drops, so nothing stays allocated.
    Set(T(std::forward<U>(value)));
  }
  Sparse(std::initializer_list<value_type> items) { Set(T(items)); }
  Sparse(const Sparse& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Sparse(Sparse&&) noexcept = default;
  Sparse& operator=(const Sparse& o) {
    // Passes a copy of the content to the T overload, so an empty source frees the container here
    // and a full one reuses it.
    if (this != &o) *this = o.value();
    return *this;
  }
  Sparse& operator=(Sparse&&) noexcept = default;
  Sparse& operator=(T value) {
    Set(std::move(value));
    return *this;
  }
  template <class U>
    requires(kOther<U> && std::is_assignable_v<T&, U &&>)
  Sparse& operator=(U&& value) {
    // Assigning into the existing container lets it reuse its capacity.
    if (p_) {
      *p_ = std::forward<U>(value);
      if (p_->empty()) p_.reset();
    } else {
      // Assigned and not constructed from value, because the constraint only promises that T
      // accepts U in an assignment. Going through a local also avoids a heap container when the
      // result is empty.
      T v;
      v = std::forward<U>(value);
      Set(std::move(v));
    }
    return *this;
  }
  Sparse& operator=(std::initializer_list<value_type> items) { return *this = T(items); }

  // The container, or an empty one.
  const T& value() const { return p_ ? *p_ : Empty(); }
  operator const T&() const { return value(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const  // NOLINT(google-explicit-constructor)
    requires kText
  {
    // The view points into the held text, so it is valid only until that text is changed or freed.
    return value();
  }
  // The container to change in place; it stays allocated until cleared or assigned empty.
  T& edit() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }

  bool empty() const { return !p_ || p_->empty(); }
  size_type size() const { return p_ ? p_->size() : 0; }
  // Frees the container with its capacity, which ends every reference and iterator into it.
  void clear() { p_.reset(); }
  const_iterator begin() const { return value().begin(); }
  const_iterator end() const { return value().end(); }
  const_iterator cbegin() const { return value().begin(); }
  const_iterator cend() const { return value().end(); }
  // Equal value-initialized iterators over nothing while empty.
  iterator begin() { return p_ ? p_->begin() : iterator{}; }
  iterator end() { return p_ ? p_->end() : iterator{}; }

  // The container's own members, for the calls the records make.
  void push_back(const value_type& v) { edit().push_back(v); }
  void push_back(value_type&& v) { edit().push_back(std::move(v)); }
  template <class... A>
  decltype(auto) emplace_back(A&&... a) {
    return edit().emplace_back(std::forward<A>(a)...);
  }
  template <class... A>
  decltype(auto) emplace(A&&... a) {
    return edit().emplace(std::forward<A>(a)...);
  }
  template <class... A>
  decltype(auto) insert(A&&... a) {
    return edit().insert(std::forward<A>(a)...);
  }
  template <class... A>
  decltype(auto) insert_or_assign(A&&... a) {
    return edit().insert_or_assign(std::forward<A>(a)...);
  }
  template <class... A>
  decltype(auto) try_emplace(A&&... a) {
    return edit().try_emplace(std::forward<A>(a)...);
  }
  template <class... A>
  Sparse& assign(A&&... a) {
    edit().assign(std::forward<A>(a)...);
    // edit() may have allocated just for this call, so assign("") on an empty text has to free it
    // again.
    if (p_->empty()) p_.reset();
    return *this;
  }
  template <class... A>
  decltype(auto) append(A&&... a) {
    return edit().append(std::forward<A>(a)...);
  }
  template <class... A>
  decltype(auto) erase(A&&... a) {
    // The container is kept even when its last item goes: the iterator returned must stay
    // comparable with end(), as in a loop of it = m.erase(it).
    return edit().erase(std::forward<A>(a)...);
  }
  template <class... A>
  void resize(A&&... a) {
    edit().resize(std::forward<A>(a)...);
    if (p_->empty()) p_.reset();
  }
  void reserve(size_type n) {
    // Reserving 0 must not allocate. With a larger n the container stays allocated although it is
    // still empty.
    if (n > 0) edit().reserve(n);
  }
  void pop_back() { edit().pop_back(); }
  template <class K>
  decltype(auto) operator[](K&& k) {
    // On a map this inserts a missing key, as the container does, so reading through a non-const
    // object can add an entry.
    return edit()[std::forward<K>(k)];
  }
  // The constraint removes this overload for maps, whose operator[] is not const; const callers
  // use at() or find() there.
  template <class K>
  decltype(auto) operator[](const K& k) const
    requires requires(const T& t) { t[k]; }
  {
    return value()[k];
  }
  template <class K>
  decltype(auto) at(const K& k) const {
    return value().at(k);
  }
  template <class K>
  decltype(auto) at(const K& k) {
    // On an empty object the container is allocated first, and its at() then throws
    // std::out_of_range.
    return edit().at(k);
  }
  template <class K>
  auto find(const K& k) const {
    return value().find(k);
  }
  template <class K>
  auto find(const K& k, size_type pos) const {
    return value().find(k, pos);
  }
  // Only map-like containers have a second to reach, so for text and lists this overload drops
  // out. A text search then uses the const one and returns a position.
  template <class K>
  iterator find(const K& k)
    requires requires(T& t) { t.find(k)->second; }
  {
    // The value-initialized iterator is also what end() returns while p_ is null, so a miss
    // compares equal to end().
    return p_ ? p_->find(k) : iterator{};
  }
  template <class K>
  bool contains(const K& k) const {
    return value().contains(k);
  }
  template <class K>
  size_type count(const K& k) const {
    return value().count(k);
  }
  // As with the container itself, front and back need at least one item.
  decltype(auto) front() const { return value().front(); }
  decltype(auto) back() const { return value().back(); }
  decltype(auto) front() { return edit().front(); }
  decltype(auto) back() { return edit().back(); }

  // Text only.
  const char* c_str() const
    requires kText
  {
    return value().c_str();
  }
  const char* data() const { return value().data(); }
  template <class U>
  bool starts_with(const U& u) const
    requires kText
  {
    return value().starts_with(u);
  }
  template <class U>
  bool ends_with(const U& u) const
    requires kText
  {
    return value().ends_with(u);
  }
  std::string substr(size_type pos, size_type n = std::string::npos) const
    requires kText
  {
    return value().substr(pos, n);
  }
  template <class U>
  Sparse& operator+=(const U& u)
    requires kText
  {
    edit() += u;
    return *this;
  }

  // Compares contents, so a null p_ equals an allocated container without items.
  friend bool operator==(const Sparse& a, const Sparse& b) { return a.value() == b.value(); }
  // C++20 also tries this operator with its operands swapped, which makes std::string == Sparse
  // work without another overload.
  template <class U>
    requires(kOther<U> || std::is_same_v<std::remove_cvref_t<U>, T>) &&
            requires(const T& t, const U& u) { t == u; }
  friend bool operator==(const Sparse& a, const U& b) {
    return a.value() == b;
  }
  friend auto operator<=>(const Sparse& a, const Sparse& b) { return a.value() <=> b.value(); }
  template <class U>
    requires(kOther<U> || std::is_same_v<std::remove_cvref_t<U>, T>) &&
            requires(const T& t, const U& u) { t <=> u; }
  friend auto operator<=>(const Sparse& a, const U& b) {
    return a.value() <=> b;
  }
  // Leaving out Sparse as the other operand avoids a tie: with two of them, this overload and the
  // next would match equally well.
  template <class U>
    requires kText && (!std::is_same_v<std::remove_cvref_t<U>, Sparse>) &&
             std::is_convertible_v<const U&, std::string_view>
  friend std::string operator+(const Sparse& a, const U& b) {
    std::string out(a.value());
    out.append(std::string_view(b));
    return out;
  }
  template <class U>
    requires kText && (!std::is_same_v<std::remove_cvref_t<U>, Sparse>) &&
             std::is_convertible_v<const U&, std::string_view>
  friend std::string operator+(const U& a, const Sparse& b) {
    std::string out(std::string_view{a});
    out.append(b.value());
    return out;
  }

 private:
  static const T& Empty() {
    // One constant per T, shared by all empty objects and never freed before program exit, so
    // value() can hand out a reference without allocating.
    static const T empty;
    return empty;
  }
  // Takes its argument by value, so content taken from this same object is already copied when p_
  // is reset or overwritten.
  void Set(T value) {
    if (value.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(value);
    } else {
      p_ = std::make_unique<T>(std::move(value));
    }
  }

  std::unique_ptr<T> p_;
};

using SparseText = Sparse<std::string>;

}  // namespace dovrik::core

// Inherits the parsing of format specs from string_view, so widths work: {:>3} with "x" gives two
// spaces and the x.
template <>
struct fmt::formatter<dovrik::core::SparseText> : fmt::formatter<std::string_view> {
  auto format(const dovrik::core::SparseText& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(v), ctx);
  }
};
