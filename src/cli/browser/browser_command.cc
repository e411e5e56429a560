#include "cli/browser/browser_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "cli/exit_error.h"
#include "cli/internal/split.h"
#include "cli/output.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::browser {

namespace {

bool ValidExtensionID(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

core::Result<void> PrintInstallResults(const cli::Invocation& inv,
                                       const std::vector<nativehost::InstallResult>& results,
                                       std::string_view verb) {
  core::Json list = core::Json::array();
  for (const auto& r : results) list.push_back(core::ToJson(r));
  return cli::PrintResult(inv, list, [&](std::FILE* w) -> core::Result<void> {
    std::string text;
    for (const auto& r : results) {
      if (!r.error.empty()) {
        text += fmt::format("{}: failed: {}\n", r.browser, r.error);
        continue;
      }
      text += fmt::format("{}: {} {}", r.browser, verb, r.manifest_path);
      if (!r.registry_key.empty()) text += " (" + r.registry_key + ")";
      text += '\n';
    }
    return cli::PrintText(w, cli::TerminalSafe(text));
  });
}

core::Result<void> PrintBrowserStatus(const cli::Invocation& inv,
                                      const std::vector<nativehost::BrowserStatus>& list) {
  core::Json json = core::Json::array();
  for (const auto& s : list) json.push_back(core::ToJson(s));
  return cli::PrintResult(inv, json, [&](std::FILE* w) -> core::Result<void> {
    cli::Table table = cli::NewTable(w);
    table.FitTo(cli::TableWidth(w), {3, 4});
    table.Row("BROWSER\tDETECTED\tINSTALLED\tHOST\tMANIFEST");
    for (const auto& s : list) {
      const std::string installed =
          s.error.empty() ? fmt::format("{}", s.installed) : "invalid: " + s.error;
      std::string host = s.host_path.empty() ? "-" : s.host_path;
      if (!s.host_path.empty() && !s.host_exists) host += " (missing)";
      table.Row(std::vector<std::string>{s.browser, fmt::format("{}", s.detected), installed, host,
                                         s.manifest_path});
    }
    return table.Flush();
  });
}

}  // namespace

core::Result<nativehost::InstallOptions> BrowserOptions(
    const std::vector<std::string>& browsers, const std::vector<std::string>& extension_ids) {
  nativehost::InstallOptions opts{.scope = "user"};
  const std::vector<std::string> supported = nativehost::SupportedBrowsers();
  for (const std::string& value : browsers) {
    for (std::string_view piece : cli::internal::Split(value, ',')) {
      std::string name = core::AsciiLower(core::TrimSpace(piece));
      if (name.empty()) continue;
      if (std::ranges::find(supported, name) == supported.end()) {
        return core::Fail(cli::UsageError("unknown browser {} (supported: {})", core::Quote(name),
                                          nativehost::SupportedBrowserList()));
      }
      opts.browsers.push_back(std::move(name));
    }
  }
  for (const std::string& value : extension_ids) {
    std::string id(core::TrimSpace(value));
    if (!ValidExtensionID(id)) {
      return core::Fail(
          cli::UsageError("invalid extension id {} (32 letters a-p)", core::Quote(id)));
    }
    opts.extension_ids.push_back(std::move(id));
  }
  return opts;
}

void RegisterBrowserCommand(cli::Command& root) {
  cli::Command& group = root.AddCommand({
      .name = "browser",
      .short_help = "Install the browser integration (native messaging host)",
      .long_help = "Register dovrik-native-host with the browsers so that the Dovrik extension\n"
                   "can talk to the daemon. Without --browser, install acts on the browsers found\n"
                   "on this computer, uninstall and status on every supported browser (" +
                   nativehost::SupportedBrowserList() + ").",
  });
  constexpr char kBrowserHelp[] = "browser to act on (repeatable or comma separated)";

  struct InstallFlags {
    const cli::Flag<std::vector<std::string>>* browsers;
    const cli::Flag<std::vector<std::string>>* ids;
  };
  auto install = std::make_shared<InstallFlags>();
  cli::Command& install_cmd = group.AddCommand({
      .name = "install",
      .short_help = "Register the native messaging host with the browsers",
      .args = cli::ExactArgs(0),
      .action = [install](cli::Invocation& inv) -> core::Result<void> {
        auto opts = BrowserOptions(install->browsers->value(), install->ids->value());
        if (!opts) return core::Fail(opts.error());
        auto host = nativehost::DefaultHostPath();
        if (!host) return core::Fail(host.error());
        struct stat st {};
        if (::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
          return core::Fail(core::Errorf(
              "{} is missing: install dovrik-native-host next to the dovrik executable", *host));
        }
        opts->host_path = *host;
        auto out = nativehost::Install(*opts);
        if (!out) return core::Fail(out.error());
        if (auto printed = PrintInstallResults(inv, out->results, "installed"); !printed) {
          return printed;
        }
        if (out->error) return core::Fail(out->error);
        return {};
      },
  });
  install->browsers = &install_cmd.AddListFlag("browser", 0, kBrowserHelp);
  install->ids = &install_cmd.AddListFlag(
      "extension-id", 0, "extra Chromium extension id allowed to use the host (repeatable)");

  auto uninstall_browsers = std::make_shared<const cli::Flag<std::vector<std::string>>*>();
  cli::Command& uninstall_cmd = group.AddCommand({
      .name = "uninstall",
      .short_help = "Remove the native messaging host registration",
      .args = cli::ExactArgs(0),
      .action = [uninstall_browsers](cli::Invocation& inv) -> core::Result<void> {
        auto opts = BrowserOptions((*uninstall_browsers)->value(), {});
        if (!opts) return core::Fail(opts.error());
        auto out = nativehost::Uninstall(*opts);
        if (!out) return core::Fail(out.error());
        if (auto printed = PrintInstallResults(inv, out->results, "removed"); !printed) {
          return printed;
        }
        if (out->error) return core::Fail(out->error);
        return {};
      },
  });
  *uninstall_browsers = &uninstall_cmd.AddListFlag("browser", 0, kBrowserHelp);

  auto status_browsers = std::make_shared<const cli::Flag<std::vector<std::string>>*>();
  cli::Command& status_cmd = group.AddCommand({
      .name = "status",
      .short_help = "Show the native messaging host registration of each browser",
      .args = cli::ExactArgs(0),
      .action = [status_browsers](cli::Invocation& inv) -> core::Result<void> {
        auto opts = BrowserOptions((*status_browsers)->value(), {});
        if (!opts) return core::Fail(opts.error());
        auto list = nativehost::Status(*opts);
        if (!list) return core::Fail(list.error());
        return PrintBrowserStatus(inv, *list);
      },
  });
  *status_browsers = &status_cmd.AddListFlag("browser", 0, kBrowserHelp);
}

}  // namespace dovrik::browser
