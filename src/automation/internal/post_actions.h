// Post actions: after a download is placed, the task's post actions run in order (move, open,
// notify, scan, convert, rename, extract, command). A post action never fails the download: a
// failure is the warning post_action_failed and task-log lines. The finalizer runs on the engine's
// finalizing threads, any number at once; TestCommand runs on request threads.
//
// Locking: mu_ guards the scanner cache and is held only to look it up or replace it, never while
// a scanner is built or scans. The extraction sets have locks of their own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "automation/internal/commands.h"
#include "automation/internal/extract_sets.h"
#include "automation/internal/shared.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/settings.h"

namespace dovrik::archive {
struct ExtractResult;
}

namespace dovrik::automation {

class PostActions {
 public:
  explicit PostActions(Shared& shared) : s_(shared) {}
  PostActions(const PostActions&) = delete;
  PostActions& operator=(const PostActions&) = delete;

  // The post-action finalizer ("automation.postActions", order 500): runs the task's post
  // actions; never fails. This part must outlive it.
  std::shared_ptr<core::Finalizer> PostActionsFinalizer();

  // Runs the allowed command id once against a fresh 20-byte test file, in lang. Fails with
  // ErrCommandNotAllowed for an unknown id, or when the test folder or file cannot be made; a
  // command that cannot start answers exit code -1 and why in its output.
  [[nodiscard]] core::Result<CommandResult> TestCommand(const core::Context& ctx,
                                                        std::string_view id, std::string_view lang);

  // The rule's name for a payload the downloader named name (core::RuleNameFunc): the rule's
  // template applied again when the task's name is a rule's and name is neither the rule's name
  // nor it with a collision number; automation.renamedTo follows. Any thread.
  std::string RuleName(core::Task& task, const std::string& name, core::Reporter* report);

 private:
  struct ScannerCache {
    core::AVSettings settings;
    std::shared_ptr<security::Scanner> scanner;
  };
  struct SetOutcome {
    std::string dest;
    bool elsewhere = false;  // another download's action extracted it
  };
  class PostActionsFinalizerImpl;

  // The loop, the dispatch and the actions. Each action's error is its message.
  void finalize(const core::Context& ctx, core::Task& task, core::FinalizeContext& fc);
  core::Result<void> RunAction(const core::Context& ctx, core::Task& task,
                               core::FinalizeContext& fc, core::Reporter& rep,
                               core::PostActionType type, const core::StringMap& params);
  // A directory that is the task's folder, a download root or holds one.
  bool SharedFolder(const Snapshot& snap, const core::Task& task, const std::string& path) const;
  core::Result<void> ActionMove(const core::Context& ctx, core::Task& task,
                                core::FinalizeContext& fc, const core::StringMap& params);
  core::Result<void> RefuseProgram(const std::string& path, std::string_view content_type) const;
  core::Result<void> ActionOpen(const core::Task& task, const core::FinalizeContext& fc);
  std::shared_ptr<security::Scanner> ScannerFor();
  core::Result<void> ActionScan(const core::Context& ctx, const core::Task& task,
                                const core::FinalizeContext& fc, core::Reporter& rep);
  core::Result<void> ActionConvert(const core::Context& ctx, core::Task& task,
                                   core::FinalizeContext& fc, const core::StringMap& params);
  core::Result<void> ActionRename(core::Task& task, core::FinalizeContext& fc,
                                  const core::StringMap& params);
  core::Result<void> RenameMain(core::Task& task, core::FinalizeContext& fc,
                                const std::string& tmpl);
  // The cache folder's "commands" (0700), else the system's temporary folder.
  std::string CommandBase() const;
  core::Result<void> ActionCommand(const core::Context& ctx, core::Task& task,
                                   core::FinalizeContext& fc, core::Reporter& rep,
                                   const core::StringMap& params);
  core::Result<SetOutcome> ExtractSet(const core::Context& ctx, core::Task& task,
                                      core::FinalizeContext& fc, core::Reporter& rep,
                                      const std::string& first, const std::string& dir,
                                      const std::string& password, const core::StringMap& params);
  core::Result<std::string> ArchivePassword(const core::Context& ctx, const core::Task& task,
                                            const core::StringMap& params);
  void DeleteVolumes(core::Task& task, core::FinalizeContext& fc, core::Reporter& rep,
                     const std::string& first, const std::string& dest,
                     const archive::ExtractResult& result, bool owned);
  core::Result<void> ActionExtract(const core::Context& ctx, core::Task& task,
                                   core::FinalizeContext& fc, core::Reporter& rep,
                                   const core::StringMap& params);

  Shared& s_;

  std::mutex mu_;  // guards scanner_
  ScannerCache scanner_;
  ExtractSets sets_;  // locks of its own
};

}  // namespace dovrik::automation
