// The organize preparer: when a task is added it decides the category, the folder (by category,
// site and date) and whether the naming template renames it. What the user or an earlier preparer
// (a rule, a Metalink document) chose is never replaced.
#include <fmt/format.h>

#include "core/meta_keys.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "feature/stage_orders.h"
#include "organize/internal/folders.h"
#include "organize/internal/templates.h"
#include "organize/service.h"
#include "store/store.h"

namespace dovrik::organize {
namespace {

class OrganizePreparer final : public core::Preparer {
 public:
  explicit OrganizePreparer(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  std::string Name() const override { return "organize"; }
  int Order() const override { return feature::kOrganizePreparerOrder; }
  core::Result<void> Prepare(const core::Context& ctx, core::Task& task,
                             const core::AddRequest* request) override {
    return svc_->Names().Prepare(ctx, task, request, /*preview=*/false);
  }

 private:
  std::shared_ptr<Service> svc_;
};

std::string MetaOf(const core::Task& task, const std::string& key) {
  auto it = task.meta.find(key);
  return it == task.meta.end() ? std::string() : it->second;
}

void SetIfUnset(core::Task& task, const std::string& key, std::string_view value) {
  if (MetaOf(task, key).empty()) task.meta[key] = std::string(value);
}

}  // namespace

std::shared_ptr<core::Preparer> Service::Preparer() {
  return std::make_shared<OrganizePreparer>(shared_from_this());
}

core::Result<int64_t> Naming::NextCounter(const core::Context& ctx, const std::string& folder,
                                          bool preview) {
  const std::string key = CounterKey(folder);
  return preview ? s_.store->Values().PeekCounter(ctx, key)
                 : s_.store->Values().IncrementCounter(ctx, key);
}

core::Result<void> Naming::Prepare(const core::Context& ctx, core::Task& task,
                                   const core::AddRequest* request, bool preview) {
  const std::shared_ptr<const core::Settings> s = s_.settings();
  static const core::AddRequest kNoRequest;
  const core::AddRequest& req = request != nullptr ? *request : kNoRequest;

  if (!core::TrimSpace(req.dir).empty()) SetIfUnset(task, core::meta::kDirSource, "user");
  if (!core::TrimSpace(req.name).empty()) SetIfUnset(task, core::meta::kNameSource, "user");
  std::string mime(core::TrimSpace(req.mime_type));
  if (mime.empty()) mime = MetaOf(task, core::meta::kContentType);
  if (core::TrimSpace(req.category).empty() &&
      (task.category.empty() || task.category == "general")) {
    task.category = Classify(task, mime, s->organize.categories);
  }
  const core::OffsetTime now = s_.zone.At(s_.clock->Now());

  if (MetaOf(task, core::meta::kDirSource).empty() &&
      DirUntouched(task.dir, s->downloads.default_dir)) {
    if (std::string folder = Destination(task, *s, now, s_.log); !folder.empty()) {
      task.dir = std::move(folder);
      task.meta[core::meta::kDirSource] = "organize";
    }
  }
  if (task.kind == core::Kind::kTorrent) return {};
  const std::string name_source = MetaOf(task, core::meta::kNameSource);
  if (name_source == "user" || name_source.starts_with("rule:")) return {};
  std::string tmpl(core::TrimSpace(task.options.rename_template));
  if (tmpl.empty()) tmpl = core::TrimSpace(s->organize.rename_template);
  if (tmpl.empty()) return {};

  TemplateValues values{.name = task.name,
                        .domain = RegistrableDomain(task.url),
                        .category = CategoryName(s->organize.categories, task.category),
                        .id = task.id,
                        .time = now};
  const bool counted = HasCounterToken(tmpl);
  if (counted) {
    // Taken before rendering and kept even when no name results: one number per added task.
    auto counter = NextCounter(ctx, task.dir, preview);
    if (!counter) return core::Fail(core::Wrap(counter.error(), "organize: rename counter"));
    values.counter = *counter;
  }
  std::string name = ApplyTemplate(tmpl, s->security.max_filename_length, values);
  if (name.empty()) return {};
  task.meta["organize.templateSource"] = task.name;
  task.name = name;
  task.meta[core::meta::kNameSource] = "organize";
  task.meta["organize.template"] = tmpl;
  task.meta["organize.templated"] = std::move(name);
  task.meta["organize.templateTime"] = core::FormatRFC3339(now);
  if (counted) task.meta["organize.counter"] = fmt::format("{}", values.counter);
  return {};
}

}  // namespace dovrik::organize
