// The services the engine hands to downloaders and finalizers, as small interfaces: the HTTP client
// factory (the network layer), the credential store and the secret cipher (security), the tool
// locator (the daemon, the command line and the media service), and bandwidth limiters (the network
// layer). Env bundles them for one run. Every implementation is called from many threads at once
// and must be safe for that. Operations that take a Context stop when it ends and return its error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/conn.h"
#include "core/context.h"
#include "core/credential.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json_fwd.h"
#include "core/log.h"

namespace dovrik::core {

// Defined elsewhere in core and only passed along here: the settings snapshot.
struct Settings;

// What a caller asks of an HTTP client.
struct ClientOptions {
  std::string proxy;         // "none"/"direct", "manual", "system" or a proxy URL; empty: the settings
  Duration timeout{0};       // limit of a whole request; 0: none
  bool no_redirect = false;  // do not follow redirects
  int max_redirects = 0;     // most redirects followed; 0 or less: 10
  bool disable_http2 = false;
  std::shared_ptr<HTTPTransport> custom_transport;  // used instead of the factory's own
};

// Gives back a connection slot; the first call releases, later calls do nothing.
using ReleaseFunc = std::function<void()>;

class HTTPClientFactory {
 public:
  virtual ~HTTPClientFactory() = default;
  // Takes one connection slot of host, waiting while none is free. The caller calls the release
  // function exactly once when done.
  virtual Result<ReleaseFunc> Acquire(const Context& ctx, std::string_view host) = 0;
  // A slot of host for a connection the caller can do without (a transfer's second and later
  // ones): none, without waiting, when no slot is free; while it is held, yield may be called
  // once from another thread when someone else waits for the host, and the holder then gives it
  // back soon. A factory without spare slots waits as Acquire does and never calls yield.
  virtual Result<std::optional<ReleaseFunc>> AcquireSpare(const Context& ctx, std::string_view host,
                                                          std::function<void()> yield) {
    (void)yield;
    auto slot = Acquire(ctx, host);
    if (!slot) return Fail(slot.error());
    return std::optional<ReleaseFunc>(std::move(*slot));
  }
  // A new HTTP client. Shared: the workers of one transfer may use one client together.
  virtual Result<std::shared_ptr<HTTPClient>> Client(const ClientOptions& options) = 0;
  // A raw connection made under the network settings (proxy, DNS) to address ("host:port").
  virtual Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, std::string_view network,
                                                    std::string_view address) = 0;
};

// Optional, asked of an HTTPClientFactory by a type test: a raw connection through a given proxy.
class ProxyDialer {
 public:
  virtual ~ProxyDialer() = default;
  virtual Result<std::unique_ptr<Conn>> DialContextProxy(const Context& ctx, std::string_view proxy,
                                                         std::string_view network,
                                                         std::string_view address) = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored credential, with its secret, that serves url's host among types (every type when
  // types is empty); no value when none does.
  virtual Result<std::optional<Credential>> FindForURL(
      const Context& ctx, std::string_view url, const std::vector<CredentialType>& types) = 0;
  // The credential with this identifier, with its secret.
  virtual Result<Credential> Get(const Context& ctx, std::string_view id) = 0;
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  // Waits until count bytes may pass; fails with the context's error when it ends first.
  virtual Result<void> WaitN(const Context& ctx, int64_t count) = 0;
};

// A limiter that never waits, for runs without a bandwidth manager: WaitN gives the context's
// error, none while it lives. Stateless.
class UnlimitedLimiter final : public Limiter {
 public:
  Result<void> WaitN(const Context& ctx, int64_t count) override;
};

class ToolLocator {
 public:
  virtual ~ToolLocator() = default;
  // The absolute path of an external tool's executable ("clamscan", "yt-dlp", "ffmpeg"), or an
  // error when it is not found.
  virtual Result<std::string> Path(std::string_view name) = 0;
};

class SecretCipher {
 public:
  virtual ~SecretCipher() = default;
  // The plain bytes of a sealed blob; fails for a blob that is damaged or was sealed with another
  // key.
  virtual Result<Bytes> Open(const Bytes& sealed) = 0;
  // A sealed blob of plain.
  virtual Result<Bytes> Seal(const Bytes& plain) = 0;
};

// The shared services of one run, given to downloaders, finalizers and probes. The services are
// shared by the daemon, the engine and every run in flight; whoever holds an Env keeps them alive,
// so a run that outlasts shutdown never reaches a freed service. Cheap to copy.
struct Env {
  std::shared_ptr<HTTPClientFactory> http;
  std::shared_ptr<CredentialStore> credentials;
  // The current settings snapshot, taken afresh on each use.
  std::function<std::shared_ptr<const Settings>()> settings;
  std::shared_ptr<ToolLocator> tools;
  Logger logger;  // default: drops everything
  std::string data_dir;
  std::string version;
};

}  // namespace dovrik::core
