// The cleaning functions every client value passes before it reaches a task: texts, URLs, mirror
// lists, tags, dependencies, header maps, cookies, checksums, proxies, task options and folders.
// Each trims, bounds and normalises one kind of value and returns it cleaned, or a
// core::ValidationError whose field is the member's path in the request's JSON ("mirrors[2]",
// "options.checksum.algo") and whose message is a short lower-case phrase. Stateless and
// thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace dovrik::engine {

inline constexpr size_t kMaxCategory = 64;
inline constexpr size_t kMaxTag = 64;
inline constexpr size_t kMaxSource = 128;
inline constexpr size_t kMaxMimeType = 255;
inline constexpr size_t kMaxUserAgent = 512;
inline constexpr size_t kMaxPageURL = 16'384;
inline constexpr size_t kMaxMirrors = 64;
inline constexpr size_t kMaxTags = 32;
inline constexpr size_t kMaxDeps = 256;
inline constexpr size_t kMaxHeaders = 64;
inline constexpr size_t kMaxHeaderValue = 8'192;
inline constexpr size_t kMaxCookies = 65'536;
inline constexpr int64_t kMaxConnections = 64;
inline constexpr size_t kMaxPostActions = 32;

// text cut at the last character boundary at or before max bytes, with "…" appended when cut.
std::string Shorten(std::string_view text, size_t max);

// The trimmed text; refused when longer than max bytes, not UTF-8, or holding a control
// character (U+0000-U+001F, U+007F-U+009F).
core::Result<std::string> CleanText(const std::string& field, std::string_view text, size_t max);

// A name people read in lists (a queue, a group, a tag, a category): CleanText, then without the
// characters a file name drops (core::IsInvisibleRune), so that no bidirectional control reorders
// what is shown beside it; trimmed again.
core::Result<std::string> CleanName(const std::string& field, std::string_view text, size_t max);

// The URL's canonical text when security's URL check accepts it (with schemes; empty: the default
// list); the checker's message under field.
core::Result<std::string> ValidateURLField(const std::string& field, std::string_view raw,
                                           std::span<const std::string> schemes);

// Blank entries dropped, the others validated ("mirrors[i]"), entries equal to the primary or an
// earlier mirror dropped; at most kMaxMirrors entries given.
core::Result<std::vector<std::string>> CleanMirrors(const std::vector<std::string>& mirrors,
                                                    std::string_view primary,
                                                    std::span<const std::string> schemes);

// Each tag cleaned ("tags[i]"), empty ones and case-insensitive repeats dropped; at most kMaxTags.
core::Result<std::vector<std::string>> CleanTags(const std::vector<std::string>& tags);

// Ids trimmed, blanks and repeats dropped; never the task's own id; at most kMaxDeps.
core::Result<std::vector<core::TaskID>> CleanDeps(const std::vector<core::TaskID>& deps,
                                                  std::string_view self);

// Cookie, Authorization, Proxy-Authorization and every name security calls a secret.
bool SensitiveHeader(std::string_view name);

struct SplitHeaderMaps {
  core::StringMap ordinary;
  core::StringMap sensitive;
};
// The maps merged in order (a later map wins for the same canonical name), headers the transfer
// owns dropped silently, values trimmed, the secret ones apart. Errors on field.
core::Result<SplitHeaderMaps> SplitHeaders(const std::string& field,
                                           std::initializer_list<const core::StringMap*> maps);

// The trimmed cookie header; refused ("cookies") when too long or holding control bytes.
core::Result<std::string> CleanCookies(std::string_view text);

// Absent stays absent, and so does a checksum whose algorithm and value are both blank; otherwise
// the canonical algorithm and the lower-case hexadecimal value.
core::Result<std::optional<core::Checksum>> CleanChecksum(const std::optional<core::Checksum>& c);

// Empty, "system", "none", or an http, https, socks5 or socks5h URL with a host.
core::Result<void> ValidProxy(std::string_view proxy);

// Checks and cleans options in place, in a fixed order; the first failure is returned and the
// members before it stay cleaned.
core::Result<void> ValidateOptions(core::TaskOptions& options);

// The cleaned absolute folder (redundant separators, "." and ".." resolved lexically).
core::Result<std::string> ValidDir(const std::string& field, std::string_view dir);

// A file name guessed from a URL: a magnet link's first dn, else the last path segment, else the
// host without port; "" when the text does not parse.
std::string NameFromURL(std::string_view url);

// Is one of the nine task kinds a request may name.
bool KnownKind(core::Kind kind);

// The id of a new queue or group: trimmed, a new identifier when blank, else at most 64 ASCII
// letters, digits, "-", "_" and "." (refused on "id").
core::Result<std::string> SettleRecordID(std::string_view given);
// A queue's or group's folder: blank becomes empty, anything else must pass ValidDir on "dir".
core::Result<std::string> CleanRecordDir(std::string_view dir);

}  // namespace dovrik::engine
