// An automation rule from one English or French sentence ("put pdf files into Documents/Papers",
// "ne télécharge jamais les exe", "videos larger than 1 GB in the scheduled queue with high
// priority"): the organize rule record that the settings keep, with a one-line explanation. Nothing
// is saved here; the rule is only proposed, and only once the settings validation accepts it.
//
// The actions (exclusion, start, priority, speed limit, connections, queue, tags, folder) are read
// by this grammar's patterns, the conditions (size, protocols, sites, categories, extensions) by
// the extractors that the task search uses, each pattern consuming its words. Tables and patterns
// are built once, on first use, and read-only afterwards: any thread may call these functions; each
// call has its own matcher and its own copy of the settings.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/lang.h"
#include "core/error.h"
#include "core/queues.h"
#include "core/settings.h"

namespace dovrik::assistant {

struct RuleProposal {
  core::Rule rule;
  std::string explanation;
};

// The user's home folder, or why it is unknown.
using HomeFolder = std::function<core::Result<std::string>()>;

// The rule that sentence describes and its explanation in lang. queues is the download manager's
// queue list, or null when there is none to compare with (then any queue name is taken as an id).
// Every failure is a ValidationError of the field "text" with a message in lang: an empty or too
// long sentence, an unknown queue, a folder that cannot be used, no condition, no action, or a
// rule that the settings validation refuses. On failure no rule is returned.
core::Result<RuleProposal> RuleFromText(std::string_view sentence, std::string_view lang,
                                        const core::Settings& settings,
                                        const std::vector<core::Queue>* queues,
                                        const HomeFolder& home);

// The id of the queue named (by id ignoring case, by folded name, or by the aliases of the two
// queues that always exist); without a list, the alias's target or the name itself. Fails with
// "queue not found: queue \"name\"", which wraps core::ErrQueueNotFound.
core::Result<std::string> ResolveQueue(std::string_view name,
                                       const std::vector<core::Queue>* queues);

// The absolute folder that text names: absolute as written (cleaned), "~" and "~/..." under the
// home folder, anything else under an absolute downloads.defaultDir, never leaving its base.
// Failures are ValidationErrors of the field "text" naming the folder and the reason in lang.
core::Result<std::string> ResolveRuleDir(std::string_view text, const core::Settings& settings,
                                         const HomeFolder& home, std::string_view lang);

// Whether settings with rule appended to organize.rules pass the settings validation; else a
// ValidationError of the field "text": "the rule is not valid: <member>: <reason>".
core::Result<void> ValidateRule(const core::Settings& settings, std::string_view lang,
                                const core::Rule& rule);

// Whether a folded word reads as a decimal number ("2024", "1,5", "-3", "1e3").
bool IsNumber(std::string_view word);

// Folded priority words (19) to priorities 0 to 3, and the priorities' labels.
const std::map<std::string, int64_t, std::less<>>& PriorityWords();
const Text& PriorityLabel(int64_t priority);

}  // namespace dovrik::assistant
