// The gate every link passes before it becomes a download, and the canonical form of host names.
//
// ValidateURL refuses texts that are not plain, well-formed URLs of an allowed scheme (hidden
// characters, no host, a bad port, magnet links without a topic) and brings scheme and host to one
// form: lower case, internationalized names in their ASCII (punycode) form. Path, query, fragment
// and user information are never changed. Refusals are validation errors of the field "url". Pure
// functions over read-only tables; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"

namespace dovrik::security {

// http, https, ftp, ftps, sftp, magnet, webdav, webdavs, dav, davs, s3: the list used when a caller
// gives none.
std::span<const std::string_view> DefaultAllowedSchemes();

// Checks raw (trimmed of Unicode white space, at most 16,384 bytes) and returns it parsed, scheme
// and host normalized. allowed lists the schemes accepted (any letter case); empty means the
// default list. Hierarchical schemes (those of the default list but magnet, plus scp) need a host
// and a port in 1..65535 when one is written; magnet links need an xt parameter.
core::Result<core::URL> ValidateURL(std::string_view raw,
                                    std::span<const std::string> allowed = {});

// The canonical form of a host name or address (no brackets, no port): IP addresses lower-cased,
// zoned IPv6 addresses unchanged, internationalized names as lower-case ASCII by UTS #46 lookup
// (non-transitional, bidi rule), ASCII names lower-cased and limited to a-z 0-9 - . _ and 253
// characters. Refusals are validation errors of the field "url".
core::Result<std::string> NormalizeHost(std::string_view host);

}  // namespace dovrik::security
