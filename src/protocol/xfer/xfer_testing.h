// Test helpers of the transfer engine: an in-process server of generated content whose
// connections can be scripted per stream (resets, stalls, wrong bytes, waits for an event,
// refused logins), and a reporter that keeps what it is told. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/classify.h"
#include "core/contracts.h"
#include "protocol/xfer/conn.h"
#include "protocol/xfer/retry.h"
#include "support/generated_content.h"
#include "support/recording_reporter.h"

namespace dovrik::xfer::testing {

// How one stream behaves.
struct StreamPlan {
  int64_t reset_after = -1;     // bytes served before the connection is reset
  bool stall = false;           // the first read blocks until the connection is aborted
  int64_t poison_from = -1;     // bytes served from this offset on are wrong
  bool from_zero = false;       // the offset is ignored
  std::function<void()> before_read;  // runs before the first read (may wait for an event)
};

struct OpenRecord {
  int login = 0;
  int64_t offset = 0;
  std::vector<int64_t> ends;  // what SetEnd told the stream, in order
};

class FakeServer : public std::enable_shared_from_this<FakeServer> {
 public:
  FakeServer(uint64_t seed, int64_t size) : seed_(seed), size_(size) {}

  // Decides each stream; login numbers count from 1, opens from 1 over the whole server.
  std::function<StreamPlan(int login, int open, int64_t offset)> plan;
  // More concurrent logins than this are refused like an FTP server does (0: no limit).
  int max_logins = 0;
  // Largest piece one read returns.
  size_t piece = 65536;

  DialFunc Dialer();

  std::vector<OpenRecord> Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  int Logins() {
    std::lock_guard lock(mu_);
    return logins_;
  }
  int Refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // Waits (bounded) until pred holds over the opens seen so far and the ends told to them.
  bool WaitOpens(const std::function<bool(const std::vector<OpenRecord>&)>& pred,
                 std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(opens_); });
  }
  // Waits (bounded) until n logins have been refused.
  bool WaitRefused(int n, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return refused_ >= n; });
  }
  int64_t Size() const { return size_; }
  uint64_t Seed() const { return seed_; }

 private:
  friend class FakeConn;
  friend class FakeStream;
  const uint64_t seed_;
  const int64_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OpenRecord> opens_;
  int logins_ = 0;
  int live_ = 0;
  int refused_ = 0;
};

class FakeConn final : public Conn {
 public:
  FakeConn(std::shared_ptr<FakeServer> server, int login)
      : server_(std::move(server)), login_(login) {}
  ~FakeConn() override { (void)Close(); }
  void Abort() override {
    std::lock_guard lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  core::Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    std::lock_guard lock(server_->mu_);
    --server_->live_;
    return {};
  }
  core::Result<std::unique_ptr<Stream>> Open(const core::Context&, int64_t offset) override;

  bool Aborted() {
    std::lock_guard lock(mu_);
    return aborted_;
  }
  // Blocks until aborted (bounded, so a broken engine fails the test instead of hanging it).
  void WaitAborted() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return aborted_; });
  }

 private:
  std::shared_ptr<FakeServer> server_;
  const int login_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool aborted_ = false;
};

inline core::Error ResetError() { return core::SysErr("read", ECONNRESET); }
inline core::Error AbortedError() { return core::ErrNetClosed; }

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeServer> server, FakeConn* conn, int64_t offset, StreamPlan plan,
             size_t open)
      : server_(std::move(server)), conn_(conn), pos_(offset), plan_(std::move(plan)),
        open_(open) {}
  core::Result<void> Close() override { return {}; }
  void SetEnd(int64_t end) override {
    std::lock_guard lock(server_->mu_);
    server_->opens_[open_].ends.push_back(end);
    server_->cv_.notify_all();
  }
  core::Result<size_t> Read(std::span<char> buf) override {
    if (first_) {
      first_ = false;
      if (plan_.before_read) plan_.before_read();
      if (plan_.stall) {
        conn_->WaitAborted();
        return core::Fail(AbortedError());
      }
    }
    if (conn_->Aborted()) return core::Fail(AbortedError());
    if (plan_.reset_after >= 0 && served_ >= plan_.reset_after) return core::Fail(ResetError());
    if (pos_ >= server_->Size()) return core::Fail(core::ErrEOF);
    int64_t n = std::min<int64_t>({static_cast<int64_t>(buf.size()),
                                   static_cast<int64_t>(server_->piece), server_->Size() - pos_});
    if (plan_.reset_after >= 0) n = std::min(n, plan_.reset_after - served_);
    std::string bytes = testsupport::GeneratedBytes(server_->Seed(), pos_, n);
    for (int64_t i = 0; i < n; ++i) {
      if (plan_.poison_from >= 0 && pos_ + i >= plan_.poison_from) bytes[i] = ~bytes[i];
    }
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    pos_ += n;
    served_ += n;
    return static_cast<size_t>(n);
  }

 private:
  std::shared_ptr<FakeServer> server_;
  FakeConn* conn_;
  int64_t pos_;
  int64_t served_ = 0;
  StreamPlan plan_;
  size_t open_;  // its record in the server's opens
  bool first_ = true;
};

inline core::Result<std::unique_ptr<Stream>> FakeConn::Open(const core::Context&, int64_t offset) {
  if (Aborted()) return core::Fail(AbortedError());
  StreamPlan plan;
  size_t index;
  {
    std::lock_guard lock(server_->mu_);
    index = server_->opens_.size();
    server_->opens_.push_back({.login = login_, .offset = offset});
    int open = static_cast<int>(server_->opens_.size());
    server_->cv_.notify_all();
    if (server_->plan) plan = server_->plan(login_, open, offset);
  }
  if (plan.from_zero) offset = 0;
  return std::unique_ptr<Stream>(
      std::make_unique<FakeStream>(server_, this, offset, std::move(plan), index));
}

inline DialFunc FakeServer::Dialer() {
  auto self = shared_from_this();
  return [self](const core::Context& ctx) -> core::Result<std::unique_ptr<Conn>> {
    if (auto err = ctx.Err()) return core::Fail(err);
    std::lock_guard lock(self->mu_);
    if (self->max_logins > 0 && self->live_ >= self->max_logins) {
      ++self->refused_;
      self->cv_.notify_all();
      auto te = core::NewError(core::ErrorKind::kRateLimited, "connect",
                               "421 Too many connections (8) from this IP");
      return core::Fail(core::Join({core::Error(te), ErrConnLimit}));
    }
    ++self->live_;
    int login = ++self->logins_;
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(self, login));
  };
}

using testsupport::RecordingReporter;

// A network factory whose raw dials are noted ("direct <address>") and fail with "stop"; it has
// no HTTP clients.
class PlainFactory : public core::HTTPClientFactory {
 public:
  core::Result<core::ReleaseFunc> Acquire(const core::Context&, std::string_view) override {
    return core::ReleaseFunc([] {});
  }
  core::Result<std::shared_ptr<core::HTTPClient>> Client(const core::ClientOptions&) override {
    return core::Fail(core::Error::New("no clients"));
  }
  core::Result<std::unique_ptr<core::Conn>> DialContext(const core::Context&, std::string_view,
                                                        std::string_view address) override {
    seen.push_back("direct " + std::string(address));
    return core::Fail(core::Error::New("stop"));
  }
  std::vector<std::string> seen;
};

}  // namespace dovrik::xfer::testing
