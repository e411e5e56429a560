// A reporter that keeps everything a run reports, for tests to read back from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/contracts.h"
#include "core/errors.h"

namespace dovrik::testsupport {

class RecordingReporter final : public core::NullReporter {
 public:
  struct Line {
    int level;
    std::string message;
    core::StringMap attrs;
  };

  // Runs on the reporting thread after each log line is kept.
  std::function<void(std::string_view)> on_log;
  // Runs on the reporting thread after each progress report is kept (a test stops a run there).
  std::function<void(int64_t done, int64_t size)> on_progress;
  // Runs on the saving thread before each state is kept (a test holds a slow save there).
  std::function<void()> before_save;

  void Connections(int64_t count) override {
    std::lock_guard lock(mu_);
    connections_.push_back(count);
    events_.push_back(fmt::format("conns {}", count));
  }
  void Log(int level, std::string_view message, const core::StringMap& attrs) override {
    {
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(message), attrs});
    }
    if (on_log) on_log(message);
  }
  void Meta(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    meta_[std::string(key)] = std::string(value);
  }
  void Name(std::string_view name) override {
    std::lock_guard lock(mu_);
    name_ = name;
  }
  void Phase(std::string_view phase) override {
    std::lock_guard lock(mu_);
    phases_.emplace_back(phase);
    events_.push_back(fmt::format("phase {}", phase));
  }
  void Progress(int64_t done, int64_t size) override {
    {
      std::lock_guard lock(mu_);
      progress_.emplace_back(done, size);
      events_.push_back(fmt::format("progress {}/{}", done, size));
    }
    if (on_progress) on_progress(done, size);
  }
  core::Result<void> SaveState(const core::Bytes& state) override {
    if (before_save) before_save();
    std::lock_guard lock(mu_);
    ++save_calls_;
    if (save_error_) return core::Fail(save_error_);
    states_.emplace_back(state.begin(), state.end());
    return {};
  }
  void Segments(const std::vector<core::Segment>&) override {
    std::lock_guard lock(mu_);
    ++segment_reports_;
  }
  void Retrying(const core::TaskError& err, core::Duration) override {
    std::lock_guard lock(mu_);
    retries_.push_back(err.Message());
  }
  void Resumable(bool resumable) override {
    std::lock_guard lock(mu_);
    resumable_.push_back(resumable);
  }
  void Warn(std::string_view code) override {
    std::lock_guard lock(mu_);
    warnings_.emplace_back(code);
  }

  // Every later SaveState fails with err (none: they succeed again).
  void FailSaves(core::Error err) {
    std::lock_guard lock(mu_);
    save_error_ = std::move(err);
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines whose message is message.
  std::vector<Line> Named(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view message) const { return Named(message).size(); }
  // Whether a line reads "<message> k=v ..." starting with prefix.
  bool Logged(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) {
      std::string text = l.message;
      for (const auto& [k, v] : l.attrs) text += " " + k + "=" + v;
      return text.starts_with(prefix);
    });
  }
  // Phases, progress and connection counts in the order they came, as "phase x",
  // "progress done/size" and "conns n".
  std::vector<std::string> Events() const { return Copy(events_); }
  std::vector<std::string> Phases() const { return Copy(phases_); }
  std::vector<std::pair<int64_t, int64_t>> ProgressCalls() const { return Copy(progress_); }
  std::vector<int64_t> ConnectionCalls() const { return Copy(connections_); }
  // The states saved so far, oldest first.
  std::vector<std::string> States() const { return Copy(states_); }
  int SaveCalls() const { return Copy(save_calls_); }
  int SegmentReports() const { return Copy(segment_reports_); }
  std::vector<std::string> Warnings() const { return Copy(warnings_); }
  // What the run said about resuming, in order.
  std::vector<bool> ResumableCalls() const { return Copy(resumable_); }
  // The failures announced as retried, as their messages.
  std::vector<std::string> Retries() const { return Copy(retries_); }
  size_t WarningCount(std::string_view code) const {
    std::lock_guard lock(mu_);
    return std::count(warnings_.begin(), warnings_.end(), code);
  }
  core::StringMap MetaSeen() const { return Copy(meta_); }
  std::string NameSeen() const { return Copy(name_); }

 private:
  template <typename T>
  T Copy(const T& member) const {
    std::lock_guard lock(mu_);
    return member;
  }

  mutable std::mutex mu_;  // guards everything below
  std::vector<Line> lines_;
  std::vector<std::string> events_;
  std::vector<std::string> phases_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
  std::vector<int64_t> connections_;
  std::vector<std::string> states_;
  std::vector<std::string> retries_;
  std::vector<bool> resumable_;
  std::vector<std::string> warnings_;
  core::StringMap meta_;
  std::string name_;
  int save_calls_ = 0;
  int segment_reports_ = 0;
  core::Error save_error_;
};

}  // namespace dovrik::testsupport
