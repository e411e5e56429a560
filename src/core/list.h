// Value types of the settings tree that JSON needs beyond the standard containers.
//
// List<T> is a std::vector that also knows whether it is absent (JSON null, or never set) or
// present and possibly empty ([]); settings read from a file keep a list given as null absent
// instead of filling in a default. RawJson holds a JSON value as its text, for members (the user
// interfaces' free members) that must come back exactly as they were given. Both are plain values:
// copying one copies everything, and neither is safe to change from two threads at once.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace dovrik::core {

template <class T>
class List : public std::vector<T> {
 public:
  using Base = std::vector<T>;

  // Absent, as a record member that was never set.
  List() = default;
  List(std::initializer_list<T> items) : Base(items), present_(true) {}
  // A vector is a present list.
  List(Base items) : Base(std::move(items)), present_(true) {}  // NOLINT: implicit on purpose
  template <class It>
  List(It first, It last) : Base(first, last), present_(true) {}

  // A present list with no entries (written as []).
  static List Empty() {
    List l;
    l.present_ = true;
    return l;
  }

  // Absent: never set (or decoded from null) and still without entries. Adding an entry makes the
  // list present.
  bool absent() const { return !present_ && this->empty(); }
  void MarkPresent() { present_ = true; }

  const Base& vec() const { return *this; }

  // Equal entries and the same absent state.
  friend bool operator==(const List& a, const List& b) {
    return a.absent() == b.absent() && a.vec() == b.vec();
  }

 private:
  bool present_ = false;
};

// A JSON value kept as the bytes of its text.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

}  // namespace dovrik::core
