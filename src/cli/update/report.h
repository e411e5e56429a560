// What `dovrik update` prints: the check's description and summary, the release notes in the
// user's language, the reports of an installation and a rollback. Pure functions of their
// inputs and the output stream; safe from any thread.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "core/error.h"
#include "updater/updater.h"

namespace dovrik::update {

// The one sentence that says what the check found and what to do.
std::string CheckSummary(const updater::CheckResult& r);

using EnvLookup = std::function<std::string(const std::string&)>;
// The notes for the user's language: the first of LC_ALL, LC_MESSAGES and LANG with two
// characters or more decides alone (its first two, lower-cased); then "en"; then the first code.
std::string ReleaseNotes(const std::map<std::string, std::string>& notes, const EnvLookup& env);

// The aligned current and latest versions, the summary and, when an update is available, its
// notes with every line made terminal-safe.
[[nodiscard]] core::Result<void> DescribeCheck(std::FILE* out, const updater::CheckResult& r,
                                               const EnvLookup& env);

[[nodiscard]] core::Result<void> ReportApply(std::FILE* out, const updater::ApplyResult& r,
                                             bool via_daemon);
[[nodiscard]] core::Result<void> ReportRollback(std::FILE* out, const updater::RollbackResult& r,
                                                bool via_daemon);

}  // namespace dovrik::update
