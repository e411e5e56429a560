#include "security/mark_of_web.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/sys_error.h"
#include "platform/xattr.h"
#include "security/redact.h"

namespace dovrik::security {
namespace {

// The value kept for a URL: redacted, and always one line whatever the URL held.
std::string CleanOriginURL(std::string_view url) {
  url = core::TrimSpace(url);
  if (url.empty()) return {};
  std::string out;
  for (char c : RedactURL(url)) {
    if (c != '\0' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

core::Result<void> WriteAttr(const std::string& path, const char* name, const std::string& value) {
  return value.empty() ? platform::RemoveXattr(path, name) : platform::SetXattr(path, name, value);
}

}  // namespace

core::Result<void> MarkOrigin(const std::string& path, std::string_view source,
                              std::string_view referrer) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return core::Fail(core::Wrap(platform::Errno("stat", path), "mark origin"));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return core::Fail(core::Errorf("mark origin: {} is not a regular file", path));
  }
  std::string clean_referrer = CleanOriginURL(referrer);
  std::string clean_source = CleanOriginURL(source);
  for (auto [name, value] :
       {std::pair{kReferrerURLAttr, &clean_referrer}, std::pair{kOriginURLAttr, &clean_source}}) {
    auto written = WriteAttr(path, name, *value);
    if (!written) {
      if (platform::XattrUnsupported(written.error())) return {};
      return core::Fail(core::Wrap(written.error(), "mark origin"));
    }
  }
  return {};
}

}  // namespace dovrik::security
