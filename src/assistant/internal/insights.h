// The insights report: a look back over the recently completed downloads, the recent network
// errors and the live statistics. Files downloaded more than once, sites that keep failing in the
// same way, settings changes worth making (each with the settings patch that applies it), rules
// that would repeat what the user does by hand, and rules that would tidy the default download
// folder. Computed on demand and offline; nothing is stored. Every ordering has a total tie-break,
// so the same data always gives the same report.
//
// Pure functions over their arguments and read-only tables, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/json_fwd.h"
#include "core/list.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/task.h"

namespace dovrik::assistant {

struct DuplicateGroup {
  std::string sha256;  // trimmed, lower case
  int64_t size = 0;
  std::vector<std::string> tasks;  // ids, in the order of the task list
  std::vector<std::string> paths;  // the non-empty paths
  std::vector<std::string> names;  // one per task, empty names included
  template <class V>
  void Fields(V& v) {
    v("sha256", sha256);
    v("size", size);
    v("tasks", tasks);
    v("paths", paths);
    v("names", names);
  }
};

struct RecurringFailure {
  std::string domain;  // registrable
  core::ErrorKind kind = core::ErrorKind::kNone;
  int64_t count = 0;
  std::string advice;
  core::Time last_seen{};
  template <class V>
  void Fields(V& v) {
    v("domain", domain);
    v("kind", kind);
    v("count", count);
    v("advice", advice);
    v("lastSeen", last_seen);
  }
};

struct Recommendation {
  std::string id;
  std::string text;
  // A fragment of the settings document as JSON text; none when the change is not automatic.
  std::optional<core::RawJson> settings_patch;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("text", text);
    v("settingsPatch", settings_patch, core::kOmitEmpty);
  }
};

struct RuleSuggestion {
  std::string text;  // the question put to the user
  core::Rule rule;   // ready to be appended to organize.rules
  template <class V>
  void Fields(V& v) {
    v("text", text);
    v("rule", rule);
  }
};

struct InsightsReport {
  std::vector<DuplicateGroup> duplicates;
  std::vector<RecurringFailure> recurring_failures;
  std::vector<Recommendation> recommendations;
  std::vector<RuleSuggestion> rule_suggestions;
  std::vector<RuleSuggestion> organization;
  template <class V>
  void Fields(V& v) {
    v("duplicates", duplicates);
    v("recurringFailures", recurring_failures);
    v("recommendations", recommendations);
    v("ruleSuggestions", rule_suggestions);
    v("organization", organization);
  }
};

// What Insights reads, and the caps of what it reports.
inline constexpr int64_t kInsightsTasks = 2000;
inline constexpr int kInsightsErrors = 1000;
inline constexpr size_t kMaxDuplicateGroups = 50;
inline constexpr size_t kMaxRecurringFailures = 20;
inline constexpr size_t kMaxRuleSuggestions = 5;

// The whole report over the inputs Insights reads. home may be empty.
InsightsReport BuildInsights(const core::Settings& settings, std::span<const core::Task> tasks,
                             std::span<const core::NetworkErrorRecord> errors,
                             const core::GlobalStats& stats, std::string_view home,
                             std::string_view lang);

// The registrable domain of host (a port, brackets and a final dot allowed), lower case; IP
// addresses, names without a period and public suffixes as they are.
std::string Registrable(std::string_view host);
// Registrable of the host of the task's URL; "" when the URL does not parse.
std::string TaskDomain(const core::Task& task);

std::vector<DuplicateGroup> Duplicates(std::span<const core::Task> tasks);
std::vector<RecurringFailure> RecurringFailures(std::span<const core::NetworkErrorRecord> errors,
                                                std::string_view lang);
// The advice about failures of kind, or the default advice.
const std::string& FailureAdvice(core::ErrorKind kind, std::string_view lang);

std::vector<Recommendation> Recommendations(const core::Settings& settings,
                                            std::span<const core::Task> tasks,
                                            std::span<const core::NetworkErrorRecord> errors,
                                            size_t duplicate_groups, const core::GlobalStats& stats,
                                            std::string_view lang);

struct DefaultDirCount {
  int64_t files = 0;                           // tasks saved directly in the default folder
  std::map<std::string, int64_t> by_category;  // general and empty categories left out
};
DefaultDirCount DefaultDirFiles(const core::Settings& settings, std::span<const core::Task> tasks);

// The lexically clean path (repeated separators, "." and ".." resolved, no trailing separator but
// at the root); "" when dir is empty or only white space.
std::string CleanDir(std::string_view dir);
// dir as shown to the user: "~" or "~/" and the path below home when it lies inside it.
std::string DisplayDir(std::string_view dir, std::string_view home);
// dir relative to base when it lies below it, else dir.
std::string RuleDirFor(std::string_view dir, std::string_view base);
// ASCII letters and digits, runs of anything else as one "-", no "-" at either end, at most 80
// bytes; "x" when nothing is left.
std::string Slug(std::string_view text);
// Whether an enabled rule already matches the domain, the extension or the category (each may be
// empty).
bool RuleCovers(std::span<const core::Rule> rules, std::string_view domain, std::string_view ext,
                std::string_view category);

std::vector<RuleSuggestion> RuleSuggestions(const core::Settings& settings,
                                            std::span<const core::Task> tasks,
                                            std::string_view home, std::string_view lang);
std::vector<RuleSuggestion> OrganizationProposals(const core::Settings& settings,
                                                  std::span<const core::Task> tasks,
                                                  std::string_view lang);

}  // namespace dovrik::assistant

DOVRIK_JSON_CODEC(dovrik::assistant::InsightsReport);
