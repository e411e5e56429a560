// The listener: its acceptor, its connections and the limits on them, on one I/O thread.
#pragma once

#include "api/internal/beast_conn.h"
#include "api/internal/http_listener.h"
#include "api/internal/worker_pool.h"

namespace dovrik::api::beastio {

class BeastListener final : public HTTPListener {
 public:
  explicit BeastListener(ListenerOptions options)
      : options_(std::move(options)),
        acceptor_(ioc_),
        retry_(ioc_),
        workers_(options_.max_workers),
        work_(asio::make_work_guard(ioc_)) {
    io_thread_ = std::jthread([this] { RunIO(); });
  }
  ~BeastListener() override {
    Close();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return conns_.empty(); });
    }
    workers_.Stop();
    work_.reset();
    ioc_.stop();
    io_thread_ = {};
  }

  core::Result<void> Bind(const std::string& host, int port) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return core::Fail(core::Errorf("listen tcp {}:{}: {}", host, port, ec.message()));
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Fail(core::Errorf("listen tcp {}:{}: {}", host, port, ec.message()));
    port_ = acceptor_.local_endpoint().port();
    return {};
  }

  int Port() const override { return port_; }

  core::Result<void> Serve() override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || acceptor_closed_) return core::Fail(ErrServerClosed);
    }
    asio::post(ioc_, [this] { AcceptNext(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return acceptor_closed_; });
    return core::Fail(failure_ ? failure_ : ErrServerClosed);
  }

  core::Result<void> Shutdown(const core::Context& ctx) override {
    StopAccepting();
    asio::post(ioc_, [this] {
      for (auto& c : Snapshot()) c->Retire();
    });
    // Registered before mu_ is taken: an ended ctx runs the callback at once, on this thread.
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The port is free once Shutdown returns.
    auto done = [&] { return conns_.empty() && acceptor_closed_; };
    cv_.wait(lock, [&] { return done() || ctx.IsDone(); });
    if (!done()) return core::Fail(ctx.Err());
    return {};
  }

  void Close() override {
    StopAccepting();
    asio::post(ioc_, [this] {
      for (auto& c : Snapshot()) {
        c->Retire();
        c->CloseSocket();
      }
    });
  }

  const ListenerOptions& options() const { return options_; }
  asio::io_context& ioc() { return ioc_; }
  WorkerPool& workers() { return workers_; }

  // Called by each connection.
  void Register(Conn* c) {
    std::lock_guard lock(mu_);
    conns_.push_back(c);
  }
  void Unregister(Conn* c) {
    std::lock_guard lock(mu_);
    conns_.remove(c);
    cv_.notify_all();
  }
  // I/O thread: a socket was closed; a connection that waited for room starts.
  void SocketClosed() {
    --open_;
    if (!parked_) return;
    std::shared_ptr<Conn> next = std::move(parked_);
    if (Closing()) return;
    next->Start();
    AcceptNext();
  }
  // I/O thread: a TLS handshake begins; the oldest unfinished one goes when too many are.
  void HandshakeStarted(Conn* self) {
    size_t handshakes = 0;
    std::shared_ptr<Conn> oldest;
    for (auto& c : Snapshot()) {
      if (c.get() == self || c->phase() != Phase::kHandshake) continue;
      ++handshakes;
      if (!oldest || c->serial() < oldest->serial()) oldest = c;
    }
    if (handshakes >= kMaxHandshakes && oldest) oldest->CloseSocket();
  }

 private:
  void RunIO() {
    while (true) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        // The operation that threw is dropped, which ends its connection; the others go on.
        options_.log.Warn("api: connection failed", {{"error", std::string(e.what())}});
      }
    }
  }
  bool Closing() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The connections alive now; I/O thread or any.
  std::vector<std::shared_ptr<Conn>> Snapshot() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu_);
    for (Conn* c : conns_) {
      if (auto held = c->weak_from_this().lock()) out.push_back(std::move(held));
    }
    return out;
  }
  void StopAccepting() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    asio::post(ioc_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      std::lock_guard lock(mu_);
      acceptor_closed_ = true;
      cv_.notify_all();
    });
  }
  // Failures of accept that say nothing about the listening socket: running out of descriptors
  // or memory, and a connection that failed before it was taken.
  static bool PassingAcceptFailure(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
      case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPERM:
      case EPROTO: case EAGAIN: case EINTR: case ETIMEDOUT: case ENETDOWN: case ENETUNREACH:
      case EHOSTDOWN: case EHOSTUNREACH: case ENONET: case ENOPROTOOPT: case EOPNOTSUPP:
        return true;
      default:
        return false;
    }
  }
  // I/O thread. Past the connection limit a connection that is not being served makes room, the
  // one waiting longest first; when every one is being served, the new one waits (and accepting
  // with it) until one closes.
  void AcceptNext() {
    if (Closing()) return;
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) {
        if (Closing() || ec == asio::error::operation_aborted) return;
        if (!PassingAcceptFailure(ec)) return EndServing(ec);
        // Out of descriptors and the like: a record and another try, never the end of serving.
        auto now = std::chrono::steady_clock::now();
        if (now - last_accept_warning_ >= std::chrono::seconds(10)) {
          last_accept_warning_ = now;
          options_.log.Warn("api: cannot accept a connection", {{"error", ec.message()}});
        }
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](error_code e) {
          if (!e) AcceptNext();
        });
        return;
      }
      ++open_;
      auto conn = std::make_shared<Conn>(*this, std::move(socket), ++serial_);
      if (options_.max_conns > 0 && open_ > options_.max_conns) {
        std::shared_ptr<Conn> oldest;
        for (auto& c : Snapshot()) {
          if (c == conn || (c->phase() != Phase::kWaiting && c->phase() != Phase::kHandshake)) {
            continue;
          }
          if (!oldest || c->serial() < oldest->serial()) oldest = c;
        }
        if (!oldest) {
          parked_ = std::move(conn);
          return;
        }
        oldest->CloseSocket();
      }
      conn->Start();
      AcceptNext();
    });
  }
  // I/O thread: the listening socket is broken; Serve gives the failure.
  void EndServing(const error_code& ec) {
    error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard lock(mu_);
    failure_ = core::Errorf("accept: {}", ec.message());
    acceptor_closed_ = true;
    cv_.notify_all();
  }

  ListenerOptions options_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  int port_ = 0;

  std::mutex mu_;  // guards conns_, closed_, acceptor_closed_ and failure_
  std::condition_variable cv_;
  std::list<Conn*> conns_;
  bool closed_ = false;
  bool acceptor_closed_ = false;
  core::Error failure_;  // why accepting ended, when not closed
  // I/O thread only.
  size_t open_ = 0;  // sockets open
  std::shared_ptr<Conn> parked_;  // accepted past the limit, waits for room
  uint64_t serial_ = 0;
  std::chrono::steady_clock::time_point last_accept_warning_{};

  WorkerPool workers_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread io_thread_;  // last: stopped first
};

}  // namespace dovrik::api::beastio
