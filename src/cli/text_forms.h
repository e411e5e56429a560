// The text forms every command prints (sizes, speeds, durations, progress, statuses) and the
// parsers of the values people type into flags (sizes, priorities, checksums, headers, status
// lists). "Characters" are Unicode code points. Pure functions, safe from any thread; parse errors
// carry the message to show.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"

namespace dovrik::cli {

// "?" below 0, "%d B" below 1024, else "1.5 KiB", "118 MiB" ... up to EiB (no decimal from 100 up).
std::string HumanBytes(int64_t n);
// "-" for 0 or less, else HumanBytes followed by "/s".
std::string HumanSpeed(int64_t bytes_per_second);
// Rounded to whole seconds (halves up; negative is 0): "59s", "3m07s", "1h00m", "1d03h".
std::string HumanDuration(core::Duration d);
// "-" unless the task is active with an estimate; else HumanDuration of its ETA.
std::string HumanETA(const core::Task& task);
// "-" without a size (unless completed), else the whole percent: "42%".
std::string HumanProgress(const core::Task& task);
// The status; a waiting task with a reason reads "waiting (network)".
std::string StatusText(const core::Task& task);
// text when it has at most n characters or n < 2; else its first n-1 characters and "…".
std::string Truncate(std::string_view text, int n);
// text when it has at most n characters or n < 2; else n characters: its start and its end joined
// by "…", so names that differ only near the end ("Show S01E07.mkv") stay apart. The end keeps
// tail characters (at most n - 2), or half when tail is negative.
std::string TruncateMiddle(std::string_view text, int n, int tail = -1);
// The failure of a task in the user's terms: the user's folder instead of the program's staging
// folder inside it, the server's address instead of the system call, and the cause in words
// ("cannot write in /mnt/usb: the disk is read-only", "127.0.0.1:8080 refused the connection
// (no server answers there)"). Failures without plainer words read "<kind>: <message>" as
// core::ErrorText does. Empty without an error.
std::string TaskErrorText(const core::Task& task);
// 0 "low", 2 "high", 3 "critical", anything else "normal".
std::string PriorityName(int priority);

// "2M", "1.5 MiB/s", "500k", "10": bytes (K, M, G, T are powers of 1024; a trailing b or iB and
// "/s" are allowed). Errors: "invalid size %q", "invalid size %q (use a number with an optional K,
// M, G or T suffix)", "size %q is too large".
core::Result<int64_t> ParseSize(std::string_view text);
// "0".."3" or low, normal, high, critical in any case. Error: "invalid priority %q (low, normal,
// high or critical)".
core::Result<int> ParsePriority(std::string_view text);
// "algo:value" with any accepted spelling of both; the value as lower-case hexadecimal. Errors:
// "invalid checksum %q (expected algo:value, e.g. sha256:9f86d0…)", "unsupported checksum
// algorithm %q (supported: ...)", "invalid <algo> checksum value: <cause>".
core::Result<core::Checksum> ParseChecksum(std::string_view text);
// "Name: value" entries by canonical header name, a later entry replacing an earlier one; no map
// for no entries. Error: "invalid header %q (expected 'Name: value')".
core::Result<std::optional<std::map<std::string, std::string>>> ParseHeaders(
    const std::vector<std::string>& entries);
// Comma-separated statuses in the given order; none for blank text. Error: "invalid status %q".
core::Result<std::vector<core::Status>> ParseStatuses(std::string_view text);

}  // namespace dovrik::cli
