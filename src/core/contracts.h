// The engine's plug-in contracts: downloaders that transfer one kind of task, preparers that shape
// a new task before it is stored, finalizers that act after a successful transfer, the reporter
// through which a running downloader tells the engine what happens, and the records a run is given
// (Job, FinalizeContext) and returns (JobResult). Features implement them and register with the
// engine.
//
// Threads: the engine runs preparers on the thread of the add call, a task's downloader, namer and
// finalizers on that task's own thread; a downloader may call its Reporter from any of its threads.
// Optional interfaces (FileSelector, OutputLister) are asked of a downloader by dynamic_cast; a
// caller that finds one missing goes without that detail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/errors.h"
#include "core/json_fwd.h"
#include "core/requests.h"
#include "core/services.h"
#include "core/task.h"

namespace dovrik::core {

// The task log's level word for a structured-log level: below 0 "debug", 0 to 3 "info", 4 to 7
// "warn", 8 and above "error".
std::string_view TaskLogLevel(int level);

// The only way a running downloader (or a finalizer) tells the engine what happens. A reporter
// belongs to one run: once the run is over its calls change nothing and SaveState fails.
// Thread-safe.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // The number of open connections; a negative count is ignored.
  virtual void Connections(int64_t count) = 0;
  // A line of the task log at a structured-log level (see TaskLogLevel).
  virtual void Log(int level, std::string_view message, const StringMap& attrs) = 0;
  // Sets a task meta key; an empty value removes it. Keys reserved by the engine ("engine.*",
  // "files.ownedDirs") are left alone.
  virtual void Meta(std::string_view key, std::string_view value) = 0;
  // The file name learned during the transfer; the engine sanitizes it.
  virtual void Name(std::string_view name) = 0;
  // The current step, a short word.
  virtual void Phase(std::string_view phase) = 0;
  // Bytes done and total size; a negative size leaves the size alone, a negative downloaded count
  // is ignored.
  virtual void Progress(int64_t downloaded, int64_t size) = 0;
  // Persists the resume state that the next run receives in Job::state.
  virtual Result<void> SaveState(const Bytes& state) = 0;
  virtual void Segments(const std::vector<Segment>& segments) = 0;
  virtual void Torrent(const TorrentStatus& status) = 0;
  // Bytes uploaded so far in this run and the current upload speed, bytes per second.
  virtual void Uploaded(int64_t total, int64_t speed) = 0;
  // Adds a warning code to the task; repeats are ignored.
  virtual void Warn(std::string_view code) = 0;
  // An attempt failed with err and is tried again after delay, within the run: the engine shows
  // the error and the time of the next attempt on the task (meta::kRetryAt) until data flows again.
  // Writes no log line: the caller logs the retry as it does every other step.
  virtual void Retrying(const TaskError& /*err*/, Duration /*delay*/) {}
  // What the run's look at the source learnt: whether an interrupted transfer can go on from
  // where it stopped.
  virtual void Resumable(bool /*resumable*/) {}
};

// The milliseconds of d as the text of a "delayMs" log attribute.
std::string DelayMsText(Duration d);

// A reporter that drops everything (SaveState succeeds): for runs nobody watches, and the base of
// reporters that keep only some of the reports.
class NullReporter : public Reporter {
 public:
  void Connections(int64_t) override {}
  void Log(int, std::string_view, const StringMap&) override {}
  void Meta(std::string_view, std::string_view) override {}
  void Name(std::string_view) override {}
  void Phase(std::string_view) override {}
  void Progress(int64_t, int64_t) override {}
  Result<void> SaveState(const Bytes&) override { return {}; }
  void Segments(const std::vector<Segment>&) override {}
  void Torrent(const TorrentStatus&) override {}
  void Uploaded(int64_t, int64_t) override {}
  void Warn(std::string_view) override {}
};

// Hands files to the trash.
using TrashFunc = std::function<Result<void>(const Context& ctx, const std::vector<std::string>&)>;

// What a downloader is given for one run.
struct Job {
  Task task;  // read it; changes go through report
  Env env;
  std::string dir;       // the target directory, created by the engine before the run
  std::string temp_dir;  // the task's own temporary directory
  Bytes state;           // resume state saved by an earlier run; empty when none
  // Shared with the bandwidth manager and the run's worker threads.
  std::shared_ptr<Limiter> limiter;
  std::shared_ptr<Limiter> upload_limiter;
  std::shared_ptr<Reporter> report;
  TrashFunc trash;
};

// What a run returns.
struct JobResult {
  std::vector<std::string> files;
  // The files lie in the temporary directory and the engine must move them into place under the
  // collision policy; false: they are in place already.
  bool staged = false;
  int64_t size = 0;
  StringMap checksums;   // digests computed, by algorithm name
  StringMap meta;        // facts to keep in the task's meta
  std::string name;      // the final name
  bool skipped = false;  // nothing was transferred in this run
};

// Given to finalizers. A finalizer that moves or renames the files replaces files; the next
// finalizer sees the new list.
struct FinalizeContext {
  Env env;
  std::shared_ptr<Reporter> report;  // may be null
  std::vector<std::string> files;
};

// One way of transferring; registered with the engine by the feature that provides it.
class Downloader {
 public:
  virtual ~Downloader() = default;
  // Whether this downloader takes the task.
  virtual bool CanHandle(const Task& task) const = 0;
  // Registering a second downloader of the same name replaces the first.
  virtual std::string Name() const = 0;
  // What the link is, without transferring it.
  virtual Result<ProbeResult> Probe(const Context& ctx, const Env& env,
                                    const ProbeRequest& request) = 0;
  // Transfers the task. The end of ctx means pause or stop. The error of a failed run is, or wraps,
  // a TaskError.
  virtual Result<JobResult> Run(const Context& ctx, const Job& job) = 0;
};

// Runs on an add request before the task is stored, in ascending Order (ties in registration
// order).
class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual std::string Name() const = 0;
  virtual int Order() const = 0;
  // May change the new task (directory, category, queue, options, ...); an error refuses the
  // addition. request is null when the task comes from no add request.
  virtual Result<void> Prepare(const Context& ctx, Task& task, const AddRequest* request) = 0;
};

// Runs after a successful transfer, in ascending Order (ties in registration order). Changes to the
// task (name, path, folder, meta, warnings) stay on the task the engine stores.
class Finalizer {
 public:
  virtual ~Finalizer() = default;
  virtual Result<void> Finalize(const Context& ctx, Task& task, FinalizeContext& fc) = 0;
  virtual std::string Name() const = 0;
  virtual int Order() const = 0;
};

// Why a payload is placed under its name.
enum class NameReason {
  kDownloader,  // the name the downloader gave, unchanged
  kFixed,       // a better name for what the file holds (a generic name, a wrong extension)
  kTemplate,    // the naming template applied again to the name the file ends up with
  kRule,        // an automation rule's template applied again to the downloader's name
};

// "downloader", "fixed", "template", "rule".
std::string_view NameReasonText(NameReason reason);

struct NameChoice {
  std::string name;  // empty: keep the task's name
  NameReason reason = NameReason::kDownloader;
};

// Settles the name of a finished single-file payload once, before the engine places it: nothing
// renames the file after its placement but what a user asks for, so the placement's refusal to
// replace a file holds in one place. Runs on the task's thread after the checksums.
class Namer {
 public:
  virtual ~Namer() = default;
  // task: the working copy, named as the downloader named it; file: the payload where it lies now.
  // May record notes and warnings on task (report may be null); never fails the download.
  virtual NameChoice Choose(const Context& ctx, Task& task, const std::string& file,
                            const std::shared_ptr<Reporter>& report) = 0;
};

// Optional, of a downloader of multi-file tasks: choosing and listing the member files.
class FileSelector {
 public:
  virtual ~FileSelector() = default;
  virtual Result<void> SetTaskFiles(const Context& ctx, const Task& task,
                                    const std::vector<FileSelection>& selection) = 0;
  virtual Result<std::vector<TaskFile>> TaskFiles(const Context& ctx, const Task& task) = 0;
};

// Optional, of a downloader: the outputs of a task (the engine allows 30 seconds).
class OutputLister {
 public:
  virtual ~OutputLister() = default;
  virtual Result<std::vector<TaskFile>> TaskOutputs(const Context& ctx, const Task& task) = 0;
};

}  // namespace dovrik::core
