// The shape of a JSON text (how deep it nests, how many members its largest object has), found
// without building it: for readers of outside input whose later steps recurse through the value
// (dumping, converting, walking) or whose ordered objects cost a look-up per member, so that a
// document nested deeper or wider than any real one is refused before it is built. One linear
// pass; no state kept between calls.
#pragma once

#include <cstddef>
#include <string_view>

namespace dovrik::core {

struct JsonShape {
  size_t depth = 0;    // the deepest nesting of arrays and objects (0 for a scalar)
  size_t members = 0;  // the members of the largest object
};

// The shape of text, read by core's tokenizer; the pass stops once the depth passes max_depth or
// an object's members pass max_members, with the figures reached. It also stops at the first byte
// that cannot stand in JSON, with the figures up to there: the text is then for the parser to
// refuse. Strings are read as leniently as any parser reads them (bytes that are not UTF-8 and
// halves of surrogate pairs pass), so the pass never stops before a parser would.
JsonShape JsonShapeOf(std::string_view text, size_t max_depth, size_t max_members);

// Whether text stays within both bounds.
inline bool JsonWithin(std::string_view text, size_t max_depth, size_t max_members) {
  JsonShape s = JsonShapeOf(text, max_depth, max_members);
  return s.depth <= max_depth && s.members <= max_members;
}

}  // namespace dovrik::core
