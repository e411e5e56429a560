// The plugin roles the engine calls: one downloader per protocol plugin ("plugin:<id>"), the task
// preparer "plugins" (order 100) that picks the protocol plugin of a task of kind plugin, and the
// finalizer "plugins" (order 700) that hands finished tasks to post-processing plugins. Each holds
// the host weakly and looks its plugin up on every use, so a reload is seen at once; all are
// thread-safe. EngineRoles, a member of the host, hands them out.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts.h"
#include "feature/stage_orders.h"
#include "plugin/internal/resolvers.h"

namespace dovrik::plugin {

class Host;

inline constexpr size_t kMaxResultFiles = 10000;

// The scheme of url lower-cased when it matches [a-z][a-z0-9+.-]{0,31}, else "".
std::string URLScheme(std::string_view url);
// The name a plugin download starts with: the last path element, else the host, else the opaque
// part, sanitized; "download" when the URL does not parse.
std::string NameFromURL(std::string_view url);
// The checked output list of a post-processor: every path a regular file inside dir (absolute ones
// made relative first), in order, duplicates kept; one bad path refuses all.
core::Result<std::vector<std::string>> ValidateOutputs(const std::string& dir,
                                                       const std::vector<std::string>& paths);

class PluginDownloader final : public core::Downloader {
 public:
  PluginDownloader(std::weak_ptr<Host> host, std::string id);
  bool CanHandle(const core::Task& task) const override;
  std::string Name() const override { return "plugin:" + id_; }
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& request) override;
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override;

 private:
  bool Handles(const Host& host, std::string_view url, std::string_view requested) const;
  core::Result<core::JobResult> Check(const core::Job& job, const std::vector<std::string>& files);
  core::Error FailureError(std::string text, bool retryable = false, core::Error cause = {}) const;

  std::weak_ptr<Host> host_;
  const std::string id_;
};

class PluginPreparer final : public core::Preparer {
 public:
  explicit PluginPreparer(std::weak_ptr<Host> host) : host_(std::move(host)) {}
  std::string Name() const override { return "plugins"; }
  int Order() const override { return feature::kPluginPreparerOrder; }
  core::Result<void> Prepare(const core::Context& ctx, core::Task& task,
                             const core::AddRequest* request) override;

 private:
  std::weak_ptr<Host> host_;
};

class PluginFinalizer final : public core::Finalizer {
 public:
  explicit PluginFinalizer(std::weak_ptr<Host> host) : host_(std::move(host)) {}
  core::Result<void> Finalize(const core::Context& ctx, core::Task& task,
                              core::FinalizeContext& fc) override;
  std::string Name() const override { return "plugins"; }
  int Order() const override { return feature::kPluginFinalizerOrder; }

 private:
  std::weak_ptr<Host> host_;
};

// The roles of one host, and the resolution of a URL without a task. Thread-safe; mu_ guards the
// downloader slots and is held only for their map, never while calling the host.
class EngineRoles {
 public:
  explicit EngineRoles(Host& host) : host_(host) {}
  EngineRoles(const EngineRoles&) = delete;
  EngineRoles& operator=(const EngineRoles&) = delete;

  // One downloader per plugin whose manifest claims a scheme, in id order; the same object for an
  // id on every call, also across reloads.
  std::vector<std::shared_ptr<PluginDownloader>> Downloaders();
  std::shared_ptr<core::Preparer> Preparer();
  std::shared_ptr<core::Finalizer> Finalizer();
  // The plugin that may download scheme: preferred when given (and then no other), else the first
  // granted "protocol:<scheme>" in id order; "" when none.
  std::string ProtocolPlugin(std::string_view scheme, std::string_view preferred) const;
  // Resolves url without a task through the first resolver that answers with items.
  [[nodiscard]] core::Result<std::vector<ResolvedItem>> Resolve(const core::Context& ctx,
                                                                const std::string& url,
                                                                const core::StringMap& headers) {
    return ResolveURL(host_, ctx, url, headers);
  }

 private:
  Host& host_;
  std::mutex mu_;  // guards dls_
  std::map<std::string, std::shared_ptr<PluginDownloader>> dls_;
};

}  // namespace dovrik::plugin
