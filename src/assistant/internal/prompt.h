// The two texts a chat question sends to a language model: the fixed system prompt, and the user
// message made of a short description of the download in question, the relevant settings and the
// question. Every piece of free text in it goes through the scrubber first: secrets, API keys and
// local paths always go; addresses, host names, IP addresses and file names go unless the user
// allowed them (assistant.sendUrls). The context is always in English.
//
// Pure functions; the compiled patterns are built once and shared read-only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "core/system_info.h"
#include "core/task.h"

namespace dovrik::assistant {

// Cuts of the prompt's texts, in bytes.
inline constexpr size_t kPromptMessageCut = 300;
inline constexpr size_t kPromptMetaCut = 80;
inline constexpr size_t kPromptExplanationCut = 600;
inline constexpr size_t kPromptContextCut = 12000;
inline constexpr size_t kPromptLogLines = 20;

// The redaction of one prompt: what it knows of the task in question and the key.
struct Scrubber {
  bool send_urls = false;
  std::vector<std::string> hosts;  // of the task
  std::vector<std::string> paths;  // of the task, longest first
  std::vector<std::string> names;  // of the task, longest first
  std::string key;

  // Any free text, redacted.
  std::string Text(std::string_view text) const;
  // An address matched in a text: with send_urls its scheme, host and path, else "[url]".
  std::string Url(std::string_view address) const;
};

std::vector<std::string> TaskHosts(const core::Task& task);
std::vector<std::string> TaskPaths(const core::Task& task);
std::vector<std::string> TaskNames(const core::Task& task);

// text with every occurrence of literal, ignoring letter case, replaced by replacement as written.
std::string ReplaceFold(std::string_view text, std::string_view literal,
                        std::string_view replacement);
// text with the file name (as "[file]" or "[file].<ext>") and, when distinctive, its stem as a
// word replaced.
std::string ReplaceName(std::string_view text, std::string_view name);
// Whether a file-name stem is unusual enough to be hidden on its own.
bool Distinctive(std::string_view stem);

struct Prompt {
  std::string system;
  std::string user;
};

// The prompt of question about task (may be null) with its log, oldest first; key is the
// provider's, hidden wherever it appears.
Prompt BuildPrompt(const core::Settings& settings, std::string_view lang, std::string_view question,
                   std::string_view key, const core::Task* task,
                   std::span<const core::LogEntry> log);

}  // namespace dovrik::assistant
