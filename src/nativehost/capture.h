// Turning downloads that the browser extension captured or that the user picked into add requests
// of the daemon: the payload records, the checks of each member, the test of excluded sites (host
// names compared in their ASCII form, UTS #46) and the task's source. Pure functions, safe from any
// thread; the add and addBatch handlers build on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/requests.h"
#include "core/settings_browser.h"
#include "core/task.h"

namespace dovrik::nativehost {

inline constexpr size_t kMaxHeaders = 64;
inline constexpr char kConfirmTag[] = "confirm";

struct AddPayload {
  std::string url;
  std::string referer;
  std::string page_url;
  std::string filename;
  std::string cookies;
  core::StringMap headers;
  std::string user_agent;
  std::string mime_type;
  int64_t size = 0;
  core::Kind kind = core::Kind::kNone;
  std::optional<core::MediaOptions> media;
  bool show_dialog = false;
  std::string browser;
  bool confirmed = false;
  std::string cookies_policy;
  std::string origin;

  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("referer", referer);
    v("pageUrl", page_url);
    v("filename", filename);
    v("cookies", cookies);
    v("headers", headers);
    v("userAgent", user_agent);
    v("mimeType", mime_type);
    v("size", size);
    v("kind", kind);
    v("media", media);
    v("showDialog", show_dialog);
    v("browser", browser);
    v("confirmed", confirmed);
    v("cookiesPolicy", cookies_policy);
    v("origin", origin);
  }
};

struct AddBatchPayload {
  std::vector<AddPayload> items;
  std::string group_name;
  std::string page_url;
  std::string group_id;

  template <class V>
  void Fields(V& v) {
    v("items", items);
    v("groupName", group_name);
    v("pageUrl", page_url);
    v("groupId", group_id);
  }
};

// An add request and what the capture flow needs beside it.
struct CapturedAdd {
  core::AddRequest request;
  std::string origin;     // kept out of the request: used only for the cookie decision
  std::string url_host;   // of the download
  std::string page_host;  // of pageUrl, else of referer
};

// The add request of one payload, or a bad_request HostError for the first member refused.
[[nodiscard]] core::Result<CapturedAdd> ToAddRequest(const AddPayload& payload);

// "browser:<name>" for a name of 1 to 32 of a-z, 0-9, "_", "-" (trimmed, lower-cased), else
// "browser".
std::string Source(std::string_view browser);

// The ASCII form of a host name (IDNA lookup, non-transitional); the lower-case form when the
// conversion fails.
std::string AsciiHost(std::string_view host);
// An excludedSites pattern in ASCII form: "*" unchanged, "*." kept before the converted rest.
std::string AsciiPattern(std::string_view pattern);

struct Exclusion {
  bool excluded = false;
  std::string reason;
};

// Whether the browser settings refuse a download from url_host on a page of page_host.
Exclusion Excluded(std::string_view url_host, std::string_view page_host,
                   const core::BrowserSettings& browser);

}  // namespace dovrik::nativehost
