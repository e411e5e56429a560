// The built-in help topics: how the program works, answered in English or French from the
// user's current settings, and the choice of the topic that best fits a question. The topic list
// (the sign-in topic of the knowledge base first, then the catalogue) is built once, on first use,
// and read-only afterwards: every function is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace dovrik::assistant {

struct Topic {
  std::string id;
  std::vector<std::string> keywords;  // folded; a keyword may hold several words
  std::function<std::string(const core::Settings&, std::string_view lang)> answer;
};

// The 29 topics in order; the order breaks ties.
std::span<const Topic> Topics();
// The topic of id, or null.
const Topic* FindTopic(std::string_view id);
// The weight of topic for the folded question: the words of each keyword found in it, once.
int64_t TopicScore(const Topic& topic, std::string_view folded_question);
// The topic whose keywords found as whole words in the folded question weigh most (a keyword
// weighs its number of words, once); the earliest on a tie; null when nothing matches.
const Topic* BestTopic(std::string_view folded_question);
// The display label of a stored setting value ("manual" / "manuel", "openai" / "OpenAI").
std::string SettingLabel(std::string_view value, std::string_view lang);

// The example sentences that the rule grammar turns into rules, quoted by the help answers.
inline constexpr std::string_view kRuleExampleEN =
    "put pdf files from arxiv.org into Documents/Papers";
inline constexpr std::string_view kRuleExampleFR = "mets les iso de debian.org dans ~/ISO";

}  // namespace dovrik::assistant
