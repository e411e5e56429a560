// The mark of the web: every finished download is marked as coming from the Internet, with the
// address it came from and the page that referred to it, so that desktop programs can warn before
// they open it. On Linux the mark is the pair of extended attributes that desktop programs read,
// user.xdg.origin.url and user.xdg.referrer.url; the file's content is never touched.
//
// Called by file organization for each output file of a completed task; a failure there is logged,
// it does not fail the task. No shared state: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::security {

inline constexpr const char* kOriginURLAttr = "user.xdg.origin.url";
inline constexpr const char* kReferrerURLAttr = "user.xdg.referrer.url";

// Marks the regular file or directory at path (links followed) with source and referrer, each
// trimmed, redacted with RedactURL and stripped of NUL, CR and LF. An empty one removes its old
// attribute, so marking again leaves nothing of an earlier mark. A file system without user
// attributes is success with nothing written. Errors: "mark origin: <cause>" when the path cannot
// be inspected or an attribute cannot be written; "mark origin: <path> is not a regular file" for a
// device, pipe, socket or other special file.
[[nodiscard]] core::Result<void> MarkOrigin(const std::string& path, std::string_view source,
                                            std::string_view referrer);

}  // namespace dovrik::security
