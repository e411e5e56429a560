// The extract post action: the archives of a finished download, and the multi-volume sets whose
// volumes arrive as separate downloads, unpacked once each, with a stored password when one
// serves, the task following what was extracted.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "archive/archive.h"
#include "automation/internal/extract_sets.h"
#include "automation/internal/persist.h"
#include "automation/internal/post_actions.h"
#include "automation/internal/task_paths.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/owned_dirs.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "security/safe_path.h"

namespace dovrik::automation {
namespace {

constexpr size_t kMaxSets = 64;
constexpr size_t kMaxTrackedFiles = 100'000;
constexpr size_t kMaxSkippedLogged = 20;

std::string LastElement(const std::string& path) {
  const std::string clean = core::CleanFilePath(path);
  return clean.substr(clean.rfind('/') + 1);
}

bool Param(const core::StringMap& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

void Remove(std::vector<std::string>& files, const std::string& path) {
  files.erase(std::remove(files.begin(), files.end(), path), files.end());
}

}  // namespace

core::Result<std::string> FreshDir(const std::string& parent, const std::string& name) {
  for (int n = 0; n <= 9999; ++n) {
    auto path = security::SafeJoin(parent, n == 0 ? name : fmt::format("{} ({})", name, n));
    if (!path) return path;
    if (::mkdir(path->c_str(), 0755) == 0) return path;
    if (errno != EEXIST) return core::Fail(platform::Errno("mkdir", *path));
  }
  return core::Fail(core::Errorf("no free folder name for {} in {}", name, parent));
}

// The task now stands for what was extracted: the fresh folder it owns, or, in a shared folder,
// the files written there.
void PointAtExtraction(core::Task& task, core::FinalizeContext& fc, core::Reporter& rep,
                       const std::string& dest, bool owned, const std::vector<std::string>& files) {
  if (owned) {
    task.path = dest;
    task.dir = platform::ParentDir(dest);
    task.name = LastElement(dest);
    if (std::find(fc.files.begin(), fc.files.end(), dest) == fc.files.end()) {
      fc.files.insert(fc.files.begin(), dest);
    }
    core::AddOwnedDir(&task, dest);
    return;
  }
  std::vector<std::string> found;
  for (const std::string& f : files) {
    std::string clean = core::CleanFilePath(f);
    if (!core::RelWithin(dest, clean)) continue;
    if (std::find(fc.files.begin(), fc.files.end(), clean) != fc.files.end()) continue;
    if (std::find(found.begin(), found.end(), clean) != found.end()) continue;
    found.push_back(std::move(clean));
  }
  const size_t room = fc.files.size() >= kMaxTrackedFiles ? 0 : kMaxTrackedFiles - fc.files.size();
  const size_t extracted = found.size();
  if (found.size() > room) {
    found.resize(room);
    rep.Log(static_cast<int>(core::Level::kWarn),
            "too many extracted files to track: the others stay when the download is removed",
            {{"tracked", std::to_string(found.size())}, {"extracted", std::to_string(extracted)}});
  }
  fc.files.insert(fc.files.end(), found.begin(), found.end());
  if (files.size() == 1 && found.size() == 1) {
    task.path = found.front();
    task.dir = platform::ParentDir(found.front());
    task.name = LastElement(found.front());
  } else {
    task.path = dest;
    task.dir = dest;
    task.name = LastElement(dest);
  }
}

// Another download's action extracted the set and deleted this task's volume.
void ForgetVolume(core::Task& task, core::FinalizeContext& fc, const std::string& volume,
                  const std::string& dest, bool owned) {
  struct stat st;
  if (::lstat(volume.c_str(), &st) == 0) return;
  const bool main = core::CleanFilePath(MainPath(task, fc)) == volume;
  const bool listed = std::find(fc.files.begin(), fc.files.end(), volume) != fc.files.end();
  if (!main && !listed) return;
  Remove(fc.files, volume);
  if (main) {
    core::NullReporter nop;
    PointAtExtraction(task, fc, nop, dest, owned, {});
  }
  task.files = fc.files;
}

core::Result<std::string> PostActions::ArchivePassword(const core::Context& ctx,
                                                       const core::Task& task,
                                                       const core::StringMap& params) {
  auto it = params.find("credentialId");
  const std::string id(it == params.end() ? "" : core::TrimSpace(it->second));
  const std::shared_ptr<core::CredentialStore>& store = s_.opts.credentials;
  if (!id.empty()) {
    if (!store) {
      return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "no credential store"));
    }
    auto cred = store->Get(ctx, id);
    if (!cred) return core::Fail(core::Wrap(cred.error(), "archive password"));
    if (cred->type != core::CredentialType::kArchive) {
      return core::Fail(core::Errorf("credential {} is not an archive password", id));
    }
    return cred->secret;
  }
  if (!store) return std::string();
  if (!task.options.credential_id.empty()) {
    auto cred = store->Get(ctx, task.options.credential_id);
    if (cred && cred->type == core::CredentialType::kArchive) return cred->secret;
  }
  auto u = core::ParseURL(task.url);
  if (u && !u->Hostname().empty()) {
    auto found = store->FindForURL(ctx, task.url, {core::CredentialType::kArchive});
    if (found && *found) return (*found)->secret;
  }
  return std::string();
}

void PostActions::DeleteVolumes(core::Task& task, core::FinalizeContext& fc, core::Reporter& rep,
                                const std::string& first, const std::string& dest,
                                const archive::ExtractResult& result, bool owned) {
  std::vector<std::string> volumes = result.volumes;
  if (volumes.empty()) volumes.push_back(first);
  const std::string folder = platform::ParentDir(first);
  const std::string main = core::CleanFilePath(MainPath(task, fc));
  bool main_removed = false;
  for (const std::string& raw : volumes) {
    const std::string v = core::CleanFilePath(raw);
    struct stat st;
    if (platform::ParentDir(v) != folder || ::lstat(v.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlink(v.c_str()) != 0) {
      s_.log.Warn(
          "automation: cannot delete the extracted archive",
          {TextAttr("task", task.id), TextAttr("error", platform::Errno("remove", v).Message())});
      continue;
    }
    Remove(fc.files, v);
    main_removed = main_removed || v == main;
  }
  if (main_removed) PointAtExtraction(task, fc, rep, dest, owned, result.files);
  task.files = fc.files;
}

core::Result<PostActions::SetOutcome> PostActions::ExtractSet(
    const core::Context& ctx, core::Task& task, core::FinalizeContext& fc, core::Reporter& rep,
    const std::string& first, const std::string& dir, const std::string& password,
    const core::StringMap& params) {
  auto unlock = sets_.Lock(first);
  struct Unlock {
    std::function<void()>& fn;
    ~Unlock() { fn(); }
  } release{unlock};
  if (auto found = sets_.ExtractedTo(first)) {
    ForgetVolume(task, fc, core::CleanFilePath(first), found->dest, found->owned);
    return SetOutcome{.dest = found->dest, .elsewhere = true};
  }
  const std::string archive_name = LastElement(first);
  std::string dest = dir;
  const bool owned = dir.empty();
  if (owned) {
    auto fresh = FreshDir(platform::ParentDir(first), archive::BaseName(first));
    if (!fresh) return core::Fail(core::Wrapf(fresh.error(), "extract {}", archive_name));
    dest = *fresh;
  }
  auto result = archive::Extract(ctx, first, dest,
                                 {.password = password, .overwrite = Param(params, "overwrite")});
  if (!result) {
    if (owned) ::rmdir(dest.c_str());  // only when empty
    if (core::Is(result.error(), archive::ErrMissingVolume)) return core::Fail(result.error());
    return core::Fail(core::Wrapf(result.error(), "extract {}", archive_name));
  }
  sets_.Record(result->volumes.empty() ? std::vector<std::string>{first} : result->volumes, dest,
               owned);
  rep.Log(static_cast<int>(core::Level::kInfo), "archive extracted",
          {{"archive", archive_name},
           {"format", result->format},
           {"files", std::to_string(result->files.size())},
           {"bytes", std::to_string(result->bytes)},
           {"skipped", std::to_string(result->skipped.size())}});
  for (size_t i = 0; i < result->skipped.size() && i < kMaxSkippedLogged; ++i) {
    rep.Log(static_cast<int>(core::Level::kWarn), "archive entry skipped",
            {{"entry", result->skipped[i]}});
  }
  if (Param(params, "deleteArchive")) DeleteVolumes(task, fc, rep, first, dest, *result, owned);
  return SetOutcome{.dest = dest};
}

core::Result<void> PostActions::ActionExtract(const core::Context& ctx, core::Task& task,
                                              core::FinalizeContext& fc, core::Reporter& rep,
                                              const core::StringMap& params) {
  std::vector<std::string> candidates = fc.files;
  if (candidates.empty()) candidates.push_back(MainPath(task, fc));
  std::vector<std::string> sets;
  bool missing = false;
  std::optional<std::string> elsewhere;
  for (const std::string& raw : candidates) {
    const std::string c = core::CleanFilePath(raw);
    std::optional<std::string> first;
    core::Error failure;
    struct stat st;
    if (::lstat(c.c_str(), &st) != 0) {
      failure = platform::Errno("lstat", c);
    } else if (S_ISREG(st.st_mode)) {
      auto f = archive::FirstVolume(c);
      if (f) {
        first = core::CleanFilePath(*f);
      } else {
        failure = f.error();
      }
    }
    if (auto found = sets_.ExtractedTo(c)) {
      ForgetVolume(task, fc, c, found->dest, found->owned);
      elsewhere = found->dest;
      continue;
    }
    if (first && std::find(sets.begin(), sets.end(), *first) == sets.end()) {
      sets.push_back(*first);
      if (sets.size() == kMaxSets) break;
    }
    if (failure && core::Is(failure, archive::ErrMissingVolume)) missing = true;
  }
  if (sets.empty() && !missing && !elsewhere) {
    return core::Fail(core::Error::New("extract: the download is not a supported archive"));
  }
  std::vector<std::string> extracted;
  std::vector<core::Error> failures;
  if (!sets.empty()) {
    auto password = ArchivePassword(ctx, task, params);
    if (!password) return core::Fail(core::Wrap(password.error(), "extract"));
    std::string dir;
    auto it = params.find("dir");
    if (it != params.end() && !core::TrimSpace(it->second).empty()) {
      auto resolved = RuleDir(*s_.snapshot(), it->second);
      if (!resolved) return core::Fail(core::Wrap(resolved.error(), "extract"));
      dir = *resolved;
    }
    for (const std::string& first : sets) {
      auto done = ExtractSet(ctx, task, fc, rep, first, dir, *password, params);
      if (!done) {
        if (core::Is(done.error(), archive::ErrMissingVolume)) {
          missing = true;
        } else {
          failures.push_back(done.error());
        }
      } else if (done->elsewhere) {
        elsewhere = done->dest;
      } else {
        extracted.push_back(done->dest);
      }
    }
  }
  if (!extracted.empty()) {
    task.meta["extractedTo"] = fmt::format("{}", fmt::join(extracted, "\n"));
  }
  if (!failures.empty()) return core::Fail(core::Join(std::move(failures)));
  if (!extracted.empty()) return {};
  if (missing) {
    return core::Fail(core::Annotate(ErrDeferred, "waiting for the other volumes of the archive"));
  }
  if (elsewhere) {
    task.meta["extractedTo"] = *elsewhere;
    return core::Fail(core::Annotate(
        ErrAlreadyExtracted, "the archive was extracted by the download of another volume"));
  }
  return {};
}

}  // namespace dovrik::automation
