#include "config/command_args.h"

#include <algorithm>

#include <fmt/format.h>

namespace dovrik::config {
namespace {

bool IsPlaceholder(std::string_view text) {
  return std::find(kCommandPlaceholders.begin(), kCommandPlaceholders.end(), text) !=
         kCommandPlaceholders.end();
}

// "-name=" or "--name=" before a value that is one placeholder.
bool IsFlagValue(std::string_view arg) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos || !arg.starts_with('-')) return false;
  std::string_view name = arg.substr(0, eq);
  name.remove_prefix(name.starts_with("--") ? 2 : 1);
  if (name.empty()) return false;
  bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
  return plain && IsPlaceholder(arg.substr(eq + 1));
}

}  // namespace

std::string_view MisplacedPlaceholder(std::string_view arg) {
  if (IsPlaceholder(arg) || IsFlagValue(arg)) return {};
  for (std::string_view p : kCommandPlaceholders) {
    if (arg.find(p) != std::string_view::npos) return p;
  }
  return {};
}

std::string MisplacedPlaceholderReason(std::string_view placeholder) {
  return fmt::format(
      "{} must be a whole argument or the whole value of a --flag=: inside a larger one, the "
      "program would read a value that a server chose as part of its own text; read it from the "
      "DOVRIK_* environment variables instead (DOVRIK_FILE, DOVRIK_DIR, DOVRIK_NAME, "
      "DOVRIK_TASK_ID, DOVRIK_CATEGORY)",
      placeholder);
}

}  // namespace dovrik::config
