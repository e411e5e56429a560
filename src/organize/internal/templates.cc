/*
 * Turns a template into a file name in two passes: the tokens are first located as byte ranges,
 * then the text between them is copied and their values filled in. Since the tokens are found
 * before a value is inserted, braces inside a value are not expanded. ApplyTemplate builds on that
 * rendering, settles the extension and sanitizes, and gives an empty string when no usable name is
 * left. The counter key is derived separately, from the folder alone.
 */
#include "organize/internal/templates.h"

#include <charconv>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/file_path.h"
#include "core/text.h"
#include "integrity/hasher.h"
#include "organize/internal/names.h"
#include "security/safe_path.h"

namespace dovrik::organize {
namespace {

// Refusing an empty name keeps {} and {:3} as plain text.
bool LowerLetters(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The width of {counter:N}: N when it is a decimal integer from 1 to 12, else 0 (no padding).
int CounterWidth(std::string_view arg) {
  int width = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), width);
  // The end pointer must reach the end of the argument: 4x parses as 4 but stops one byte early
  // and gives 0. An empty argument fails to parse and gives 0 too.
  if (ec != std::errc() || end != arg.data() + arg.size() || width < 1 || width > 12) return 0;
  return width;
}

// An empty string counts as filler, so ApplyTemplate rejects an empty rendering with the same
// test.
bool OnlyFiller(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The output of a known token, or nullopt for a name this renderer does not know.
std::optional<std::string> TokenValue(const Token& t, const NameParts& parts,
                                      const TemplateValues& v, const core::CivilTime& at) {
  if (t.name == "name") return parts.base;
  if (t.name == "ext") return parts.ext;
  if (t.name == "domain") return v.domain;
  if (t.name == "category") return v.category;
  if (t.name == "id") return v.id;
  if (t.name == "date") return fmt::format("{:04}-{:02}-{:02}", at.year, at.month, at.day);
  if (t.name == "time") return fmt::format("{:02}-{:02}-{:02}", at.hour, at.minute, at.second);
  if (t.name == "yyyy") return fmt::format("{:04}", at.year);
  if (t.name == "mm") return fmt::format("{:02}", at.month);
  if (t.name == "dd") return fmt::format("{:02}", at.day);
  if (t.name == "counter") {
    // The width is a minimum: at width 3, 7 becomes 007 and 12345 stays whole.
    if (int width = CounterWidth(t.arg); width > 0) return fmt::format("{:0{}}", v.counter, width);
    return fmt::format("{}", v.counter);
  }
  return std::nullopt;
}

}  // namespace

std::vector<Token> ParseTokens(std::string_view tmpl) {
  std::vector<Token> tokens;
  size_t at = 0;
  while ((at = tmpl.find('{', at)) != std::string_view::npos) {
    const size_t close = tmpl.find('}', at + 1);
    if (close == std::string_view::npos) break;
    std::string_view inner = tmpl.substr(at + 1, close - at - 1);
    const size_t colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    if (LowerLetters(name)) {
      tokens.push_back({.start = at,
                        .end = close + 1,
                        .name = std::string(name),
                        .arg = colon == std::string_view::npos
                                   ? std::string()
                                   : std::string(inner.substr(colon + 1))});
      at = close + 1;
    } else {
      ++at;
    }
  }
  return tokens;
}

bool HasCounterToken(std::string_view tmpl) {
  for (const Token& t : ParseTokens(tmpl)) {
    if (t.name == "counter") return true;
  }
  return false;
}

std::string RenderTemplate(std::string_view tmpl, const TemplateValues& values) {
  const NameParts parts = SplitExt(values.name);
  const core::CivilTime at = core::CivilOf(values.time);
  std::string out;
  size_t copied = 0;
  for (const Token& t : ParseTokens(tmpl)) {
    out.append(tmpl.substr(copied, t.start - copied));
    auto value = TokenValue(t, parts, values, at);
    out.append(value ? std::string_view(*value) : tmpl.substr(t.start, t.end - t.start));
    copied = t.end;
  }
  out.append(tmpl.substr(copied));
  return out;
}

std::string ApplyTemplate(std::string_view tmpl, int64_t max_length, const TemplateValues& values) {
  std::string text(core::TrimSpace(RenderTemplate(tmpl, values)));
  const std::string ext = SplitExt(values.name).ext;
  if (!ext.empty()) {
    const std::string suffix = "." + core::AsciiLower(ext);
    // Case is ignored in the comparison, but the name's own spelling is put back: {name}.PDF on
    // report.pdf loses .PDF and then gains .pdf.
    if (core::AsciiLower(text).ends_with(suffix)) {
      text = std::string(
          core::TrimSpace(std::string_view(text).substr(0, text.size() - suffix.size())));
    }
  }
  // This must come before the extension is added: -- would otherwise read --.pdf and no longer
  // count as filler.
  if (OnlyFiller(text)) return {};
  if (!ext.empty()) text += "." + ext;
  std::string name = security::SanitizeFilename(text, static_cast<int>(max_length));
  if (name.starts_with('.')) return {};
  // The fallback is recognized by its text, so a rendering that already was download is let
  // through.
  if (name == "download" && text != "download") return {};
  return name;
}

std::string CounterKey(std::string_view folder) {
  auto hash = integrity::NewHasher("sha256");
  (*hash)->Write(core::CleanFilePath(folder));
  return "organize.counter:" + core::HexLower((*hash)->Sum().substr(0, 16));
}

}  // namespace dovrik::organize
