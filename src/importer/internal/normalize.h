// The canonical form of what an import list says about one link: an absolute URL (the form
// duplicates are compared on), a safe file name, a checked directory, a checksum in canonical form
// and request headers checked against the names no import may set. The builder applies them to
// every entry; the text parser uses the URL tests to recognise links in free text; session imports
// and exports reuse the URL, name and directory functions.
//
// Refusals are plain errors whose text is the message alone; callers put their own prefix in
// front. Pure functions over tables built once: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/task.h"
#include "core/url.h"

namespace dovrik::importer {

// The scheme prefix of text in lower case without its colon; empty when it has none.
std::string SchemeOf(std::string_view text);
// Whether text starts with a scheme prefix ("^[A-Za-z][A-Za-z0-9+.-]*:").
bool HasScheme(std::string_view text);
// Whether text is to be taken as a link: "magnet:?" or "www." in front, or a scheme prefix and
// "://" somewhere.
bool LooksLikeURL(std::string_view text);
// Whether text starts with prefix, ASCII letters compared without case.
bool StartsWithFold(std::string_view text, std::string_view prefix);
// Whether scheme (lower case) is one a link may have.
bool IsImportScheme(std::string_view scheme);

// A valid base URL (http, https, ftp, ftps, webdav, webdavs, dav, davs), or none; never an error.
std::optional<core::URL> ParseBase(std::string_view text);
// The absolute, canonical text of a link, resolved against base when relative: scheme and host
// lower-cased, spaces as %20 (not in magnet links), "www." given https, the fragment and a default
// port dropped, "/" for an empty http(s) path.
core::Result<std::string> NormalizeURL(std::string_view text, const core::URL* base);

// The URL without its password (the user name stays); unchanged when it has none.
std::string StripUserPassword(std::string_view url);
// A safe file name, or empty for a blank text.
std::string CleanName(std::string_view text);
// A directory that is absolute on this host, or relative without "..", parts joined with "/".
core::Result<std::string> CleanDir(std::string_view text);

// A digest text (optionally "algo=", "algo:" or "algo " in front) as a canonical checksum; the
// algorithm comes from the prefix, else algo, else the number of hexadecimal digits. Blank: none.
core::Result<std::optional<core::Checksum>> ParseChecksum(std::string_view value,
                                                          std::string_view algo);
// ParseChecksum of a structured checksum; none or an empty one gives none.
core::Result<std::optional<core::Checksum>> NormalizeChecksum(
    const std::optional<core::Checksum>& sum);

struct Header {
  std::string name;  // canonical
  std::string value;
};
// A header an import may set: a token name of at most 128 characters in canonical form, a value of
// at most 8,192 bytes without CR, LF or NUL, and none of the names the transfer owns.
core::Result<Header> CheckHeader(std::string_view name, std::string_view value);
// CheckHeader of a "Name: value" line.
core::Result<Header> ParseHeaderLine(std::string_view line);

}  // namespace dovrik::importer
