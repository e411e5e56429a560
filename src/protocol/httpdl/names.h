// File names from what a server and a link tell: the Content-Disposition header (extended values,
// continued parameters, encoded words and the raw bytes servers send in practice), the last segment
// of the URL path, and an extension chosen from the Content-Type. Every name taken from a header or
// a URL is cleaned: no path, no surrounding quotes, no control characters, never "." or "..".
//
// The probe names a resource with GuessName; the engine, the S3 downloader, the Metalink expansion
// and file organization call FilenameFromDisposition, FilenameFromURL and ExtensionForType.
// Pure functions over tables built once; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/url.h"

namespace dovrik::httpdl {

// The cleaned file name a Content-Disposition value gives, or "" when it gives none. Tried in
// order: "filename*", the continued "filename*0", "filename*1"... (at most 64 pieces), "filename",
// "name".
std::string FilenameFromDisposition(std::string_view value);

// The cleaned last segment of the URL's path; "" without a URL, for an empty path or one ending
// with "/". Query and fragment play no part. An encoded "/" or "\" cuts the name there.
std::string FilenameFromURL(const core::URL* url);

// The extension, with its dot, of a Content-Type value's media type; "" when it is not known.
std::string ExtensionForType(std::string_view content_type);

struct GuessedName {
  std::string name;               // never empty
  bool from_disposition = false;  // the name came from the Content-Disposition value
};

// The name of a probed resource: the disposition's name, else the final URL's, else the source
// URL's, else "download" followed by the content type's extension.
GuessedName GuessName(std::string_view disposition, const core::URL* final_url,
                      const core::URL* source_url, std::string_view content_type);

// A name fit to be a file name or "": the last path element of text (both "/" and "\" separate),
// without surrounding white space and quotes, without control characters; "." and ".." give "".
// Nothing else changes (no length limit, no case change, no replacement of characters).
std::string CleanName(std::string_view text);

// Bytes as text: for the ISO-8859-1 names ("iso-8859-1", "latin1", "latin-1", "windows-1252",
// "cp1252", lower case) every byte is the character of that code; for any other charset valid
// UTF-8 is taken as it is and anything else is read as ISO-8859-1.
std::string ToUTF8(std::string_view bytes, std::string_view charset);

// The parameters of one header value, by lower-case name; the first occurrence of a name wins. A
// leading disposition type (text before the first ";" without "=") is skipped.
std::map<std::string, std::string> DispositionParams(std::string_view value);

}  // namespace dovrik::httpdl
