// Rules at add time: compilation, matching, the merge of matching rules, the rules preparer and
// the rule test.
#include "automation/internal/rules.h"

#include <fnmatch.h>
#include <re2/re2.h>

#include <algorithm>

#include "automation/internal/persist.h"
#include "automation/internal/rename_template.h"
#include "automation/internal/rule_set.h"
#include "core/contracts.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url.h"
#include "feature/stage_orders.h"
#include "security/safe_path.h"

namespace dovrik::automation {
namespace {

std::vector<std::string> NormalizedList(const std::vector<std::string>& in, bool strip_dots) {
  std::vector<std::string> out;
  for (const std::string& item : in) {
    std::string_view s = core::TrimSpace(item);
    if (strip_dots) {
      while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    }
    if (!s.empty()) out.push_back(core::AsciiLower(s));
  }
  return out;
}

// fnmatch accepts an unclosed bracket or a trailing backslash as literal text; a pattern like that
// is malformed and matches nothing as a glob.
bool WellFormedGlob(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      if (j < p.size() && p[j] == ']') return false;  // an empty class
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

bool GlobMatch(const std::string& pattern, const std::string& text) {
  if (!WellFormedGlob(pattern)) return false;
  std::string p = pattern;
  // A class negated with "^" is fnmatch's "!".
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[' && p[i + 1] == '^') {
      p[i + 1] = '!';
    }
  }
  return ::fnmatch(p.c_str(), text.c_str(), FNM_PATHNAME) == 0;
}

bool AnyHost(const std::vector<std::string>& patterns, const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    if (host.empty()) continue;
    for (const std::string& pattern : patterns) {
      if (core::MatchHost(pattern, host)) return true;
    }
  }
  return false;
}

bool ExtMatches(const std::vector<std::string>& exts, std::string_view name) {
  const std::string ext = core::Ext(name);
  if (ext.empty()) return false;
  return std::any_of(exts.begin(), exts.end(),
                     [&](const std::string& e) { return ext == e || ext.ends_with("." + e); });
}

}  // namespace

std::vector<CompiledRule> CompileRules(const std::vector<core::Rule>& rules,
                                       const core::Logger& log) {
  std::vector<CompiledRule> out;
  for (const core::Rule& rule : rules) {
    if (!rule.enabled) continue;
    CompiledRule c{.rule = rule};
    c.contains = core::AsciiLower(rule.match.url_contains);
    c.exts = NormalizedList(rule.match.extensions, /*strip_dots=*/true);
    c.mimes = NormalizedList(rule.match.mime_types, false);
    c.sources = NormalizedList(rule.match.sources, false);
    const std::string& expr = rule.match.url_regex;
    if (expr.size() > kMaxRuleRegexBytes) {
      c.invalid = true;
      log.Warn("automation: rule regular expression too long, rule disabled",
               {TextAttr("rule", rule.id),
                core::Attr("length", core::Value(static_cast<int64_t>(expr.size())))});
    } else if (!expr.empty()) {
      RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_shared<const RE2>(expr, options);
      if (re->ok()) {
        c.re = std::move(re);
      } else {
        c.invalid = true;
        log.Warn("automation: invalid rule regular expression, rule disabled",
                 {TextAttr("rule", rule.id), TextAttr("error", re->error())});
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool CompiledRule::matches(const RuleInput& in) const {
  if (invalid) return false;
  const core::RuleMatch& m = rule.match;
  if (!m.domains.empty() && !AnyHost(m.domains, in.hosts)) return false;
  if (!exts.empty() && !ExtMatches(exts, in.name)) return false;
  if (!mimes.empty()) {
    std::string mime = core::AsciiLower(
        core::TrimSpace(std::string_view(in.mime_type)
                            .substr(0, std::min(in.mime_type.find(';'), in.mime_type.size()))));
    if (mime.empty()) return false;
    if (std::none_of(mimes.begin(), mimes.end(),
                     [&](const std::string& p) { return core::MatchMime(p, mime); })) {
      return false;
    }
  }
  if (!m.categories.empty() &&
      std::none_of(m.categories.begin(), m.categories.end(),
                   [&](const std::string& c) { return core::EqualFoldAscii(c, in.category); })) {
    return false;
  }
  if (!m.kinds.empty() && std::find(m.kinds.begin(), m.kinds.end(), in.kind) == m.kinds.end()) {
    return false;
  }
  if (!sources.empty()) {
    const std::string source = core::AsciiLower(in.source);
    if (std::none_of(sources.begin(), sources.end(),
                     [&](const std::string& p) { return p == source || GlobMatch(p, source); })) {
      return false;
    }
  }
  if (!contains.empty() && core::AsciiLower(in.url).find(contains) == std::string::npos) {
    return false;
  }
  if (re && !RE2::PartialMatch(in.url, *re)) return false;
  if (m.min_size > 0 && (in.size <= 0 || in.size < m.min_size)) return false;
  if (m.max_size > 0 && (in.size <= 0 || in.size > m.max_size)) return false;
  return true;
}

std::string HostOf(std::string_view text) {
  auto u = core::ParseURL(core::TrimSpace(text));
  if (!u) return "";
  return core::AsciiLower(u->Hostname());
}

std::vector<std::string> InputHosts(std::string_view url, std::string_view page_url,
                                    std::string_view referer) {
  std::vector<std::string> hosts;
  for (std::string_view text : {url, page_url, referer}) {
    std::string h = HostOf(text);
    if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) {
      hosts.push_back(std::move(h));
    }
  }
  return hosts;
}

// --- The service's side ---

core::Result<std::string> RuleDir(const Snapshot& snap, std::string_view text) {
  std::string_view dir = core::TrimSpace(text);
  if (core::IsAbsFilePath(dir)) return core::CleanFilePath(dir);
  const std::string& base = snap.settings.downloads.default_dir;
  if (base.empty() || !core::IsAbsFilePath(base)) {
    return core::Fail(
        core::Errorf("no default download directory to resolve {} against", core::Quote(dir)));
  }
  return security::SafeJoin(base, dir);
}

std::vector<std::string> RuleSet::evaluate(const Snapshot& snap, const RuleInput& in,
                                           RuleResult& result) const {
  std::vector<std::string> matched;
  for (const CompiledRule& c : snap.rules) {
    if (!c.matches(in)) continue;
    const core::Rule& rule = c.rule;
    const core::RuleActions& a = rule.actions;
    matched.push_back(rule.id);
    if (a.exclude) {
      result.exclude = true;
      result.excluded_by = rule.id;
      result.exclude_name = rule.name.empty() ? rule.id : rule.name;
      return matched;
    }
    if (!core::TrimSpace(a.dir).empty()) {
      auto dir = RuleDir(snap, a.dir);
      if (dir) {
        result.dir = *dir;
        result.dir_rule = rule.id;
      } else {
        s_.log.Warn("automation: rule directory ignored",
                    {TextAttr("rule", rule.id), TextAttr("error", dir.error().Message())});
      }
    }
    if (!a.category.empty()) result.category = a.category;
    if (!a.queue_id.empty()) result.queue_id = a.queue_id;
    if (a.priority) result.priority = static_cast<core::Priority>(*a.priority);
    if (a.connections > 0) result.connections = a.connections;
    if (a.speed_limit > 0) result.speed_limit = a.speed_limit;
    if (a.start) result.start = *a.start;
    if (!a.rename_template.empty()) {
      result.rename_template = a.rename_template;
      result.rename_rule = rule.id;
      result.rename_dialect = a.rename_dialect;
    }
    for (const core::RulePostAction& p : a.post_actions) {
      // The validator refuses unknown types in the settings; one that came another way stays
      // unknown and stops the list when it runs.
      result.post_actions.push_back(core::PostAction{
          .type =
              core::ParseEnum<core::PostActionType>(p.type).value_or(core::PostActionType::kNone),
          .params = p.params});
    }
    for (const std::string& tag : a.tags) {
      std::string t(core::TrimSpace(tag));
      if (!t.empty() && std::find(result.tags.begin(), result.tags.end(), t) == result.tags.end()) {
        result.tags.push_back(std::move(t));
      }
    }
    if (rule.stop_processing) break;
  }
  return matched;
}

namespace {

RuleInput TaskInput(const core::Task& task, const core::AddRequest& req) {
  RuleInput in{.url = task.url,
               .name = task.name,
               .mime_type = req.mime_type,
               .category = task.category,
               .kind = std::string(core::ToString(task.kind)),
               .source = task.source,
               .size = task.size};
  if (in.mime_type.empty()) {
    auto it = task.meta.find(core::meta::kContentType);
    if (it != task.meta.end()) in.mime_type = it->second;
  }
  if (in.size <= 0) in.size = req.size;
  in.hosts = InputHosts(task.url, task.page_url.empty() ? req.page_url : task.page_url.value(),
                        task.referer.empty() ? req.referer : task.referer.value());
  return in;
}

}  // namespace

class RuleSet::RulesPreparerImpl final : public core::Preparer {
 public:
  explicit RulesPreparerImpl(RuleSet* rules) : rules_(rules) {}
  std::string Name() const override { return "automation.rules"; }
  int Order() const override { return feature::kAutomationRulesPreparerOrder; }
  core::Result<void> Prepare(const core::Context&, core::Task& task,
                             const core::AddRequest* request) override {
    return rules_->prepare(task, request);
  }

 private:
  RuleSet* rules_;
};

std::shared_ptr<core::Preparer> RuleSet::RulesPreparer() {
  return std::make_shared<RulesPreparerImpl>(this);
}

core::Result<void> RuleSet::prepare(core::Task& task, const core::AddRequest* request) {
  const std::shared_ptr<const Snapshot> snap = s_.snapshot();
  if (snap->rules.empty()) return {};
  static const core::AddRequest kEmpty;
  const core::AddRequest& req = request ? *request : kEmpty;
  RuleResult r;
  const std::vector<std::string> matched = evaluate(*snap, TaskInput(task, req), r);
  if (r.exclude) {
    return core::Fail(core::Annotate(core::ErrForbidden, "excluded by rule " + r.exclude_name));
  }
  if (matched.empty()) return {};
  std::string ids;
  for (const std::string& id : matched) ids += (ids.empty() ? "" : ",") + id;
  task.meta[core::meta::kAutomationRules] = ids;

  if (!r.dir.empty() && core::TrimSpace(req.dir).empty() &&
      !task.meta.contains(core::meta::kDirSource)) {
    task.dir = r.dir;
    task.meta[core::meta::kDirSource] = "rule:" + r.dir_rule;
  }
  if (!r.category.empty() && core::TrimSpace(req.category).empty()) task.category = r.category;
  if (!r.queue_id.empty() && (req.queue_id.empty() || req.queue_id == "main")) {
    task.queue_id = r.queue_id;
  }
  if (r.priority && (!req.priority || *req.priority == core::kDefaultPriority)) {
    task.priority = *r.priority;
  }
  if (r.connections > 0 && req.options.connections == 0) {
    task.options.connections = r.connections;
  }
  if (r.speed_limit > 0 && req.options.speed_limit == 0) {
    task.options.speed_limit = r.speed_limit;
  }
  if (!r.rename_template.empty() && core::TrimSpace(req.name).empty()) {
    auto src = task.meta.find(core::meta::kNameSource);
    if (src == task.meta.end() || src->second.empty()) {
      std::string name = RuleTemplateName(r.rename_dialect, r.rename_template, task, task.name,
                                          s_.loc.At(s_.clock->Now()), snap->settings,
                                          s_.opts.template_name);
      if (!name.empty()) {
        task.name = name;
        task.meta[core::meta::kNameSource] = "rule:" + r.rename_rule;
        task.meta["automation.renameTemplate"] = r.rename_template;
        task.meta["automation.renamedTo"] = name;
        if (r.rename_dialect == core::kRenameDialectOrganize) {
          task.meta[std::string(kRenameDialectNote)] = core::kRenameDialectOrganize;
        }
      }
    }
  }
  for (core::PostAction& p : r.post_actions) {
    if (task.options.post_actions.size() >= kMaxPostActions) {
      s_.log.Warn("automation: too many post actions, rule actions dropped",
                  {TextAttr("task", task.id)});
      break;
    }
    task.options.post_actions.push_back(std::move(p));
  }
  for (const std::string& tag : r.tags) {
    if (std::find(task.tags.begin(), task.tags.end(), tag) == task.tags.end()) {
      task.tags.push_back(tag);
    }
  }
  if (r.start && request && !request->start) {
    // The engine hands preparers its own copy of the request and reads its start flag after them.
    const_cast<core::AddRequest*>(request)->start = *r.start;
  }
  return {};
}

RuleTestResult RuleSet::TestRules(const RuleTest& test) {
  const std::shared_ptr<const Snapshot> snap = s_.snapshot();
  const core::Settings& s = snap->settings;
  const int max_len = static_cast<int>(s.security.max_filename_length);
  std::string name(core::TrimSpace(test.name));
  const std::string url(core::TrimSpace(test.url));
  if (name.empty()) {
    if (auto u = core::ParseURL(url)) {
      std::string_view path = u->path;
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
      if (path.empty()) {
        name = ".";
      } else if (path == "/") {
        name = "/";
      } else {
        name = std::string(path.substr(path.rfind('/') + 1));
      }
    }
  }
  name = security::SanitizeFilename(name, max_len);
  const std::string detected = core::CategoryFor(name, test.mime_type, s.organize.categories);
  RuleInput in{.url = url,
               .hosts = InputHosts(url, test.page_url, test.referer),
               .name = name,
               .mime_type = test.mime_type,
               .category = detected,
               .kind = std::string(core::ToString(core::DetectKind(url))),
               .source = test.source.empty() ? "ui" : test.source,
               .size = test.size};
  RuleTestResult out;
  out.matched = evaluate(*snap, in, out.result);
  RuleResult& r = out.result;
  if (r.category.empty() && !r.exclude) r.category = detected;
  if (!r.rename_template.empty()) {
    core::Task task;
    task.url = url;
    task.category = r.category;
    r.name = RuleTemplateName(r.rename_dialect, r.rename_template, task, name,
                              s_.loc.At(s_.clock->Now()), s, s_.opts.template_name);
  }
  return out;
}

}  // namespace dovrik::automation

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::automation::RuleTest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::automation::RuleTestResult);
