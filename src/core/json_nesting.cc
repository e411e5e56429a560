#include "core/json_nesting.h"

#include <algorithm>
#include <vector>

namespace dovrik::core {

JsonShape JsonShapeOf(std::string_view text, size_t max_depth, size_t max_members) {
  JsonShape shape;
  // Per open container: the members counted so far, or none for an array.
  std::vector<size_t> open;
  constexpr size_t kArray = static_cast<size_t>(-1);
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        open.push_back(c == '[' ? kArray : 0);
        shape.depth = std::max(shape.depth, open.size());
        if (shape.depth > max_depth) return shape;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      case ':':
        if (!open.empty() && open.back() != kArray) {
          shape.members = std::max(shape.members, ++open.back());
          if (shape.members > max_members) return shape;
        }
        break;
      default:
        break;
    }
  }
  return shape;
}

}  // namespace dovrik::core
