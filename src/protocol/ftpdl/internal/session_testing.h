// Test-only: an environment for FTP sessions over the real network factory (settings of the test's
// own, per-host slots counted), and opening a session to a link the way the downloader does.
#pragma once

#include <memory>
#include <string>

#include "core/settings.h"
#include "netx/factory.h"
#include "protocol/ftpdl/internal/session.h"
#include "support/counting_factory.h"

namespace dovrik::ftpdl {

class FtpTestEnv {
 public:
  FtpTestEnv() {
    settings.network.proxy.mode = "none";
    auto inner = netx::NewFactory(
        {.settings = [this] { return std::make_shared<const core::Settings>(settings); },
         .version = "test",
         .load_system_proxy = netx::NoSystemProxy});
    factory = std::make_shared<testsupport::CountingFactory>(inner);
    env.http = factory;
    env.settings = [this] { return std::make_shared<const core::Settings>(settings); };
  }
  FtpTestEnv(const FtpTestEnv&) = delete;
  FtpTestEnv& operator=(const FtpTestEnv&) = delete;

  // Parses url, resolves its login, connects. target_dial (may be empty) becomes the target's dial.
  core::Result<std::unique_ptr<Session>> Open(const std::string& url,
                                              const core::Context& ctx = core::Context::Background(),
                                              xfer::DialContextFunc target_dial = nullptr) {
    auto t = ParseTarget(url);
    if (!t) return core::Fail(t.error());
    t->dial = std::move(target_dial);
    auto auth = ResolveAuth(ctx, env, *t, "");
    if (!auth) return core::Fail(auth.error());
    return Session::Connect(ctx, env, *t, *auth, tls);
  }

  core::Settings settings = core::DefaultSettings("");
  std::shared_ptr<testsupport::CountingFactory> factory;
  core::Env env;
  SessionTLS tls{.sessions = std::make_shared<TLSSessionCache>()};
};

// Reads stream to its end: the bytes, and the error that ended it (ErrEOF for a clean end).
inline std::pair<std::string, core::Error> ReadToEnd(xfer::Stream& stream) {
  std::string got;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = stream.Read(buf);
    if (!n) return {got, n.error()};
    got.append(buf.data(), *n);
  }
}

}  // namespace dovrik::ftpdl
