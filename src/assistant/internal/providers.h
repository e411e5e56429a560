// The language-model providers the chat may ask: an Ollama server, the OpenAI chat-completions API
// and the Anthropic messages API. Whether the configured one is usable and why not, the one key
// that may be sent and to which host, the request of each provider and the reading of its answer,
// and failures as short texts that never show the key.
//
// Pure functions, safe from any thread; the requests themselves are Service::CallProvider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/credential.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/services.h"
#include "core/url.h"

namespace dovrik::assistant {

inline constexpr std::string_view kOllama = "ollama";
inline constexpr std::string_view kOpenAI = "openai";
inline constexpr std::string_view kAnthropic = "anthropic";

// The vendors' public API addresses, and what is sent to Anthropic's.
inline constexpr std::string_view kOllamaEndpoint = "http://127.0.0.1:11434";
inline constexpr std::string_view kOpenAIEndpoint = "https://api.openai.com";
inline constexpr std::string_view kAnthropicEndpoint = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr int64_t kAnthropicMaxTokens = 16000;

// The most of an answer body read, and the longest answer text kept.
inline constexpr size_t kMaxProviderBody = 1 << 20;
inline constexpr size_t kMaxAnswerText = 16000;

// The errors of a provider request, recognized by identity.
extern const core::Error ErrAssistantClosed;          // "assistant: closed"
extern const core::Error ErrProviderTooLarge;         // "assistant: provider response too large"
extern const core::Error ErrProviderEmpty;            // "assistant: empty provider response"
extern const core::Error ErrProviderDeclined;         // "assistant: the model declined to answer"
extern const core::Error ErrProviderRedirected;       // "assistant: the provider redirected ..."
extern const core::Error ErrUnknownProvider;          // "assistant: unknown provider"
extern const core::Error ErrInvalidProviderResponse;  // "assistant: invalid provider response"
// Wrapped by the chat when the provider failed and no local answer replaces it.
extern const core::Error
    ErrProviderFailed;  // "assistant: the language model provider could not answer"

// An answer outside 2xx (or an Ollama answer with an error member): "HTTP <status>[: <msg>]".
struct ProviderError final : core::ErrorDetail {
  int status = 0;
  std::string msg;  // the provider's own message, the key already scrubbed out
  std::string Message() const override;
};

// What the settings make of the provider. endpoint is absent when the configuration failed before
// the endpoint was read; key is empty unless the reason is empty or a later test failed after it
// was found sendable.
struct ProviderConfig {
  std::string provider;  // the setting, as written
  std::optional<core::URL> endpoint;
  std::string model;
  std::string key;
  std::string reason;  // empty: usable
};

struct AssistantStatus {
  bool local = false;
  std::string provider;
  bool configured = false;
  std::string reason;
  std::string model;
  template <class V>
  void Fields(V& v) {
    v("local", local);
    v("provider", provider);
    v("configured", configured);
    v("reason", reason, core::kOmitEmpty);
    v("model", model, core::kOmitEmpty);
  }
};

// Whether the credential's secret may go to host: its host pattern, else loopback for Ollama or
// the vendor's own host.
bool KeyHostAllowed(const core::Credential& credential, std::string_view provider,
                    std::string_view host);
// Loopback by the name alone, never resolved: localhost, *.localhost, 127.0.0.0/8, ::1.
bool IsLoopback(std::string_view host);
// The request URL: endpoint's path plus prefix (unless it already ends with it) plus suffix.
std::string EndpointURL(const core::URL& endpoint, std::string_view prefix,
                        std::string_view suffix);
core::ClientOptions ClientOptionsFor(const ProviderConfig& config, core::Duration timeout);

// The answer text of a 2xx body. Messages taken from the body have key scrubbed out.
core::Result<std::string> ParseProviderReply(std::string_view provider, std::string_view body,
                                             std::string_view key = {});
// The message of an error body ({"error": "..."} or {"error": {"message": "..."}}), else "".
std::string ProviderErrorMessage(std::string_view body);
// text with key and anything of the API-key form replaced by "REDACTED".
std::string ScrubKey(std::string_view text, std::string_view key);
// err with key scrubbed out of its message; the same error for Is and As.
core::Error ScrubError(const core::Error& err, std::string_view key);
// A short text in lang for the user about a failed provider request.
std::string DescribeProviderErr(const core::Error& err, std::string_view key,
                                std::string_view lang);

}  // namespace dovrik::assistant

DOVRIK_JSON_CODEC(dovrik::assistant::AssistantStatus);
