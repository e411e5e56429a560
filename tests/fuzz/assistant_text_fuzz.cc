// Tokens, the matcher and the size grammar on any bytes, invalid UTF-8 included: never crash,
// keep the joined text and the spans in step after every change, and end every loop (takeAll
// within tokens + 1 rounds, the walks within the words of the text).
#include <cstdlib>
#include <string>

#include "assistant/fold.h"
#include "assistant/matcher.h"
#include "assistant/size_words.h"

namespace {

using dovrik::assistant::Matcher;

// joined is the tokens' texts (mark or fold) separated by single spaces, each at its span.
void CheckInStep(const Matcher& m) {
  const std::string& joined = m.joined();
  if (m.spans().size() != m.toks().size()) std::abort();
  int64_t at = 0;
  for (size_t i = 0; i < m.toks().size(); ++i) {
    const auto& tok = m.toks()[i];
    auto [start, end] = m.spans()[i];
    if (i > 0 && (start != at + 1 || joined[static_cast<size_t>(at)] != ' ')) std::abort();
    if (i == 0 && start != 0) std::abort();
    std::string want = tok.used     ? std::string(1, dovrik::assistant::kUsedMark)
                       : tok.quoted ? std::string(1, dovrik::assistant::kQuotedMark)
                                    : tok.fold;
    if (end < start || joined.compare(static_cast<size_t>(start), want.size(), want) != 0 ||
        end - start != static_cast<int64_t>(want.size())) {
      std::abort();
    }
    if (!tok.quoted && tok.orig.empty()) std::abort();
    at = end;
  }
  if (at != static_cast<int64_t>(joined.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovrik::assistant;
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)Fold(input);

  Matcher sizes(input);
  CheckInStep(sizes);
  auto bounds = ExtractSize(sizes);
  if (bounds.min < 0 || bounds.max < 0 || (bounds.max > 0 && bounds.max < bounds.min)) {
    std::abort();
  }
  CheckInStep(sizes);
  (void)ExtractSizeWords(sizes);
  CheckInStep(sizes);
  if (auto approx = ExtractApproxSize(sizes); approx && approx->min > approx->max) std::abort();
  CheckInStep(sizes);

  static const auto kAny = Rx("[^ ]*");
  static const auto kWord = Rx("([a-z0-9']+)(?: ([^ ]+))?");
  Matcher words(input);
  size_t rounds = 0;
  words.TakeAll(*kAny, [&](const Match& m) {
    ++rounds;
    if (m.groups.size() != 1 || m.origs.size() != 1 || m.phrase.size() != 1) std::abort();
  });
  if (rounds > words.toks().size() + 1) std::abort();
  CheckInStep(words);

  Matcher walk(input);
  bool flip = false;
  auto every_other = [&](const Match& m) {
    (void)ContainsWord(walk.joined(), m.Group(1));
    (void)ParseCount(m.Group(1));
    return flip = !flip;
  };
  (void)walk.TakeLast(*kWord, every_other);
  CheckInStep(walk);
  (void)walk.TakeIf(*kWord, every_other);
  CheckInStep(walk);
  return 0;
}
