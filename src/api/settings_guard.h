// What a caller on the remote listener (another device of the user) may not change in the
// settings. The rule: a remote caller may not change what the daemon runs (programs, power actions,
// plugins, updates, schedules), where it writes outside the download folders (folders, templates
// the page fills in, schemes that reach local files), what it opens to the network (the API's
// listeners, torrent ports and discovery, proxies, name servers, the services it contacts) or what
// it keeps of the user's data (trash, history, retention, log detail, the clipboard), nor weaken
// the safeguards the local user set (scanning, marks on downloaded files, credentials only over
// HTTPS). Everything else (speeds, connections, retries, the look of the interfaces, media
// preferences, browser capture) it may change. Organize categories and rules may change too, except
// for folders they newly name and post actions that run a program or open a file. The settings
// routes call these before they hand a change to the settings manager, so a refused change stores
// nothing. Pure functions of their arguments; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "apiutil/remote_guard.h"
#include "config/json_tree.h"
#include "core/error.h"
#include "core/settings.h"

namespace dovrik::api {

// The dotted paths a remote caller may not change, in the order they are checked; a path covers
// every member below it ("plugins", "network.dns").
std::span<const std::string_view> RemoteProtectedSettings();

// A change of a protected member from the remote listener: "<path> can only be changed from the
// local machine".
using apiutil::RemoteProtectedError;

// A command or open post action that a remote caller would add to an organize rule: "the
// \"<action>\" post action can only be configured from the local machine".
struct RemoteRuleActionError final : core::ErrorDetail {
  RemoteRuleActionError(std::string field_path, std::string action_type)
      : field(std::move(field_path)), action(std::move(action_type)) {}
  std::string field;   // "organize.rules[<i>].actions.postActions"
  std::string action;  // "command" or "open"
  std::string Message() const override;
};

// The value at a dotted path through nested objects; null when a step is missing or a value on
// the way is no object.
const config::JsonValue* LookupTree(const config::JsonValue& tree, std::string_view dotted_path);

// Absent, null, a number equal to zero, "", false, [] or an object of empty members. A number whose
// text does not read as one is not empty.
bool EmptyJSON(const config::JsonValue* value);
// Whether b holds what a holds: both empty; objects member by member (a member one side lacks must
// be empty on the other); lists of the same length element by element; otherwise equal kind and
// value, numbers by their exact text.
bool SameJSON(const config::JsonValue* a, const config::JsonValue* b);

// The first protected path whose values differ between the two trees; "" when none does.
std::string ProtectedChange(const config::JsonValue& current, const config::JsonValue& next);

// The settings a JSON tree describes, over a new record (members the tree leaves out keep the
// record's initial values). Malformed input: a validation error of "body", "invalid settings: ...".
[[nodiscard]] core::Result<core::Settings> SettingsFromTree(const config::JsonValue& tree);

// The first command or open action that next's organize rules hold and the current rule of the same
// identifier does not (same type, equal parameters; absent and empty parameters are equal), as a
// RemoteRuleActionError; none when every such action was there before.
[[nodiscard]] core::Result<void> CheckRemoteRules(const core::Settings& current,
                                                  const core::Settings& next);

// The first folder that next's organize categories or rules name and current does not hold at the
// same place, as a RemoteProtectedError on its field: a category's "dir" against the category of
// the same identifier, a rule's "actions.dir" and the "params.dir" of its move and extract actions
// against the rules of the same identifier. An empty folder names none and passes.
[[nodiscard]] core::Result<void> CheckRemoteFolders(const core::Settings& current,
                                                    const core::Settings& next);

// The remote rules for replacing the settings whole with next: a protected member whose value
// differs (RemoteProtectedError), then CheckRemoteFolders, then CheckRemoteRules.
[[nodiscard]] core::Result<void> CheckRemotePut(const core::Settings& current,
                                                const core::Settings& next);

// The remote rules for a JSON merge patch of current: a body that is no JSON object is a validation
// error of "body" ("a settings patch must be a JSON object"); then the protected members and the
// rules of the merged result, as for a replacement. A merged result that is no valid settings tree
// passes here: the settings manager refuses it with its own words.
[[nodiscard]] core::Result<void> CheckRemotePatch(const core::Settings& current,
                                                  std::string_view patch);

}  // namespace dovrik::api
