// dovrik settings get|set|reset.
#include <fmt/format.h>

#include "cli/client_commands.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/settings_value.h"
#include "cli/with_client.h"
#include "config/settings_tree.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::cli {
namespace {

// The rule of a value, in the group's help (and so its manual page) and in set's.
constexpr const char* kValueRule =
    "A value is JSON: numbers, true/false, strings in double quotes, arrays,\n"
    "objects (merged into the current value), null to reset. A value that is not\n"
    "valid JSON is taken as a string.";

std::string GroupLongHelp() {
  return std::string(
             "Read and change the settings, one member at a time by its dotted path\n"
             "(downloads.maxActive), or the whole tree.\n\n") +
         kValueRule +
         "\n\nExamples:\n"
         "  dovrik settings get downloads\n"
         "  dovrik settings set downloads.maxActive 6\n"
         "  dovrik settings set network.proxy '{\"mode\": \"none\"}'\n"
         "  dovrik settings reset downloads.maxActive";
}

std::string SetLongHelp() {
  return std::string("Change one setting.\n") + kValueRule +
         "\n\nExamples:\n"
         "  dovrik settings set downloads.maxActive 6\n"
         "  dovrik settings set general.language fr\n"
         "  dovrik settings set bandwidth.globalLimit 2097152\n"
         "  dovrik settings set browser.excludedSites '[\"bank.example.com\"]'";
}

constexpr const char* kGetLongHelp =
    "Print the settings, or one setting.\n"
    "\n"
    "Examples:\n"
    "  dovrik settings get\n"
    "  dovrik settings get downloads.maxActive\n"
    "  dovrik settings get network.proxy";

constexpr const char* kResetLongHelp =
    "Restore the default settings: of one top-level section (downloads), of one\n"
    "setting by its dotted path (downloads.maxActive), or of every section but the\n"
    "interface's own.\n"
    "\n"
    "Examples:\n"
    "  dovrik settings reset bandwidth\n"
    "  dovrik settings reset downloads.maxActive";

core::Result<config::JsonValue> MemberOf(const core::Settings& settings,
                                         const std::vector<std::string>& path) {
  auto tree = config::ToTree(settings);
  if (!tree) return tree;
  return SettingsValue(*tree, config::Describe<core::Settings>(), path);
}

// Every dotted member path of the settings (sections, their members, and members of those), for
// shell completion; sections alone when top_only.
std::vector<std::string> SettingsPaths(bool top_only) {
  std::vector<std::string> paths;
  auto walk = [&](auto& self, const config::TypeDesc& type, const std::string& prefix) -> void {
    for (const auto& [name, member] : type.fields) {
      std::string path = prefix.empty() ? name : prefix + "." + name;
      paths.push_back(path);
      if (!top_only && member != nullptr && member->kind == config::TypeDesc::Kind::kRecord) {
        self(self, *member, path);
      }
    }
  };
  walk(walk, config::Describe<core::Settings>(), "");
  return paths;
}

// Sends a merge patch and prints the member at path as the store now holds it: "path = value".
core::Result<void> PatchAndShow(Invocation& inv, const std::vector<std::string>& path,
                                const std::string& patch) {
  return WithClient(inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
    auto stored = c.Settings().PatchSettings(ctx, patch);
    if (!stored) return core::Fail(stored.error());
    auto value = MemberOf(*stored, path);
    if (!value) return core::Fail(value.error());
    if (inv.json()) return PrintSettingsValue(inv.out, *value, true);
    if (auto printed = PrintText(inv.out, fmt::format("{} = ", fmt::join(path, "."))); !printed)
      return printed;
    return PrintSettingsValue(inv.out, *value, false);
  });
}

core::Result<void> ResetOne(Invocation& inv, std::string_view key) {
  auto path = ParseSettingsPath(key);
  if (!path) return core::Fail(UsageError(path.error()));
  auto patch = SettingsPatch(*path, "null");
  if (!patch) return core::Fail(UsageError(patch.error()));
  return PatchAndShow(inv, *path, *patch);
}

std::vector<std::string> CompleteSettingPath(const std::vector<std::string>& args) {
  return args.empty() ? SettingsPaths(false) : std::vector<std::string>{};
}

}  // namespace

void RegisterSettingsCommands(Command& root) {
  Command& group = root.AddCommand(CommandInfo{
      .name = "settings",
      .short_help = "Read and change the settings",
      .long_help = GroupLongHelp(),
      .args = SubcommandArgs(),
  });
  group.AddCommand(CommandInfo{
      .name = "get",
      .short_help = "Print the settings, or one setting",
      .long_help = kGetLongHelp,
      .usage = "[KEY]",
      .args = MaxArgs(1),
      .action = [](Invocation& inv) -> core::Result<void> {
        std::vector<std::string> path;
        if (!inv.args.empty()) {
          auto parsed = ParseSettingsPath(inv.args[0]);
          if (!parsed) return core::Fail(UsageError(parsed.error()));
          path = std::move(*parsed);
        }
        return WithClient(inv,
                          [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
                            auto settings = c.Settings().GetSettings(ctx);
                            if (!settings) return core::Fail(settings.error());
                            auto value = MemberOf(*settings, path);
                            if (!value) return core::Fail(value.error());
                            return PrintSettingsValue(inv.out, *value, inv.json());
                          });
      },
      .complete_args = CompleteSettingPath,
  });
  group.AddCommand(CommandInfo{
      .name = "set",
      .short_help = "Change one setting",
      .long_help = SetLongHelp(),
      .usage = "KEY VALUE",
      .args = ExactArgs(2),
      .action = [](Invocation& inv) -> core::Result<void> {
        auto path = ParseSettingsPath(inv.args[0]);
        if (!path) return core::Fail(UsageError(path.error()));
        auto patch = SettingsPatch(*path, inv.args[1]);
        if (!patch) return core::Fail(UsageError(patch.error()));
        return PatchAndShow(inv, *path, *patch);
      },
      .flags_before_args = true,
      .complete_args = CompleteSettingPath,
  });
  group.AddCommand(CommandInfo{
      .name = "reset",
      .short_help = "Restore the default settings (of one section or one setting, or all)",
      .long_help = kResetLongHelp,
      .usage = "[SECTION|KEY]",
      .args = MaxArgs(1),
      .action = [](Invocation& inv) -> core::Result<void> {
        std::string section;
        if (!inv.args.empty()) section = std::string(core::TrimSpace(inv.args[0]));
        // A dotted path names one setting: a merge patch of null gives it back its default.
        if (section.find('.') != std::string::npos) return ResetOne(inv, section);
        core::Json body = core::Json::object();
        if (!inv.args.empty()) body["section"] = section;
        return WithClient(
            inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
              core::Json stored;
              if (auto r =
                      c.Do(ctx, "POST", "/settings/reset", client::RequestValue::Of(body), &stored);
                  !r) {
                return core::Fail(r.error());
              }
              return PrintResult(inv, stored, [&](std::FILE* out) {
                return PrintText(
                    out, fmt::format("Default settings restored ({}).\n",
                                     inv.args.empty() ? "every section" : "section " + section));
              });
            });
      },
      .complete_args =
          [](const std::vector<std::string>& args) {
            return args.empty() ? SettingsPaths(false) : std::vector<std::string>{};
          },
  });
}

}  // namespace dovrik::cli
