// The token matcher of one sentence: the tokens joined into one text that word patterns run over,
// each pattern taking (using) the tokens it matched so that every word feeds one part of a result.
// A Matcher belongs to one parse on one thread; Rx patterns are immutable and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "assistant/internal/tokenize.h"

namespace dovrik::assistant {

// The text standing in the joined text for a used token, and for a quoted phrase: patterns see
// neither inside a phrase nor a taken word unless they name these characters.
inline constexpr char kUsedMark = '\x1f';
inline constexpr char kQuotedMark = '\x1e';

// One match of a pattern; every list has one entry per group, group 0 (the whole match) first.
struct Match {
  std::vector<std::string> groups;  // the joined text the group matched; "" when it took no part
  std::vector<std::string> origs;   // the tokens the group overlaps, as written, space-separated
  std::vector<bool> phrase;         // the group is exactly one quoted phrase
  std::string next;  // the joined text of the token right after the match, "" when none

  // Entry i of groups, "" past the last group.
  std::string_view Group(size_t i) const {
    return i < groups.size() ? std::string_view(groups[i]) : std::string_view();
  }
};

using Accept = std::function<bool(const Match&)>;

// Compiles body between word bounds: "(?:^| )(?:" + body + ")(?: |$)", the bounding spaces being
// part of the match. Bodies are lower-case patterns over folded text; a body that does not compile
// is a fault of the grammar tables: the result is not ok() and never matches.
std::unique_ptr<const RE2> Rx(std::string_view body);

// One pattern alternation of the keys, each escaped to match literally, longer keys first and equal
// lengths in byte order: {sep, sept, septembre, tar.gz} gives "septembre|tar\.gz|sept|sep".
std::string Alternation(std::vector<std::string> keys);
template <class Table>
std::string AlternationOf(const Table& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table) keys.emplace_back(key);
  return Alternation(std::move(keys));
}

class Matcher {
 public:
  explicit Matcher(std::string_view sentence);
  explicit Matcher(std::vector<Tok> toks);

  const std::vector<Tok>& toks() const { return toks_; }
  const std::string& joined() const { return joined_; }
  // Per token, its [start, end) byte range in joined().
  const std::vector<std::pair<int64_t, int64_t>>& spans() const { return spans_; }

  // The match of the submatch ranges given (group 0 first; a negative start for a group that took
  // no part), built from the current joined text.
  Match MatchAt(std::span<const std::pair<int64_t, int64_t>> offsets) const;

  // Marks every token overlapping [start, end) of joined() as used.
  void Consume(int64_t start, int64_t end);

  // The first match that accept takes (any, without accept), consumed; a rejected candidate moves
  // the search on by one word, so a later candidate may overlap it. The match shows the words it
  // was built from, not the marks that consuming put in their place.
  std::optional<Match> TakeIf(const RE2& pattern, const Accept& accept = nullptr);
  // As TakeIf, but the last acceptable candidate of the walk, consumed only after the walk ends.
  std::optional<Match> TakeLast(const RE2& pattern, const Accept& accept = nullptr);
  // TakeIf repeatedly, each match handed to each_match, at most (tokens + 1) times so that a
  // pattern matching an empty stretch ends too.
  void TakeAll(const RE2& pattern, const std::function<void(const Match&)>& each_match);

 private:
  void Rebuild();
  // The candidate found from byte offset from (0 or a space) as its ranges; nullopt when none.
  std::optional<std::vector<std::pair<int64_t, int64_t>>> Search(const RE2& pattern,
                                                                 size_t from) const;
  struct Candidate {
    Match match;
    std::pair<int64_t, int64_t> range;  // of group 0
  };
  // The candidates from offset 0, each next search from the first space after the last
  // candidate's start: the first that accept takes (first), or the last one.
  std::optional<Candidate> Walk(const RE2& pattern, const Accept& accept, bool first) const;
  std::optional<Match> Take(const RE2& pattern, const Accept& accept, bool first);

  std::vector<Tok> toks_;
  std::string joined_;
  std::vector<std::pair<int64_t, int64_t>> spans_;
};

}  // namespace dovrik::assistant
