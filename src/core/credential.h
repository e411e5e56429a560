// The stored credential: a login, token or key that downloads use for the hosts it serves. The
// credential store keeps it (its secret in the vault); downloaders reach it through the
// CredentialStore contract. The secret is never part of the JSON form, so no answer or file written
// from that form can carry it. Plain values; copy freely between threads.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/enum_names.h"
#include "core/json_fwd.h"
#include "core/task.h"

namespace dovrik::core {

// kNone: no type given; the credential store refuses it.
enum class CredentialType {
  kNone,
  kBasic,
  kBearer,
  kSSHPassword,
  kSSHKey,
  kS3,
  kProxy,
  kAPIKey,
  kArchive
};
template <>
struct EnumNames<CredentialType> {
  static constexpr std::array<std::string_view, 9> kNames = {
      "", "basic", "bearer", "ssh_password", "ssh_key", "s3", "proxy", "api_key", "archive"};
};

struct Credential {
  std::string id;  // from NewID
  std::string name;
  CredentialType type = CredentialType::kNone;
  std::string host_pattern;  // the hosts it serves, matched by MatchHost
  std::string username;
  std::string secret;  // password, token or key; never written to JSON
  StringMap extra;     // further parameters, none of them secret
  Time created_at{};
  Time updated_at{};

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("type", type);
    v("hostPattern", host_pattern, kOmitEmpty);
    v("username", username, kOmitEmpty);
    v("extra", extra, kOmitEmpty);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::Credential);
