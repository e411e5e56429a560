// File organization's security checks: at add time the name is cleaned of direction-override
// characters and judged (the security preparer, order 900); after the transfer every file is
// marked with its origin, inspected and, when the antivirus settings ask for it, scanned, and an
// infected download goes to the quarantine (the security finalizer, order 300, the only one here
// that fails a task).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url.h"
#include "feature/stage_orders.h"
#include "organize/internal/file_ops.h"
#include "organize/internal/finalizers.h"
#include "organize/internal/folders.h"
#include "organize/internal/names.h"
#include "organize/service.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "security/inspect.h"
#include "security/mark_of_web.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "security/scanner.h"

namespace dovrik::organize {
namespace {

constexpr size_t kMaxMarked = 10'000;
constexpr size_t kMaxInspected = 2'000;
constexpr size_t kMaxScanTargets = 200;
constexpr size_t kMaxThreatName = 200;

// The decoded last element of url's path: "." for an empty path, "/" for slashes only.
std::optional<std::string> LastPathElement(std::string_view url) {
  auto parsed = core::ParseURL(core::TrimSpace(url));
  if (!parsed) return std::nullopt;
  std::string path = parsed->path;
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  return path.substr(path.find_last_of('/') + 1);
}

void AddWarning(core::Task& task, std::string_view code) {
  if (std::find(task.warnings.begin(), task.warnings.end(), code) == task.warnings.end()) {
    task.warnings.emplace_back(code);
  }
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The task's own folder: a path that is a folder strictly inside the task's folder.
std::string TaskFolder(const core::Task& task) {
  if (task.path.empty() || task.dir.empty() || SamePath(task.path, task.dir)) return {};
  if (!security::IsWithin(task.dir, task.path)) return {};
  struct stat st;
  if (::lstat(task.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return core::CleanFilePath(task.path);
}

class SecurityPreparer final : public core::Preparer {
 public:
  explicit SecurityPreparer(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  std::string Name() const override { return "organize-security"; }
  int Order() const override { return feature::kSecurityPreparerOrder; }
  core::Result<void> Prepare(const core::Context&, core::Task& task,
                             const core::AddRequest* request) override {
    CheckName(task, request, *svc_->Settings());
    return {};
  }

 private:
  std::shared_ptr<Service> svc_;
};

class SecurityFinalizer final : public core::Finalizer {
 public:
  explicit SecurityFinalizer(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  std::string Name() const override { return "organize-security"; }
  int Order() const override { return feature::kSecurityFinalizerOrder; }
  core::Result<void> Finalize(const core::Context& ctx, core::Task& task,
                              core::FinalizeContext& fc) override {
    return svc_->Checks().Secure(ctx, task, fc);
  }

 private:
  std::shared_ptr<Service> svc_;
};

}  // namespace

void CheckName(core::Task& task, const core::AddRequest* request, const core::Settings& s) {
  bool seen = security::HasBidiControl(task.name) ||
              (request != nullptr && security::HasBidiControl(request->name));
  if (auto last = LastPathElement(task.url)) seen = seen || security::HasBidiControl(*last);
  if (security::HasBidiControl(task.name)) {
    task.name = security::SanitizeFilename(
        core::KeepRunes(task.name, [](char32_t r) { return !core::IsBidiControl(r); }),
        static_cast<int>(s.security.max_filename_length));
  }
  if (seen) AddWarning(task, security::kWarnRTLOverride);
  std::string mime;
  if (auto ct = task.meta.find(core::meta::kContentType); ct != task.meta.end()) mime = ct->second;
  if (mime.empty() && request != nullptr) mime = request->mime_type;
  for (const std::string& code : security::Inspect("", task.name, mime).warnings) {
    if (code == security::kWarnExecutable && !s.security.warn_executables) continue;
    AddWarning(task, code);
  }
}

std::string CleanThreatName(std::string_view name) {
  std::string clean = core::KeepRunes(core::TrimUnicodeSpace(name), [](char32_t r) {
    return !(r < 0x20 || r == 0x7F || core::IsBidiControl(r));
  });
  clean = std::string(core::TrimUnicodeSpace(clean));
  if (clean.empty()) return "unknown threat";
  return core::CutUtf8(clean, kMaxThreatName);
}

std::shared_ptr<core::Preparer> Service::SecurityPreparer() {
  return std::make_shared<organize::SecurityPreparer>(shared_from_this());
}

std::shared_ptr<core::Finalizer> Service::SecurityFinalizer() {
  return std::make_shared<organize::SecurityFinalizer>(shared_from_this());
}

std::shared_ptr<security::Scanner> SecurityChecks::AVScanner(const core::AVSettings& av) {
  std::lock_guard lock(scan_mu_);
  if (!scan_factory_) return scanner_;
  if (!scan_built_ || !(av == scan_for_)) {
    scanner_ = scan_factory_(av);
    scan_for_ = av;
    scan_built_ = true;
  }
  return scanner_;
}

bool SecurityChecks::AntivirusAvailable() {
  const std::shared_ptr<const core::Settings> s = s_.settings();
  if (s->security.av_scan.mode == "off") return false;
  std::shared_ptr<security::Scanner> scanner = AVScanner(s->security.av_scan);
  return scanner != nullptr && scanner->Detect().has_value();
}

core::Result<void> SecurityChecks::Secure(const core::Context& ctx, core::Task& task,
                                          core::FinalizeContext& fc) {
  const std::shared_ptr<const core::Settings> s = s_.settings();
  std::vector<std::string> files;
  for (const std::string& f : fc.files) {
    if (IsRegular(f)) files.push_back(f);
  }
  if (files.empty()) return {};

  if (s->security.mark_of_the_web) {
    const std::string& referrer = task.referer.empty() ? task.page_url : task.referer;
    size_t failures = 0;
    for (size_t i = 0; i < files.size() && i < kMaxMarked && !ctx.IsDone(); ++i) {
      auto marked = security::MarkOrigin(files[i], task.url, referrer);
      if (!marked && failures++ == 0) {
        s_.log.Warn("organize: cannot mark the origin of a file",
                    {core::Attr("task", task.id), core::Attr("error", marked.error().Message())});
      }
    }
  }

  bool executable = false;
  std::string mime;
  if (fc.files.size() == 1) {
    if (auto ct = task.meta.find(core::meta::kContentType); ct != task.meta.end())
      mime = ct->second;
  }
  for (size_t i = 0; i < files.size() && i < kMaxInspected && !ctx.IsDone(); ++i) {
    security::Inspection found = security::Inspect(files[i], BaseName(files[i]), mime);
    if (found.err) {
      s_.log.Warn("organize: cannot inspect a file",
                  {core::Attr("task", task.id), core::Attr("error", found.err.Message())});
    }
    for (const std::string& code : found.warnings) {
      if (code == security::kWarnExecutable) {
        executable = true;
        if (!s->security.warn_executables) continue;
      }
      Warn(task, fc, code);
    }
  }
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  return Scan(ctx, task, fc, files, *s, files.size() > kMaxInspected || executable);
}

core::Result<void> SecurityChecks::Scan(const core::Context& ctx, core::Task& task,
                                        core::FinalizeContext& fc,
                                        const std::vector<std::string>& files,
                                        const core::Settings& s, bool forced) {
  const core::AVSettings& av = s.security.av_scan;
  if (av.mode == "off") return {};
  if (av.scan_executables_only && !forced) return {};
  std::shared_ptr<security::Scanner> scanner = AVScanner(av);
  if (scanner == nullptr) return {};
  if (av.mode != "custom" && !scanner->Detect()) return {};
  if (fc.report) fc.report->Phase("scanning");

  std::vector<std::string> targets = files;
  const std::string folder = TaskFolder(task);
  if (files.size() != 1 && !folder.empty() &&
      std::all_of(files.begin(), files.end(),
                  [&](const std::string& f) { return security::IsWithin(folder, f); })) {
    targets = {folder};
  }
  bool failed = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i == kMaxScanTargets) {
      Warn(task, fc, "av_unavailable");
      return {};
    }
    security::ScanResult result = scanner->Scan(ctx, targets[i]);
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    if (result.infected) return Quarantine(ctx, task, fc, result);
    failed = failed || !result.error.empty();
  }
  if (failed) Warn(task, fc, "av_unavailable");
  return {};
}

core::Result<void> SecurityChecks::Quarantine(const core::Context& ctx, core::Task& task,
                                              core::FinalizeContext& fc,
                                              const security::ScanResult& result) {
  const std::string signature = CleanThreatName(result.signature);
  task.meta["avSignature"] = signature;
  Warn(task, fc, "av_infected");
  // A cancelled task must not leave its infected files half in the quarantine.
  const std::vector<std::string> incoming = fc.files;
  QuarantineMove moved = MoveToQuarantine(core::WithoutCancel(ctx), task, incoming);
  const std::string engine = result.engine.empty() ? "antivirus" : result.engine;
  std::string message = fmt::format("the antivirus ({}) detected a threat ({})", engine, signature);
  if (!moved.folder.empty()) task.meta["quarantine"] = moved.folder;
  if (moved.err) {
    s_.log.Error("organize: infected files could not be quarantined",
                 {core::Attr("task", task.id), core::Attr("error", moved.err.Message())});
    message += "; the files could not all be moved to the quarantine: " +
               security::RedactString(moved.err.Message());
    std::vector<std::string> left;
    for (const std::string& f : incoming) {
      if (Exists(f)) left.push_back(f);
    }
    fc.files = left;
    task.files = std::move(left);
  } else {
    message += "; the files were moved to the quarantine";
    fc.files.clear();
    task.path.clear();
    task.files.clear();
  }
  s_.log.Warn("organize: infected download quarantined",
              {core::Attr("task", task.id), core::Attr("engine", engine),
               core::Attr("signature", signature),
               core::Attr("files", static_cast<int64_t>(moved.moved.size()))});
  auto err = std::make_shared<core::TaskError>();
  err->kind = core::ErrorKind::kCorrupted;
  err->op = "scan";
  err->message = std::move(message);
  err->retryable = false;
  err->at = s_.clock->Now();
  return core::Fail(core::Error(err));
}

SecurityChecks::QuarantineMove SecurityChecks::MoveToQuarantine(
    const core::Context& ctx, const core::Task& task, const std::vector<std::string>& files) {
  QuarantineMove out;
  const std::string root = s_.data_dir + "/quarantine";
  if (auto made = platform::MakeDirs(root, 0700); !made) {
    out.err = IOErr("quarantine", made.error());
    return out;
  }
  auto folder = FreePath(root, task.id);
  if (!folder) {
    out.err = folder.error();
    return out;
  }
  // Created exclusively: a folder made meanwhile by another task fails this move instead of
  // mixing the two tasks' files.
  if (::mkdir(folder->c_str(), 0700) != 0) {
    out.err = IOErr("quarantine", platform::Errno("mkdir", *folder));
    return out;
  }
  out.folder = *folder;
  const std::string task_folder = TaskFolder(task);
  const std::string parent = task_folder.empty() ? "" : platform::ParentDir(task_folder);
  std::vector<core::Error> errors;
  for (const std::string& file : files) {
    std::string place = BaseName(file);
    if (!task_folder.empty() && security::IsWithin(task_folder, file)) {
      if (auto rel = core::RelFilePath(parent, file)) place = *rel;
    }
    auto dst = security::SafeJoin(out.folder, place);
    if (!dst) {
      errors.push_back(dst.error());
      continue;
    }
    if (auto made = platform::MakeDirs(platform::ParentDir(*dst), 0700); !made) {
      errors.push_back(IOErr("quarantine", made.error()));
      continue;
    }
    if (Exists(*dst)) {
      dst = FreePath(platform::ParentDir(*dst), BaseName(*dst));
      if (!dst) {
        errors.push_back(dst.error());
        continue;
      }
    }
    if (auto r = MoveAny(ctx, file, *dst); !r) {
      errors.push_back(r.error());
      continue;
    }
    ::chmod(dst->c_str(), 0400);
    out.moved.push_back(*dst);
  }
  if (!task_folder.empty()) {
    std::vector<std::string> dirs{task_folder};
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(task_folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
    }
    std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    for (const std::string& d : dirs) ::rmdir(d.c_str());
  }
  out.err = core::Join(std::move(errors));
  return out;
}

}  // namespace dovrik::organize
