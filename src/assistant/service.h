// The assistant service: the feature module behind the assistant routes. It keeps the daemon's
// shared services (the engine, the settings, the credential store, the HTTP client factory) and
// offers the diagnosis of a task, the insights report, the task search and the rule from a
// sentence. It only reads: tasks, logs, queues and settings go through the engine's manager
// interface, and what it proposes is applied by the caller through other routes.
//
// Thread-safety: every operation may run on any number of request threads at once. The fields are
// read-only after New, except closed_ and inflight_, which mu_ guards; no lock is held while the
// manager, a grammar or a language model is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/http.h"
#include "assistant/internal/diagnose.h"
#include "assistant/internal/insights.h"
#include "assistant/internal/providers.h"
#include "assistant/rule.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/requests.h"
#include "core/services.h"
#include "core/settings.h"

namespace dovrik::assistant {

struct Options {
  core::Manager* manager = nullptr;  // may be absent
  // The current settings; when absent, the manager's.
  std::function<core::Settings()> settings;
  std::shared_ptr<core::CredentialStore> credentials;
  std::shared_ptr<core::HTTPClientFactory> http;
  // Absent: the process's default logger. "component" = "assistant" is added.
  std::optional<core::Logger> logger;
  const core::Clock* clock = nullptr;  // null: the system clock
};

struct SearchResult {
  core::TaskFilter filter;  // as the sentence was understood
  std::string explanation;
  core::TaskPage tasks;
  template <class V>
  void Fields(V& v) {
    v("filter", filter);
    v("explanation", explanation);
    v("tasks", tasks);
  }
};

struct RuleResult {
  core::Rule rule;
  std::string explanation;
  template <class V>
  void Fields(V& v) {
    v("rule", rule);
    v("explanation", explanation);
  }
};

struct ChatRequest {
  std::string message;
  std::string lang;
  std::string task_id;  // the download the question is about; may be empty
  template <class V>
  void Fields(V& v) {
    v("message", message);
    v("lang", lang, core::kOmitEmpty);
    v("taskId", task_id, core::kOmitEmpty);
  }
};

struct ChatResponse {
  std::string reply;
  std::string provider;  // "local", or the provider that answered
  bool used_llm = false;
  std::string note;  // why the provider's answer was replaced by the local one
  template <class V>
  void Fields(V& v) {
    v("reply", reply);
    v("provider", provider);
    v("usedLLM", used_llm);
    v("note", note, core::kOmitEmpty);
  }
};

// The longest chat question, in characters.
inline constexpr size_t kMaxChatMessage = 4000;

// The longest search a caller may ask for.
inline constexpr int64_t kMaxSearchLimit = 1000;

// Whether the task's file shows a warning sign, as a short answer in lang.
std::string SafetyAnswer(const core::Task& task, std::string_view lang);

// An error whose message is a sentence in the request's language and that wraps sentinel, which
// decides the answer's status.
core::Error LocalizedError(const core::Error& sentinel, std::string message);

class Service final : public apiutil::Module {
 public:
  // Fails with "assistant: Options.Settings or Options.Manager is required" when neither is
  // given.
  static core::Result<std::shared_ptr<Service>> New(Options options);
  ~Service() override;

  // Refuses new language-model calls, cancels those under way and waits for them. Never fails.
  core::Result<void> Close();

  // Registers one language-model call in flight; false once closed. A true answer is matched by
  // one End on every path.
  bool Begin();
  void End();

  // The task of id: the no-engine error, a ValidationError on "taskId" for an empty id, "task not
  // found" (in lang) over core::ErrTaskNotFound, or the manager's other errors unchanged.
  core::Result<core::Task> Task(std::string_view id, std::string_view lang);

  core::Result<Diagnosis> Diagnose(const core::Context& ctx, std::string_view task_id,
                                   std::string_view lang);
  // limit 0: none given; below 0 or above kMaxSearchLimit is a ValidationError on "limit".
  core::Result<SearchResult> Search(const core::Context& ctx, std::string_view query,
                                    std::string_view lang, int64_t limit);
  core::Result<RuleResult> RuleFromText(const core::Context& ctx, std::string_view text,
                                        std::string_view lang);
  core::Result<InsightsReport> Insights(const core::Context& ctx, std::string_view lang);
  // A chat question: answered by the configured language model when there is one, else (or when
  // it fails) by the local assistant. Errors: a ValidationError on "message", the task lookup's,
  // the turned-off error when neither can answer, and with the local assistant off a provider
  // failure wrapping ErrProviderFailed.
  core::Result<ChatResponse> Chat(const core::Context& ctx, const ChatRequest& request);
  // The local assistant's answer; never fails. task may be null.
  std::string LocalAnswer(const core::Context& ctx, const core::Settings& settings,
                          std::string_view lang, std::string_view question, const core::Task* task,
                          std::span<const core::LogEntry> log);

  // The assistant's state and whether a language model is usable, and why not. Never fails.
  AssistantStatus Status(const core::Context& ctx);

  // What settings make of the provider; reads the credential store.
  ProviderConfig ProviderConfigFor(const core::Context& ctx, const core::Settings& settings);
  // One chat request to the configured provider: the answer text, trimmed, at most
  // kMaxAnswerText bytes and "…". At most two run at once; each, its wait for a turn included,
  // ends after the service's time limit, when ctx ends or when the service closes (then
  // ErrAssistantClosed). No error text holds the key.
  core::Result<std::string> CallProvider(const core::Context& ctx, std::string_view system,
                                         std::string_view user, const ProviderConfig& config);

  // GET diagnose/{taskId} and insights, POST search, rule-from-text and chat, GET status under
  // /api/v1/assistant/, on both listeners.
  void RegisterRoutes(apiutil::Router& router) override;

  // The language of a request: the candidates (a body's lang), the lang query parameter, the
  // general.language setting, Accept-Language, else "en".
  std::string RequestLang(const apiutil::Request& request,
                          std::span<const std::string> candidates = {}) const;

  const core::Logger& logger() const { return log_; }
  // The context of every language-model call; Close cancels it.
  const core::Context& base() const { return base_.first; }

 private:
  friend struct ServiceTesting;
  explicit Service(Options options);

  // Takes one of the provider slots, waiting while none is free; false when ctx ended first.
  bool TakeSlot(const core::Context& ctx);
  void GiveSlot();

  // The guards every operation shares: the language, one read of the settings, and the
  // turned-off error.
  struct Call {
    std::string lang;
    core::Settings settings;
  };
  core::Result<Call> Open(std::string_view lang) const;
  core::Error TurnedOffError(std::string_view lang) const;
  core::Error NoEngineError(std::string_view lang) const;

  void HandleDiagnose(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleInsights(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleSearch(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleRuleFromText(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleStatus(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleChat(apiutil::ResponseWriter& w, apiutil::Request& r);

  std::string SearchAnswer(const core::Settings& settings, std::string_view lang,
                           std::string_view question);
  std::string FailuresAnswer(const core::Context& ctx, const core::Settings& settings,
                             std::string_view lang);
  std::string SpeedAnswer(const core::Settings& settings, std::string_view lang,
                          const core::Task* task);
  std::vector<std::string> GlobalSpeedFacts(const core::Settings& settings, std::string_view lang);
  std::vector<core::Category> CategoriesOf(const core::Settings& settings) const;

  core::Manager* mgr_;
  std::function<core::Settings()> settings_;
  std::shared_ptr<core::CredentialStore> creds_;
  std::shared_ptr<core::HTTPClientFactory> http_;
  core::Logger log_;
  const core::Clock* clock_;
  HomeFolder home_;
  // Every language-model call runs under base_.first; Close cancels it.
  std::pair<core::Context, core::CancelFunc> base_;
  std::atomic<core::Duration> timeout_;  // of one provider request; tests shorten it

  std::mutex mu_;
  std::condition_variable idle_;  // signalled when inflight_ drops to 0
  bool closed_ = false;           // guarded by mu_
  int64_t inflight_ = 0;          // guarded by mu_

  std::mutex slot_mu_;
  std::condition_variable slot_free_;  // signalled when a slot comes back or a waiter's ctx ends
  int slots_ = 2;                      // guarded by slot_mu_
};

}  // namespace dovrik::assistant

DOVRIK_JSON_CODEC(dovrik::assistant::SearchResult);
DOVRIK_JSON_CODEC(dovrik::assistant::RuleResult);
DOVRIK_JSON_CODEC(dovrik::assistant::ChatRequest);
DOVRIK_JSON_CODEC(dovrik::assistant::ChatResponse);
