/*
 * Runs through the tokens in one loop with a stack of counts, one per open container, and keeps
 * the largest depth and count seen.
 */
#include "core/json_nesting.h"

#include <algorithm>
#include <vector>

#include "core/json_tokenizer.h"

namespace dovrik::core {

JsonShape JsonShapeOf(std::string_view text, size_t max_depth, size_t max_members) {
  JsonShape shape;
  // Per open object, its members so far (arrays count none).
  std::vector<size_t> members;
  JsonTokenizer tokens(text, {.replace_bad_utf8 = true, .replace_lone_surrogates = true});
  while (true) {
    switch (tokens.Next()) {
      case JsonToken::kBeginArray:
      case JsonToken::kBeginObject:
        shape.depth = std::max(shape.depth, tokens.depth());
        // Checked before the push, so the stack never holds more than max_depth entries, however
        // long a run of brackets is.
        if (shape.depth > max_depth) return shape;
        members.push_back(0);
        break;
      case JsonToken::kEndArray:
      case JsonToken::kEndObject:
        members.pop_back();
        break;
      case JsonToken::kKey:
        // A repeated name counts again. In {"a":{"b":0,"c":0},"d":0} the outer count resumes at 1
        // after the inner pop, giving 2, not 4.
        shape.members = std::max(shape.members, ++members.back());
        if (shape.members > max_members) return shape;
        break;
      case JsonToken::kEnd:
      case JsonToken::kError:
        return shape;
      default:
        break;
    }
  }
}

}  // namespace dovrik::core
