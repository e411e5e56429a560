#include "security/internal/scanner_output.h"

#include <fmt/format.h>

#include "core/text.h"
#include "security/redact.h"

namespace dovrik::security::internal {
namespace {

constexpr size_t kMaxLineBytes = 200;

// Calls fn with each line (a trailing CR dropped) until it returns true.
template <class Fn>
void EachLine(std::string_view output, Fn fn) {
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return;
  }
}

}  // namespace

std::string ClamSignature(std::string_view output) {
  constexpr std::string_view kFound = " FOUND";
  std::string signature;
  EachLine(output, [&](std::string_view line) {
    line = core::TrimSpace(line);
    if (!line.ends_with(kFound)) return false;
    line.remove_suffix(kFound.size());
    size_t sep = line.rfind(": ");
    signature = sep == std::string_view::npos ? line : core::TrimSpace(line.substr(sep + 2));
    return true;
  });
  return signature;
}

std::string DefenderSignature(std::string_view output) {
  std::string signature;
  EachLine(output, [&](std::string_view line) {
    line = core::TrimSpace(line);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (!core::EqualFoldAscii(core::TrimSpace(line.substr(0, colon)), "threat")) return false;
    signature = core::TrimSpace(line.substr(colon + 1));
    return true;
  });
  return signature;
}

std::string FirstLine(std::string_view output) {
  std::string first;
  EachLine(output, [&](std::string_view line) {
    line = core::TrimSpace(line);
    if (line.empty()) return false;
    first = core::CutUtf8(line, kMaxLineBytes);
    return true;
  });
  return first;
}

std::string EngineError(int code, std::string_view output) {
  std::string message = fmt::format("scanner exited with code {}", code);
  std::string line = FirstLine(output);
  if (!line.empty()) message += ": " + RedactString(line);
  return message;
}

std::vector<std::string> CustomArgs(const std::vector<std::string>& args, const std::string& file) {
  constexpr std::string_view kPlaceholder = "{file}";
  std::vector<std::string> out;
  bool placed = false;
  for (std::string arg : args) {
    for (size_t at = arg.find(kPlaceholder); at != std::string::npos;
         at = arg.find(kPlaceholder, at + file.size())) {
      arg.replace(at, kPlaceholder.size(), file);
      placed = true;
    }
    out.push_back(std::move(arg));
  }
  if (!placed) out.push_back(file);
  return out;
}

}  // namespace dovrik::security::internal
