// The assistant's fixed, offline knowledge of why a download is in its state and what the user can
// do about it, in English and in French: the diagnosis entries by topic key, the sentences and
// suggestions of task warning codes, the topics of HTTP statuses and failed media downloads, and
// the help answer about signing in to video sites. The diagnosis reads these to build its answer.
//
// Every table is built once, on first use (a function-local static, so the first reader may be any
// thread), and is read-only afterwards: all functions are safe from any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/lang.h"
#include "core/settings.h"
#include "core/task.h"

namespace dovrik::assistant {

// What a suggestion lets the user do with one click; the diagnosis turns each kind into an action.
enum class ActKind : int {
  kText = 0,              // text only: no action
  kRetry = 1,             // resume the task
  kRefreshURL = 2,        // open the task's link-refresh dialog
  kFewerConnections = 3,  // a lower connection count, written {n}
  kMoreConnections = 4,   // a higher connection count, written {n}
  kSingleConnection = 5,  // one connection, written {n}
  kSetProxy = 6,          // the network settings page
  kOpenSettings = 7,      // the settings page named by the suggestion's section
  kIncreaseTimeout = 8,   // a longer read timeout, written {sec}
};

// One suggestion of an entry or of a warning code. Texts may hold the placeholders {n} (kinds 3 to
// 5) and {sec} (kind 8), filled by the diagnosis with decimal numbers.
struct SugDef {
  Text text;
  ActKind act = ActKind::kText;
  // The settings section that the suggestion opens: set exactly when act is kOpenSettings.
  std::string section;
};

// One diagnosis topic.
struct Entry {
  std::string severity;             // "info", "warning" or "error"
  Text title;                       // a short heading, never a placeholder
  Text explanation;                 // one or two sentences; may hold placeholders
  std::vector<Text> causes;         // 0 to 4, may hold placeholders
  std::vector<SugDef> suggestions;  // 0 to 3
};

using EntryTable = std::map<std::string, Entry, std::less<>>;

// Every diagnosis entry by its topic key, the media entries included.
const EntryTable& KbEntries();
// The entries of failed video downloads (also present in KbEntries under the same keys).
const EntryTable& MediaEntries();

// The entry of key, or null when there is none.
const Entry* FindEntry(std::string_view key);
// The sentence of a task warning code, or null for a code without one.
const Text* WarningText(std::string_view code);
// The one suggestion of a task warning code, or null for a code without one.
const SugDef* WarningSuggestion(std::string_view code);

// "http_" and the status for the statuses that have an entry of their own; "" for any other.
std::string HttpTopic(int64_t status);

// The media entry key of a failed video download, or "" when the task is not a failed media task
// or its failure has no media entry. The code the video downloader records in the meta
// "mediaError" counts only with the error kind that goes with it; failing that, the lower-cased
// error message is read for a sign-in failure.
std::string MediaTopic(const core::Task& task);

// The folded keywords of the help topic about signing in to video sites, in order.
std::span<const std::string_view> MediaLoginKeywords();
inline constexpr std::string_view kMediaLoginTopic = "media_login";
// The answer of that topic in lang ("fr" exactly for French), naming the browser whose cookies
// media downloads read: the parsed browser name, else the setting as stored, else "off".
std::string MediaLoginAnswer(const core::Settings& settings, std::string_view lang);

}  // namespace dovrik::assistant
