/*
 * Runs one plugin as a child process and speaks JSON-RPC 2.0 with it, one message per line.
 * Outgoing lines pass through write_ch_ to WriteLoop, which writes them to the child's input;
 * StdoutSink cuts the child's output into lines for Dispatch, which wakes the waiting Call or
 * passes the message to HandleNotification. WaitLoop sees the exit, closes the queue, fails the
 * calls still pending and signals done_ last. The mutex mu_ guards the state these threads share,
 * such as pending_, tasks_ and reason_, and the option and task callbacks run with it released.
 */
#include "plugin/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace dovrik::plugin {
namespace {

// The line buffer is kept for the next line unless a long line grew it past this.
constexpr size_t kKeptLineCapacity = 1024 * 1024;
// A stderr line keeps one byte more than the ring log shows, so a cut line ends in "…".
constexpr size_t kStderrKept = kRingLineBytes + 1;
// Later bad lines are still dropped but not logged: the 50th is noted, the 51st is not, so a noisy
// plugin cannot fill the ring log with them.
constexpr int kMaxLoggedBadLines = 50;

struct RpcErrorRecord {
  int64_t code = 0;
  std::string message;
  RawJson data;
  template <class V>
  void Fields(V& v) {
    v("code", code);
    v("message", message);
    v("data", data);
  }
};

// Holds requests, notifications and responses alike; Dispatch tells them apart by method and id. A
// member of the wrong type fails the whole decode, and the line counts as bad.
struct Message {
  std::optional<std::string> jsonrpc;
  RawJson id;
  std::string method;
  RawJson params;
  RawJson result;
  std::optional<RpcErrorRecord> error;
  template <class V>
  void Fields(V& v) {
    v("jsonrpc", jsonrpc);
    v("id", id);
    v("method", method);
    v("params", params);
    v("result", result);
    v("error", error);
  }
};

// Serves both "progress" and "state". A wrong type in any listed member voids the note, even if
// that method does not use the member.
struct TaskNote {
  std::string task_id;
  int64_t downloaded = 0;
  std::optional<int64_t> total;
  RawJson state;
  template <class V>
  void Fields(V& v) {
    v("taskId", task_id);
    v("downloaded", downloaded);
    v("total", total);
    v("state", state);
  }
};

std::string_view TrimTrailingCR(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

const core::Error ErrRequestTooLarge = core::Error::New("request exceeds 4 MiB");

// Returns true if signal is done, even when ctx is done as well, and false if only ctx ended the
// wait.
bool AwaitSignal(const core::Context& signal, const core::Context& ctx) {
  if (signal.IsDone()) return true;
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto wake = [&] {
    std::lock_guard lock(m);
    fired = true;
    cv.notify_all();
  };
  // Registered before the lock is taken, so a wake run at once on this thread does not block on m.
  // Both handles are declared after m and cv and so are destroyed before them.
  auto on_signal = signal.OnDone(wake);
  auto on_ctx = ctx.OnDone(wake);
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return fired; });
  return signal.IsDone();
}

// A signal takes precedence over the exit code. SIGKILL gives "signal: killed", code 3 gives "exit
// status 3", and code 0 gives an empty string, which WaitLoop reads as no failure.
std::string ExitFailure(const platform::ProcessExit& exit) {
  if (exit.signal != 0) {
    std::string name = ::strsignal(exit.signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  if (exit.exit_code != 0) return fmt::format("exit status {}", exit.exit_code);
  return {};
}

// Frames standard output into lines; a line longer than the limit ends the process.
class Process::StdoutSink final : public platform::OutputSink {
 public:
  explicit StdoutSink(Process* p) : p_(p) {}

  // Chunks need not match lines: "ab" then "c\nd" handles "abc" and keeps "d" in line_. A line
  // lying whole within one chunk is handled in place, without a copy.
  void Write(std::string_view bytes) override {
    while (!over_ && !bytes.empty()) {
      const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
      if (nl == nullptr) {
        if (!Fits(bytes.size())) return;
        line_.append(bytes);
        return;
      }
      size_t n = static_cast<const char*>(nl) - bytes.data();
      if (!Fits(n)) return;
      if (line_.empty()) {
        Handle(bytes.substr(0, n));
      } else {
        line_.append(bytes.substr(0, n));
        Handle(line_);
        line_.clear();
        // clear() keeps the capacity, so one huge message would otherwise hold its memory for the
        // life of the process.
        if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
      }
      bytes.remove_prefix(n + 1);
    }
  }

  void End() override {
    // A last line without a newline still counts as a message.
    if (!over_ && !line_.empty()) Handle(line_);
    std::string().swap(line_);
    // A plugin that closes its output can no longer answer.
    p_->Kill();
  }

 private:
  // Called before the bytes are appended, so line_ never outgrows the limit. Once over_ is set,
  // the rest of the output is ignored.
  bool Fits(size_t more) {
    if (line_.size() + more <= kMaxMessageBytes) return true;
    over_ = true;
    std::string().swap(line_);
    p_->Fatal("plugin sent a message larger than 4 MiB");
    return false;
  }
  void Handle(std::string_view line) {
    // Blank lines are skipped here and do not count as bad lines.
    if (core::TrimSpace(line).empty()) return;
    p_->Dispatch(TrimTrailingCR(line));
  }

  Process* p_;
  std::string line_;
  bool over_ = false;
};

// Keeps the start of each standard error line for the ring log and drops the rest of it.
class Process::StderrSink final : public platform::OutputSink {
 public:
  explicit StderrSink(Process* p) : p_(p) {}

  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      std::string_view piece = bytes.substr(0, nl);
      // A full line_ takes no more bytes, but the loop still looks for the newline, so the next
      // line starts clean.
      if (line_.size() < kStderrKept) {
        line_.append(piece.substr(0, kStderrKept - line_.size()));
      }
      if (nl == std::string_view::npos) return;
      Flush();
      bytes.remove_prefix(nl + 1);
    }
  }
  void End() override { Flush(); }

 private:
  void Flush() {
    std::string_view line = core::TrimSpace(line_).empty() ? std::string_view() : line_;
    while (line.ends_with('\r') || line.ends_with('\n')) line.remove_suffix(1);
    if (!line.empty()) p_->options_.logs->Add("stderr", line);
    line_.clear();
  }

  Process* p_;
  std::string line_;
};

Process::Process(ProcessOptions options) : options_(std::move(options)) {
  stdout_sink_ = std::make_unique<StdoutSink>(this);
  stderr_sink_ = std::make_unique<StderrSink>(this);
}

Process::~Process() = default;

// The object is shared from the start because both loops hold a reference, which keeps it alive
// until they return even if the caller lets go.
core::Result<std::shared_ptr<Process>> Process::Start(ProcessOptions options) {
  if (options.threads == nullptr) return core::Fail(core::Error::New("start: no thread group"));
  if (!options.logs) options.logs = std::make_shared<RingLog>();
  std::shared_ptr<Process> p(new Process(std::move(options)));
  p->quit_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  platform::ChildOptions child{
      .argv = p->options_.argv,
      .dir = p->options_.dir,
      .input_pipe = true,
      .out = p->stdout_sink_.get(),
      .err = p->stderr_sink_.get(),
      .wait_delay = p->options_.output_grace * 2,
      .kill_group_on_exit = true,
  };
  // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without '=' is skipped.
  for (const std::string& entry : p->options_.env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    child.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  auto started = platform::Child::Start(std::move(child));
  if (!started) return core::Fail(started.error());
  p->pid_ = started->Pid();
  // The pipe is made non-blocking so that a full one gives EAGAIN, and WriteLoop can then wait for
  // room and for the exit together.
  platform::UniqueFd stdin_fd = started->TakeStdin();
  ::fcntl(stdin_fd.Get(), F_SETFL, O_NONBLOCK);
  p->child_.emplace(std::move(*started));
  auto fd = std::make_shared<platform::UniqueFd>(std::move(stdin_fd));
  p->options_.threads->Go([p, fd] { p->WriteLoop(std::move(*fd)); });
  p->options_.threads->Go([p] { p->WaitLoop(); });
  return p;
}

core::Error Process::ExitedErr() const {
  auto err = std::make_shared<ExitedError>();
  {
    std::lock_guard lock(mu_);
    err->reason = reason_;
  }
  return core::Error(err);
}

core::Result<void> Process::Enqueue(const core::Context& ctx, std::string line) {
  if (write_ch_.Send(ctx, std::move(line))) return {};
  if (write_ch_.IsClosed()) return core::Fail(ExitedErr());
  if (core::Error err = ctx.Err()) return core::Fail(err);
  return {};
}

// Sends a request and blocks until its answer, the process's exit or the end of ctx. params goes
// into the line verbatim, so it must be JSON text without a raw newline, which would end the
// message early.
core::Result<RawJson> Process::Call(const core::Context& ctx, std::string_view method,
                                    std::string_view params) {
  auto slot = std::make_shared<Slot>(1);
  int64_t id = 0;
  {
    // The closed_ test and the registration share one lock with WaitLoop's swap of pending_, so a
    // call is either refused here or failed there, and none is left waiting. Registering before
    // sending lets even an immediate answer find its slot.
    std::lock_guard lock(mu_);
    if (closed_) {
      auto err = std::make_shared<ExitedError>();
      err->reason = reason_;
      return core::Fail(core::Error(err));
    }
    id = ++next_id_;
    pending_[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{})", id, QuoteJson(method));
  if (!params.empty()) {
    line += ",\"params\":";
    line += params;
  }
  line += "}";
  if (line.size() > kMaxMessageBytes) {
    forget();
    return core::Fail(ErrRequestTooLarge);
  }
  line += '\n';
  if (auto r = Enqueue(ctx, std::move(line)); !r) {
    forget();
    return core::Fail(r.error());
  }
  std::optional<CallResult> reply = slot->Receive(ctx);
  // ctx ended first. With the entry gone, a late answer matches nothing and Dispatch drops it.
  if (!reply) {
    forget();
    return core::Fail(ctx.Err());
  }
  if (reply->err) return core::Fail(reply->err);
  return std::move(reply->result);
}

// Without an id there is no answer: success means the line was queued, not that the plugin read
// it.
core::Result<void> Process::NotifyPlugin(const core::Context& ctx, std::string_view method,
                                         std::string_view params) {
  std::string line = fmt::format(R"({{"jsonrpc":"2.0","method":{})", QuoteJson(method));
  if (!params.empty()) {
    line += ",\"params\":";
    line += params;
  }
  line += "}";
  if (line.size() > kMaxMessageBytes) return core::Fail(ErrRequestTooLarge);
  line += '\n';
  return Enqueue(ctx, std::move(line));
}

// Returns false for a task_id already present, whose first sink stays, as well as after the exit.
bool Process::RegisterTask(const std::string& task_id, std::shared_ptr<TaskSink> sink) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return tasks_.emplace(task_id, std::move(sink)).second;
}

void Process::UnregisterTask(const std::string& task_id, const std::shared_ptr<TaskSink>& sink) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  // Comparing the sink keeps a late call by a former owner from removing one registered since
  // under the same id.
  if (it != tasks_.end() && it->second == sink) tasks_.erase(it);
}

// stopping_ is set first so that WaitLoop reports "stopped" unless a reason was already recorded.
// closed_ turns true before on_exit runs, so a Stop made from that callback returns at once
// instead of waiting for done_.
void Process::Stop(core::Duration grace) {
  stopping_ = true;
  if (Exited()) return;
  auto [deadline, cancel] = core::WithTimeout(core::Context::Background(), grace);
  // The empty string tells WriteLoop to close the plugin's input, after the shutdown line has been
  // written. Both sends and the wait below share one deadline.
  if (NotifyPlugin(deadline, "shutdown")) (void)Enqueue(deadline, std::string());
  if (!done_.first.WaitUntil(*deadline.Deadline())) {
    Kill();
    done_.first.Wait();
  }
  cancel();
}

void Process::Kill() {
  if (child_) child_->Kill();
}

// The first reason wins, and it is stored before the kill so that WaitLoop reports it rather than
// "signal: killed".
void Process::Fatal(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (reason_.empty()) reason_ = std::string(reason);
  }
  options_.logs->Add("host", reason);
  Kill();
}

bool Process::Exited() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string Process::ExitReason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

// Describes how the process itself ended, empty for exit code 0, where ExitReason may say
// "stopped" or give the reason passed to Fatal.
std::string Process::WaitFailure() const {
  std::lock_guard lock(mu_);
  return wait_failure_;
}

bool Process::WaitDone(const core::Context& ctx) const { return AwaitSignal(done_.first, ctx); }

void Process::WriteLoop(platform::UniqueFd fd) {
  // A plugin that stops reading gives EPIPE here instead of ending the whole program.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  bool failed = false;
  while (std::optional<std::string> line = write_ch_.Receive(core::Context::Background())) {
    if (quit_) break;
    if (!fd) continue;  // input closed: later lines are dropped
    // Stop's marker for closing the input. Real messages end in a newline and so are never empty.
    if (line->empty()) {
      fd.Reset();
      continue;
    }
    size_t off = 0;
    while (off < line->size() && !failed) {
      ssize_t n = ::write(fd.Get(), line->data() + off, line->size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        // Waits without a time limit for room in the pipe or for quit_fd_, which WaitLoop signals
        // at the exit. Without the second descriptor, a full pipe held open by another process
        // could block this thread forever.
        pollfd fds[2] = {{fd.Get(), POLLOUT, 0}, {quit_fd_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) failed = true;
        if (fds[1].revents != 0) failed = true;
      } else if (!(n < 0 && errno == EINTR)) {
        failed = true;
      }
    }
    if (failed) break;
  }
  fd.Reset();
  // WaitLoop sets quit_ before it signals quit_fd_, so a writer woken by the exit does not kill.
  // Otherwise the plugin can no longer be written to, and it is ended.
  if (failed && !quit_) Kill();
  timespec zero{};
  // Takes any SIGPIPE still pending from the blocked writes, without waiting.
  while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
}

void Process::WaitLoop() {
  auto exit = child_->Wait(core::Context::Background());
  std::string failure;
  if (!exit) {
    failure = exit.error().Message();
  } else {
    failure = ExitFailure(*exit);
    if (exit->output_cut) {
      options_.logger.Warn("plugin output still open after exit", {{"plugin", options_.id}});
    }
  }
  quit_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(quit_fd_.Get(), &one, sizeof one);
  write_ch_.Close();
  std::map<int64_t, std::shared_ptr<Slot>> pending;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wait_failure_ = failure;
    // Order of preference: a reason from Fatal, then "stopped", then the failure, then "exited". A
    // plugin killed during Stop thus has the reason "stopped" and the wait failure "signal:
    // killed".
    if (reason_.empty()) {
      reason_ = stopping_ ? "stopped" : (!failure.empty() ? failure : "exited");
    }
    reason = reason_;
    pending.swap(pending_);
    tasks_.clear();
  }
  if (!stopping_) options_.logs->Add("host", "process exited: " + reason);
  // Runs before the pending calls fail, so a caller woken by that failure finds the callback's
  // work done.
  if (options_.on_exit) options_.on_exit(*this);
  for (auto& [id, slot] : pending) {
    auto err = std::make_shared<ExitedError>();
    err->reason = reason;
    slot->TrySend(CallResult{.err = core::Error(err)});
  }
  done_.second();
}

void Process::NoteBadLine() {
  if (++bad_lines_ <= kMaxLoggedBadLines) {
    options_.logs->Add("host", "ignored a line that is not a JSON-RPC 2.0 message");
  }
}

// Runs on the path that reads the plugin's output, so it must not block on the plugin.
void Process::Dispatch(std::string_view line) {
  std::optional<JsonNode> node = ReadJson(line);
  if (!node) return NoteBadLine();
  auto msg = Decode<Message>(*node);
  // A missing jsonrpc member is accepted; only a different value is refused.
  if (!msg || (msg->jsonrpc && *msg->jsonrpc != "2.0")) return NoteBadLine();
  if (!msg->method.empty()) {
    if (msg->id.Empty()) return HandleNotification(msg->method, msg->params);
    // A request from the plugin is refused with its own id echoed back. TrySend is used because
    // waiting for room would stop the reading of output, and a plugin stuck writing might never
    // drain its input.
    std::string answer =
        R"({"jsonrpc":"2.0","id":)" + msg->id.Text() +
        R"(,"error":{"code":-32601,"message":"the host does not accept requests"}})"
        "\n";
    (void)write_ch_.TrySend(std::move(answer));
    return;
  }
  if (msg->id.Empty()) return;
  std::string id_text = msg->id.Text();
  int64_t id = 0;
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  // The whole text must be one integer: 7 matches, while "7" in quotes fails at the quote and 7.0
  // leaves ".0" unread.
  if (ec != std::errc() || end != id_text.data() + id_text.size()) return;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // Removed under the lock, so a second answer with the same id finds nothing.
    slot = std::move(it->second);
    pending_.erase(it);
  }
  CallResult reply;
  // An error wins when a result is present too; "error":null decodes as no error.
  if (msg->error) {
    auto err = std::make_shared<RpcError>();
    err->code = msg->error->code;
    err->message = msg->error->message;
    err->data = std::move(msg->error->data);
    reply.err = core::Error(err);
  } else {
    reply.result = std::move(msg->result);
  }
  slot->TrySend(std::move(reply));
}

void Process::HandleNotification(const std::string& method, const RawJson& params) {
  if (method != "progress" && method != "state") {
    if (options_.notify) options_.notify(method, params);
    return;
  }
  if (params.Empty()) return;
  auto note = Decode<TaskNote>(*params.node);
  if (!note || note->task_id.empty()) return;
  std::shared_ptr<TaskSink> sink;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(note->task_id);
    if (it == tasks_.end()) return;
    // Copied so that the callback runs without mu_ and may itself call UnregisterTask. A sink can
    // therefore still be called just after its removal.
    sink = it->second;
  }
  if (method == "progress") {
    if (note->downloaded < 0) return;
    // Unknown totals reach the sink in one form: absent, null and -5 all become -1, while 0 stays
    // 0.
    int64_t total = note->total.value_or(-1);
    if (sink->progress) sink->progress(note->downloaded, total < 0 ? -1 : total);
    return;
  }
  if (note->state.Empty() || note->state.IsNull()) return;
  // Measures the compact text, so white space the plugin sent between tokens does not count.
  if (note->state.Text().size() > kMaxStateBytes) return;
  if (sink->state) sink->state(note->state);
}

}  // namespace dovrik::plugin
