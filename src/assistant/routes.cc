// The assistant's routes: decoding of the bodies, the language of each request, the answers.
#include <algorithm>
#include <array>
#include <cstring>

#include "apiutil/answer.h"
#include "apiutil/request.h"
#include "assistant/internal/lang.h"
#include "assistant/internal/query_words.h"
#include "assistant/service.h"
#include "core/errors.h"
#include "core/json.h"

namespace dovrik::assistant {
namespace {

// DecodeBody prints this sentence first and the decoder's own message after it in parentheses, so
// a caller sees for instance "the request body is not valid JSON for this operation (empty request
// body)".
const Text kBadBody{"the request body is not valid JSON for this operation",
                    "le corps de la requête n'est pas un JSON valide pour cette opération"};

// A member absent from the JSON keeps its initial value, so a body of {} searches with an empty
// query and a limit of 0.
struct SearchBody {
  std::string query;
  std::string lang;
  int64_t limit = 0;
  template <class V>
  void Fields(V& v) {
    v("query", query);
    v("lang", lang);
    v("limit", limit);
  }
};

struct RuleBody {
  std::string text;
  std::string lang;
  template <class V>
  void Fields(V& v) {
    v("text", text);
    v("lang", lang);
  }
};

// The body with its first bytes read ahead, so that an empty one is told apart before decoding.
class PeekedBody final : public apiutil::BodyReader {
 public:
  // Keeps a reference to the wrapped reader, which must outlive this object.
  explicit PeekedBody(apiutil::BodyReader& body) : body_(body) {}

  // Reads ahead; false when the body ended at once.
  core::Result<bool> Peek() {
    // A single read of at most 4096 bytes. Call it once, before the first Read, because a second
    // call would overwrite bytes not yet handed out.
    auto n = body_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return core::Fail(n.error());
    end_ = *n;
    return end_ > 0;
  }

  // Hands out the bytes read ahead, then passes straight through to the wrapped reader. The two
  // sources are not mixed in one call: with 10 bytes held and 4096 asked for, it returns 10, and
  // the next call reads from body_.
  core::Result<size_t> Read(std::span<char> buffer) override {
    if (pos_ < end_) {
      size_t n = std::min(buffer.size(), end_ - pos_);
      std::memcpy(buffer.data(), buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return body_.Read(buffer);
  }

 private:
  apiutil::BodyReader& body_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0, end_ = 0;
};

// The request with its body replaced by the read-ahead one.
class PeekedRequest final : public apiutil::Request {
 public:
  PeekedRequest(apiutil::Request& r, PeekedBody& body) : r_(r), body_(body) {}
  std::string_view Method() const override { return r_.Method(); }
  std::string_view Path() const override { return r_.Path(); }
  std::vector<std::string> QueryValues(std::string_view name) const override {
    return r_.QueryValues(name);
  }
  std::string PathValue(std::string_view name) const override { return r_.PathValue(name); }
  std::string_view Header(std::string_view name) const override { return r_.Header(name); }
  std::vector<std::string> HeaderValues(std::string_view name) const override {
    return r_.HeaderValues(name);
  }
  // The one member that differs from the wrapped request. The others forward, so the decoder still
  // sees the original headers and body limit.
  apiutil::BodyReader* Body() override { return &body_; }
  uint64_t BodyLimit() const override { return r_.BodyLimit(); }
  core::Context Context() const override { return r_.Context(); }
  const apiutil::Access& Caller() const override { return r_.Caller(); }

 private:
  apiutil::Request& r_;
  PeekedBody& body_;
};

// The body decoded onto target: none and an empty one leave it as it is; unknown members are
// ignored; a body that does not decode is worded in lang.
template <class T>
core::Result<void> DecodeBody(apiutil::Request& request, T& target, std::string_view lang) {
  // No body and an empty body both succeed here, which leaves it to the operation to refuse a
  // missing query or text under that field's own name. A body of one space is not empty: it
  // reaches the decoder and fails there.
  apiutil::BodyReader* body = request.Body();
  if (body == nullptr) return {};
  PeekedBody peeked(*body);
  auto any = peeked.Peek();
  if (!any) return core::Fail(any.error());
  if (!*any) return {};
  PeekedRequest wrapped(request, peeked);
  auto decoded = apiutil::DecodeJSONOnto(wrapped, target, /*disallow_unknown=*/false);
  if (decoded) return {};
  const core::Error& e = decoded.error();
  // A validation error alone is reworded as an error on "body". Other failures keep their own
  // type, so WriteError can answer them as what they are.
  auto invalid = core::As<core::ValidationError>(e);
  if (!invalid) return core::Fail(e);
  return core::Fail(
      InvalidTextError("body", fmt::format("{} ({})", kBadBody.In(lang), invalid->message)));
}

}  // namespace

std::string Service::RequestLang(const apiutil::Request& request,
                                 std::span<const std::string> candidates) const {
  // Collects what the request offers: the lang query values, the Accept-Language headers and the
  // caller's candidates. The settings are read on each call, so a changed general language counts
  // from the next request.
  LangRequest offered{.lang_query = request.QueryValues("lang"),
                      .accept_language = request.HeaderValues("Accept-Language")};
  return PickLang(&offered, settings_().general.language, candidates);
}

void Service::HandleDiagnose(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto diagnosis = Diagnose(r.Context(), r.PathValue("taskId"), RequestLang(r));
  if (!diagnosis) return apiutil::WriteError(w, diagnosis.error());
  apiutil::WriteJSON(w, 200, *diagnosis);
}

void Service::HandleInsights(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto report = Insights(r.Context(), RequestLang(r));
  if (!report) return apiutil::WriteError(w, report.error());
  apiutil::WriteJSON(w, 200, *report);
}

void Service::HandleSearch(apiutil::ResponseWriter& w, apiutil::Request& r) {
  SearchBody body;
  // The body's own lang is unknown until decoding has succeeded, so a decoding error is worded in
  // the language of the URL, headers or settings. With ?lang=fr and a malformed body that says
  // "en", the error is in French.
  if (auto res = DecodeBody(r, body, RequestLang(r)); !res)
    return apiutil::WriteError(w, res.error());
  // Chosen a second time, now with the body's lang as a candidate.
  const std::string lang = RequestLang(r, std::span(&body.lang, 1));
  auto result = Search(r.Context(), body.query, lang, body.limit);
  if (!result) return apiutil::WriteError(w, result.error());
  apiutil::WriteJSON(w, 200, *result);
}

void Service::HandleRuleFromText(apiutil::ResponseWriter& w, apiutil::Request& r) {
  RuleBody body;
  if (auto res = DecodeBody(r, body, RequestLang(r)); !res)
    return apiutil::WriteError(w, res.error());
  const std::string lang = RequestLang(r, std::span(&body.lang, 1));
  auto result = RuleFromText(r.Context(), body.text, lang);
  if (!result) return apiutil::WriteError(w, result.error());
  apiutil::WriteJSON(w, 200, *result);
}

void Service::HandleChat(apiutil::ResponseWriter& w, apiutil::Request& r) {
  ChatRequest body;
  if (auto res = DecodeBody(r, body, RequestLang(r)); !res)
    return apiutil::WriteError(w, res.error());
  // RequestLang returns a new string before the assignment happens, so a span over the very field
  // being replaced is fine here.
  body.lang = RequestLang(r, std::span(&body.lang, 1));
  auto answer = Chat(r.Context(), body);
  if (!answer) {
    // A failed language model is answered with 502 and a fixed error code, so clients can tell it
    // from the service's own errors, which go through WriteError.
    if (core::Is(answer.error(), ErrProviderFailed)) {
      return apiutil::WriteJSON(
          w, 502,
          apiutil::ErrorBody{.error = "provider_error", .message = answer.error().Message()});
    }
    return apiutil::WriteError(w, answer.error());
  }
  apiutil::WriteJSON(w, 200, *answer);
}

void Service::HandleStatus(apiutil::ResponseWriter& w, apiutil::Request& r) {
  apiutil::WriteJSON(w, 200, Status(r.Context()));
}

// The handlers capture a bare this, so the service must outlive the router and the server that
// calls them. The order of registration is compared by the route table test.
void Service::RegisterRoutes(apiutil::Router& router) {
  using W = apiutil::ResponseWriter;
  using R = apiutil::Request;
  router.Handle("GET", "/api/v1/assistant/diagnose/{taskId}",
                [this](W& w, R& r) { HandleDiagnose(w, r); });
  router.Handle("GET", "/api/v1/assistant/insights", [this](W& w, R& r) { HandleInsights(w, r); });
  router.Handle("POST", "/api/v1/assistant/search", [this](W& w, R& r) { HandleSearch(w, r); });
  router.Handle("POST", "/api/v1/assistant/rule-from-text",
                [this](W& w, R& r) { HandleRuleFromText(w, r); });
  router.Handle("POST", "/api/v1/assistant/chat", [this](W& w, R& r) { HandleChat(w, r); });
  router.Handle("GET", "/api/v1/assistant/status", [this](W& w, R& r) { HandleStatus(w, r); });
}

}  // namespace dovrik::assistant
