/*
 * Runs a program as a child process, feeds it its input, collects its output and reaps it. Start
 * has to come first, since it opens the memory file, the child and the pipe that the other calls
 * use. Output is then read from the descriptor Out() gives, by ReadAll or through a PipeReader,
 * and Wait closes that descriptor, so reading has to be finished by then. A ReadAll that goes past
 * its limit has already ended the run.
 */
#include "archive/internal/tool_run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/archive.h"
#include "platform/env.h"
#include "platform/sys_error.h"

namespace dovrik::archive::internal {

namespace {

constexpr size_t kMaxStderr = 64 * 1024;

// SIGPIPE is blocked on this thread around the write and a pending one consumed, leaving the
// process's own disposition alone.
void WriteInput(int fd, const std::string& text) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t put = ::write(fd, text.data(), text.size());
  if (put < 0 && errno == EPIPE) {
    // EPIPE leaves a SIGPIPE pending on this thread, and restoring the old mask would deliver it.
    // The zero timeout keeps sigtimedwait from blocking when none is pending.
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

core::Result<void> ToolRun::Start(const std::vector<std::string>& argv,
                                  const std::optional<std::string>& input) {
  err_ = platform::UniqueFd(::memfd_create("archive-tool-stderr", MFD_CLOEXEC));
  if (!err_) return core::Fail(platform::Errno("memfd_create", ""));
  auto child = platform::Child::Start({.argv = argv,
                                       .env = platform::EnvironmentWith({}),
                                       .input_pipe = input.has_value(),
                                       .err_fd = err_.Get(),
                                       .output_pipe = true});
  if (!child) return core::Fail(child.error());
  child_ = *std::move(child);
  out_ = child_->TakeStdout();
  if (input) {
    // Closed at the end of this block, so the child sees end of input after the text instead of
    // waiting for more.
    platform::UniqueFd in = child_->TakeStdin();
    WriteInput(in.Get(), *input);
  }
  return {};
}

core::Result<std::string> ToolRun::ReadAll(size_t max, std::string_view what) {
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t got = ::read(Out(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
    // Tested after the append: exactly max bytes pass, and the text can overshoot by up to one
    // buffer before the child is killed.
    if (text.size() > max) {
      Wait(true);
      return core::Fail(core::Annotate(ErrLimit, fmt::format("{} is too long", what)));
    }
  }
  return text;
}

// The first wait empties child_, so a later call, or Stop from the destructor, returns the stored
// status_ and does not wait twice. A child ended by SIGKILL gives 128 + 9 = 137; status_ is still
// -1 if the wait itself failed.
int ToolRun::Wait(bool kill_first) {
  if (!child_) return status_;
  if (kill_first) child_->Kill();
  // A child still writing gets a broken pipe instead of blocking.
  out_.Reset();
  auto exit = child_->Wait(core::Context::Background());
  child_.reset();
  if (!exit) return status_;
  status_ = exit->signal != 0 ? 128 + exit->signal : exit->exit_code;
  return status_;
}

std::string ToolRun::Stderr() const {
  std::string text(kMaxStderr, '\0');
  // Reads from offset 0 without moving the file offset, so output is found wherever writing has
  // left that offset.
  ssize_t got = ::pread(err_.Get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

core::Result<size_t> PipeReader::Read(char* buf, size_t n) {
  // Capped so that bytes after this item stay in the pipe: with left_ at 10, a request for 4096
  // reads at most 10. Once left_ is 0 the reader reports its end without touching the pipe, which
  // could block.
  n = static_cast<size_t>(std::min<uint64_t>(n, left_));
  if (n == 0) return 0;
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::Fail(platform::Errno("read", what_));
    if (got == 0) return core::Fail(ErrUnexpectedEnd);
    left_ -= static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

}  // namespace dovrik::archive::internal
