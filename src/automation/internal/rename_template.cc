#include "automation/internal/rename_template.h"

#include <fmt/format.h>

#include "core/kind.h"
#include "core/text.h"
#include "core/url.h"
#include "security/safe_path.h"

namespace dovrik::automation {
namespace {

std::string_view TrimDotsAndSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string, std::string> SplitName(std::string_view name) {
  const std::string ext = core::Ext(name);
  if (ext.empty() || ext.size() + 1 >= name.size()) return {std::string(name), ""};
  return {std::string(name.substr(0, name.size() - ext.size() - 1)),
          std::string(name.substr(name.size() - ext.size()))};
}

std::string TemplateDomain(std::string_view url) {
  auto u = core::ParseURL(core::TrimSpace(url));
  if (!u) return "";
  std::string host = core::AsciiLower(u->Hostname());
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

std::string ExpandTemplate(std::string_view tmpl, const core::Task& task,
                           std::string_view current_name, const core::OffsetTime& when, int counter,
                           int max_len) {
  auto [stem, ext] = SplitName(current_name);
  const core::CivilTime c = core::CivilOf(when);
  struct Token {
    std::string_view name;
    std::string value;
  };
  const Token tokens[] = {
      {"{name}", stem},
      {"{ext}", ext},
      {"{domain}", TemplateDomain(task.url)},
      {"{date}", fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day)},
      {"{time}", fmt::format("{:02d}-{:02d}-{:02d}", c.hour, c.minute, c.second)},
      {"{category}", task.category},
      {"{id}", task.id},
      {"{counter}", std::to_string(counter)},
  };
  // One pass: a replacement is never read for tokens again.
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const Token& t : tokens) {
        if (tmpl.substr(i).starts_with(t.name)) {
          out += t.value;
          i += t.name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  std::string result(core::TrimSpace(out));
  if (TrimDotsAndSpaces(result).empty()) return "";
  if (tmpl.find("{ext}") == std::string_view::npos && !ext.empty() &&
      !core::AsciiLower(result).ends_with("." + core::AsciiLower(ext))) {
    result += "." + ext;
  }
  while (!result.empty() && (result.back() == '.' || result.back() == ' ')) result.pop_back();
  if (result.empty()) return "";
  return security::SanitizeFilename(result, max_len);
}

std::string RuleTemplateName(std::string_view dialect, std::string_view tmpl,
                             const core::Task& task, const std::string& current_name,
                             const core::OffsetTime& when, const core::Settings& settings,
                             const core::TemplateNameFunc& organize_name) {
  if (dialect == core::kRenameDialectOrganize) {
    return organize_name ? organize_name(task, tmpl, current_name, when, settings) : "";
  }
  return ExpandTemplate(tmpl, task, current_name, when, 1,
                        static_cast<int>(settings.security.max_filename_length));
}

bool StripCopySuffix(std::string_view stem, std::string& base) {
  if (stem.size() < 4 || stem.back() != ')') return false;
  size_t i = stem.size() - 1;
  size_t digits_end = i;
  while (i > 0 && stem[i - 1] >= '0' && stem[i - 1] <= '9') --i;
  if (i == digits_end || i < 2 || stem[i - 1] != '(' || stem[i - 2] != ' ') return false;
  base = std::string(stem.substr(0, i - 2));
  return true;
}

}  // namespace dovrik::automation
