// The api (with api.remote) section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.h"

namespace dovrik::core {

struct RemoteSettings {
  bool enabled = false;
  std::string bind_address = "0.0.0.0";
  int64_t port = 9811;
  std::string password_hash;  // never handed to clients
  int64_t session_ttl_hours = 168;
  std::string cert_fingerprint;

  friend bool operator==(const RemoteSettings&, const RemoteSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("bindAddress", bind_address);
    v("port", port);
    v("passwordHash", password_hash, kOmitEmpty);
    v("sessionTtlHours", session_ttl_hours);
    v("certFingerprint", cert_fingerprint, kOmitEmpty);
  }
};

struct APISettings {
  int64_t port = 9810;  // loopback
  RemoteSettings remote;

  friend bool operator==(const APISettings&, const APISettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("port", port);
    v("remote", remote);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::RemoteSettings);
DOVRIK_JSON_CODEC(dovrik::core::APISettings);
