// File categories: the record that organize.categories holds and the built-in set that the default
// settings start from. Pure values, safe to copy between threads.
#pragma once

#include <string>

#include "core/json_fwd.h"
#include "core/list.h"

namespace dovrik::core {

struct Category {
  std::string id;  // the task's category
  std::string name;
  List<std::string> extensions;  // without the dot, compared ignoring case
  List<std::string> mime_types;  // MIME patterns
  std::string dir;               // absolute, or relative to the default download folder
  std::string icon;
  bool builtin = false;

  friend bool operator==(const Category&, const Category&) = default;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("extensions", extensions);
    v("mimeTypes", mime_types, kOmitEmpty);
    v("dir", dir);
    v("icon", icon, kOmitEmpty);
    v("builtin", builtin);
  }
};

// The nine built-in categories in their fixed order, as new lists the caller may change.
List<Category> DefaultCategories();

}  // namespace dovrik::core
