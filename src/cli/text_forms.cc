#include "cli/text_forms.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "cli/internal/split.h"
#include "cli/output.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/text.h"
#include "integrity/algo.h"

namespace dovrik::cli {

std::string HumanBytes(int64_t n) {
  if (n < 0) return "?";
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(n) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return value >= 100 ? fmt::format("{:.0f} {}", value, kUnits[unit])
                      : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string HumanSpeed(int64_t bytes_per_second) {
  if (bytes_per_second <= 0) return "-";
  return HumanBytes(bytes_per_second) + "/s";
}

std::string HumanDuration(core::Duration d) {
  using std::chrono::nanoseconds;
  int64_t ns = std::max<int64_t>(0, d.count());
  int64_t s = ns / 1'000'000'000 + (ns % 1'000'000'000 >= 500'000'000 ? 1 : 0);
  if (s >= 86400) return fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

std::string HumanETA(const core::Task& task) {
  if (task.status != core::Status::kActive || task.eta < 0) return "-";
  return HumanDuration(std::chrono::seconds(task.eta));
}

std::string HumanProgress(const core::Task& task) {
  double p = task.Progress();
  if (p < 0) return "-";
  return fmt::format("{}%", static_cast<int64_t>(p * 100));
}

std::string StatusText(const core::Task& task) {
  std::string text(core::ToString(task.status));
  if (task.status == core::Status::kWaiting && task.wait_reason != core::WaitReason::kNone) {
    text += fmt::format(" ({})", core::ToString(task.wait_reason));
  }
  return text;
}

std::string Truncate(std::string_view text, int n) {
  if (n < 2 || CharCount(text) <= static_cast<size_t>(n)) return std::string(text);
  size_t i = 0;
  for (int kept = 0; kept < n - 1 && i < text.size(); ++kept) {
    char32_t r = 0;
    size_t len = core::DecodeRune(text, i, r);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i)) + "…";
}

std::string TruncateMiddle(std::string_view text, int n, int tail_length) {
  const size_t count = CharCount(text);
  if (n < 2 || count <= static_cast<size_t>(n)) return std::string(text);
  // By default the end keeps the larger half: extensions and episode numbers sit there.
  const size_t tail = tail_length < 0 ? static_cast<size_t>(n) / 2
                                      : std::min<size_t>(tail_length, static_cast<size_t>(n) - 2);
  const size_t head = static_cast<size_t>(n) - 1 - tail;
  size_t head_end = 0, tail_start = 0;
  size_t i = 0;
  for (size_t kept = 0; i < text.size(); ++kept) {
    if (kept == head) head_end = i;
    if (kept == count - tail) {
      tail_start = i;
      break;
    }
    char32_t r = 0;
    size_t len = core::DecodeRune(text, i, r);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, head_end)) + "…" + std::string(text.substr(tail_start));
}

namespace {

// The system's words for the usual failures of a write, as the user would say them.
std::string WriteCause(std::string_view message) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCauses = {{
      {"Read-only file system", "the disk is read-only"},
      {"Permission denied", "no permission to write there"},
      {"Operation not permitted", "no permission to write there"},
      {"No space left on device", "the disk is full"},
      {"Disk quota exceeded", "the disk quota is used up"},
      {"No such file or directory", "the folder does not exist"},
  }};
  for (const auto& [system, words] : kCauses) {
    if (message.find(system) != std::string_view::npos) return std::string(words);
  }
  size_t colon = message.rfind(": ");
  return std::string(colon == std::string_view::npos ? message : message.substr(colon + 2));
}

// "host:port" of a "dial tcp host:port: ..." message, else the error's host.
std::string ServerOf(const core::TaskError& e) {
  std::string_view m = e.message;
  size_t at = m.find("dial tcp ");
  if (at != std::string_view::npos) {
    std::string_view rest = m.substr(at + 9);
    std::string_view address = rest.substr(0, rest.find(": "));
    if (!address.empty() && address.find(' ') == std::string_view::npos) {
      return std::string(address);
    }
  }
  return e.host.empty() ? "the server" : e.host;
}

// The free space check's "need N bytes, M available" and its reserve "(R bytes of them kept free
// by downloads.minFreeDiskMb)" in human units; none for another message.
std::optional<std::string> SpaceShortage(std::string_view message, std::string_view folder) {
  auto number_after = [&](std::string_view marker) -> std::optional<int64_t> {
    size_t at = message.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = message.substr(at + marker.size());
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end == digits.data()) return std::nullopt;
    return value;
  };
  auto need = number_after("need ");
  auto free = number_after("bytes, ");
  if (!need || !free || message.find("not enough free disk space") == std::string_view::npos) {
    return std::nullopt;
  }
  std::string where = folder.empty() ? "" : fmt::format(" in {}", folder);
  auto reserve = number_after("available (");
  if (!reserve || *reserve <= 0 || *reserve > *need) {
    return fmt::format("not enough free disk space{}: {} needed, {} free", where, HumanBytes(*need),
                       HumanBytes(*free));
  }
  // Before the size is known only the reserve is asked for.
  std::string download =
      *need > *reserve ? fmt::format("the download needs {} and ", HumanBytes(*need - *reserve))
                       : "";
  return fmt::format(
      "not enough free disk space{}: {}the setting downloads.minFreeDiskMb keeps {} free, but {} "
      "are free (lower the setting to use more of the disk)",
      where, download, HumanBytes(*reserve), HumanBytes(*free));
}

}  // namespace

std::string TaskErrorText(const core::Task& task) {
  if (!task.error) return "";
  const core::TaskError& e = *task.error;
  std::string folder = task.dir;
  if (folder.empty() && !task.path.empty()) {
    folder = std::filesystem::path(task.path).parent_path().string();
  }
  if (e.kind == core::ErrorKind::kDiskFull) {
    if (auto shortage = SpaceShortage(e.message, folder)) return *shortage;
  }
  switch (e.kind) {
    case core::ErrorKind::kIO:
    case core::ErrorKind::kPermission:
    case core::ErrorKind::kDiskFull:
      // A write failed: in the staging folder inside the user's or in the user's own.
      if ((e.op == "write" || e.kind != core::ErrorKind::kIO) && !folder.empty()) {
        return fmt::format("cannot write in {}: {}", folder, WriteCause(e.message));
      }
      break;
    case core::ErrorKind::kConnectionRefused:
      return fmt::format("{} refused the connection (no server answers there)", ServerOf(e));
    case core::ErrorKind::kDNS:
      if (!e.host.empty()) return fmt::format("the server name {} was not found", e.host);
      break;
    case core::ErrorKind::kTimeout:
      return fmt::format("{} did not answer in time", ServerOf(e));
    case core::ErrorKind::kOffline:
      return "there is no network connection";
    case core::ErrorKind::kTLS:
    case core::ErrorKind::kHTTP:
      // Said in words already ("the server at ... does not speak TLS"), or named "tls: ..."
      // by itself: the kind in front would say it twice.
      if (e.message.starts_with("the server at ") ||
          (e.kind == core::ErrorKind::kTLS && e.message.starts_with("tls: "))) {
        return e.message;
      }
      break;
    default:
      break;
  }
  return core::ErrorText(task.error);
}

std::string PriorityName(int priority) {
  switch (priority) {
    case 0:
      return "low";
    case 2:
      return "high";
    case 3:
      return "critical";
    default:
      return "normal";
  }
}

core::Result<int64_t> ParseSize(std::string_view text) {
  std::string_view s = core::TrimUnicodeSpace(text);
  auto invalid = [&] { return core::Fail(core::Errorf("invalid size {}", core::Quote(s))); };
  std::string lower = core::AsciiLower(s);
  std::string_view work = lower;
  if (work.ends_with("/s")) work.remove_suffix(2);
  work = core::TrimUnicodeSpace(work);
  if (work.empty()) return invalid();

  // The number is every leading digit of any script and full stop; only ASCII digits read, so
  // "٥M" is an invalid number rather than an unknown suffix.
  size_t end = 0;
  while (end < work.size()) {
    char32_t r = 0;
    size_t len = core::DecodeRune(work, end, r);
    if (len == 0) break;
    if (r != '.' && utf8proc_category(static_cast<utf8proc_int32_t>(r)) != UTF8PROC_CATEGORY_ND) {
      break;
    }
    end += len;
  }
  std::string_view number = core::TrimUnicodeSpace(work.substr(0, end));
  std::string_view suffix = core::TrimUnicodeSpace(work.substr(end));
  if (suffix.size() > 1 && suffix.ends_with("ib")) suffix.remove_suffix(2);
  if (suffix.ends_with("b")) suffix.remove_suffix(1);

  double multiplier = 0;
  if (suffix.empty()) {
    multiplier = 1;
  } else if (suffix == "k") {
    multiplier = 1024.0;
  } else if (suffix == "m") {
    multiplier = 1024.0 * 1024;
  } else if (suffix == "g") {
    multiplier = 1024.0 * 1024 * 1024;
  } else if (suffix == "t") {
    multiplier = 1024.0 * 1024 * 1024 * 1024;
  } else {
    return core::Fail(core::Errorf(
        "invalid size {} (use a number with an optional K, M, G or T suffix)", core::Quote(s)));
  }

  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::fixed);
  if (number.empty() || ec != std::errc() || ptr != number.data() + number.size() ||
      !std::isfinite(value) || value < 0) {
    return invalid();
  }
  double bytes = value * multiplier;
  if (bytes >= 9223372036854775808.0) {
    return core::Fail(core::Errorf("size {} is too large", core::Quote(s)));
  }
  return static_cast<int64_t>(bytes);
}

core::Result<int> ParsePriority(std::string_view text) {
  std::string word = core::AsciiLower(core::TrimUnicodeSpace(text));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNames = {{
      {"0", "low"},
      {"1", "normal"},
      {"2", "high"},
      {"3", "critical"},
  }};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (word == kNames[i].first || word == kNames[i].second) return static_cast<int>(i);
  }
  return core::Fail(
      core::Errorf("invalid priority {} (low, normal, high or critical)", core::Quote(text)));
}

core::Result<core::Checksum> ParseChecksum(std::string_view text) {
  std::string_view trimmed = core::TrimUnicodeSpace(text);
  size_t colon = trimmed.find(':');
  std::string_view algo =
      colon == std::string_view::npos ? "" : core::TrimUnicodeSpace(trimmed.substr(0, colon));
  std::string_view value =
      colon == std::string_view::npos ? "" : core::TrimUnicodeSpace(trimmed.substr(colon + 1));
  if (algo.empty() || value.empty()) {
    return core::Fail(core::Errorf("invalid checksum {} (expected algo:value, e.g. sha256:9f86d0…)",
                                   core::Quote(text)));
  }
  auto [name, known] = integrity::NormalizeAlgo(algo);
  if (!known) {
    return core::Fail(core::Errorf("unsupported checksum algorithm {} (supported: {})",
                                   core::Quote(algo), fmt::join(integrity::Supported(), ", ")));
  }
  auto digest = integrity::NormalizeDigestValue(name, value);
  if (!digest) {
    // The digest's own reason names the package that checked it; the user needs the form.
    const size_t bytes = integrity::DigestSize(name);
    return core::Fail(
        core::Errorf("invalid {} checksum {} (expected {} hexadecimal digits, or the "
                     "base64 of {} bytes)",
                     name, core::Quote(value), bytes * 2, bytes));
  }
  return core::Checksum{.algo = name, .value = *digest};
}

core::Result<std::optional<std::map<std::string, std::string>>> ParseHeaders(
    const std::vector<std::string>& entries) {
  if (entries.empty()) return std::nullopt;
  std::map<std::string, std::string> headers;
  for (const std::string& entry : entries) {
    size_t colon = entry.find(':');
    std::string_view name = colon == std::string::npos
                                ? std::string_view()
                                : core::TrimUnicodeSpace(std::string_view(entry).substr(0, colon));
    std::string_view value =
        colon == std::string::npos
            ? std::string_view()
            : core::TrimUnicodeSpace(std::string_view(entry).substr(colon + 1));
    if (colon == std::string::npos || name.empty() ||
        name.find_first_of(" \t\r\n") != std::string_view::npos ||
        value.find_first_of("\r\n") != std::string_view::npos) {
      return core::Fail(
          core::Errorf("invalid header {} (expected 'Name: value')", core::Quote(entry)));
    }
    headers[core::CanonicalHeaderKey(name)] = std::string(value);
  }
  return headers;
}

core::Result<std::vector<core::Status>> ParseStatuses(std::string_view text) {
  std::vector<core::Status> statuses;
  if (core::TrimUnicodeSpace(text).empty()) return statuses;
  for (std::string_view element : internal::Split(text, ',')) {
    std::string word = core::AsciiLower(core::TrimUnicodeSpace(element));
    if (word.empty()) continue;
    auto status = core::ParseEnum<core::Status>(word);
    if (!status) return core::Fail(core::Errorf("invalid status {}", core::Quote(element)));
    statuses.push_back(*status);
  }
  return statuses;
}

}  // namespace dovrik::cli
