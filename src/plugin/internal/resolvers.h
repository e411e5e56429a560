// The resolvers: plugins granted "resolve" that turn an added task's URL into what is really to be
// downloaded (a URL, a name, mirrors, headers, a checksum). Called by the preparer "plugins" for
// every task not of kind plugin, in id order, each receiving the URL the previous one left; and by
// Host::Resolve without a task. What a resolver returns is checked before it touches a task, and a
// move to another origin drops the task's session data. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/requests.h"
#include "core/task.h"

namespace dovrik::plugin {

class Host;

inline constexpr size_t kMaxResolvedItems = 1000;

struct ResolvedItem {
  std::string url;
  std::string name;
  core::StringMap headers;
  std::vector<std::string> mirrors;
  std::optional<core::Checksum> checksum;
};

// Runs the resolvers over task (Prepare's step for tasks not of kind plugin).
core::Result<void> ResolveTask(Host& host, const core::Context& ctx, core::Task& task,
                               const core::AddRequest* request);
// The items of the first resolver that answers for url, checked; none when no resolver answers.
core::Result<std::vector<ResolvedItem>> ResolveURL(Host& host, const core::Context& ctx,
                                                   const std::string& url,
                                                   const core::StringMap& headers);

// Whether the move from old_url to new_url keeps the origin (http -> https on a host does, https ->
// http does not).
bool SameOrigin(const std::string& old_url, const std::string& new_url);
// new_url with old_url's user information when it has none of its own.
std::string CarryUserinfo(const std::string& old_url, const std::string& new_url);
// Drops the task's cookies, secret headers (a Referer stays), sensitive option headers and
// credential; whether anything was dropped.
bool DropSessionData(core::Task& task);

}  // namespace dovrik::plugin
