// Speed rules: which per-host and per-source rule applies to a task, and the limits of the speed
// schedule at a given time.
//
// The bandwidth manager calls these on every refresh and chain rebuild. They are pure functions: no
// state, no lock, safe from any thread. Limits are bytes per second; 0 or less means unlimited.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/settings_bandwidth.h"

namespace dovrik::bandwidth {

// Host pattern (or source pattern) -> bytes per second, as stored in the settings.
using RuleMap = std::map<std::string, int64_t>;

// The score of an exact match, above every other score.
inline constexpr int64_t kExactMatch = 1'048'576;

// The tighter of two limits, where 0 or less is no limit; the result is 0 or positive.
int64_t Tighter(int64_t a, int64_t b);

// The host as compared with host patterns: trimmed, without a port (a bracketed IPv6 address
// included), without enclosing brackets, lower-cased, without one trailing dot.
std::string NormHost(std::string_view text);

// The score of a matching pattern for a normalised host; higher is more specific.
int64_t HostSpecificity(std::string_view pattern, std::string_view host);

// The key of the best positive rule for the host (or the source label), exactly as stored in rules;
// none when no rule matches. Equal scores go to the key that is smaller in byte order.
std::optional<std::string> MatchHost(const RuleMap& rules, std::string_view host);
std::optional<std::string> MatchSource(const RuleMap& rules, std::string_view source);

// Whether a file-name pattern ("*", "?", "[...]" with ranges and "^", backslash escapes) matches the
// whole of text; "*" and "?" never match "/". A malformed pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view text);

// "H:MM" or "HH:MM" from 0:00 to 24:00 as minutes since midnight; none when not valid.
std::optional<int> ParseHHMM(std::string_view text);

// Whether a schedule rule applies at now (a broken-down local time: tm_wday, tm_hour, tm_min). A window
// across midnight belongs, after midnight, to the day it began on.
bool RuleActive(const std::tm& now, const core::SpeedRule& rule);

// The schedule's (download, upload) limits at now: the tighter of every active rule's limits.
std::pair<int64_t, int64_t> ScheduleLimits(std::span<const core::SpeedRule> rules, const std::tm& now);

}  // namespace dovrik::bandwidth
