/*
 * Answers the assistant's requests by joining the live settings and the download manager to the
 * functions that diagnose, parse and summarise. Each request begins with Open, which takes one
 * settings snapshot and refuses when the assistant is off; the data then comes from the manager
 * and goes to a free function that builds the answer. The manager may be null: rules can still be
 * proposed, but diagnosis, search and insights then fail. Begin, End and Close share a counter
 * under mu_, so that closing waits for the calls counted in.
 */
#include "assistant/service.h"

#include <utility>

#include "assistant/internal/format.h"
#include "assistant/internal/lang.h"
#include "assistant/internal/query_words.h"
#include "assistant/query.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/env.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::assistant::SearchResult);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::assistant::RuleResult);

namespace dovrik::assistant {
namespace {

// Each Text holds the English wording first and the French second; In(lang) picks one.
const Text kTurnedOff{"the assistant is turned off (Settings › Assistant)",
                      "l'assistant est désactivé (Paramètres › Assistant)"};
const Text kNoEngine{"the download engine is not available",
                     "le moteur de téléchargement n'est pas disponible"};
const Text kNoTaskID{"a task id is required", "un identifiant de tâche est requis"};
const Text kUnknownTask{"task not found", "tâche introuvable"};
const Text kLimitRange{"the limit must be between 1 and %d",
                       "la limite doit être comprise entre 1 et %d"};

constexpr int kDiagnosisLogLines = 100;
// Used when neither the caller nor the sentence sets a count.
constexpr int64_t kDefaultSearchLimit = 100;

}  // namespace

// Pairs a sentinel, meant for code, with a message in the user's language.
core::Error LocalizedError(const core::Error& sentinel, std::string message) {
  return core::WithMessage(sentinel, std::move(message));
}

core::Result<std::shared_ptr<Service>> Service::New(Options options) {
  // A settings function given by the caller wins over the manager. The fallback reads the manager
  // at each call and captures its bare pointer, so the manager must outlive the service.
  if (!options.settings && options.manager != nullptr) {
    options.settings = [m = options.manager] {
      auto s = m->Status().Settings();
      return s ? *s : core::Settings{};
    };
  }
  if (!options.settings) {
    return core::Fail(
        core::Error::New("assistant: Options.Settings or Options.Manager is required"));
  }
  return std::shared_ptr<Service>(new Service(std::move(options)));
}

// The clock is held by pointer, so one passed in the options must live as long as the service.
Service::Service(Options options)
    : mgr_(options.manager),
      settings_(std::move(options.settings)),
      creds_(std::move(options.credentials)),
      http_(std::move(options.http)),
      log_(options.logger.value_or(core::DefaultLogger())
               .With({core::Attr("component", core::Value("assistant"))})),
      clock_(options.clock != nullptr ? options.clock : &core::SystemClock()),
      home_([]() -> core::Result<std::string> {
        std::string home = platform::UserHomeDir();
        // An empty path becomes an error here, so that a "~" folder is refused instead of being
        // built on an empty base.
        if (home.empty()) return core::Fail(core::Error::New("the home folder is unknown"));
        return home;
      }),
      base_(core::WithCancel(core::Context::Background())),
      timeout_(std::chrono::seconds(30)) {}

// Blocks like Close until the counted calls have ended.
Service::~Service() { (void)Close(); }

// The order matters: closed_ first, so that Begin counts no new call, then the cancellation, then
// the wait for zero. A thread between its own Begin and End must not call this, as it would wait
// for itself forever.
core::Result<void> Service::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Runs without mu_, so that calls woken by the cancellation can take the lock in End.
  base_.second();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return inflight_ == 0; });
  return {};
}

// Tests and counts under one lock, so Close cannot see zero between the two. Each true needs
// exactly one End; after false, End must not be called.
bool Service::Begin() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inflight_;
  return true;
}

void Service::End() {
  std::lock_guard lock(mu_);
  // Notifies with mu_ still held: a waiting Close cannot return, and the destructor cannot destroy
  // idle_, before notify_all is done.
  if (--inflight_ == 0) idle_.notify_all();
}

// Settings are read anew for each request, so turning the assistant off counts from the next one,
// while a request under way keeps its snapshot.
core::Result<Service::Call> Service::Open(std::string_view lang) const {
  Call call{.lang = LangOr(lang), .settings = settings_()};
  if (!call.settings.assistant.enabled) {
    return core::Fail(TurnedOffError(call.lang));
  }
  return call;
}

core::Error Service::TurnedOffError(std::string_view lang) const {
  return LocalizedError(core::ErrFeatureNotAvailable, kTurnedOff.In(lang));
}

// Same sentinel as for a turned-off assistant; only the message tells the two apart.
core::Error Service::NoEngineError(std::string_view lang) const {
  return LocalizedError(core::ErrFeatureNotAvailable, kNoEngine.In(lang));
}

core::Result<core::Task> Service::Task(std::string_view id, std::string_view lang) {
  if (mgr_ == nullptr) return core::Fail(NoEngineError(lang));
  if (id.empty()) return core::Fail(InvalidTextError("taskId", kNoTaskID.In(lang)));
  auto task = mgr_->Tasks().GetTask(core::TaskID(id));
  if (!task) {
    // Both sentinels become ErrTaskNotFound with a localized message; other errors pass through
    // unchanged.
    if (core::Is(task.error(), core::ErrTaskNotFound) ||
        core::Is(task.error(), core::ErrNotFound)) {
      return core::Fail(LocalizedError(core::ErrTaskNotFound, kUnknownTask.In(lang)));
    }
    return core::Fail(task.error());
  }
  // An engine that answers neither a task nor an error has no such task.
  if (task->id.empty())
    return core::Fail(LocalizedError(core::ErrTaskNotFound, kUnknownTask.In(lang)));
  return task;
}

core::Result<Diagnosis> Service::Diagnose(const core::Context& ctx, std::string_view task_id,
                                          std::string_view lang) {
  auto call = Open(lang);
  if (!call) return core::Fail(call.error());
  auto task = Task(task_id, call->lang);
  if (!task) return core::Fail(task.error());
  if (core::Error e = ctx.Err()) return core::Fail(e);
  std::vector<core::LogEntry> log;
  // mgr_ cannot be null here, because Task has already failed in that case. An unreadable log does
  // not stop the diagnosis, which then works from an empty one.
  if (auto read = mgr_->Contents().TaskLog(task->id, kDiagnosisLogLines)) {
    log = std::move(*read);
  } else {
    log_.Debug("assistant: task log unavailable",
               {core::Attr("task", core::Value(task->id)), core::Attr("error", read.error())});
  }
  // The qualifier selects the free function; the bare name would find this method.
  return assistant::Diagnose(&*task, log, call->lang, call->settings);
}

core::Result<SearchResult> Service::Search(const core::Context& ctx, std::string_view query,
                                           std::string_view lang, int64_t limit) {
  auto call = Open(lang);
  if (!call) return core::Fail(call.error());
  // 0 passes and means that the caller sets no limit.
  if (limit < 0 || limit > kMaxSearchLimit) {
    return core::Fail(InvalidTextError("limit", kLimitRange.Inf(call->lang, kMaxSearchLimit)));
  }
  std::vector<core::Category> categories = call->settings.organize.categories.vec();
  if (categories.empty()) categories = core::DefaultCategories();
  auto parsed = ParseQuery(query, call->lang, LocalTime(clock_->Now()), categories);
  if (!parsed) return core::Fail(parsed.error());
  // Tested after parsing, so a sentence that cannot be parsed is reported even without an engine.
  if (mgr_ == nullptr) return core::Fail(NoEngineError(call->lang));
  if (core::Error e = ctx.Err()) return core::Fail(e);

  // Only this copy gets the effective limit; the filter returned to the caller keeps what the
  // sentence said.
  core::TaskFilter filter = parsed->filter;
  const int64_t counted = parsed->filter.limit;
  // The smaller positive count wins. If the sentence asks for 20, a limit of 50 leaves 20 and a
  // limit of 5 gives 5; with no count and limit 0 the result is 100.
  if (limit > 0 && (counted <= 0 || limit < counted)) {
    filter.limit = limit;
  } else if (counted <= 0) {
    filter.limit = kDefaultSearchLimit;
  }
  auto page = mgr_->Tasks().ListTasks(filter);
  if (!page) return core::Fail(page.error());
  return SearchResult{.filter = std::move(parsed->filter),
                      .explanation = std::move(parsed->explanation),
                      .tasks = std::move(*page)};
}

core::Result<RuleResult> Service::RuleFromText(const core::Context& ctx, std::string_view text,
                                               std::string_view lang) {
  auto call = Open(lang);
  if (!call) return core::Fail(call.error());
  std::vector<core::Queue> queues;
  // Without a manager a null list is passed on and any queue name is taken as an id. With one, a
  // failed listing ends the request, so no unchecked queue is proposed.
  if (mgr_ != nullptr) {
    auto listed = mgr_->Queues().ListQueues();
    if (!listed) return core::Fail(core::Wrap(listed.error(), "assistant: list queues"));
    queues = std::move(*listed);
  }
  if (core::Error e = ctx.Err()) return core::Fail(e);
  auto rule = assistant::RuleFromText(text, call->lang, call->settings,
                                      mgr_ != nullptr ? &queues : nullptr, home_);
  if (!rule) return core::Fail(rule.error());
  return RuleResult{.rule = std::move(rule->rule), .explanation = std::move(rule->explanation)};
}

core::Result<InsightsReport> Service::Insights(const core::Context& ctx, std::string_view lang) {
  auto call = Open(lang);
  if (!call) return core::Fail(call.error());
  if (mgr_ == nullptr) return core::Fail(NoEngineError(call->lang));
  // Sorted from the latest completion, so the limit drops the oldest tasks.
  auto page = mgr_->Tasks().ListTasks({.statuses = {core::Status::kCompleted},
                                       .sort = "completedAt",
                                       .order = "desc",
                                       .limit = kInsightsTasks});
  if (!page) return core::Fail(page.error());
  if (core::Error e = ctx.Err()) return core::Fail(e);
  auto errors = mgr_->Status().NetworkErrors(kInsightsErrors);
  if (!errors) return core::Fail(errors.error());
  const core::GlobalStats stats = mgr_->Status().Stats();
  // An unknown home folder is no failure here: the report is built with an empty path.
  auto home = home_();
  return BuildInsights(call->settings, page->tasks, *errors, stats, home ? *home : std::string(),
                       call->lang);
}

}  // namespace dovrik::assistant
