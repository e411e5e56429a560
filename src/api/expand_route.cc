// The preview of a batch add: a URL pattern expanded into its URLs. Nothing is added or fetched.
#include "api/decode.h"
#include "api/internal/sys_routes.h"
#include "apiutil/answer.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/json.h"
#include "urlpattern/pattern.h"

namespace dovrik::api {

namespace {

struct ExpandRequest {
  std::string pattern;
  template <class V>
  void Fields(V& v) {
    v("pattern", pattern);
  }
};

struct ExpandResult {
  int64_t count = 0;
  std::vector<std::string> urls;
  template <class V>
  void Fields(V& v) {
    v("count", count);
    v("urls", urls);
  }
};

// The error body of a refused pattern: the API's members, then why, where and which limit.
struct PatternErrorBody {
  apiutil::ErrorBody base;
  std::string reason;
  std::string group;
  int64_t max = 0;
  template <class V>
  void Fields(V& v) {
    v("error", base.error);
    v("message", base.message);
    v("field", base.field, core::kOmitEmpty);
    v("kind", base.kind, core::kOmitEmpty);
    v("reason", reason, core::kOmitEmpty);
    v("group", group, core::kOmitEmpty);
    v("max", max, core::kOmitEmpty);
  }
};

}  // namespace

void ExpandRoute::Register(RouteList& routes) {
  routes.Handle("POST", "/tasks/expand", Bind(this, &ExpandRoute::ExpandPattern));
}

void ExpandRoute::ExpandPattern(apiutil::ResponseWriter& w, apiutil::Request& r) {
  ExpandRequest body;
  if (auto res = Decode(r, body, /*strict=*/true, /*optional=*/false); !res) {
    return errors_.Fail(r, w, res.error());
  }
  auto urls = urlpattern::Expand(body.pattern);
  if (!urls) {
    const urlpattern::Error& why = urls.error();
    PatternErrorBody answer{.reason = std::string(core::ToString(why.code)),
                            .group = why.group,
                            .max = why.max};
    apiutil::ErrorAnswer mapped =
        errors_.Answer(r, core::InvalidError("pattern", "{}", why.Message()));
    answer.base = std::move(mapped.body);
    return apiutil::WriteJSON(w, mapped.status, answer);
  }
  ExpandResult result{.count = static_cast<int64_t>(urls->size()), .urls = std::move(*urls)};
  apiutil::WriteJSON(w, 200, result);
}

}  // namespace dovrik::api
