// The post-action finalizer: after a download is placed, the task's post actions run in order
// (move, open, notify, scan and convert here; rename, extract and command beside). A post action
// never fails the download: a failure is the warning post_action_failed and task-log lines.
#include <sys/stat.h>

#include <algorithm>

#include "automation/internal/persist.h"
#include "automation/internal/post_actions.h"
#include "automation/internal/rename_template.h"
#include "automation/internal/task_paths.h"
#include "core/contracts.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/meta_keys.h"
#include "core/owned_dirs.h"
#include "core/text.h"
#include "feature/stage_orders.h"
#include "platform/fs.h"
#include "security/inspect.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "security/scanner.h"
#include "segfile/move.h"

namespace dovrik::automation {

// Sentinels that finalize recognises with core::Is. These first two end the list quietly, with an
// info line instead of a warning.
const core::Error ErrDeferred = core::Error::New("deferred");
const core::Error ErrAlreadyExtracted = core::Error::New("already extracted");
// Ends the list even when the action carries continueOnError.
const core::Error ErrInfected = core::Error::New("the antivirus reported an infection");

namespace {

constexpr int kLogInfo = static_cast<int>(core::Level::kInfo);
constexpr int kLogWarn = static_cast<int>(core::Level::kWarn);

std::string BaseOf(std::string_view path) {
  std::string clean = core::CleanFilePath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// lstat does not follow links, so a dangling symlink still counts as a taken name.
bool Examinable(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Error texts pass through here before finalize writes them to the task log or the service log.
std::string Redacted(const core::Error& err) { return security::RedactString(err.Message()); }

}  // namespace

class PostActions::PostActionsFinalizerImpl final : public core::Finalizer {
 public:
  explicit PostActionsFinalizerImpl(PostActions* actions) : actions_(actions) {}
  core::Result<void> Finalize(const core::Context& ctx, core::Task& task,
                              core::FinalizeContext& fc) override {
    actions_->finalize(ctx, task, fc);
    // Success whatever the actions did: finalize reports failures itself, so they do not reach the
    // caller as an error.
    return {};
  }
  std::string Name() const override { return "automation.postActions"; }
  int Order() const override { return feature::kAutomationPostActionsOrder; }

 private:
  // Not owned: the PostActions must outlive each finalizer handed out.
  PostActions* actions_;
};

std::shared_ptr<core::Finalizer> PostActions::PostActionsFinalizer() {
  return std::make_shared<PostActionsFinalizerImpl>(this);
}

// The path that the actions work on. relocate leaves task.path set, so an action that runs after a
// move finds the file in its new place.
std::string MainPath(const core::Task& task, const core::FinalizeContext& fc) {
  if (!task.path.empty()) return task.path;
  if (!fc.files.empty()) return fc.files.front();
  return core::JoinFilePath(task.dir, task.name);
}

// A path in folder that nothing occupies at the time of the check. With stem "film" and extension
// "mkv", a taken "film.mkv" leads to "film (1).mkv", then "film (2).mkv", up to 9999. The name is
// not reserved; ActionMove relies on a move that does not replace. A name that SafeJoin refuses is
// returned as its error.
core::Result<std::string> UniquePath(const std::string& folder, const std::string& name) {
  auto first = security::SafeJoin(folder, name);
  if (!first) return first;
  if (!Examinable(*first)) return first;
  auto [stem, ext] = SplitName(name);
  for (int n = 1; n <= 9999; ++n) {
    auto next =
        security::SafeJoin(folder, fmt::format("{} ({}){}", stem, n, ext.empty() ? "" : "." + ext));
    if (!next) return next;
    if (!Examinable(*next)) return next;
  }
  return core::Fail(core::Errorf("no free name for {} in {}", name, folder));
}

// Rewrites the paths of the task and the context after from became to. from may be a file or a
// folder: with "/d/show" moved to "/m/show", "/d/show/e1.mkv" becomes "/m/show/e1.mkv", and a path
// outside from stays as it is.
void relocate(core::Task& task, core::FinalizeContext& fc, const std::string& from,
              const std::string& to) {
  auto map = [&](const std::string& p) {
    if (p == from) return to;
    if (auto rel = core::RelWithin(from, p)) return core::JoinFilePath(to, *rel);
    return p;
  };
  for (std::string& f : fc.files) f = map(f);
  // The moved item is the task's main path, so folder and name change with it. Otherwise only the
  // path is mapped, and dir and name are kept.
  if (task.path.empty() || task.path == from) {
    task.path = to;
    task.dir = platform::ParentDir(to);
    task.name = BaseOf(to);
  } else {
    task.path = map(task.path);
  }
  task.files = fc.files;
  core::RelocateOwnedDirs(&task, from, to);
}

// True for a real folder that is the task's download folder or is protected by the settings. A
// file or a symlink gives false, because lstat looks at the entry itself.
bool PostActions::SharedFolder(const Snapshot& snap, const core::Task& task,
                               const std::string& path) const {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!task.dir.empty() && core::CleanFilePath(path) == core::CleanFilePath(task.dir)) return true;
  return core::IsProtectedDir(&snap.settings, path);
}

void PostActions::finalize(const core::Context& ctx, core::Task& task, core::FinalizeContext& fc) {
  core::NullReporter nop;
  core::Reporter& rep = fc.report ? *fc.report : nop;
  // A copy: actions change the task, and a later task change may replace the list.
  const std::vector<core::PostAction> actions = task.options.post_actions;
  const size_t n = actions.size();
  for (size_t i = 0; i < n; ++i) {
    const core::PostAction& action = actions[i];
    const std::string type(core::ToString(action.type));
    // Checked before each action, so a cancellation between two actions starts nothing more.
    // "remaining" includes the action not started: with three actions and i at 1 it is 2.
    if (ctx.IsDone()) {
      rep.Warn("post_action_failed");
      rep.Log(kLogWarn, "post actions interrupted", {{"remaining", std::to_string(n - i)}});
      return;
    }
    auto r = RunAction(ctx, task, fc, rep, action.type, action.params);
    if (r) {
      rep.Log(kLogInfo, "post action done", {{"action", type}});
      continue;
    }
    const core::Error& err = r.error();
    // The rest of the list is not run here, and the download gets no warning. "skipped" leaves out
    // the current action: with three actions and i at 0 it is 2.
    if (core::Is(err, ErrDeferred) || core::Is(err, ErrAlreadyExtracted)) {
      rep.Log(
          kLogInfo, "post action deferred",
          {{"action", type}, {"reason", Redacted(err)}, {"skipped", std::to_string(n - i - 1)}});
      return;
    }
    rep.Warn("post_action_failed");
    rep.Log(kLogWarn, "post action failed",
            {{"action", type}, {"index", std::to_string(i)}, {"error", Redacted(err)}});
    s_.log.Warn(
        "automation: post action failed",
        {TextAttr("task", task.id), TextAttr("action", type), TextAttr("error", Redacted(err))});
    auto cont = action.params.find("continueOnError");
    // Only the exact value "true" continues; a missing key or another spelling stops the list.
    bool go_on = cont != action.params.end() && cont->second == "true";
    // An infection, or a type this build does not know, always ends the list.
    const bool known = action.type != core::PostActionType::kNone && !type.empty();
    // Infection comes before continueOnError, so that a later open or move does not run on an
    // infected file.
    if (core::Is(err, ErrInfected) || !known || !go_on) return;
  }
}

core::Result<void> PostActions::RunAction(const core::Context& ctx, core::Task& task,
                                          core::FinalizeContext& fc, core::Reporter& rep,
                                          core::PostActionType type,
                                          const core::StringMap& params) {
  switch (type) {
    case core::PostActionType::kMove:
      rep.Phase("moving");
      return ActionMove(ctx, task, fc, params);
    case core::PostActionType::kOpen:
      return ActionOpen(task, fc);
    case core::PostActionType::kScan:
      rep.Phase("scanning");
      return ActionScan(ctx, task, fc, rep);
    case core::PostActionType::kNotify:
      // The language is asked for at each notification, and the action counts as done once notify
      // returns.
      s_.notify("success", tr(s_.lang(), "post.notify.title"),
                tr(s_.lang(), "post.notify", task.name), task.id, "open");
      return {};
    case core::PostActionType::kRename:
      return ActionRename(task, fc, params);
    case core::PostActionType::kCommand:
      rep.Phase("command");
      return ActionCommand(ctx, task, fc, rep, params);
    case core::PostActionType::kConvert:
      rep.Phase("converting");
      return ActionConvert(ctx, task, fc, params);
    case core::PostActionType::kExtract:
      rep.Phase("extracting");
      return ActionExtract(ctx, task, fc, rep, params);
    // Also takes kNone. finalize logs the error like other failures and then ends the list.
    default:
      return core::Fail(core::Errorf("unknown post action {}", core::Quote(core::ToString(type))));
  }
}

core::Result<void> PostActions::ActionMove(const core::Context& ctx, core::Task& task,
                                           core::FinalizeContext& fc,
                                           const core::StringMap& params) {
  auto it = params.find("dir");
  std::string_view raw = it == params.end() ? "" : core::TrimSpace(it->second);
  if (raw.empty()) return core::Fail(core::Error::New("move: no destination directory"));
  // One snapshot serves both RuleDir and SharedFolder, so a settings change in between cannot make
  // them disagree.
  const std::shared_ptr<const Snapshot> snap = s_.snapshot();
  auto dest = RuleDir(*snap, raw);
  if (!dest) return core::Fail(core::Wrap(dest.error(), "move"));
  const std::string main = MainPath(task, fc);
  // Already in place counts as done. Without this, UniquePath would find the file itself under its
  // name and the move would rename it to a numbered one.
  if (platform::ParentDir(main) == *dest) return {};
  // Moving such a folder would take other downloads' files along.
  if (SharedFolder(*snap, task, main)) {
    return core::Fail(core::Errorf(
        "move: {} is a folder shared with other files and is not moved as a whole", main));
  }
  // Must come before MakeDirs, which would otherwise create the destination inside the download
  // itself.
  if (security::IsWithin(main, *dest)) {
    return core::Fail(core::Errorf("move: {} cannot be moved inside itself", *dest));
  }
  if (auto r = platform::MakeDirs(*dest, 0755); !r)
    return core::Fail(core::Wrap(r.error(), "move"));
  auto target = UniquePath(*dest, BaseOf(main));
  if (!target) return core::Fail(core::Wrap(target.error(), "move"));
  // Copies only across volumes, into a stage of its own, and leaves the source whole on any
  // failure before the destination is claimed.
  auto moved = segfile::MoveTreeNoReplace(ctx, main, *target, "");
  if (!moved) {
    if (!core::Is(moved.error(), segfile::ErrSourceNotRemoved)) {
      // The task's paths are left alone and still point to the source.
      return core::Fail(core::Wrap(moved.error(), "move"));
    }
    // The destination is complete and the source partly gone: the task follows the whole copy.
    relocate(task, fc, main, *target);
    // Still a failure although the paths have changed: finalize warns, and goes on only with
    // continueOnError.
    return core::Fail(core::Wrap(moved.error(), "move"));
  }
  relocate(task, fc, main, *target);
  return {};
}

// Two tests have to pass: no warning that marks a program, then a name of an openable type. Of the
// inspection's warnings only the three compared below refuse the file; others are ignored. An
// inspection that fails refuses it too.
core::Result<void> PostActions::RefuseProgram(const std::string& path,
                                              std::string_view content_type) const {
  const std::string name = BaseOf(path);
  security::Inspection insp = security::Inspect(path, name, content_type);
  if (insp.err) return core::Fail(insp.err);
  std::vector<std::string> findings;
  for (const std::string& w : insp.warnings) {
    if (w == security::kWarnExecutable || w == security::kWarnRTLOverride ||
        w == security::kWarnDoubleExtension) {
      findings.push_back(w);
    }
  }
  if (!findings.empty()) {
    return core::Fail(core::Annotate(core::ErrForbidden,
                                     fmt::format("{} looks like a program ({}) and is not opened "
                                                 "automatically",
                                                 name, fmt::join(findings, ", "))));
  }
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder. Folders are exempt from the name
  // test because they have no file type to judge.
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !security::IsOpenableName(name)) {
    return core::Fail(core::Annotate(
        core::ErrForbidden,
        fmt::format("{} is not a known document, image, audio, video or archive type and is not "
                    "opened automatically",
                    name)));
  }
  return {};
}

core::Result<void> PostActions::ActionOpen(const core::Task& task,
                                           const core::FinalizeContext& fc) {
  if (!s_.opts.open) {
    return core::Fail(
        core::Annotate(core::ErrFeatureNotAvailable, "opening files is not available"));
  }
  const std::string main = MainPath(task, fc);
  auto type = task.meta.find(core::meta::kContentType);
  // Must run before the open call. A task without a recorded content type is inspected with an
  // empty one.
  if (auto r = RefuseProgram(main, type == task.meta.end() ? "" : type->second); !r) return r;
  return s_.opts.open(main);
}

// A scanner given in the options wins over the settings. Otherwise one scanner is cached with the
// settings it was built from, and a change in those settings leads to a new one. Callers share
// ownership, so a scan in progress keeps its scanner after the cache has replaced it.
std::shared_ptr<security::Scanner> PostActions::ScannerFor() {
  if (s_.opts.scanner) return s_.opts.scanner;
  // A copy, because the snapshot held by this expression may be gone once it ends.
  const core::AVSettings av = s_.snapshot()->settings.security.av_scan;
  {
    std::lock_guard lock(mu_);
    if (scanner_.scanner && scanner_.settings == av) return scanner_.scanner;
  }
  // Built outside the lock: finding an engine may take seconds.
  std::shared_ptr<security::Scanner> made;
  if (s_.opts.scanner_factory) made = s_.opts.scanner_factory(av);
  // Covers both an absent factory and one that returns null.
  if (!made) {
    made = std::make_shared<security::Scanner>(
        av, std::vector<security::Scanner::Option>{security::WithLogger(s_.log)});
  }
  std::lock_guard lock(mu_);
  // Another thread may have stored a scanner for the same settings during the build. Its scanner
  // is used and this one dropped, so that callers share one.
  if (scanner_.scanner && scanner_.settings == av) return scanner_.scanner;
  scanner_ = {.settings = av, .scanner = made};
  return made;
}

core::Result<void> PostActions::ActionScan(const core::Context& ctx, const core::Task& task,
                                           const core::FinalizeContext& fc, core::Reporter& rep) {
  std::shared_ptr<security::Scanner> scanner = ScannerFor();
  security::ScanResult r = scanner->Scan(ctx, MainPath(task, fc));
  // Tested before the error text, so a result that carries both counts as an infection.
  if (r.infected) {
    rep.Warn("av_infected");
    return core::Fail(core::WithMessage(
        ErrInfected, fmt::format("{} ({}, {})", ErrInfected.Message(), r.engine, r.signature)));
  }
  if (!r.error.empty()) {
    rep.Warn("av_unavailable");
    // A scan that could not finish is a failure, not a pass: later actions run only with
    // continueOnError.
    return core::Fail(core::Errorf("scan: {}", r.error));
  }
  rep.Log(kLogInfo, "antivirus scan clean", {{"engine", r.engine}});
  return {};
}

// Adds the converted files to the task's list. A task.path that is set stays on the source, so
// later actions still work on the source file.
core::Result<void> PostActions::ActionConvert(const core::Context& ctx, core::Task& task,
                                              core::FinalizeContext& fc,
                                              const core::StringMap& params) {
  if (!s_.opts.convert) {
    return core::Fail(
        core::Annotate(core::ErrFeatureNotAvailable, "media conversion is not available"));
  }
  auto written = s_.opts.convert(ctx, MainPath(task, fc), params);
  if (!written) return core::Fail(core::Wrap(written.error(), "convert"));
  std::vector<std::string> collected;
  for (const std::string& p : *written) {
    // Empty and relative results are left out, both from the file list and from "convertedTo".
    if (p.empty() || !core::IsAbsFilePath(p)) continue;
    std::string clean = core::CleanFilePath(p);
    // A file already listed, for instance one converted in place, is not added twice but still
    // appears in "convertedTo".
    if (std::find(fc.files.begin(), fc.files.end(), clean) == fc.files.end()) {
      fc.files.push_back(clean);
    }
    collected.push_back(std::move(clean));
  }
  if (!collected.empty()) task.meta["convertedTo"] = fmt::format("{}", fmt::join(collected, "\n"));
  task.files = fc.files;
  return {};
}

}  // namespace dovrik::automation
