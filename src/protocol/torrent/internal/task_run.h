// One run of a torrent task, told as its steps: Service::Impl::Run builds one on its stack for the
// run's length. The members are the run's working state, named as the steps use it; only the run's
// thread touches them, while the RunTask (t) is shared with the alert thread under its own lock.
// The steps up to the payload's place are in task_run.cc, the transfer and the seeding in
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
  struct Unreg {
    Service::Impl* impl;
    std::shared_ptr<RunTask> t;
    ~Unreg() { impl->Unregister(t); }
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
  const core::Context& ctx;
  const core::Job& job;
  const core::Task& task;
  std::shared_ptr<core::Reporter> rep;
  std::shared_ptr<const core::Settings> s;

  // The source and the task's run, as FindSource and Identify decide them.
  std::optional<TorrentToAdd> magnet;
  std::optional<Source> src;
  std::string meta_path;
  std::optional<std::string> own_path;
  int64_t max_len = 0;
  std::string hex;
  RunState state;
  std::shared_ptr<RunTask> t;
  RootInput root_in;
  const core::TorrentOptions* topts = nullptr;

  // In the client from AddToClient on.
  std::string resume_path;
  int64_t own_up = 0;
  std::optional<Unreg> unreg;
  // Declared after unreg: the pacers stop before the torrent leaves the client.
  std::optional<Pacer> down_pacer;
  std::optional<Pacer> up_pacer;
  int64_t base_up = 0;
  int64_t base_down = 0;
  int64_t base_seed = 0;
  lt::torrent_handle h;
  // Resume data is ours only after the library flushed the payload it describes.
  std::vector<bool> recorded;  // pieces already handed to the completion database
  std::string part_file;

  // The payload, once the metadata is known.
  std::shared_ptr<const lt::torrent_info> ti;
  std::string info_bytes;
  std::optional<RootPlan> plan;
  Layout lay;
  std::vector<std::pair<bool, int>> sel;
  bool verifying = false;

  // The transfer's own, kept between updates.
  std::string phase;
  bool seeding = false;
  bool complete = false;
  double up_rate = 0;
  double seed_time = 0;
  int64_t last_up = 0;
  Clock::time_point last_tick;
  Clock::time_point last_save;
  Clock::time_point last_peers;
  int64_t size_selected = 0;
  bool done = false;
  std::set<int> window;
};

}  // namespace dovrik::torrent
