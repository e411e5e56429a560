#include "assistant/internal/providers.h"

#include <re2/re2.h>

#include "assistant/internal/lang.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/kind.h"
#include "core/text.h"
#include "netx/proxy.h"
#include "security/redact.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::assistant::AssistantStatus);

namespace dovrik::assistant {

const core::Error ErrAssistantClosed = core::Error::New("assistant: closed");
const core::Error ErrProviderTooLarge = core::Error::New("assistant: provider response too large");
const core::Error ErrProviderEmpty = core::Error::New("assistant: empty provider response");
const core::Error ErrProviderDeclined = core::Error::New("assistant: the model declined to answer");
const core::Error ErrProviderRedirected =
    core::Error::New("assistant: the provider redirected the request");
const core::Error ErrUnknownProvider = core::Error::New("assistant: unknown provider");
const core::Error ErrInvalidProviderResponse =
    core::Error::New("assistant: invalid provider response");
const core::Error ErrProviderFailed =
    core::Error::New("assistant: the language model provider could not answer");

namespace {

// Vendor key prefixes: OpenAI and Anthropic (sk-), restricted keys (rk-), publishable keys (pk-),
// xAI (xai-).
const RE2& KeyPattern() {
  static const auto* re = new RE2(R"(\b(?:sk|rk|pk|xai)-[A-Za-z0-9_\-*.]{6,})");
  return *re;
}

struct ChatMessage {
  std::string role;
  std::string content;
  template <class V>
  void Fields(V& v) {
    v("role", role);
    v("content", content);
  }
};

struct OllamaReply {
  ChatMessage message;
  std::string error;
  template <class V>
  void Fields(V& v) {
    v("message", message);
    v("error", error);
  }
};

struct OpenAIChoice {
  ChatMessage message;
  template <class V>
  void Fields(V& v) {
    v("message", message);
  }
};

struct OpenAIReply {
  std::vector<OpenAIChoice> choices;
  template <class V>
  void Fields(V& v) {
    v("choices", choices);
  }
};

struct AnthropicBlock {
  std::string type;
  std::string text;
  template <class V>
  void Fields(V& v) {
    v("type", type);
    v("text", text);
  }
};

struct AnthropicReply {
  std::vector<AnthropicBlock> content;
  std::string stop_reason;
  template <class V>
  void Fields(V& v) {
    v("content", content);
    v("stop_reason", stop_reason);
  }
};

core::Error UnknownProviderError(std::string_view provider) {
  return core::WithMessage(ErrUnknownProvider,
                           "assistant: unknown provider " + core::Quote(provider));
}

// The invalid-response error over the decoding error, whose text may quote the body.
core::Error InvalidResponseError(const core::Error& decode, std::string_view key) {
  core::Error cause = core::Error::New(ScrubKey(decode.Message(), key));
  return core::WithMessage(core::Join({ErrInvalidProviderResponse, cause}),
                           "assistant: invalid provider response: " + cause.Message());
}

template <class T>
core::Result<T> DecodeReply(std::string_view body, std::string_view key) {
  auto json = core::ParseJson(body);
  if (!json) return core::Fail(InvalidResponseError(json.error(), key));
  if (!json->is_object()) {
    return core::Fail(InvalidResponseError(core::Error::New("the answer is not an object"), key));
  }
  auto value = core::FromJson<T>(*json);
  if (!value) return core::Fail(InvalidResponseError(value.error(), key));
  return value;
}

core::Error NewProviderError(int status, std::string msg) {
  auto e = std::make_shared<ProviderError>();
  e->status = status;
  e->msg = std::move(msg);
  return e;
}

std::string HostKey(std::string_view host) {
  std::string h = core::AsciiLower(host);
  if (h.ends_with('.')) h.pop_back();
  return h;
}

const Text kClosedText{"Dovrik is stopping", "Dovrik est en cours d'arrêt"};
const Text kTooLargeText{"answer too large", "réponse trop volumineuse"};
const Text kEmptyText{"empty answer", "réponse vide"};
const Text kDeclinedText{"the model declined to answer", "le modèle a refusé de répondre"};
const Text kRedirectText{"unexpected redirection", "redirection inattendue"};
const Text kTimeoutText{"no answer in time", "pas de réponse à temps"};
const Text kInvalidText{"invalid answer", "réponse invalide"};
const Text kNetworkText{"network error", "erreur réseau"};

bool ReportsTimeout(const core::Error& err) {
  if (core::Is(err, core::ErrDeadlineExceeded)) return true;
  auto task = core::As<core::TaskError>(err);
  return task && task->kind == core::ErrorKind::kTimeout;
}

}  // namespace

std::string ProviderError::Message() const {
  std::string out = "HTTP " + std::to_string(status);
  if (!msg.empty()) out += ": " + msg;
  return out;
}

bool IsLoopback(std::string_view host) { return netx::IsLoopbackHost(HostKey(host)); }

bool KeyHostAllowed(const core::Credential& credential, std::string_view provider,
                    std::string_view host) {
  std::string_view pattern = core::TrimSpace(credential.host_pattern);
  if (!pattern.empty()) return core::MatchHost(pattern, host);
  const std::string h = HostKey(host);
  if (provider == kOllama) return IsLoopback(h);
  std::string_view vendor;
  if (provider == kOpenAI) vendor = kOpenAIEndpoint;
  if (provider == kAnthropic) vendor = kAnthropicEndpoint;
  if (vendor.empty()) return false;
  auto url = core::ParseURL(vendor);
  return url && h == url->Hostname();
}

std::string EndpointURL(const core::URL& endpoint, std::string_view prefix,
                        std::string_view suffix) {
  core::URL url = endpoint;
  std::string path = url.path;
  if (!path.ends_with(prefix)) path += prefix;
  path += suffix;
  url.path = path;
  url.raw_path.clear();
  return url.String();
}

core::ClientOptions ClientOptionsFor(const ProviderConfig& config, core::Duration timeout) {
  core::ClientOptions options;
  if (config.endpoint && IsLoopback(config.endpoint->Hostname())) options.proxy = "none";
  options.timeout = timeout;
  options.no_redirect = true;
  return options;
}

core::Result<std::string> ParseProviderReply(std::string_view provider, std::string_view body,
                                             std::string_view key) {
  if (provider == kOllama) {
    auto reply = DecodeReply<OllamaReply>(body, key);
    if (!reply) return core::Fail(reply.error());
    if (!reply->error.empty())
      return core::Fail(NewProviderError(200, ScrubKey(reply->error, key)));
    return reply->message.content;
  }
  if (provider == kOpenAI) {
    auto reply = DecodeReply<OpenAIReply>(body, key);
    if (!reply) return core::Fail(reply.error());
    if (reply->choices.empty()) return core::Fail(ErrProviderEmpty);
    return reply->choices.front().message.content;
  }
  if (provider == kAnthropic) {
    auto reply = DecodeReply<AnthropicReply>(body, key);
    if (!reply) return core::Fail(reply.error());
    if (reply->stop_reason == "refusal") return core::Fail(ErrProviderDeclined);
    std::string text;
    for (const AnthropicBlock& block : reply->content) {
      if (block.type == "text") text += block.text;
    }
    return text;
  }
  return core::Fail(UnknownProviderError(provider));
}

std::string ProviderErrorMessage(std::string_view body) {
  auto json = core::ParseJson(body);
  if (!json || !json->is_object()) return {};
  auto it = json->find("error");
  if (it == json->end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto message = it->find("message");
    if (message != it->end() && message->is_string()) return message->get<std::string>();
  }
  return {};
}

std::string ScrubKey(std::string_view text, std::string_view key) {
  std::string out(text);
  if (!key.empty()) {
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 8)) {
      out.replace(at, key.size(), "REDACTED");
    }
  }
  RE2::GlobalReplace(&out, KeyPattern(), "REDACTED");
  return out;
}

core::Error ScrubError(const core::Error& err, std::string_view key) {
  if (!err) return err;
  std::string message = err.Message();
  std::string scrubbed = ScrubKey(message, key);
  return scrubbed == message ? err : core::WithMessage(err, std::move(scrubbed));
}

std::string DescribeProviderErr(const core::Error& err, std::string_view key,
                                std::string_view lang) {
  if (auto provider = core::As<ProviderError>(err)) {
    std::string msg(core::TrimSpace(security::RedactString(ScrubKey(provider->msg, key))));
    std::string head = "HTTP " + std::to_string(provider->status);
    if (msg.empty()) return head;
    return head + ": " + core::CutUtf8(msg, 160, "…");
  }
  if (core::Is(err, ErrAssistantClosed)) return kClosedText.In(lang);
  if (core::Is(err, ErrProviderTooLarge)) return kTooLargeText.In(lang);
  if (core::Is(err, ErrProviderEmpty)) return kEmptyText.In(lang);
  if (core::Is(err, ErrProviderDeclined)) return kDeclinedText.In(lang);
  if (core::Is(err, ErrProviderRedirected)) return kRedirectText.In(lang);
  if (ReportsTimeout(err)) return kTimeoutText.In(lang);
  if (err.Message().find("invalid provider response") != std::string::npos) {
    return kInvalidText.In(lang);
  }
  return kNetworkText.In(lang);
}

}  // namespace dovrik::assistant
