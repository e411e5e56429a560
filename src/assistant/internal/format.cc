#include "assistant/internal/format.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "assistant/internal/lang.h"

namespace dovrik::assistant {

namespace {

constexpr std::array<std::string_view, 6> kUnitsEn = {"B", "KB", "MB", "GB", "TB", "PB"};
constexpr std::array<std::string_view, 6> kUnitsFr = {"o", "Ko", "Mo", "Go", "To", "Po"};

const Text kSeconds{"%d s", "%d s"};
const Text kMinutes{"%d min", "%d min"};
const Text kHours{"%s h", "%s h"};

// x with one decimal as printf's %.1f writes the exact double (ties to even), without a final ".0".
std::string OneDecimal(double x) {
  std::string s = fmt::sprintf("%.1f", x);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

std::string FormatBytes(std::string_view lang, int64_t bytes) {
  const auto& units = IsFrench(lang) ? kUnitsFr : kUnitsEn;
  if (bytes < 1024) return fmt::format("{} {}", bytes, units[0]);
  double x = static_cast<double>(bytes);
  size_t i = 0;
  while (x >= 1024 && i < units.size() - 1) {
    x *= 0.0009765625;
    ++i;
  }
  std::string number = OneDecimal(x);
  if (IsFrench(lang)) {
    if (size_t point = number.find('.'); point != std::string::npos) number[point] = ',';
  }
  return fmt::format("{} {}", number, units[i]);
}

std::string FormatDate(std::string_view lang, const ZonedTime& t) {
  core::CivilTime c = t.Civil();
  if (IsFrench(lang)) return fmt::format("{:02}/{:02}/{:04}", c.day, c.month, c.year);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string FormatDuration(std::string_view lang, core::Duration d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (d < seconds(60)) {
    // Rounding a negative duration can only give a count below 1, which becomes 1 anyway.
    int64_t s = d < core::Duration::zero() ? 0 : (d + std::chrono::milliseconds(500)) / seconds(1);
    return kSeconds.Inf(lang, s < 1 ? int64_t{1} : s);
  }
  // Division first: adding half a minute could overflow near the largest duration.
  int64_t whole = d / minutes(1);
  if (d % minutes(1) >= seconds(30)) ++whole;
  if (d < hours(1)) return kMinutes.Inf(lang, whole);
  double h = static_cast<double>(whole / 60) + static_cast<double>(whole % 60) / 60.0;
  return kHours.Inf(lang, OneDecimal(h));
}

std::string LimitText(std::string_view lang, int64_t bytes_per_second) {
  if (bytes_per_second > 0) return FormatBytes(lang, bytes_per_second) + "/s";
  return IsFrench(lang) ? "illimitée" : "unlimited";
}

}  // namespace dovrik::assistant
