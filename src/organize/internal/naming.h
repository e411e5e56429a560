// Naming: where a new download goes and what it is called (the organize preparer's work: category,
// folder, template, counters); after the transfer, before the payload is placed, the name it is
// placed under (the namer: a better name from the content, the template or the rule's template
// again); after the placement the organize finalizer's duplicate marks. Counters live in the store's
// key-value table, which serializes them, so this part holds no state and lock of its own and is
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/requests.h"
#include "core/settings.h"
#include "core/task.h"
#include "organize/internal/shared.h"

namespace dovrik::organize {

class Naming {
 public:
  explicit Naming(const Shared& shared) : s_(shared) {}
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;

  // The number the next task added to folder gets from its counter: only read (preview) or taken.
  [[nodiscard]] core::Result<int64_t> NextCounter(const core::Context& ctx,
                                                  const std::string& folder, bool preview);

  // Decides category, folder and name of a new task (the preparer's work); with preview the
  // counters are only read. request may be null. Fails only when a counter cannot be taken.
  [[nodiscard]] core::Result<void> Prepare(const core::Context& ctx, core::Task& task,
                                           const core::AddRequest* request, bool preview);

  // The name the single payload at file is placed under (the namer's work), from the task's name
  // as the downloader gave it and what the file holds; the notes and warnings of the change are
  // recorded on task. Never fails: a payload that cannot be read keeps the name.
  core::NameChoice ChooseName(core::Task& task, const std::string& file,
                              const std::shared_ptr<core::Reporter>& report);

  // The organize finalizer's work; fails only with a cancelled context.
  [[nodiscard]] core::Result<void> FinalizeNames(const core::Context& ctx, core::Task& task,
                                                 core::FinalizeContext& fc);

 private:
  void Dedupe(const core::Context& ctx, core::Task& task, core::FinalizeContext& fc);
  // The extension HTTP gives mime_type, unless a file of that extension would be a program.
  std::string ContentTypeExt(std::string_view mime_type) const;
  // The task's template applied again to name with its stored time and counter; empty for none.
  std::string ReapplyTemplate(const core::Task& task, const std::string& name,
                              const core::Settings& s) const;

  const Shared& s_;
};

}  // namespace dovrik::organize
