#include "automation/internal/routes.h"

#include "apiutil/answer.h"
#include "apiutil/error_body.h"
#include "apiutil/request.h"
#include "automation/internal/messages.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::automation {
namespace {

constexpr size_t kMaxTestURLBytes = 16384;
constexpr core::Duration kScheduleRunLimit = std::chrono::minutes(2);

void WriteErrorIn(apiutil::ResponseWriter& w, std::string_view lang, std::string_view key,
                  const core::Error& err) {
  apiutil::ErrorAnswer answer = apiutil::ErrorResponse(err);
  answer.body.message = tr(lang, key, err.Message());
  apiutil::WriteJSON(w, answer.status, answer.body);
}

void WriteAnswer(apiutil::ResponseWriter& w, int status, std::string code, std::string message,
                 std::string field = "") {
  apiutil::WriteJSON(
      w, status,
      apiutil::ErrorBody{
          .error = std::move(code), .message = std::move(message), .field = std::move(field)});
}

core::Json PowerJson(const PowerStatus& p) {
  core::Json out{{"pending", p.pending}, {"action", p.action}, {"inSeconds", p.in_seconds}};
  if (!p.reason.empty()) out["reason"] = p.reason;
  return out;
}

}  // namespace

std::string Routes::RequestLang(const apiutil::Request& r) const {
  for (const std::string& v : r.QueryValues("lang")) {
    if (std::string l = NormLang(v); !l.empty()) return l;
  }
  if (std::string l = NormLang(svc_.SettingsLanguage()); !l.empty()) return l;
  for (std::string_view range : apiutil::LanguageRanges(r.Header("Accept-Language"))) {
    if (std::string l = NormLang(range); !l.empty()) return l;
  }
  return "en";
}

void Routes::RegisterRoutes(apiutil::Router& router) {
  router.Handle("GET", "/api/v1/automation/schedules",
                [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                  apiutil::WriteJSON(w, 200, core::ToJson(svc_.Schedules()));
                });
  router.Handle("POST", "/api/v1/automation/schedules/{id}/run",
                [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
                  const std::string lang = RequestLang(r);
                  // A client that goes away does not stop the run.
                  auto [ctx, cancel] =
                      core::WithTimeout(core::WithoutCancel(r.Context()), kScheduleRunLimit);
                  auto ran = svc_.RunSchedule(ctx, r.PathValue("id"));
                  cancel();
                  if (!ran && core::Is(ran.error(), core::ErrNotFound)) {
                    return WriteAnswer(w, 404, "not_found", tr(lang, "route.scheduleNotFound"));
                  }
                  if (!ran) return WriteErrorIn(w, lang, "route.scheduleFailed", ran.error());
                  apiutil::NoContent(w);
                });
  router.Handle(
      "POST", "/api/v1/automation/rules/test",
      [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
        const std::string lang = RequestLang(r);
        auto test = apiutil::DecodeJSON<RuleTest>(r, false);
        if (!test) return WriteErrorIn(w, lang, "route.bodyInvalid", test.error());
        if (core::TrimSpace(test->url).empty()) {
          return WriteAnswer(w, 400, "invalid_input", tr(lang, "route.urlRequired"), "url");
        }
        if (test->url.size() > kMaxTestURLBytes) {
          return WriteAnswer(w, 400, "invalid_input",
                             tr(lang, "route.urlTooLong", int64_t{kMaxTestURLBytes}), "url");
        }
        apiutil::WriteJSON(w, 200, svc_.TestRules(*test));
      });
  router.Handle("GET", "/api/v1/automation/power",
                [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                  apiutil::WriteJSON(w, 200, PowerJson(svc_.Power()));
                });
  router.Handle("POST", "/api/v1/automation/power/cancel",
                [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                  (void)svc_.CancelPower();
                  apiutil::NoContent(w);
                });
  router.Handle(
      "GET", "/api/v1/automation/status", [this](apiutil::ResponseWriter& w, apiutil::Request&) {
        const core::Time now = svc_.Now();
        OffPeakStatus off = svc_.OffPeakStatusAt(now);
        QuotaUsage q = svc_.QuotaUsageAt(now);
        MeteredStatus m = svc_.MeteredStatusNow();
        core::Json off_json{{"enabled", off.enabled}, {"inside", off.inside}};
        if (off.next) off_json["next"] = core::FormatRFC3339(*off.next);
        core::Json quota{{"daily", q.daily},
                         {"dailyLimit", q.daily_limit},
                         {"monthly", q.monthly},
                         {"monthlyLimit", q.monthly_limit},
                         {"exceeded", q.exceeded}};
        if (!q.action.empty()) quota["action"] = q.action;
        if (!q.period.empty()) quota["period"] = q.period;
        apiutil::WriteJSON(
            w, 200,
            core::Json{{"offPeak", off_json},
                       {"quota", quota},
                       {"power", PowerJson(svc_.Power())},
                       {"metered", {{"metered", m.metered}, {"speedLimit", m.speed_limit}}}});
      });
  router.HandleLocal("POST", "/api/v1/automation/commands/{id}/test",
                     [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
                       const std::string lang = RequestLang(r);
                       auto result = svc_.TestCommand(r.Context(), r.PathValue("id"), lang);
                       if (!result && core::Is(result.error(), ErrCommandNotAllowed())) {
                         return WriteAnswer(w, 404, "not_found", tr(lang, "route.commandNotFound"));
                       }
                       if (!result) return apiutil::WriteError(w, result.error());
                       apiutil::WriteJSON(w, 200, *result);
                     });
}

}  // namespace dovrik::automation
