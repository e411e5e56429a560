// The WebDAV downloader: the engine's plug-in for webdav://, webdavs://, dav:// and davs:// links
// (and http(s) links of tasks of kind "webdav"). It settles the credential, asks the server with
// one PROPFIND what stands at the URL, refuses collections, and hands the file to the HTTP transfer
// as one source: its plain URL with a Basic credential as user information, or a hook that adds
// the Bearer header. A server without PROPFIND is downloaded as plain HTTP.
//
// Thread-safety: read-only after construction; probes and runs may overlap.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/contracts.h"
#include "core/error.h"
#include "core/url.h"
#include "protocol/httpdl/options.h"

namespace dovrik::webdav {

struct Options {
  std::shared_ptr<core::Downloader> http;  // none: a new HTTP downloader with empty options
  core::Duration stat_timeout{0};          // 0 or less: 30 s
  core::Duration list_timeout{0};          // 0 or less: 120 s
};

// A parsed WebDAV URL: the transport URL (no user information or fragment, path "/" when empty)
// and the user information as written.
struct Target {
  core::URL http;
  std::optional<core::Userinfo> user;
};

// Refusals: invalid_input, op "probe".
core::Result<Target> ParseURL(std::string_view text);

// Adds the bearer value to requests for host over https, and over plain http only when the final
// URL was not https and credentials may go over plain HTTP. Never fails.
httpdl::PrepareHook Authorizer(const core::Env& env, std::string host, bool final_https,
                               std::string value);

class Downloader final : public core::Downloader {
 public:
  explicit Downloader(Options opts = {});

  bool CanHandle(const core::Task& task) const override;
  // "webdav".
  std::string Name() const override;
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& request) override;
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

}  // namespace dovrik::webdav
