// One run of a torrent task, told as its steps: Service::Impl::Run builds one on its stack for the
// run's length. The members are the run's working state, named as the steps use it; only the run's
// thread touches them, while the RunTask (run_task_) is shared with the alert thread under its own
// lock. The steps up to the payload's place are in task_run.cc, the transfer and the seeding in
// task_transfer.cc.
#pragma once

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/internal/pacer.h"
#include "protocol/torrent/internal/payload_root.h"
#include "protocol/torrent/internal/run_state.h"
#include "protocol/torrent/internal/service_impl.h"

namespace dovrik::torrent {

inline constexpr auto kTick = std::chrono::milliseconds(500);
// A torrent with no peer and none left to try asks its trackers again this long after it was
// left so, then at twice the wait each time that brought no peer, up to kAskAgainMax.
inline constexpr auto kAskAgainFirst = std::chrono::seconds(10);
inline constexpr auto kAskAgainMax = std::chrono::minutes(5);

// Where a run's torrent comes from: the torrent to add, its info dictionary when known, and the
// stored .torrent file (empty when none is, need_store when one should be written).
struct Source {
  TorrentToAdd wanted;
  std::string info_bytes;
  std::optional<InfoDict> info;
  std::string stored;
  bool need_store = false;
};

inline std::unexpected<core::Error> FailTask(std::shared_ptr<const core::TaskError> e) {
  return core::Fail(core::Error(std::move(e)));
}
inline void LogTask(core::Reporter& rep, int level, std::string_view msg,
                    const core::StringMap& attrs = {}) {
  rep.Log(level, msg, attrs);
}
// Why a run stops when its torrent left the client: its context ended, or the service closed.
inline core::Error ClosedErr(const core::Context& ctx) {
  if (ctx.IsDone()) return ctx.Err();
  return core::Error(ServiceClosed("download"));
}

class TaskRun {
 public:
  TaskRun(Service::Impl& impl, const core::Context& ctx, const core::Job& job);
  core::Result<core::JobResult> Go();

 private:
  // Takes the task out of the registry when the run ends, however it ends.
  struct Unregister {
    Service::Impl* impl;
    std::shared_ptr<RunTask> task;
    ~Unregister() {
      impl->seeds.Release(*task);
      impl->registry.Unregister(task);
    }
  };

  // The steps up to the payload's place (task_run.cc).
  core::Result<void> Check();
  core::Result<void> FindSource();
  core::Result<void> Identify();
  core::Result<void> AddToClient();
  void StartPacers();
  core::Result<void> AwaitMetadata();
  // The skip's result when the collision policy skips the payload.
  core::Result<std::optional<core::JobResult>> PlanPayload();
  core::Result<void> ClearCollisions();
  core::Result<void> RenameFiles();
  void StoreMetadata();
  void SaveState();
  core::JobResult MakeResult(bool skipped, std::vector<std::string> files, int64_t size);

  // The transfer (task_transfer.cc).
  core::Result<void> ChooseFiles();
  core::Result<void> RevertShortFiles();
  core::Result<void> CreateEmptyFiles();
  void StartTransfer();
  core::Result<core::JobResult> Transfer();
  void Update();
  // Asks the trackers again, before their interval is over, while the torrent has no peer and
  // none left to dial (a tracker's interval is often half an hour).
  void AskTrackersAgain(const lt::torrent_status& st, bool wanting);
  void ApplyPriorities();
  // The completion records and the resume data, after the library flushed what they describe;
  // wait: the last commit of a run, which also has the library release its files.
  void Commit(bool wait);
  // What the task shows of the torrent, with its files when there are few enough.
  core::TorrentStatus StatusOf(const lt::torrent_status& st, const std::vector<int64_t>& fprog,
                               const std::vector<std::pair<bool, int>>& cur, int64_t uploaded,
                               double ratio, int64_t pieces_done) const;
  std::vector<std::string> ResultFiles();
  core::JobResult Finish();

  // Set at construction.
  Service::Impl& impl_;
  const core::Context& ctx_;
  const core::Job& job_;
  const core::Task& task_;
  std::shared_ptr<core::Reporter> reporter_;
  std::shared_ptr<const core::Settings> settings_;

  // The source and the task's run, as FindSource and Identify decide them.
  std::optional<TorrentToAdd> magnet_;
  std::optional<Source> source_;
  std::string meta_path_;
  std::optional<std::string> own_path_;
  int64_t max_name_len_ = 0;
  std::string hex_;
  RunState state_;
  std::shared_ptr<RunTask> run_task_;  // shared with the alert thread under its lock
  RootInput root_input_;
  const core::TorrentOptions* torrent_options_ = nullptr;

  // In the client from AddToClient on.
  std::string resume_path_;
  int64_t own_upload_limit_ = 0;
  std::optional<Unregister> unregister_;
  // Declared after unregister_: the pacers stop before the torrent leaves the client.
  std::optional<Pacer> down_pacer_;
  std::optional<Pacer> up_pacer_;
  int64_t base_uploaded_ = 0;
  int64_t base_downloaded_ = 0;
  int64_t base_seed_seconds_ = 0;
  lt::torrent_handle handle_;
  // Resume data is ours only after the library flushed the payload it describes.
  std::vector<bool> recorded_;  // pieces already handed to the completion database
  std::string part_file_;

  // The payload, once the metadata is known.
  std::shared_ptr<const lt::torrent_info> torrent_info_;
  std::string info_bytes_;
  std::optional<RootPlan> plan_;
  Layout layout_;
  std::vector<std::pair<bool, int>> selection_;
  bool verifying_ = false;

  // The transfer's own, kept between updates.
  std::string phase_;
  bool seeding_ = false;
  bool complete_ = false;
  double up_rate_ = 0;
  double seed_time_ = 0;
  int64_t last_up_ = 0;
  Clock::time_point last_tick_;
  Clock::time_point last_save_;
  Clock::time_point last_peers_;
  std::optional<Clock::time_point> next_ask_;  // set while the torrent has no peer to dial
  Clock::duration ask_gap_ = kAskAgainFirst;
  int64_t size_selected_ = 0;
  bool done_ = false;
  std::set<int> window_;
  // Declared last: dropped first, so no call of it outlives the members it reaches.
  std::optional<core::Context::Registration> cancel_watch_;
};

}  // namespace dovrik::torrent
