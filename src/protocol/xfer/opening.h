// The steps the FTP and SFTP runs share around their own login and stat: the job check and the
// "connecting" phase first, the retries of the login under the settings' policy, then, once the
// protocol has found a file, its name and time in the task, the part file's name, the number of
// connections and the hand-over to the transfer engine.
//
// Stateless: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/task.h"
#include "protocol/xfer/conn.h"
#include "protocol/xfer/retry.h"
#include "protocol/xfer/state.h"

namespace dovrik::xfer {

// Whether a downloader of kind takes task: a task of that kind or of none whose trimmed URL parses
// with one of schemes (lower case; the URL's in any case).
bool TakesTask(const core::Task& task, core::Kind kind,
               std::initializer_list<std::string_view> schemes);

// Reports the "connecting" phase of a job with a task id, an HTTP client factory (the raw dialer)
// and a reporter; else internal "<proto>: incomplete job" (op "probe").
core::Result<void> BeginRun(const core::Job& job, std::string_view proto);

// Retry with the policy of env's settings (PolicyFromSettings with cap).
core::Result<void> RetryFromSettings(const core::Context& ctx, const core::Env& env, int64_t cap,
                                     const std::function<core::Result<void>()>& op,
                                     const RetryNote& note = nullptr);

// The file a protocol's run found at the link, and how to fetch it.
struct Opened {
  std::string proto;     // as Params
  std::string resource;  // as Params
  std::string host;      // as Params
  // The remote file's own name: reported as the task's name unless "", "/" or ".", and the part
  // file's name unless the task has one.
  std::string name;
  Remote remote;
  std::unique_ptr<Conn> first;
  DialFunc dial;
  int64_t default_connections = 0;  // the protocol's; 4 when 0 or less
  int64_t buffer_size = 0;
  core::StringMap meta;  // the protocol's own, already reported
};

// Reports the name and the modification time ("lastModified", also into the result's meta), then
// runs the transfer over as many connections as the task and the settings allow.
core::Result<core::JobResult> RunOpened(const core::Context& ctx, const core::Job& job,
                                        Opened opened);

}  // namespace dovrik::xfer
