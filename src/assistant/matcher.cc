#include "assistant/matcher.h"

#include <algorithm>

namespace dovrik::assistant {

std::unique_ptr<const RE2> Rx(std::string_view body) {
  RE2::Options options;
  options.set_log_errors(false);
  std::string pattern = "(?:^| )(?:" + std::string(body) + ")(?: |$)";
  // A pattern that does not compile never matches; the grammar tables' tests check ok().
  return std::make_unique<const RE2>(pattern, options);
}

std::string Alternation(std::vector<std::string> keys) {
  constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  for (std::string& key : keys) {
    std::string escaped;
    for (char c : key) {
      if (kSpecial.find(c) != std::string_view::npos) escaped += '\\';
      escaped += c;
    }
    key = std::move(escaped);
  }
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
  std::string out;
  for (const std::string& key : keys) {
    if (!out.empty()) out += '|';
    out += key;
  }
  return out;
}

Matcher::Matcher(std::string_view sentence) : Matcher(Tokenize(sentence)) {}

Matcher::Matcher(std::vector<Tok> toks) : toks_(std::move(toks)) { Rebuild(); }

void Matcher::Rebuild() {
  joined_.clear();
  spans_.clear();
  for (const Tok& tok : toks_) {
    if (!spans_.empty()) joined_ += ' ';
    auto start = static_cast<int64_t>(joined_.size());
    if (tok.used) {
      joined_ += kUsedMark;
    } else if (tok.quoted) {
      joined_ += kQuotedMark;
    } else {
      joined_ += tok.fold;
    }
    spans_.emplace_back(start, static_cast<int64_t>(joined_.size()));
  }
}

Match Matcher::MatchAt(std::span<const std::pair<int64_t, int64_t>> offsets) const {
  Match m;
  m.groups.resize(offsets.size());
  m.origs.resize(offsets.size());
  m.phrase.resize(offsets.size());
  for (size_t g = 0; g < offsets.size(); ++g) {
    auto [a, b] = offsets[g];
    if (a < 0) continue;
    m.groups[g] = joined_.substr(static_cast<size_t>(a), static_cast<size_t>(b - a));
    for (size_t t = 0; t < toks_.size(); ++t) {
      auto [s, e] = spans_[t];
      if (s < b && a < e) {
        if (!m.origs[g].empty()) m.origs[g] += ' ';
        m.origs[g] += toks_[t].orig;
      }
      if (toks_[t].quoted && s == a && e == b) m.phrase[g] = true;
    }
  }
  if (!offsets.empty()) {
    for (size_t t = 0; t < toks_.size(); ++t) {
      if (spans_[t].first >= offsets[0].second) {
        auto [s, e] = spans_[t];
        m.next = joined_.substr(static_cast<size_t>(s), static_cast<size_t>(e - s));
        break;
      }
    }
  }
  return m;
}

void Matcher::Consume(int64_t start, int64_t end) {
  for (size_t t = 0; t < toks_.size(); ++t) {
    if (spans_[t].first < end && start < spans_[t].second) toks_[t].used = true;
  }
  Rebuild();
}

std::optional<std::vector<std::pair<int64_t, int64_t>>> Matcher::Search(const RE2& pattern,
                                                                        size_t from) const {
  // RE2 never lets ^ match at a start position above 0, and from is then a space that the leading
  // bound takes; the offsets it gives are within the whole text.
  size_t groups = static_cast<size_t>(pattern.NumberOfCapturingGroups()) + 1;
  std::vector<re2::StringPiece> found(groups);
  if (!pattern.Match(joined_, from, joined_.size(), RE2::UNANCHORED, found.data(),
                     static_cast<int>(groups))) {
    return std::nullopt;
  }
  std::vector<std::pair<int64_t, int64_t>> offsets;
  offsets.reserve(groups);
  for (const re2::StringPiece& piece : found) {
    if (piece.data() == nullptr) {
      offsets.emplace_back(-1, -1);
      continue;
    }
    auto start = static_cast<int64_t>(piece.data() - joined_.data());
    offsets.emplace_back(start, start + static_cast<int64_t>(piece.size()));
  }
  return offsets;
}

std::optional<Matcher::Candidate> Matcher::Walk(const RE2& pattern, const Accept& accept,
                                                bool first) const {
  std::optional<Candidate> taken;
  size_t from = 0;
  while (auto offsets = Search(pattern, from)) {
    std::pair<int64_t, int64_t> range = (*offsets)[0];
    Match m = MatchAt(*offsets);
    if (!accept || accept(m)) {
      taken = Candidate{std::move(m), range};
      if (first) break;
    }
    size_t space = joined_.find(' ', static_cast<size_t>(range.first) + 1);
    if (space == std::string::npos) break;
    from = space;
  }
  return taken;
}

std::optional<Match> Matcher::Take(const RE2& pattern, const Accept& accept, bool first) {
  std::optional<Candidate> taken = Walk(pattern, accept, first);
  if (!taken) return std::nullopt;
  Consume(taken->range.first, taken->range.second);
  return std::move(taken->match);
}

std::optional<Match> Matcher::TakeIf(const RE2& pattern, const Accept& accept) {
  return Take(pattern, accept, true);
}

std::optional<Match> Matcher::TakeLast(const RE2& pattern, const Accept& accept) {
  return Take(pattern, accept, false);
}

void Matcher::TakeAll(const RE2& pattern, const std::function<void(const Match&)>& each_match) {
  for (size_t round = 0; round <= toks_.size(); ++round) {
    std::optional<Match> m = TakeIf(pattern);
    if (!m) return;
    each_match(*m);
  }
}

}  // namespace dovrik::assistant
