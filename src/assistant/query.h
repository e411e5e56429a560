// The task search in plain language: one English or French sentence ("failed videos from last
// week larger than 1 GB", "les 10 plus gros fichiers zip en pause") turned into the task filter
// that the store's listing takes, with a one-sentence explanation of what was understood.
//
// The grammar is a fixed sequence of extraction steps over one matcher; each step consumes what it
// understood, so the order of the steps decides which meaning a word takes, and whatever no step
// took, filler words aside, becomes the free-text query. Patterns are built once, on first use, and
// read-only afterwards: any thread may call ParseQuery; each call owns its matcher and filter.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "assistant/internal/format.h"
#include "assistant/internal/lang.h"
#include "assistant/matcher.h"
#include "core/error.h"
#include "core/kind.h"
#include "core/requests.h"

namespace dovrik::assistant {

struct ParsedQuery {
  core::TaskFilter filter;
  std::string explanation;
};

// The filter and explanation (in lang) of a sentence. categories are the user's categories, or
// the built-in ones when the user has none. The only failures are those of CheckSentence for the
// field "query" (empty, too long); any other sentence gives a result, at worst the empty filter
// with the no-criteria explanation. The filter sets only statuses, kinds, category, favorite,
// archived, hasError, domain, exts, sizes, since/until, sort, order, limit (0 without a count) and
// query.
core::Result<ParsedQuery> ParseQuery(std::string_view sentence, std::string_view lang,
                                     const ZonedTime& now,
                                     std::span<const core::Category> categories);

// One sort phrase: its pattern (group 1 an optional count of 1 to 3 digits), the filter's sort and
// order, and the label of the explanation.
struct SortRule {
  const RE2* pattern;
  std::string_view sort;
  std::string_view order;
  const Text* label;
};

// The first rule that matches sets the filter's sort, order and, with a count above 0, its limit;
// the result is its label in lang (with ", first N results" for a count), "" when none matched.
std::string ExtractSortWith(Matcher& m, core::TaskFilter& filter, std::string_view lang,
                            std::span<const SortRule> rules);

}  // namespace dovrik::assistant
