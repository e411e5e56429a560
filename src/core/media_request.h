// The body of the media information request: what a client (the command line, the native host)
// sends and the media service reads, one record on both sides of the wire. Plain value; copy
// freely between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/media_info.h"
#include "core/task.h"

namespace dovrik::core {

struct MediaInfoRequest {
  std::string url;
  std::string cookies;
  std::string referer;
  StringMap headers;
  bool playlist = false;
  std::string engine;
  std::string proxy;
  std::vector<std::string> candidates;
  std::string cookies_policy;
  std::string user_agent;
  std::vector<MediaStream> streams;
  std::optional<MediaHint> hint;

  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("cookies", cookies, kOmitEmpty);
    v("referer", referer, kOmitEmpty);
    v("headers", headers, kOmitEmpty);
    v("playlist", playlist, kOmitEmpty);
    v("engine", engine, kOmitEmpty);
    v("proxy", proxy, kOmitEmpty);
    v("candidates", candidates, kOmitEmpty);
    v("cookiesPolicy", cookies_policy, kOmitEmpty);
    v("userAgent", user_agent, kOmitEmpty);
    v("streams", streams, kOmitEmpty);
    v("hint", hint, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::MediaInfoRequest);
