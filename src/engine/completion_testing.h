// Test helpers for completing runs: running the completion (or a resumed placement) of a live entry
// as its run on a task thread, and the seams of placements and moves. Only tests include this file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/internal/relocator.h"
#include "engine/internal/run_completion.h"
#include "engine/internal/runs.h"
#include "engine/internal/state.h"
#include "engine/move_journal.h"
#include "engine/placement.h"
#include "platform/fs.h"

namespace dovrik::engine {

struct CompletionTesting {
  // The engine's inner state, which these steps reach.
  static internal::EngineState& S(Engine& e) { return *e.state_; }
  static const internal::EngineState& S(const Engine& e) { return *e.state_; }

  struct Outcome {
    std::shared_ptr<RunCtl> run;
    bool finalized = false;  // the run had a result to finalize without a downloader
  };

  // Runs one run of the live entry with the temporary folder temp. With resume, the run first asks
  // for an interrupted placement (and stops there when there is none, as the downloader would run);
  // otherwise it completes result. before runs on the task thread first.
  static Outcome Run(Engine& e, const std::shared_ptr<Entry>& entry, const std::string& temp,
                     std::optional<core::JobResult> result, bool resume = false,
                     std::function<void(RunCtl&)> before = {}) {
    auto finalized = std::make_shared<bool>(false);
    std::shared_ptr<RunCtl> run;
    {
      core::MutexLock lock(S(e).table_.mu());
      run = S(e).runs_->LaunchLocked(
          entry, [&e, entry, temp, result, resume, before, finalized](std::shared_ptr<RunCtl> r) {
            core::Task copy;
            {
              core::MutexLock l(S(e).table_.mu());
              r->temp_dir = temp;
              r->processing = true;
              copy = entry->t->Clone();
            }
            if (before) before(*r);
            std::optional<core::JobResult> res = result;
            if (resume) {
              res = S(e).completion_->ResumedPlacement(entry, r, copy);
              // What a run does with a payload recorded in place: finalize it again.
              if (!res && copy.meta.contains("engine.placed") && !copy.files.empty()) {
                r->placed = true;
                res = core::JobResult{.files = copy.files, .size = copy.size};
              }
            }
            if (!res) return;
            *finalized = true;
            S(e).completion_->CompleteRun(entry, r, *res);
          });
    }
    run->done->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    return {run, *finalized};
  }

  static void SetStageHook(Engine& e, std::function<void(std::string_view)> hook) {
    S(e).stage_hook_ = std::move(hook);
  }
  static void SetCopy(Engine& e, internal::RunCompletion::CopyFunc copy) {
    S(e).completion_->copy_file_ = std::move(copy);
  }
  static core::Result<void> Relocate(Engine& e, const MoveRecord& rec) {
    return S(e).relocator_->Relocate(core::Context::Background(), rec);
  }
  static MoveJournal Journal(Engine& e) { return S(e).relocator_->Journal(); }
  static void RemoveTempDir(Engine& e, const std::string& dir, const core::TaskID& id) {
    S(e).temp_.Remove(dir, id);
  }
};

// The whole content of a file, or "<missing>".
inline std::string ReadAll(const std::string& path) {
  return platform::ReadFileLimited(path, 1 << 26).value_or("<missing>");
}

// A completed task t1 whose folder album (one.mp3 and cd2/two.mp3) lies in dir.
inline core::Task AlbumTask(const std::string& dir) {
  core::Task t;
  t.id = "t1";
  t.url = "http://127.0.0.1/album";
  t.queue_id = "main";
  t.status = core::Status::kCompleted;
  t.dir = dir;
  t.name = "album";
  t.path = dir + "/album";
  t.files = {dir + "/album/one.mp3", dir + "/album/cd2/two.mp3"};
  return t;
}

}  // namespace dovrik::engine
