/*
 * Ties the program to an XDG desktop by writing desktop entries and default lines in
 * mimeapps.list, and tells what is switched on by reading those same files back. Status compares
 * the Exec lines on disk with the ones the current options would give, and Apply turns the
 * difference between two states into single changes. What must survive until a switch-off, such as
 * the defaults that were replaced, is kept as extra keys inside the entries themselves. The order
 * of writes therefore matters: an entry is written before the defaults it remembers are replaced,
 * and removed after they are back.
 */
#include "desktop/internal/registrations.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/text.h"
#include "desktop/internal/integration_state.h"

namespace dovrik::desktop {

struct XdgRegistrations::Association {
  std::string_view key;
  std::string_view entry;  // our desktop entry's file name
  std::string_view comment;
  // The order counts: the defaults saved under kPreviousKey are matched to these types by
  // position, so reordering them would hand a saved default back to the wrong type.
  std::vector<std::string> mime_types;
  std::string_view field;  // %u for links, %f for files
  bool ownership;          // a default is saved only when the entry was not ours already
};

namespace {

constexpr std::string_view kEntryGroup = "[Desktop Entry]";
constexpr std::string_view kDefaultsGroup = "[Default Applications]";
// Marks an entry as ours even when its Exec line no longer matches, for instance after the program
// has moved.
constexpr std::string_view kManagedKey = "X-Dovrik-Managed";
constexpr std::string_view kPreviousKey = "X-Dovrik-Previous-Default";
// Names the program that SetContextMenu wrote as the default for text files, so that switching off
// can tell its own line from one the user set.
constexpr std::string_view kPinnedKey = "X-Dovrik-Pinned-Default";
constexpr std::string_view kCacheGroup = "[MIME Cache]";
constexpr std::string_view kTextType = "text/plain";
constexpr std::string_view kContextMenuEntry = "dovrik-import-links.desktop";
constexpr std::string_view kAutostartEntry = "dovrik.desktop";

const std::vector<XdgRegistrations::Association>& Associations() {
  static const std::vector<XdgRegistrations::Association> table = {
      {kMagnetKey, "dovrik-magnet.desktop", "Magnet link", {"x-scheme-handler/magnet"}, "%u", true},
      {kDovrikKey, "dovrik-dovrik.desktop", "Dovrik link", {"x-scheme-handler/dovrik"}, "%u", true},
      {kTorrentKey,
       "dovrik-torrent.desktop",
       "Torrent file",
       {"application/x-bittorrent"},
       "%f",
       false},
      {kMetalinkKey,
       "dovrik-metalink.desktop",
       "Metalink file",
       {"application/metalink+xml", "application/metalink4+xml"},
       "%f",
       false},
  };
  return table;
}

// The text is one single group, so a caller may append further keys at its end, as SetContextMenu
// does.
std::string EntryText(std::string_view name, std::string_view comment, const std::string& exec,
                      const std::vector<std::string>& mime_types, bool hidden,
                      const std::vector<std::string>& previous) {
  std::string text = fmt::format("{}\nType=Application\nName={}\n", kEntryGroup, name);
  if (!comment.empty()) text += fmt::format("Comment={}\n", comment);
  text += fmt::format("Exec={}\n", exec);
  if (hidden) text += "NoDisplay=true\n";
  if (!mime_types.empty()) text += fmt::format("MimeType={};\n", fmt::join(mime_types, ";"));
  text += fmt::format("{}=true\n", kManagedKey);
  bool saved = false;
  // The key is left out when there is nothing to put back. Once one default is saved, the empty
  // ones are encoded too, which keeps each at the position of its MIME type.
  for (const std::string& p : previous) saved = saved || !p.empty();
  if (saved) text += fmt::format("{}={}\n", kPreviousKey, EncodeList(previous));
  return text;
}

// Splits a colon-separated search path and keeps its order: "/a::b:/c" gives "/a" and "/c". The
// fallback stands in for an empty list only, not for one whose folders were all ignored.
std::vector<std::string> SplitDirs(std::string_view list, std::string_view fallback) {
  if (list.empty()) list = fallback;
  std::vector<std::string> dirs;
  while (!list.empty()) {
    std::string_view dir = list.substr(0, list.find(':'));
    // The last folder has no colon after it, so the length is capped; remove_prefix past the end
    // is undefined.
    list.remove_prefix(std::min(list.size(), dir.size() + 1));
    // Relative folders are ignored, as the base directory rules ask.
    if (dir.starts_with('/')) dirs.emplace_back(dir);
  }
  return dirs;
}

}  // namespace

// Used for the home folder as well as for programs, since both end up in an Exec line. A line
// break would end that line early, and a percent sign starts a field code there.
core::Result<void> CheckExecutable(const std::string& path) {
  if (path.empty()) {
    return core::Fail(
        core::Annotate(core::ErrFeatureNotAvailable, "the Dovrik executable path is unknown"));
  }
  if (!path.starts_with('/'))
    return core::Fail(core::InvalidError("executable", "must be an absolute path"));
  // Taken as unsigned char so that the bytes of a UTF-8 name, 0x80 and above, are not negative
  // where char is signed and so do not count as control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '%') {
      return core::Fail(core::InvalidError("executable", "contains a forbidden character"));
    }
  }
  return {};
}

XdgRegistrations::XdgRegistrations(XdgOptions options) : o_(std::move(options)) {}

// The start of the command that HandleExec and AutostartExec build on. Its text must come out the
// same for the same options, because Status finds our entries by comparing whole Exec lines.
core::Result<std::string> XdgRegistrations::ProgramExec() const {
  if (auto r = CheckExecutable(o_.executable); !r) return core::Fail(r.error());
  std::string exec = ExecArgument(o_.executable);
  if (o_.home.empty()) return exec;
  // Without the folder, what the desktop starts would use the user's other folders.
  if (auto r = CheckExecutable(o_.home); !r) return core::Fail(core::Wrap(r.error(), "home"));
  return exec + " --home " + ExecArgument(o_.home);
}

// Gives for instance "/opt/dovrik handle -- %u". By convention "--" ends the options, so a file
// name that begins with a dash is still taken as an argument. Without a usable program or home
// path there is no value, and Status then leaves the switches as they are by default.
std::optional<std::string> XdgRegistrations::HandleExec(std::string_view field) const {
  auto program = ProgramExec();
  if (!program) return std::nullopt;
  return fmt::format("{} handle -- {}", *program, field);
}

core::Result<std::string> XdgRegistrations::AutostartExec() const {
  if (!o_.desktop_executable.empty()) {
    if (auto r = CheckExecutable(o_.desktop_executable); !r) return core::Fail(r.error());
    return fmt::format("{} --autostart", ExecArgument(o_.desktop_executable));
  }
  auto program = ProgramExec();
  if (!program) return core::Fail(program.error());
  return *program + " daemon --background";
}

std::string XdgRegistrations::EntryPath(std::string_view file) const {
  return core::JoinFilePath(core::JoinFilePath(o_.data_home, "applications"), file);
}

std::string XdgRegistrations::MimeAppsPath() const {
  return core::JoinFilePath(o_.config_home, "mimeapps.list");
}

// A missing file and a failed read both come back as empty text. That is enough for looking things
// up, but code that rewrites mimeapps.list reads the store directly, so that it can stop on a
// failure.
std::string XdgRegistrations::Read(const std::string& path) const {
  auto text = o_.store->Read(path);
  return text && *text ? **text : std::string();
}

// "ubuntu:GNOME" gives "ubuntu" and "gnome", in lower case because the names of the
// desktop-specific lists are written that way.
std::vector<std::string> XdgRegistrations::Desktops() const {
  std::vector<std::string> names;
  std::string_view desktops = o_.current_desktop;
  while (!desktops.empty()) {
    std::string_view name = desktops.substr(0, desktops.find(':'));
    desktops.remove_prefix(std::min(desktops.size(), name.size() + 1));
    if (!name.empty()) names.push_back(core::AsciiLower(name));
  }
  return names;
}

// Highest precedence first: for the desktop "GNOME" that is gnome-mimeapps.list, then
// mimeapps.list.
std::vector<std::string> XdgRegistrations::MimeAppsLists() const {
  std::vector<std::string> lists;
  for (const std::string& desktop : Desktops()) lists.push_back(desktop + "-mimeapps.list");
  lists.emplace_back("mimeapps.list");
  return lists;
}

// The user's own folder must stay first: SetAssociation skips index 0 to look at the system
// folders alone.
std::vector<std::string> XdgRegistrations::AppDirs() const {
  std::vector<std::string> dirs = {core::JoinFilePath(o_.data_home, "applications")};
  for (const std::string& dir : SplitDirs(o_.data_dirs, "/usr/local/share:/usr/share")) {
    dirs.push_back(core::JoinFilePath(dir, "applications"));
  }
  return dirs;
}

// The id comes from lists that other programs write, so one that is empty, holds a slash or begins
// with a dot is refused before it becomes part of a path.
bool XdgRegistrations::Installed(std::string_view id) const {
  if (id.empty() || id.find('/') != std::string_view::npos || id.starts_with('.')) return false;
  // An id "vendor-app.desktop" may also stand for the file vendor/app.desktop.
  std::string nested(id);
  // Only the first dash is replaced: "a-b-c.desktop" is also looked for as "a/b-c.desktop", but
  // not as "a/b/c.desktop".
  if (size_t dash = nested.find('-'); dash != std::string::npos) nested[dash] = '/';
  for (const std::string& dir : AppDirs()) {
    for (const std::string& name : {std::string(id), nested}) {
      auto found = o_.store->Read(core::JoinFilePath(dir, name));
      if (found && *found) return true;
    }
  }
  return false;
}

// Looks at the user's own configuration folder alone, not at system defaults, and does not ask
// whether the named program is installed. An empty value counts as no choice, and the search goes
// on to the next list.
std::optional<std::string> XdgRegistrations::UserDefault(std::string_view mime) const {
  for (const std::string& list : MimeAppsLists()) {
    auto value = GroupValue(Read(core::JoinFilePath(o_.config_home, list)), kDefaultsGroup, mime);
    if (value && !FirstItem(*value).empty()) return FirstItem(*value);
  }
  return std::nullopt;
}

// Finds the program that would open the type if the entry id did not exist. Names of programs that
// are not installed are passed over, and the result is empty when no other is found.
std::string XdgRegistrations::DefaultOtherThan(std::string_view mime, std::string_view id) const {
  auto other = [&](const std::string& path, std::string_view group) -> std::string {
    auto value = GroupValue(Read(path), group, mime);
    if (!value) return {};
    for (const std::string& item : DecodeList(*value)) {
      std::string entry(core::TrimSpace(item));
      if (entry != id && Installed(entry)) return entry;
    }
    return {};
  };
  // The lists are searched from the strongest to the weakest: the user's configuration, the
  // system's configuration, then the application folders.
  const std::vector<std::string> lists = MimeAppsLists();
  std::vector<std::string> folders = {o_.config_home};
  for (const std::string& dir : SplitDirs(o_.config_dirs, "/etc/xdg")) folders.push_back(dir);
  const std::vector<std::string> apps = AppDirs();
  folders.insert(folders.end(), apps.begin(), apps.end());
  for (const std::string& folder : folders) {
    for (const std::string& list : lists) {
      if (auto found = other(core::JoinFilePath(folder, list), kDefaultsGroup); !found.empty())
        return found;
    }
  }
  // These come last because mimeinfo.cache merely tells which entries support a type, while the
  // lists above state a choice. Within one folder defaults.list goes before the cache.
  for (const std::string& folder : apps) {
    if (auto found = other(core::JoinFilePath(folder, "defaults.list"), kDefaultsGroup);
        !found.empty())
      return found;
    if (auto found = other(core::JoinFilePath(folder, "mimeinfo.cache"), kCacheGroup);
        !found.empty())
      return found;
  }
  return {};
}

// Tells whether our entry and default lines are in place. It still returns true when a
// desktop-specific list names another program and overridden is set, so a caller must look at
// both; overridden stays false whenever the result is false.
bool XdgRegistrations::Registered(const Association& a, bool& overridden) const {
  overridden = false;
  auto exec = HandleExec(a.field);
  if (!exec) return false;
  if (GroupValue(Read(EntryPath(a.entry)), kEntryGroup, "Exec") != *exec) return false;
  const std::string defaults = Read(MimeAppsPath());
  for (const std::string& mime : a.mime_types) {
    auto value = GroupValue(defaults, kDefaultsGroup, mime);
    // Every type must be ours: a metalink association with just one of its two types pointing here
    // counts as off.
    if (!value || FirstItem(*value) != a.entry) return false;
  }
  // The desktop-specific lists come before mimeapps.list.
  for (const std::string& name : Desktops()) {
    if (overridden) break;
    const std::string list =
        Read(core::JoinFilePath(o_.config_home, fmt::format("{}-mimeapps.list", name)));
    for (const std::string& mime : a.mime_types) {
      auto value = GroupValue(list, kDefaultsGroup, mime);
      if (value && !FirstItem(*value).empty() && FirstItem(*value) != a.entry) overridden = true;
    }
  }
  return true;
}

core::Result<core::IntegrationState> XdgRegistrations::Status(const core::Context&) {
  core::IntegrationState state;
  if (auto exec = AutostartExec()) {
    state.autostart =
        GroupValue(Read(core::JoinFilePath(core::JoinFilePath(o_.config_home, "autostart"),
                                           kAutostartEntry)),
                   kEntryGroup, "Exec") == *exec;
  }
  for (const Association& a : Associations()) {
    bool overridden = false;
    bool registered = Registered(a, overridden);
    // An overridden association is reported as off, since links or files would not open here, and
    // its key is listed too so that the reason can be told.
    KeyValue(state, a.key) = registered && !overridden;
    if (overridden) state.overridden.emplace_back(a.key);
  }
  if (auto exec = HandleExec("%f")) {
    // The Exec line alone decides, because this entry never claims to be the default for text
    // files.
    state.context_menu =
        GroupValue(Read(EntryPath(kContextMenuEntry)), kEntryGroup, "Exec") == *exec;
  }
  return state;
}

core::Result<void> XdgRegistrations::SetAutostart(bool on) {
  const std::string path =
      core::JoinFilePath(core::JoinFilePath(o_.config_home, "autostart"), kAutostartEntry);
  // Handled before the command is built, so that autostart can be switched off even when the
  // program's path is unknown.
  if (!on) {
    auto removed = o_.store->Remove(path);
    if (!removed) return core::Fail(removed.error());
    return {};
  }
  auto exec = AutostartExec();
  if (!exec) return core::Fail(exec.error());
  auto written = o_.store->Write(path, EntryText("Dovrik", "", *exec, {}, false, {}));
  if (!written) return core::Fail(written.error());
  return {};
}

// Switching on saves the defaults it replaces in our entry and then takes them over; switching off
// puts them back and then removes the entry. A failure between the two writes thus leaves the
// saved defaults on disk.
core::Result<void> XdgRegistrations::SetAssociation(const Association& a, bool on) {
  const std::string entry_path = EntryPath(a.entry);
  auto entry = o_.store->Read(entry_path);
  const std::string entry_text = entry && *entry ? **entry : std::string();
  std::vector<std::string> saved =
      DecodeList(GroupValue(entry_text, kEntryGroup, kPreviousKey).value_or(""));
  // Gives each MIME type a slot, empty when nothing was saved, so that saved[i] is in range in
  // both loops below.
  saved.resize(a.mime_types.size());
  auto exec = HandleExec(a.field);
  const bool owned = GroupValue(entry_text, kEntryGroup, kManagedKey) == "true" ||
                     (exec && GroupValue(entry_text, kEntryGroup, "Exec") == *exec);
  const std::string defaults_path = MimeAppsPath();
  auto defaults = o_.store->Read(defaults_path);
  // An unreadable list is never replaced: the user's other defaults are in it.
  if (!defaults) return core::Fail(defaults.error());
  const std::string before = *defaults ? **defaults : std::string();
  std::string after = before;

  if (on) {
    if (!exec) return CheckExecutable(o_.executable);
    for (size_t i = 0; i < a.mime_types.size(); ++i) {
      auto current = GroupValue(before, kDefaultsGroup, a.mime_types[i]);
      bool foreign = current && !current->empty() && FirstItem(*current) != a.entry;
      // With "torrents.desktop;" as the current value, that whole text is saved and the line
      // becomes "dovrik-torrent.desktop;". Switching on again finds our own entry there and keeps
      // what was saved. For links, an entry that was already ours also keeps its first saved
      // value, even if another program has become the default since.
      if (foreign && !(a.ownership && owned)) saved[i] = *current;
      after = SetGroupValue(after, kDefaultsGroup, a.mime_types[i], fmt::format("{};", a.entry));
    }
    // The foreign defaults are kept in the entry: without it they must stay where they are.
    if (auto written = o_.store->Write(
            entry_path, EntryText("Dovrik", a.comment, *exec, a.mime_types, true, saved));
        !written) {
      return core::Fail(written.error());
    }
    if (after == before) return {};
    auto written = o_.store->Write(defaults_path, after);
    if (!written) return core::Fail(written.error());
    return {};
  }

  if (a.ownership && !owned) return {};  // another program's handler stays
  // The packaged entry of ours, of the same name in a system folder, would take over again as
  // the default of a type that no list names: the program that would be it without us is named.
  bool packaged = false;
  const std::vector<std::string> apps = AppDirs();
  // Starts at 1 because index 0 is the user's folder, which holds the very entry that is about to
  // be removed.
  for (size_t i = 1; i < apps.size() && !packaged; ++i) {
    auto found = o_.store->Read(core::JoinFilePath(apps[i], a.entry));
    packaged = found && *found;
  }
  for (size_t i = 0; i < a.mime_types.size(); ++i) {
    auto current = GroupValue(before, kDefaultsGroup, a.mime_types[i]);
    // A default the user has chosen since is theirs.
    if (!current || FirstItem(*current) != a.entry) continue;
    // With nothing to restore, the type's line is taken out of the list altogether.
    std::optional<std::string> restored = saved[i].empty() ? std::nullopt : std::optional(saved[i]);
    if (!restored && packaged) {
      // Example: the package installs dovrik-torrent.desktop, torrents.desktop handles the type as
      // well, and nothing was saved. The line then becomes "torrents.desktop;". If no other
      // program is installed for the type, the line goes and the packaged entry takes over.
      std::string other = DefaultOtherThan(a.mime_types[i], a.entry);
      if (!other.empty()) restored = other + ";";
    }
    after = SetGroupValue(after, kDefaultsGroup, a.mime_types[i], restored);
  }
  if (after != before) {
    // The entry, holding what is to be put back, goes only once the defaults are restored.
    if (auto written = o_.store->Write(defaults_path, after); !written)
      return core::Fail(written.error());
  }
  auto removed = o_.store->Remove(entry_path);
  if (!removed) return core::Fail(removed.error());
  return {};
}

// Offers our entry for text files without becoming what opens them. If the user has no default for
// them, the program that opens them now is written as the default and noted in our entry; with
// editor.desktop the line reads "text/plain=editor.desktop;".
core::Result<void> XdgRegistrations::SetContextMenu(bool on) {
  const std::string path = EntryPath(kContextMenuEntry);
  // Read first, since the entry that holds this note is overwritten or removed further down.
  const std::string pinned_before =
      GroupValue(Read(path), kEntryGroup, kPinnedKey).value_or(std::string());
  const std::string list_path = MimeAppsPath();
  auto list = o_.store->Read(list_path);
  // An unreadable list is never replaced: the user's other defaults are in it.
  if (!list) return core::Fail(list.error());
  const std::string before = *list ? **list : std::string();
  if (!on) {
    auto value = GroupValue(before, kDefaultsGroup, kTextType);
    // Taken back only while it is the line we wrote: a default changed since is the user's.
    if (!pinned_before.empty() && value && core::TrimSpace(*value) == pinned_before + ";") {
      if (auto written =
              o_.store->Write(list_path, SetGroupValue(before, kDefaultsGroup, kTextType, {}));
          !written) {
        return core::Fail(written.error());
      }
    }
    auto removed = o_.store->Remove(path);
    if (!removed) return core::Fail(removed.error());
    return {};
  }
  auto exec = HandleExec("%f");
  if (!exec) return CheckExecutable(o_.executable);
  std::string pinned;
  std::optional<std::string> user = UserDefault(kTextType);
  // Three cases: our earlier line still stands and its note is carried over into the new entry;
  // there is no default and one is looked for; or the user has chosen one, and pinned stays empty
  // so that switching off leaves that choice alone.
  if (!pinned_before.empty() && user == pinned_before) {
    pinned = pinned_before;
  } else if (!user) {
    pinned = DefaultOtherThan(kTextType, kContextMenuEntry);
    // Written before the entry exists, so that it is never the default for a moment.
    if (!pinned.empty()) {
      if (auto written = o_.store->Write(
              list_path, SetGroupValue(before, kDefaultsGroup, kTextType, pinned + ";"));
          !written) {
        return core::Fail(written.error());
      }
    }
  }
  // Unlike the associations this entry is not hidden with NoDisplay, and it has its own name to
  // show what choosing it does.
  std::string text = EntryText("Import links with Dovrik", "Add the links of a text file to Dovrik",
                               *exec, {std::string(kTextType)}, false, {});
  if (!pinned.empty()) text += fmt::format("{}={}\n", kPinnedKey, pinned);
  auto written = o_.store->Write(path, text);
  if (!written) return core::Fail(written.error());
  return {};
}

// Tries each planned change even when an earlier one failed, and returns the failures joined. The
// state passed as current should come from a fresh Status, because the plan is made from the
// difference to wanted.
core::Result<void> XdgRegistrations::Apply(const core::Context& ctx,
                                           const core::IntegrationState& current,
                                           const core::IntegrationState& wanted) {
  auto plan = WantChanges(current, wanted);
  std::map<std::string, core::Error> errors;
  auto error_of = [](const core::Result<void>& r) { return r ? core::Error() : r.error(); };
  // Set when a change concerns the applications folder, even if it failed, since part of it may
  // have been written. Autostart lies in another folder and needs no new cache.
  bool touched = false;
  if (auto it = plan.find(std::string(kAutostartKey)); it != plan.end()) {
    errors[it->first] = error_of(SetAutostart(it->second));
  }
  // One after the other on purpose: each call reads mimeapps.list anew and so builds on the lines
  // the one before it wrote.
  for (const Association& a : Associations()) {
    auto it = plan.find(std::string(a.key));
    if (it == plan.end()) continue;
    touched = true;
    errors[it->first] = error_of(SetAssociation(a, it->second));
  }
  if (auto it = plan.find(std::string(kContextMenuKey)); it != plan.end()) {
    touched = true;
    errors[it->first] = error_of(SetContextMenu(it->second));
  }
  if (touched && o_.runner != nullptr && o_.runner->LookPath("update-desktop-database")) {
    // The desktop's cache of MIME types to entries; a failure only delays what it shows.
    RunResult run = o_.runner->Run(ctx, "update-desktop-database",
                                   {core::JoinFilePath(o_.data_home, "applications")});
    if (run.error) {
      o_.logger.Warn("cannot update the desktop database", {core::Attr("err", run.error)});
    }
  }
  // Successful changes have left an empty error in the map, so the joined error is set only when
  // at least one change failed.
  if (core::Error joined = JoinedError(errors)) return core::Fail(joined);
  return {};
}

}  // namespace dovrik::desktop
