/*
 * Answers where a link would land by building a temporary task from the request, running the
 * preparers on it and reading the result back from the task. Bad input is refused first, with an
 * error that names the field and carries a text in the caller's language. The preparers then run
 * in ascending order, each seeing what the earlier ones changed, and the first failure ends the
 * preview.
 */
#include "organize/internal/preview.h"

#include <algorithm>
#include <functional>

#include "core/errors.h"
#include "core/id.h"
#include "core/json.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "organize/internal/finalizers.h"
#include "organize/internal/messages.h"
#include "organize/service.h"
#include "protocol/httpdl/names.h"
#include "security/safe_path.h"
#include "security/validate_url.h"

namespace dovrik::organize {
namespace {

// One preparer call with its place in the sequence; run changes the task it is given.
struct Step {
  int order = 0;
  std::function<core::Result<void>(core::Task&, const core::AddRequest&)> run;
};

// The id of the rule a source names ("rule:<id>"), or empty.
std::string RuleOf(const core::Task& task, const std::string& key) {
  auto it = task.meta.find(key);
  if (it == task.meta.end() || !it->second.starts_with("rule:")) return {};
  // Cuts off the five characters of "rule:", so "rule:r7" gives "r7".
  return it->second.substr(5);
}

}  // namespace

std::string NameFromURL(const core::URL& url) {
  std::string name = httpdl::FilenameFromURL(&url);
  // The scheme is lowered first, so "MAGNET:" links are recognized too.
  if (name.empty() && core::AsciiLower(url.scheme) == "magnet") {
    name = url.Query().Get("dn");
  }
  return name.empty() ? "download" : name;
}

core::Result<PreviewResult> Service::Preview(const core::Context& ctx, std::string_view lang,
                                             const PreviewRequest& request) {
  const std::shared_ptr<const core::Settings> s = s_.settings();
  const std::string_view raw = core::TrimSpace(request.url);
  if (raw.empty())
    return core::Fail(core::InvalidError("url", "{}", Text(Msg::kURLRequired, lang)));
  auto url = security::ValidateURL(raw, s->security.allowed_schemes);
  if (!url) return core::Fail(core::InvalidError("url", "{}", Text(Msg::kURLInvalid, lang)));
  if (request.size < 0) {
    return core::Fail(core::InvalidError("size", "{}", Text(Msg::kNegativeSize, lang)));
  }
  std::string name(core::TrimSpace(request.name));
  if (name.empty()) name = NameFromURL(*url);
  // Cleaned before the category is chosen below, so the category follows the name that would
  // really be used.
  name = security::SanitizeFilename(name, static_cast<int>(s->security.max_filename_length));
  const std::string mime(core::TrimSpace(request.mime_type));

  core::Task task;
  task.id = core::NewID();
  task.url = url->String();
  task.kind = core::DetectKind(task.url);
  task.name = name;
  task.dir = s->downloads.default_dir;
  // An unknown size is -1 in the task but stays unset in the AddRequest; negative input was
  // refused above.
  task.size = request.size > 0 ? request.size : -1;
  task.status = core::Status::kQueued;
  task.queue_id = "main";
  task.category = core::CategoryFor(name, mime, s->organize.categories);
  if (!mime.empty()) task.meta[core::meta::kContentType] = mime;
  task.created_at = s_.clock->Now();
  // Carries the name as it was asked for, not the cleaned one, so the name check can still warn
  // about characters that cleaning removed.
  core::AddRequest add{.url = task.url, .name = request.name, .mime_type = request.mime_type};
  if (request.size > 0) add.size = request.size;

  std::vector<Step> steps;
  for (const auto& p : preview_) {
    // p is captured by value because the loop variable is gone when the step runs; ctx may be a
    // reference since the steps run before this function returns.
    steps.push_back({p->Order(), [&ctx, p](core::Task& t, const core::AddRequest& r) {
                       return p->Prepare(ctx, t, &r);
                     }});
  }
  steps.push_back({300, [&](core::Task& t, const core::AddRequest& r) {
                     return naming_.Prepare(ctx, t, &r, /*preview=*/true);
                   }});
  steps.push_back({900, [this](core::Task& t, const core::AddRequest& r) -> core::Result<void> {
                     CheckName(t, &r, *s_.settings());
                     return {};
                   }});
  // The sort must be stable: on equal orders the extra preparers stay ahead of the built-in steps,
  // as they were added first. One of order 200 runs before organize at 300, so a folder it sets is
  // already there when organize decides.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.order < b.order; });
  for (const Step& step : steps) {
    if (auto r = step.run(task, add); !r) return core::Fail(r.error());
  }
  PreviewResult out{.dir = task.dir,
                    .name = task.name,
                    .category = task.category,
                    .rule = RuleOf(task, core::meta::kDirSource),
                    .warnings = task.warnings};
  // The rule that chose the folder wins; the one that chose the name is reported only when no rule
  // placed the file.
  if (out.rule.empty()) out.rule = RuleOf(task, core::meta::kNameSource);
  return out;
}

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::PreviewRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::PreviewResult);
