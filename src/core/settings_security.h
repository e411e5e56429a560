// The security section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.h"
#include "core/list.h"

namespace dovrik::core {

struct AVSettings {
  std::string mode = "auto";  // auto, off, custom
  std::string command;
  List<std::string> args;  // "{file}" stands for the scanned file
  bool scan_executables_only = true;

  friend bool operator==(const AVSettings&, const AVSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("command", command, kOmitEmpty);
    v("args", args, kOmitEmpty);
    v("scanExecutablesOnly", scan_executables_only);
  }
};

struct SecuritySettings {
  AVSettings av_scan;
  bool mark_of_the_web = true;
  bool warn_executables = true;
  List<std::string> allowed_schemes;  // default: http, https, ftp, ... s3
  bool require_https_for_credentials = true;
  int64_t max_filename_length = 200;

  friend bool operator==(const SecuritySettings&, const SecuritySettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("avScan", av_scan);
    v("markOfTheWeb", mark_of_the_web);
    v("warnExecutables", warn_executables);
    v("allowedSchemes", allowed_schemes);
    v("requireHttpsForCredentials", require_https_for_credentials);
    v("maxFilenameLength", max_filename_length);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::AVSettings);
DOVRIK_JSON_CODEC(dovrik::core::SecuritySettings);
