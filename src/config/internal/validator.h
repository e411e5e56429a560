// The generic rules of settings validation. A Validator collects errors in the order the rules run;
// no rule removes or reorders one. Each rule appends at most the messages its contract names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/list.h"

namespace dovrik::config::internal {

// The sample domain of the host-pattern messages.
inline constexpr std::string_view kHostPatternMessage =
    "must be a host pattern such as example.com or *.example.com";

class Validator {
 public:
  void Add(std::string path, std::string message) {
    errors_.emplace_back(std::move(path), std::move(message));
  }
  template <class... Args>
  void Addf(std::string path, fmt::format_string<Args...> format, Args&&... args) {
    Add(std::move(path), fmt::format(format, std::forward<Args>(args)...));
  }

  void IntRange(const std::string& path, int64_t v, int64_t least, int64_t greatest);
  void NonNeg(const std::string& path, int64_t v);
  void Positive(const std::string& path, int64_t v);
  void Enum(const std::string& path, std::string_view v,
            std::initializer_list<std::string_view> allowed);
  void AbsPath(const std::string& path, std::string_view v);
  void RelOrAbsDir(const std::string& path, std::string_view v);
  void HHMM(const std::string& path, std::string_view v);
  void Days(const std::string& path, const core::List<int64_t>& days);
  void URL(const std::string& path, std::string_view v,
           std::initializer_list<std::string_view> schemes);
  // ids over a list of records with an `id` member, at path[i].id.
  template <class T>
  void IDs(const std::string& path, const core::List<T>& items) {
    std::vector<std::string_view> ids;
    ids.reserve(items.size());
    for (const T& item : items) ids.push_back(item.id);
    IDList(path, ids);
  }
  void ExtList(const std::string& path, const core::List<std::string>& exts);
  void HostPatterns(const std::string& path, const core::List<std::string>& patterns);

  std::vector<core::ValidationError> Take() { return std::move(errors_); }

  // From now on, each Enum of a member outside a list records its allowed values in `out`.
  void RecordChoices(std::map<std::string, std::vector<std::string>>* out) { choices_ = out; }

 private:
  void IDList(const std::string& path, const std::vector<std::string_view>& ids);

  std::vector<core::ValidationError> errors_;
  std::map<std::string, std::vector<std::string>>* choices_ = nullptr;
};

// "path[i]" and "path[\"key\"]".
std::string Index(const std::string& path, size_t i);
std::string Key(const std::string& path, std::string_view key);
// The member below path.
inline std::string Sub(const std::string& path, std::string_view member) {
  return path + "." + std::string(member);
}
bool ContainsAny(std::string_view text, std::string_view chars);
// Empty after trimming Unicode white space.
bool Blank(std::string_view text);

}  // namespace dovrik::config::internal
