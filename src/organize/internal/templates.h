// Naming templates: the name a download would get turned into one built from tokens such as
// {date}_{name} or {category}-{counter:4}, and the keys of the per-folder running numbers that the
// task store keeps. The organize preparer applies a template at add time, the finalizer again after
// the transfer, the preview shows its result.
//
// Pure functions, safe from any thread; the counters themselves live in the store, whose increment
// is one write transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/timefmt.h"

namespace dovrik::organize {

// One token of a template: "{name}" or "{name:arg}" at bytes [start, end).
struct Token {
  size_t start = 0;
  size_t end = 0;
  std::string name;  // only the letters a to z
  std::string arg;
};

// What a template is rendered with.
struct TemplateValues {
  std::string name;       // the file name the template is applied to
  std::string domain;     // the registrable domain of the task's URL
  std::string category;   // the category's display name
  std::string id;         // the task id
  core::OffsetTime time;  // the instant of the rendering, in the local zone
  int64_t counter = 0;    // 0 when none was taken
};

// The tokens of tmpl in order. A "{" without a later "}" ends the scan; braces around anything
// but a lower-case name are plain text, and the scan goes on after that "{" (so "{x{date}}" holds
// "{date}").
std::vector<Token> ParseTokens(std::string_view tmpl);

// Whether tmpl has a token named "counter", with or without a width.
bool HasCounterToken(std::string_view tmpl);

// tmpl with each known token replaced: name and ext (the name's base and extension, SplitExt),
// domain, category, id, date (2025-03-09), time (14-05-09), yyyy, mm, dd, and counter (zero-padded
// to an argument of 1 to 12). Other tokens stay as written.
std::string RenderTemplate(std::string_view tmpl, const TemplateValues& values);

// The file name tmpl gives, or empty for none: the rendering trimmed, the name's own extension
// appended once (not doubled when the template already ends with it), sanitized to max_length
// bytes. Empty when nothing but blanks, dots, underscores and hyphens is left, when the result
// would be hidden (a leading dot), or when only the sanitizer's fallback name is left.
std::string ApplyTemplate(std::string_view tmpl, int64_t max_length, const TemplateValues& values);

// "organize.counter:" and 32 lower-case hex digits: the first 16 bytes of the SHA-256 of the
// lexically cleaned folder. Paths are compared exactly here: two folders that differ in letter
// case are two folders on this system.
std::string CounterKey(std::string_view folder);

}  // namespace dovrik::organize
