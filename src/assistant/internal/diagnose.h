// Why one download task is in its state, what may have caused it and what the user can do, in one
// language: a topic of the knowledge base chosen from the task's status, wait reason, warnings,
// speed and error, its texts with the numbers of the settings filled in, context sentences, and
// suggestions that each carry an action the web interface applies with one click. Called by the
// diagnosis route and the chat. Pure functions over read-only tables, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "assistant/internal/knowledge.h"
#include "core/json_fwd.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/task.h"

namespace dovrik::assistant {

// A named action parameter: counts are numbers, sections are strings.
using ActionParam = std::pair<std::string, std::variant<int64_t, std::string>>;
// On the wire an object of the parameters in order.
using ActionParams = std::vector<ActionParam>;

struct Action {
  std::string type;     // "retry", "refreshUrl", "setConnections", ...
  ActionParams params;  // in order; empty when none
  friend bool operator==(const Action&, const Action&) = default;
  template <class V>
  void Fields(V& v) {
    v("type", type);
    v("params", params, core::kOmitEmpty);
  }
};

struct Suggestion {
  std::string text;
  std::optional<Action> action;  // none for a text-only suggestion
  template <class V>
  void Fields(V& v) {
    v("text", text);
    v("action", action, core::kOmitEmpty);
  }
};

struct Diagnosis {
  std::string title;
  std::string explanation;
  std::vector<std::string> causes;
  std::vector<Suggestion> suggestions;
  std::string severity;  // "info", "warning" or "error"
  std::string topic;     // the entry key, or "unknown" without a task
  std::string kind;      // the error kind's name; empty off the error path
  int64_t code = 0;      // the error's code; 0 off the error path
  template <class V>
  void Fields(V& v) {
    v("title", title);
    v("explanation", explanation);
    v("causes", causes);
    v("suggestions", suggestions);
    v("severity", severity);
    v("topic", topic);
    v("kind", kind, core::kOmitEmpty);
    v("code", code, core::kOmitEmpty);
  }
};

// The numbers of one diagnosis, derived from the task and the settings.
struct Dctx {
  std::string lang;
  int64_t fewer = 0;    // a lower connection count to propose; 0 when none
  int64_t more = 0;     // a higher connection count to propose; 0 when none
  bool single = false;  // whether one connection is a change
  int64_t timeout = 0;  // a longer read timeout in seconds; 0 when none
  int64_t stall = 30;
  int64_t min_free = 0;
  int64_t max_active = 4;

  // text with {sec}, {stall}, {minfree} and {maxactive} replaced by decimal numbers in one pass;
  // other braces ({n} among them) stay.
  std::string Repl(std::string_view text) const;

  // The suggestion of def in lang, or none when its action cannot apply to this task (no lower,
  // higher or single connection count, or no longer timeout to propose).
  std::optional<Suggestion> Suggest(const SugDef& def) const;
};

// task may be null.
Dctx NewDctx(const core::Task* task, const core::Settings& settings, std::string_view lang);

// The topic key of a task, first rule that matches: state topics, then the error's topic.
std::string TaskTopic(const core::Task& task, std::span<const core::LogEntry> log,
                      const core::Settings& settings);
// The topic of the task's error; the task must have an error.
std::string ErrorTopic(const core::Task& task, std::span<const core::LogEntry> log);
// Whether the task's error looks like a signed or CDN link that expired; the task must have an
// error.
bool LooksExpired(const core::Task& task);
bool IsCDNHost(std::string_view host);
// Whether the lower-cased message of one of the 50 newest entries contains one of words.
bool LogsMention(std::span<const core::LogEntry> log, std::span<const std::string_view> words);
// The newest warning or error line of the 50 newest that the error message does not already say,
// redacted and cut to 200 bytes; "" when none.
std::string LastLogLine(std::span<const core::LogEntry> log, std::string_view error_message);
// The sentences about the task's error; the task must have an error.
std::vector<std::string> ErrorContext(const core::Task& task, std::string_view lang);
std::vector<std::string> StateContext(const core::Task& task, std::string_view topic,
                                      std::string_view lang);

// The diagnosis of task (null: the diagnosis of no task) with log oldest first. Never fails.
Diagnosis Diagnose(const core::Task* task, std::span<const core::LogEntry> log,
                   std::string_view lang, const core::Settings& settings);

// The diagnosis as plain text: title, explanation, causes and suggestions under their headings.
std::string RenderDiagnosis(std::string_view lang, const Diagnosis& diagnosis);

}  // namespace dovrik::assistant

DOVRIK_JSON_CODEC(dovrik::assistant::Diagnosis);
