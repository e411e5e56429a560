// The torrent feature's preparer: what an add of a torrent file or a magnet link can tell at once
// is refused then, with the reason, instead of failing the task later; and a torrent file gives the
// new task its name (unless the client chose one), its size and its files. A .torrent URL is not
// fetched here. Holds no state beyond the settings getter: safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/contracts.h"
#include "core/settings.h"

namespace dovrik::torrent {

class AddPreparer final : public core::Preparer {
 public:
  using SettingsFunc = std::function<std::shared_ptr<const core::Settings>()>;
  explicit AddPreparer(SettingsFunc settings) : settings_(std::move(settings)) {}

  std::string Name() const override { return "torrent"; }
  int Order() const override;
  // Tasks of kind torrent only. Errors: ValidationErrors on "torrentFile" (the file does not
  // decode, or its paths are unsafe, or it has no v1 hash) and on "url" (a magnet link that names
  // no torrent), with the decoder's message.
  core::Result<void> Prepare(const core::Context& ctx, core::Task& task,
                             const core::AddRequest* request) override;

 private:
  const SettingsFunc settings_;
};

}  // namespace dovrik::torrent
