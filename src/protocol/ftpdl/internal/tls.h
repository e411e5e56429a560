// TLS for FTP sessions: the client configuration of a session (verification always on, the link's
// host as server name, TLS 1.2 at least, the custom CA file), a cache of client sessions shared by
// every session of one downloader, and a TLS client over any connection (a proxy tunnel, a
// buffered connection), whose handshake waits for its first use: an FTP server starts the TLS of a
// data connection only after it has answered the retrieval command.
//
// Threads: the cache is safe for concurrent use. A TLSConn is used by one thread at a time; its
// SetDeadline and Close may come from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/conn.h"
#include "core/context.h"
#include "core/error.h"
#include "core/settings.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace dovrik::ftpdl {

using TLSSessionPtr = std::shared_ptr<SSL_SESSION>;

// Client TLS sessions by key, the least recently used dropped past capacity.
class TLSSessionCache {
 public:
  explicit TLSSessionCache(size_t capacity = 64) : capacity_(capacity > 0 ? capacity : 1) {}
  TLSSessionPtr Get(const std::string& key);
  void Put(const std::string& key, TLSSessionPtr session);
  size_t Size();

 private:
  using Item = std::pair<std::string, TLSSessionPtr>;
  size_t capacity_;
  std::mutex mu_;  // guards order_ and index_
  std::list<Item> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Item>::iterator> index_;
};

struct TLSConfig {
  std::shared_ptr<SSL_CTX> ctx;
  std::string server_name;
  std::shared_ptr<TLSSessionCache> sessions;  // never null
  std::string cache_key;                      // where the control connection's sessions go
};

// The configuration of a session to host (cache_key names the server, "host:port"): base when
// given, else the system roots plus network.customCaFile when that is set. Errors are tls task
// errors of op "connect": "cannot read the custom CA file", "the custom CA file contains no
// certificate". A null cache gets one of its own.
core::Result<TLSConfig> MakeTLSConfig(const core::Settings& settings, std::shared_ptr<SSL_CTX> base,
                                      std::shared_ptr<TLSSessionCache> cache,
                                      std::string server_name, std::string cache_key);

// A TLS client over raw. Sessions the server hands out (after the handshake with TLS 1.3) go to
// on_session.
class TLSConn final : public core::Conn {
 public:
  using SessionFunc = std::function<void(TLSSessionPtr)>;
  // resume (may be null) is offered to the server.
  static core::Result<std::unique_ptr<TLSConn>> New(core::ConnPtr raw, const TLSConfig& cfg,
                                                    TLSSessionPtr resume, SessionFunc on_session);
  ~TLSConn() override;

  // Runs the handshake now, bounded by ctx (deadline and cancellation). Once; Read and Write run
  // it too when nobody did.
  core::Result<void> Handshake(const core::Context& ctx);
  bool Resumed() const;

  core::Result<size_t> Read(std::span<char> buf) override;
  core::Result<size_t> Write(std::span<const char> buf) override;
  void SetDeadline(std::optional<core::SteadyTime> d) override { raw_->SetDeadline(d); }
  void Close() override { raw_->Close(); }
  int Fd() const override { return raw_->Fd(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }

  struct Impl;

 private:
  TLSConn() = default;
  core::Result<void> EnsureHandshake();
  core::Error TLSCallError(int rc, std::string_view op);
  void NoteSession();

  core::ConnPtr raw_;
  std::unique_ptr<Impl> impl_;
  SessionFunc on_session_;
  bool handshaken_ = false;
  core::Error handshake_err_;
  SSL_SESSION* last_session_ = nullptr;  // the session last handed to on_session_ (not owned)
};

}  // namespace dovrik::ftpdl
