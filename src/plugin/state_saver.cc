#include "plugin/state_saver.h"

#include "core/log.h"

namespace dovrik::plugin {

StateSaver::StateSaver(std::shared_ptr<core::Reporter> report)
    : report_(std::move(report)), thread_([this] { Loop(); }) {}

void StateSaver::Offer(std::string state) {
  std::lock_guard lock(mu_);
  if (done_) return;
  pending_ = std::move(state);
  cv_.notify_all();
}

void StateSaver::Finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void StateSaver::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return pending_.has_value() || done_; });
    if (!pending_) return;
    std::string state = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    auto saved = report_->SaveState(core::Bytes(state.begin(), state.end()));
    if (!saved) {
      report_->Log(static_cast<int>(core::Level::kWarn),
                   "cannot save the plugin resume state: " + saved.error().Message(), {});
    }
    lock.lock();
  }
}

std::shared_ptr<TaskSink> DownloadSink(std::shared_ptr<core::Reporter> report,
                                       std::shared_ptr<StateSaver> saver) {
  return std::make_shared<TaskSink>(TaskSink{
      .progress = [report](int64_t done, int64_t total) { report->Progress(done, total); },
      .state = [saver](const RawJson& state) { saver->Offer(state.Text()); },
  });
}

}  // namespace dovrik::plugin
