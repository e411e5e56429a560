// The assistant section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <string>

#include "core/json_fwd.h"

namespace dovrik::core {

struct AssistantSettings {
  bool enabled = true;
  std::string provider = "none";  // none, openai, anthropic, ollama
  std::string endpoint;
  std::string model;
  std::string credential_id;
  bool consent = false;
  bool send_urls = false;

  friend bool operator==(const AssistantSettings&, const AssistantSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("provider", provider);
    v("endpoint", endpoint, kOmitEmpty);
    v("model", model, kOmitEmpty);
    v("credentialId", credential_id, kOmitEmpty);
    v("consent", consent);
    v("sendUrls", send_urls);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::AssistantSettings);
