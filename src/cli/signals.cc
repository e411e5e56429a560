/*
 * Turns SIGINT and SIGTERM into a context cancellation through a pipe. The handler writes one
 * byte; a watcher thread reads it and calls cancel, which therefore need not be async-signal-safe.
 * Stop sends a different byte over the same pipe to end that thread.
 */
#include "cli/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace dovrik::cli {
namespace {

constexpr char kSignalByte = 's';
constexpr char kStopByte = 'q';

std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_one_shot{false};

// Runs in signal context, so it keeps to async-signal-safe calls and puts errno back for the code
// it interrupted.
void OnSignal(int sig) {
  int saved = errno;
  if (g_one_shot.load()) ::signal(sig, SIG_DFL);
  int fd = g_write_fd.load();
  if (fd >= 0) {
    char byte = kSignalByte;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

void RestoreDefaultSignalsAfterFirst() { g_one_shot.store(true); }

void RestoreDefaultSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

SignalContext::SignalContext() : ctx_(core::Context::Background()) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // without a pipe, signals keep their default
  g_write_fd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  watcher_ = std::jthread([read_fd = pipe_[0], cancel = cancel_] {
    while (true) {
      char byte = 0;
      ssize_t n = ::read(read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kStopByte) return;
      cancel();
    }
  });
}

SignalContext::~SignalContext() { Stop(); }

void SignalContext::Stop() {
  // A second call, or a pipe that was never made, ends here.
  if (pipe_[1] < 0) return;
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // The handler must lose the descriptor before the close below, or a later signal could write to
  // a reused number.
  g_write_fd.store(-1);
  char byte = kStopByte;
  (void)!::write(pipe_[1], &byte, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  pipe_[0] = pipe_[1] = -1;
}

}  // namespace dovrik::cli
