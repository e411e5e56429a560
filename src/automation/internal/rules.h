// The user's rules for new downloads (organize.rules) as automation applies them: compiled once per
// settings change, matched against what is known of a download when it is added, and merged into
// one result (folder, category, queue, priority, limits, name template, post actions, tags, start,
// or an exclusion). The service's rules preparer applies the result to a new task; the rule test
// route shows it for a hypothetical download.
//
// A CompiledRule is immutable once built and shared by the snapshot that holds it: any thread may
// match against it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/log.h"
#include "core/settings_organize.h"
#include "core/task.h"

namespace re2 {
class RE2;
}

namespace dovrik::automation {

// Longer expressions disable their rule: matching time stays bounded whatever the settings say.
inline constexpr size_t kMaxRuleRegexBytes = 2048;
// A task never gets more post actions than this from rules.
inline constexpr size_t kMaxPostActions = 32;

// What a rule is matched against.
struct RuleInput {
  std::string url;
  std::vector<std::string> hosts;  // distinct, lower case
  std::string name;
  std::string mime_type;
  std::string category;
  std::string kind;
  std::string source;
  int64_t size = 0;  // 0 or less: unknown
};

struct CompiledRule {
  core::Rule rule;
  std::vector<std::string> exts;     // without leading dots, lower case
  std::vector<std::string> mimes;    // lower case
  std::vector<std::string> sources;  // lower case
  std::string contains;              // lower case
  std::shared_ptr<const re2::RE2> re;
  bool invalid = false;  // the expression was refused: the rule never matches

  bool matches(const RuleInput& in) const;
};

// The enabled rules in order, lists normalized and expressions compiled; a refused expression is
// logged ("automation: rule regular expression too long, rule disabled", "automation: invalid rule
// regular expression, rule disabled") and leaves its rule in the list, invalid.
std::vector<CompiledRule> CompileRules(const std::vector<core::Rule>& rules,
                                       const core::Logger& log);

// The lower-case host of text without port; empty when the trimmed text does not parse.
std::string HostOf(std::string_view text);
// Hosts of the URL, the page URL and the referer, in that order, without empty or repeated ones.
std::vector<std::string> InputHosts(std::string_view url, std::string_view page_url,
                                    std::string_view referer);

// The merged actions of the matching rules.
struct RuleResult {
  std::string dir;  // resolved, absolute
  std::string category;
  std::string queue_id;
  std::optional<core::Priority> priority;
  int64_t connections = 0;
  int64_t speed_limit = 0;
  std::string rename_template;
  std::string name;  // the expanded template, filled by the rule test only
  std::vector<core::PostAction> post_actions;
  std::vector<std::string> tags;
  std::optional<bool> start;
  bool exclude = false;
  std::string excluded_by;

  // Never written out.
  std::string dir_rule;
  std::string rename_rule;
  std::string rename_dialect;  // the template's, core::kRenameDialect*
  std::string exclude_name;

  template <class V>
  void Fields(V& v) {
    v("dir", dir, core::kOmitEmpty);
    v("category", category, core::kOmitEmpty);
    v("queueId", queue_id, core::kOmitEmpty);
    v("priority", priority, core::kOmitEmpty);
    v("connections", connections, core::kOmitEmpty);
    v("speedLimit", speed_limit, core::kOmitEmpty);
    v("renameTemplate", rename_template, core::kOmitEmpty);
    v("name", name, core::kOmitEmpty);
    v("postActions", post_actions, core::kOmitEmpty);
    v("tags", tags, core::kOmitEmpty);
    v("start", start, core::kOmitEmpty);
    v("exclude", exclude, core::kOmitEmpty);
    v("excludedBy", excluded_by, core::kOmitEmpty);
  }
};

// A hypothetical download for the rule test.
struct RuleTest {
  std::string url;
  std::string name;
  std::string mime_type;
  int64_t size = 0;
  std::string source;
  std::string page_url;
  std::string referer;

  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("name", name, core::kOmitEmpty);
    v("mimeType", mime_type, core::kOmitEmpty);
    v("size", size, core::kOmitEmpty);
    v("source", source, core::kOmitEmpty);
    v("pageUrl", page_url, core::kOmitEmpty);
    v("referer", referer, core::kOmitEmpty);
  }
};

struct RuleTestResult {
  std::vector<std::string> matched;  // ids in evaluation order
  RuleResult result;

  template <class V>
  void Fields(V& v) {
    v("matched", matched);
    v("result", result);
  }
};

}  // namespace dovrik::automation

DOVRIK_JSON_CODEC(dovrik::automation::RuleTest);
DOVRIK_JSON_CODEC(dovrik::automation::RuleTestResult);
