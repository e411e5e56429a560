// The organize section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.h"
#include "core/kind.h"
#include "core/list.h"
#include "core/task.h"

namespace dovrik::core {

// A post-download action of a rule. The same JSON form as PostAction, with the type held as text
// so that an unknown type in a settings file is a validation error, not an unreadable file.
struct RulePostAction {
  std::string type;  // move, rename, extract, command, notify, open, scan, convert
  StringMap params;

  friend bool operator==(const RulePostAction&, const RulePostAction&) = default;
  template <class V>
  void Fields(V& v) {
    v("type", type);
    v("params", params, kOmitEmpty);
  }
};

struct RuleMatch {
  List<std::string> domains;  // host patterns
  List<std::string> extensions;
  List<std::string> mime_types;
  List<std::string> categories;
  List<std::string> kinds;  // Kind names, as text for the same reason as RulePostAction
  List<std::string> sources;
  std::string url_contains;
  std::string url_regex;  // RE2 syntax
  int64_t min_size = 0;
  int64_t max_size = 0;  // 0: no largest size

  friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
  template <class V>
  void Fields(V& v) {
    v("domains", domains, kOmitEmpty);
    v("extensions", extensions, kOmitEmpty);
    v("mimeTypes", mime_types, kOmitEmpty);
    v("categories", categories, kOmitEmpty);
    v("kinds", kinds, kOmitEmpty);
    v("sources", sources, kOmitEmpty);
    v("urlContains", url_contains, kOmitEmpty);
    v("urlRegex", url_regex, kOmitEmpty);
    v("minSize", min_size, kOmitEmpty);
    v("maxSize", max_size, kOmitEmpty);
  }
};

// The two ways a rule's renameTemplate is read: the rules' own ("classic", also without a mark),
// and organize's naming templates, which rules saved while changes were marked so keep.
inline constexpr std::string_view kRenameDialectOrganize = "organize";
inline constexpr std::string_view kRenameDialectClassic = "classic";

struct RuleActions {
  std::string dir;
  std::string category;
  std::string queue_id;
  std::optional<int64_t> priority;  // 0..3
  int64_t connections = 0;
  int64_t speed_limit = 0;
  std::string rename_template;
  // Which of the two the template is written in; empty (the rules' own) or "classic" for the
  // rules' own, "organize" for organize's; dropped without a template.
  std::string rename_dialect;
  List<RulePostAction> post_actions;
  List<std::string> tags;
  std::optional<bool> start;  // start, or add paused
  bool exclude = false;       // leave the download with the browser

  friend bool operator==(const RuleActions&, const RuleActions&) = default;
  template <class V>
  void Fields(V& v) {
    v("dir", dir, kOmitEmpty);
    v("category", category, kOmitEmpty);
    v("queueId", queue_id, kOmitEmpty);
    v("priority", priority, kOmitEmpty);
    v("connections", connections, kOmitEmpty);
    v("speedLimit", speed_limit, kOmitEmpty);
    v("renameTemplate", rename_template, kOmitEmpty);
    v("renameDialect", rename_dialect, kOmitEmpty);
    v("postActions", post_actions, kOmitEmpty);
    v("tags", tags, kOmitEmpty);
    v("start", start, kOmitEmpty);
    v("exclude", exclude, kOmitEmpty);
  }
};

struct Rule {
  std::string id;
  std::string name;
  bool enabled = false;
  RuleMatch match;
  RuleActions actions;
  bool stop_processing = false;

  friend bool operator==(const Rule&, const Rule&) = default;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("enabled", enabled);
    v("match", match);
    v("actions", actions);
    v("stopProcessing", stop_processing);
  }
};

struct TrashSettings {
  bool enabled = true;
  int64_t retention_days = 30;  // 0: until emptied
  int64_t secure_delete_passes = 1;

  friend bool operator==(const TrashSettings&, const TrashSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("retentionDays", retention_days);
    v("secureDeletePasses", secure_delete_passes);
  }
};

struct OrganizeSettings {
  List<Category> categories;  // default: DefaultCategories()
  bool by_category = true;
  bool by_domain = false;
  std::string by_date;  // "", yyyy, yyyy-mm, yyyy-mm-dd
  std::string rename_template;
  List<Rule> rules;
  bool fix_incoherent_names = true;
  bool hash_dedupe = true;
  TrashSettings trash;
  int64_t cleanup_temp_after_days = 14;

  friend bool operator==(const OrganizeSettings&, const OrganizeSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("categories", categories);
    v("byCategory", by_category);
    v("byDomain", by_domain);
    v("byDate", by_date);
    v("renameTemplate", rename_template);
    v("rules", rules, kOmitEmpty);
    v("fixIncoherentNames", fix_incoherent_names);
    v("hashDedupe", hash_dedupe);
    v("trash", trash);
    v("cleanupTempAfterDays", cleanup_temp_after_days);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::RulePostAction);
DOVRIK_JSON_CODEC(dovrik::core::RuleMatch);
DOVRIK_JSON_CODEC(dovrik::core::RuleActions);
DOVRIK_JSON_CODEC(dovrik::core::Rule);
DOVRIK_JSON_CODEC(dovrik::core::TrashSettings);
DOVRIK_JSON_CODEC(dovrik::core::OrganizeSettings);
