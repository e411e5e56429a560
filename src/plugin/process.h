// One running plugin process and its line protocol: JSON-RPC 2.0, one message a line on the
// child's standard input and output. The child starts with exactly the environment it is given, in
// a process group of its own that is killed when it exits (helpers it left die with it); its
// standard error and the host's remarks go to the plugin's ring log.
//
// Threads: per process a waiter (reads both output streams, dispatches every line, then handles
// the exit) and a writer (the only one writing to the child's input), both in the ThreadGroup the
// caller gives, which must outlive them: they end once the child is gone, so a caller stops or
// kills every process before it waits for the group. Call, NotifyPlugin, RegisterTask,
// UnregisterTask, Stop, Kill and Fatal may be used from any thread. mu_ guards the request ids,
// pending replies, task sinks and the exit state; it is never held while waiting, writing to the
// pipe or calling back. Callbacks run on the waiter thread and must not block for long.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/thread_group.h"
#include "platform/child.h"
#include "platform/unique_fd.h"
#include "plugin/internal/ring_log.h"
#include "plugin/json_node.h"

namespace dovrik::plugin {

// The longest line either side may send, newline not counted.
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
// The largest resume state a plugin may report.
inline constexpr size_t kMaxStateBytes = 1024 * 1024;

// A request or notification that encodes to more than 4 MiB: "request exceeds 4 MiB".
extern const core::Error ErrRequestTooLarge;

// Blocks until signal or ctx ends; true when signal has.
bool AwaitSignal(const core::Context& signal, const core::Context& ctx);

// A request failed because the process ended: "plugin process exited: <reason>".
struct ExitedError final : core::ErrorDetail {
  std::string reason;
  std::string Message() const override { return "plugin process exited: " + reason; }
};

// The plugin answered a request with an error; its text is the plugin's message.
struct RpcError final : core::ErrorDetail {
  int64_t code = 0;
  std::string message;
  RawJson data;
  std::string Message() const override { return message; }
};

// A result that does not decode: "invalid response from plugin: <why>".
struct BadResponseError final : core::ErrorDetail {
  core::Error err;
  std::string Message() const override { return "invalid response from plugin: " + err.Message(); }
  core::Error Cause() const override { return err; }
};

// Where a running download's notifications go; called on the waiter thread.
struct TaskSink {
  std::function<void(int64_t downloaded, int64_t total)> progress;
  std::function<void(const RawJson& state)> state;
};

class Process;

struct ProcessOptions {
  std::string id;
  std::string dir;                // the working folder: the plugin's folder
  std::vector<std::string> argv;  // the program first
  std::vector<std::string> env;   // NAME=VALUE, the whole environment
  std::shared_ptr<RingLog> logs;
  core::Logger logger;
  // Every notification but "progress" and "state".
  std::function<void(std::string_view method, const RawJson& params)> notify;
  // Once the child has exited and its output was read, before pending requests fail.
  std::function<void(Process&)> on_exit;
  core::ThreadGroup* threads = nullptr;
  // How long output is read after the exit before the readers give up, in two halves.
  core::Duration output_grace = std::chrono::seconds(2);
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  // Starts the child and its threads. Errors: "start <program>: <cause>".
  [[nodiscard]] static core::Result<std::shared_ptr<Process>> Start(ProcessOptions options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  const std::string& ID() const { return options_.id; }
  pid_t Pid() const { return pid_; }

  // Sends one request (params: JSON text, empty for none) and waits for its answer or for ctx:
  // the result as sent (empty when absent). Errors: an RpcError, an ExitedError, ctx's error,
  // "request exceeds 4 MiB".
  [[nodiscard]] core::Result<RawJson> Call(const core::Context& ctx, std::string_view method,
                                           std::string_view params = {});
  // Call, then the result decoded into T (unknown members ignored; an empty or null result leaves
  // T as it is): a decoding failure is a BadResponseError.
  template <class T>
  [[nodiscard]] core::Result<void> CallInto(const core::Context& ctx, std::string_view method,
                                            std::string_view params, T& out) {
    auto raw = Call(ctx, method, params);
    if (!raw) return core::Fail(raw.error());
    if (raw->Empty() || raw->IsNull()) return {};
    if (auto r = Assign(*raw->node, out, DecodeMode{}); !r) {
      auto bad = std::make_shared<BadResponseError>();
      bad->err = r.error();
      return core::Fail(core::Error(bad));
    }
    return {};
  }
  // Queues one notification (no answer).
  [[nodiscard]] core::Result<void> NotifyPlugin(const core::Context& ctx, std::string_view method,
                                                std::string_view params = {});

  // False when the process has closed or task_id already has a sink.
  bool RegisterTask(const std::string& task_id, std::shared_ptr<TaskSink> sink);
  // Removes the entry only when it is still that sink.
  void UnregisterTask(const std::string& task_id, const std::shared_ptr<TaskSink>& sink);

  // Orderly stop: "shutdown", then the input closed, then a kill once grace has passed. Returns
  // when the exit has been handled (at once when the process has already closed).
  void Stop(core::Duration grace);
  // Kills the child and its group at once.
  void Kill();
  // Records reason (the first one wins), notes it in the ring log, kills.
  void Fatal(std::string_view reason);
  // Marks the coming exit as asked for (no crash, reason "stopped").
  void MarkStopping() { stopping_ = true; }

  bool Exited() const;
  std::string ExitReason() const;
  // How the child ended ("exit status 3", "signal: killed"; "" for a clean exit), once Exited.
  std::string WaitFailure() const;
  bool Stopping() const { return stopping_; }
  // Blocks until every exit step has run, or until ctx ends; true when it has.
  bool WaitDone(const core::Context& ctx) const;
  int BadLines() const { return bad_lines_; }

 private:
  class StdoutSink;
  class StderrSink;
  struct CallResult {
    RawJson result;
    core::Error err;
  };
  using Slot = core::Channel<CallResult>;

  explicit Process(ProcessOptions options);

  core::Result<void> Enqueue(const core::Context& ctx, std::string line);
  void WriteLoop(platform::UniqueFd stdin_fd);
  void WaitLoop();
  void Dispatch(std::string_view line);
  void HandleNotification(const std::string& method, const RawJson& params);
  void NoteBadLine();
  core::Error ExitedErr() const;

  // Set at construction.
  ProcessOptions options_;
  std::unique_ptr<StdoutSink> stdout_sink_;
  std::unique_ptr<StderrSink> stderr_sink_;
  std::optional<platform::Child> child_;
  pid_t pid_ = -1;
  core::Channel<std::string> write_ch_{16};
  platform::UniqueFd quit_fd_;  // readable once the exit was seen: ends a blocked write
  // Ends once every exit step has run.
  std::pair<core::Context, core::CancelFunc> done_ = core::WithCancel(core::Context::Background());

  std::atomic<bool> stopping_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> bad_lines_{0};

  mutable std::mutex mu_;  // guards the members below
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
  std::map<std::string, std::shared_ptr<TaskSink>> tasks_;
  bool closed_ = false;
  std::string reason_;
  std::string wait_failure_;
};

// "exit status 3", "signal: killed"; empty for a clean exit.
std::string ExitFailure(const platform::ProcessExit& exit);

}  // namespace dovrik::plugin
