/*
 * Scans the description line by line, without a YAML parser: lines count from "paths:" to the next
 * unindented one, and indentation tells paths, methods and marks apart. A path line sets path, a
 * method line joins it into current, and the marks that follow go to the entry current names.
 */
#include "api/openapi_ops.h"

#include <cctype>
#include <sstream>

#include "core/text.h"

namespace dovrik::api {
namespace {

// "[a, \"b\"]" gives a and b.
std::vector<std::string> FlowList(std::string_view text) {
  std::vector<std::string> out;
  text = core::TrimSpace(text);
  if (text.starts_with('[')) text.remove_prefix(1);
  if (text.ends_with(']')) text.remove_suffix(1);
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = core::TrimSpace(text.substr(0, comma));
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      item = item.substr(1, item.size() - 2);
    }
    // Empty items are dropped, so "[]" and a trailing comma add nothing.
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::map<std::string, DocumentedOp> DocumentedOps(std::string_view doc) {
  std::map<std::string, DocumentedOp> ops;
  std::istringstream in{std::string(doc)};
  std::string line, path, current;
  bool in_paths = false;
  static constexpr std::string_view kFolders = "      x-dovrik-body-folders: ";
  static constexpr std::string_view kModule = "      x-dovrik-module: ";
  while (std::getline(in, line)) {
    if (line == "paths:") {
      in_paths = true;
      continue;
    }
    if (!in_paths) continue;
    if (!line.empty() && line[0] != ' ') break;
    if (line.starts_with("  /") && line.ends_with(":")) {
      // "  /stats:" has 9 characters, so substr(2, 6) gives "/stats" and path becomes
      // "/api/v1/stats"; "    get:" below it then makes the key "GET /api/v1/stats".
      path = "/api/v1" + line.substr(2, line.size() - 3);
    } else if (line.size() > 5 && line.starts_with("    ") && line[4] != ' ' &&
               line.ends_with(":") && line != "    parameters:") {
      std::string method = line.substr(4, line.size() - 5);
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      current = method + " " + path;
      // Creates the entry even when no mark follows, so an unmarked operation is listed with its
      // defaults.
      ops[current];
    } else if (current.empty()) {
      continue;
    } else if (line == "      x-dovrik-local: true") {
      ops[current].local = true;
    } else if (line.starts_with(kModule)) {
      ops[current].module = line.substr(kModule.size());
    } else if (line.starts_with(kFolders)) {
      ops[current].body_folders = FlowList(std::string_view(line).substr(kFolders.size()));
    }
  }
  return ops;
}

}  // namespace dovrik::api
