#include "assistant/internal/providers.h"

#include <string>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/errors.h"
#include "core/json.h"

namespace dovrik::assistant {
namespace {

core::URL U(std::string_view text) { return core::ParseURL(text).value(); }

TEST(Providers, LoopbackHostsAndKeyHosts) {
  for (const char* host :
       {"localhost", "LOCALHOST.", "ollama.localhost", "127.0.0.1", "127.9.8.7", "::1"}) {
    EXPECT_TRUE(IsLoopback(host)) << host;
  }
  for (const char* host : {"localhost.example.com", "10.0.0.1", "::2", "llm.dovrik.test", ""}) {
    EXPECT_FALSE(IsLoopback(host)) << host;
  }
  core::Credential plain{.type = core::CredentialType::kAPIKey, .secret = "k"};
  core::Credential any = plain;
  any.host_pattern = " * ";
  core::Credential gateway = plain;
  gateway.host_pattern = "*.corp.example";
  struct Row {
    const core::Credential* credential;
    const char* provider;
    const char* host;
    bool allowed;
  } rows[] = {
      {&plain, "openai", "api.openai.com", true},
      {&plain, "openai", "API.OPENAI.COM.", true},
      {&plain, "openai", "api.anthropic.com", false},
      {&plain, "openai", "gateway.example.com", false},
      {&plain, "anthropic", "api.anthropic.com", true},
      {&plain, "ollama", "127.0.0.1", true},
      {&plain, "ollama", "gpu.lan", false},
      {&plain, "other", "api.openai.com", false},
      {&any, "openai", "gateway.example.com", true},
      {&gateway, "ollama", "gpu.corp.example", true},
      {&gateway, "ollama", "127.0.0.1", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(KeyHostAllowed(*row.credential, row.provider, row.host), row.allowed)
        << row.provider << " " << row.host;
  }
}

TEST(Providers, RequestURLsAndClientOptions) {
  EXPECT_EQ(EndpointURL(U("http://127.0.0.1:11434"), "/api", "/chat"),
            "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(EndpointURL(U("http://127.0.0.1:11434/api"), "/api", "/chat"),
            "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(EndpointURL(U("https://gw.example/v1"), "/v1", "/chat/completions"),
            "https://gw.example/v1/chat/completions");
  EXPECT_EQ(EndpointURL(U("https://gw.example/proxy"), "/v1", "/messages"),
            "https://gw.example/proxy/v1/messages");

  ProviderConfig local{.provider = "ollama", .endpoint = U("http://localhost:11434")};
  core::ClientOptions o = ClientOptionsFor(local, std::chrono::seconds(30));
  EXPECT_EQ(o.proxy, "none");
  EXPECT_TRUE(o.no_redirect);
  EXPECT_EQ(o.timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.max_redirects, 0);
  EXPECT_FALSE(o.disable_http2);
  ProviderConfig remote{.provider = "openai", .endpoint = U("https://api.openai.com")};
  EXPECT_EQ(ClientOptionsFor(remote, std::chrono::seconds(30)).proxy, "");
}

TEST(Providers, ParseReplies) {
  struct Row {
    const char* name;
    const char* provider;
    std::string body;
    std::string text;   // when it succeeds
    std::string error;  // else the error's text (its start)
  } rows[] = {
      {"ollama", "ollama", R"({"message":{"role":"assistant","content":" hi "},"done":true})",
       " hi ", ""},
      {"ollama error at 200", "ollama", R"({"error":"model not found"})", "",
       "HTTP 200: model not found"},
      {"openai", "openai",
       R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", "one", ""},
      {"openai without choices", "openai", R"({"choices":[]})", "",
       "assistant: empty provider response"},
      {"anthropic blocks joined", "anthropic",
       R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"x"},)"
       R"({"type":"text","text":"b"}],"stop_reason":"end_turn"})",
       "ab", ""},
      {"anthropic refusal", "anthropic",
       R"({"content":[{"type":"text","text":"no"}],"stop_reason":"refusal"})", "",
       "assistant: the model declined to answer"},
      {"not JSON", "openai", "<html>", "", "assistant: invalid provider response: "},
      {"wrong shape", "ollama", R"({"message":"text"})", "",
       "assistant: invalid provider response: "},
      {"cut", "anthropic", R"({"content":[{"type":"te)", "",
       "assistant: invalid provider response: "},
      {"unknown provider", "OpenAI", "{}", "", "assistant: unknown provider \"OpenAI\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseProviderReply(row.provider, row.body);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << core::ErrorText(got);
      EXPECT_EQ(*got, row.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(row.error)) << got.error().Message();
    }
  }
  EXPECT_TRUE(core::Is(ParseProviderReply("openai", "[").error(), ErrInvalidProviderResponse));
  EXPECT_TRUE(core::Is(ParseProviderReply("x", "{}").error(), ErrUnknownProvider));
}

TEST(Providers, ErrorMessagesOfBodies) {
  struct Row {
    const char* body;
    const char* message;
  } rows[] = {
      {R"({"error":"bad model"})", "bad model"},
      {R"({"error":{"message":"invalid key","type":"auth"}})", "invalid key"},
      {R"({"error":{"message":5}})", ""},
      {R"({"error":[1]})", ""},
      {R"({"message":"x"})", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(ProviderErrorMessage(row.body), row.message) << row.body;
}

TEST(Providers, KeysAreScrubbedAndFailuresDescribed) {
  const std::string key = "my-own-secret-key-123";
  EXPECT_EQ(ScrubKey("key my-own-secret-key-123 and again my-own-secret-key-123", key),
            "key REDACTED and again REDACTED");
  EXPECT_EQ(ScrubKey("sk-abc123XYZ, sk-ant-api03-abcdef, rk-live_12345678, xai-abcdefg, sk-12", ""),
            "REDACTED, REDACTED, REDACTED, REDACTED, sk-12");
  EXPECT_EQ(ScrubKey("task-abcdefgh", ""), "task-abcdefgh");

  auto provider = [](int status, std::string msg) {
    auto e = std::make_shared<ProviderError>();
    e->status = status;
    e->msg = std::move(msg);
    return core::Error(e);
  };
  core::TaskError timeout_record;
  timeout_record.kind = core::ErrorKind::kTimeout;
  core::Error timed_out = std::make_shared<core::TaskError>(timeout_record);
  struct Row {
    const char* name;
    core::Error err;
    std::string en, fr;
  } rows[] = {
      {"provider message with the key", provider(401, "Incorrect API key: " + key),
       "HTTP 401: Incorrect API key: REDACTED", ""},
      {"provider without a message", provider(500, "  "), "HTTP 500", "HTTP 500"},
      {"long provider message", provider(400, std::string(200, 'x')),
       "HTTP 400: " + std::string(160, 'x') + "…", ""},
      {"closed", core::Wrap(ErrAssistantClosed, "x"), "Dovrik is stopping",
       "Dovrik est en cours d'arrêt"},
      {"too large", ErrProviderTooLarge, "answer too large", "réponse trop volumineuse"},
      {"empty", ErrProviderEmpty, "empty answer", "réponse vide"},
      {"declined", ErrProviderDeclined, "the model declined to answer",
       "le modèle a refusé de répondre"},
      {"redirected", ErrProviderRedirected, "unexpected redirection", "redirection inattendue"},
      {"deadline", core::ErrDeadlineExceeded, "no answer in time", "pas de réponse à temps"},
      {"transport time-out", timed_out, "no answer in time", ""},
      {"invalid", ParseProviderReply("openai", "x").error(), "invalid answer", "réponse invalide"},
      {"refused", core::Error::New("connection refused"), "network error", "erreur réseau"},
      {"cancelled", core::ErrCanceled, "network error", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DescribeProviderErr(row.err, key, "en"), row.en);
    if (!row.fr.empty()) {
      EXPECT_EQ(DescribeProviderErr(row.err, key, "fr"), row.fr);
    }
  }
  // The scrubbed error keeps its identity.
  core::Error scrubbed = ScrubError(core::Wrap(ErrProviderEmpty, "sent " + key), key);
  EXPECT_TRUE(core::Is(scrubbed, ErrProviderEmpty));
  EXPECT_EQ(scrubbed.Message().find(key), std::string::npos);
}

}  // namespace
}  // namespace dovrik::assistant
