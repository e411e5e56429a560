// The one argument the operating system hands to `dovrik handle`: a link of a handled scheme, a
// dovrik:// address, or a local path (or file: URL) of a torrent, Metalink or link-list file.
//
// Parsing is pure text work against a settings snapshot; only ValidateHandleArg looks at the file
// system. Every refusal is a ValidationError (field "arg" unless another is named), so callers can
// tell a malformed argument from a failure further on. Functions keep no state; any thread may call
// them.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/settings.h"

namespace dovrik::handle {

// The schemes a link may have, in this order; security.allowedSchemes can only narrow them.
inline constexpr std::array<std::string_view, 5> kLinkSchemes = {"http", "https", "ftp", "ftps",
                                                                 "magnet"};

// The longest argument accepted, after trimming.
inline constexpr size_t kMaxHandleArg = 16384;

enum class ArgKind { kLink, kShow, kTorrent, kMetalink, kLinkList };

struct HandleArg {
  ArgKind kind = ArgKind::kLink;
  std::string link;  // kLink: the validated URL, written back
  std::string name;  // kLink: the sanitized file name a dovrik://add link asked for, else empty
  std::string path;  // the file kinds: cleaned absolute path
};

// The process's working directory, or why it cannot be had.
using Getwd = std::function<core::Result<std::string>()>;

// The working directory of this process.
[[nodiscard]] core::Result<std::string> ProcessWorkingDir();

// Trims the argument, refuses an empty or over-long one, control characters (all of them before
// any bidirectional control), then dispatches on the scheme: file: to FileURLPath and
// ParseHandlePath, dovrik: to ParseDovrikURL, any other scheme (at least two characters) to
// ValidateLink, none to ParseHandlePath.
[[nodiscard]] core::Result<HandleArg> ParseHandleArg(std::string_view arg, const Getwd& getwd,
                                                     const core::Settings& settings);

// The link checked against the handled schemes that security.allowedSchemes also allows, and
// written back normalized. Refusals on "url": "no supported URL scheme is allowed by the
// settings"; the URL check's own text (so "url: url: ..."); "credentials in links are not
// accepted" for any user information.
[[nodiscard]] core::Result<std::string> ValidateLink(std::string_view link,
                                                     const core::Settings& settings);

// dovrik://show (no parameters) and dovrik://add?url=<link>[&name=<file name>]. The name is
// checked, then sanitized with security.maxFilenameLength.
[[nodiscard]] core::Result<HandleArg> ParseDovrikURL(std::string_view link,
                                                     const core::Settings& settings);

// The decoded path of a file URL with an empty or "localhost" host; query, fragment and user
// information are refused.
[[nodiscard]] core::Result<std::string> FileURLPath(std::string_view link);

// A local path made absolute against getwd, cleaned, its kind taken from the lower-case
// extension (.torrent, .metalink, .meta4, .txt). The file itself is not looked at.
[[nodiscard]] core::Result<HandleArg> ParseHandlePath(std::string_view path, const Getwd& getwd);

// The argument checked without a daemon: parsed against the default settings with every handled
// scheme allowed and the process's working directory; a file kind must name a regular file
// ("<base name> is not a regular file" on "file"; a failed look-up through FileError).
[[nodiscard]] core::Result<void> ValidateHandleArg(std::string_view arg);

// A file that could not be used: a missing one is ErrNotFound as "not found: <path> does not
// exist"; anything else a ValidationError on "file", "<base name> cannot be read: <cause>".
core::Error FileError(const std::string& path, const core::Error& cause);

// Whether path names a regular file, links followed. Error: the failed look-up ("stat <path>:
// ...").
[[nodiscard]] core::Result<bool> IsRegularFile(const std::string& path);

}  // namespace dovrik::handle
