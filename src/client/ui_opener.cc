/*
 * Turns a view name and its argument into a checked target, then shows it in the desktop
 * application or, failing that, in the browser. ParseUITarget is the one gate: CheckUIView,
 * WebUIURL and UILauncher::Open all go through it first. The target then renders itself either as
 * command-line arguments or as the tail of a web address. Open tries the registered executable
 * first and needs a client for the web path, where the daemon must issue a launch code before an
 * address can be built.
 */
#include "client/ui_opener.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/daemon_start.h"
#include "client/errors.h"
#include "config/token.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/detached.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace dovrik::client {

namespace {

constexpr int64_t kMaxDesktopFile = 65'536;
// Counted in bytes, not characters; a URL of exactly this length still passes.
constexpr size_t kMaxUIURL = 16'384;
constexpr auto kWatchTime = std::chrono::seconds(3);

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// ^[0-9A-Za-z][0-9A-Za-z_.:-]{0,127}$
bool ValidUITaskID(std::string_view id) {
  // 128 is the first character plus the 127 of the pattern. The first is tested apart, so "-ab" is
  // refused and an id handed to the desktop application cannot look like an option.
  if (id.empty() || id.size() > 128 || !(IsAsciiLetter(id[0]) || IsAsciiDigit(id[0]))) {
    return false;
  }
  return std::all_of(id.begin() + 1, id.end(), [](char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// ^[a-z][a-z0-9-]{0,31}$
bool ValidViewName(std::string_view view) {
  if (view.empty() || view.size() > 32 || !(view[0] >= 'a' && view[0] <= 'z')) return false;
  return std::all_of(view.begin() + 1, view.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || IsAsciiDigit(c) || c == '-';
  });
}

// Works from cheap to costly: length, then characters, then the parse. ParseUITarget calls it just
// for a non-empty argument, so url.front() below has a character to read.
core::Result<void> CheckUIURL(std::string_view url) {
  if (url.size() > kMaxUIURL)
    return core::Fail(core::InvalidError("url", "longer than {} bytes", kMaxUIURL));
  // Steps by whole characters, so the bytes C2 85 are seen as U+0085 and refused, while a lone FF
  // decodes to length 0, is stepped over as one byte and passes.
  for (size_t i = 0; i < url.size();) {
    char32_t rune = 0;
    size_t length = core::DecodeRune(url, i, rune);
    if (length == 0) {
      // Not UTF-8: an ordinary byte here.
      ++i;
      continue;
    }
    if (core::IsUnicodeSpace(rune) || rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F)) {
      return core::Fail(core::InvalidError("url", "must not contain spaces or control characters"));
    }
    i += length;
  }
  auto parsed = core::ParseURL(url);
  if (!parsed || parsed->scheme.empty() || !IsAsciiLetter(url.front())) {
    return core::Fail(core::InvalidError("url", "must be an absolute URL"));
  }
  return {};
}

core::Result<void> OpenURLDefault(const core::Context& ctx, const std::string& address) {
  // A program argument ends at its first NUL, so the browser would get a shortened address.
  if (address.find('\0') != std::string::npos) {
    return core::Fail(core::InvalidError("url", "invalid URL"));
  }
  auto opener = platform::LookPath("xdg-open", platform::Getenv("PATH"));
  if (!opener) {
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "xdg-open not found"));
  }
  return platform::StartAndWatch(ctx, {*opener, address}, "xdg-open");
}

// The path leads argv and its bare file name labels errors, as in "desktop-app failed (exit status
// 2)". Because the exit status is not ignored, such an early failure reaches Open, which can then
// turn to the web interface.
core::Result<void> StartDesktop(const core::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::StartAndWatch(ctx, argv, std::filesystem::path(path).filename().string(),
                                 /*ignore_exit=*/false, kWatchTime);
}

}  // namespace

// The views with rules of their own are matched before the general name pattern; "show" and ""
// both become the default target with an empty view, so later code has one spelling of the main
// window to handle.
core::Result<UITarget> ParseUITarget(std::string_view view, std::string_view argument) {
  if (view.empty() || view == "show") {
    if (!argument.empty()) {
      return core::Fail(core::InvalidError("view", "showing the interface takes no argument"));
    }
    return UITarget{};
  }
  if (view == "add") {
    if (!argument.empty()) {
      if (auto checked = CheckUIURL(argument); !checked) return core::Fail(checked.error());
    }
    return UITarget{.view = "add", .argument = std::string(argument)};
  }
  if (view == "task" || view == "confirm") {
    if (!ValidUITaskID(argument)) {
      return core::Fail(core::InvalidError("id", "a valid task id is required"));
    }
    return UITarget{.view = std::string(view), .argument = std::string(argument)};
  }
  // Any other well-formed name passes, known or not. A new view without an argument thus needs no
  // change here, but DesktopArgs gives it a plain "--show" until it gets a case there.
  if (!ValidViewName(view)) return core::Fail(core::InvalidError("view", "invalid view name"));
  if (!argument.empty()) {
    return core::Fail(core::InvalidError("view", "the {} view takes no argument", view));
  }
  return UITarget{.view = std::string(view)};
}

core::Result<void> CheckUIView(std::string_view view, std::string_view argument) {
  auto target = ParseUITarget(view, argument);
  if (!target) return core::Fail(target.error());
  return {};
}

std::vector<std::string> UITarget::DesktopArgs() const {
  if (view == "add" && !argument.empty()) return {"--show", "--add-url", argument};
  if (view == "task") return {"--show", "--open-task", argument};
  if (view == "confirm") return {"--show", "--open-task", argument, "--confirm"};
  if (view == "updates") return {"--show", "--open-view", "updates"};
  return {"--show"};
}

// Values are escaped so that a "&" or "#" inside them cannot start a new parameter or be misread:
// "a&b" becomes "a%26b". The confirm view has no name of its own here; it is the task view with
// "confirm=1" added.
std::string UITarget::Fragment() const {
  if (view.empty()) return "";
  if (view == "add") {
    std::string out = argument.empty() ? "&view=add" : "&view=add&url=" + core::QueryEscape(argument);
    if (!name.empty()) out += "&name=" + core::QueryEscape(name);
    return out;
  }
  if (view == "task") return "&view=task&id=" + core::QueryEscape(argument);
  if (view == "confirm") return "&view=task&id=" + core::QueryEscape(argument) + "&confirm=1";
  return "&view=" + core::QueryEscape(view);
}

// Each check that fails ends in the same wrapped error, with the cause as its text, so Open can
// treat an absent, broken or unusable registration alike.
core::Result<std::string> DesktopExecutable(const config::Paths& paths) {
  if (paths.config.empty()) {
    return core::Fail(core::Annotate(ErrDesktopNotRegistered, "no configuration directory"));
  }
  const std::string file = (std::filesystem::path(paths.config) / "desktop.json").string();
  auto data = platform::ReadBounded(file, kMaxDesktopFile);
  if (!data) return core::Fail(core::Annotate(ErrDesktopNotRegistered, data.error().Message()));
  auto doc = core::ParseJson(*data);
  if (!doc || !doc->is_object()) {
    return core::Fail(core::Annotate(
        ErrDesktopNotRegistered,
        fmt::format("invalid desktop.json: {}", doc ? "not a JSON object" : doc.error().Message())));
  }
  // A missing or non-string member leaves this empty and is refused together with relative paths
  // below.
  std::string executable;
  if (auto it = doc->find("executable"); it != doc->end() && it->is_string()) {
    executable = it->get<std::string>();
  }
  if (executable.empty() || !core::IsAbsFilePath(executable) ||
      executable.find('\0') != std::string::npos) {
    return core::Fail(core::Annotate(ErrDesktopNotRegistered,
                                     "desktop.json must name an absolute executable path"));
  }
  // The cleaned path is both checked and returned, so what was checked is what gets started.
  const std::string cleaned = core::CleanFilePath(executable);
  if (auto checked = CheckExecutable(cleaned); !checked) {
    return core::Fail(core::Annotate(ErrDesktopNotRegistered, checked.error().Message()));
  }
  return cleaned;
}

// Local checks come first and the launch code last, so a bad view, base address or token costs no
// code. For task "abc" the result ends in "/#code=<code>&view=task&id=abc"; browsers do not send
// the part after "#" to the server.
core::Result<std::string> WebUIURL(const core::Context& ctx, Client& client,
                                   std::string_view view, std::string_view argument,
                                   std::string_view name) {
  auto target = ParseUITarget(view, argument);
  if (!target) return core::Fail(target.error());
  if (target->view == "add") target->name = std::string(name);
  // Called for its error alone; the address itself is not used.
  if (auto base = client.APIURL(""); !base) return core::Fail(base.error());
  if (!config::ValidToken(client.Token())) {
    return core::Fail(core::InvalidError("token", "the client has no valid API token"));
  }
  auto launch = client.LaunchCode(ctx);
  if (!launch) {
    return core::Fail(core::Wrap(launch.error(),
                                 "cannot open the web interface: the daemon issued no launch code "
                                 "(restart it if it is older than this program)"));
  }
  return launch->origin + "/#code=" + launch->code + target->Fragment();
}

// The desktop application wins when it starts. If it is not registered or fails to start, a client
// leads on to the web interface and the desktop error is dropped; without a client that error is
// the result.
core::Result<void> UILauncher::Open(const core::Context& ctx, Client* client,
                                    std::string_view view, std::string_view argument,
                                    const config::Paths& paths, std::string_view name) const {
  auto target = ParseUITarget(view, argument);
  if (!target) return core::Fail(target.error());
  auto desktop = DesktopExecutable(paths);
  if (desktop) {
    auto started = start ? start(ctx, *desktop, target->DesktopArgs())
                         : StartDesktop(ctx, *desktop, target->DesktopArgs());
    // Success ends here, and so does failure when there is no client to fall back on.
    if (started || !client) return started;
  } else if (!client) {
    return core::Fail(desktop.error());
  }
  // A build without an interface serves a page that only says the daemon runs: opening it
  // would show nothing of what was asked.
  if (auto health = client->Health(ctx); health && health->web_ui == false) {
    return core::Fail(core::WithMessage(
        core::ErrFeatureNotAvailable,
        fmt::format("this Dovrik has no web interface: its API answers at {}/api/v1",
                    client->BaseURL())));
  }
  // Takes the raw view and argument and parses them again, since name is attached to the target
  // there. A failed health call above does not stop the flow, so a daemon that cannot be reached
  // is reported from here.
  auto address = WebUIURL(ctx, *client, view, argument, name);
  if (!address) return core::Fail(address.error());
  return open_url ? open_url(ctx, *address) : OpenURLDefault(ctx, *address);
}

core::Result<void> OpenUI(const core::Context& ctx, Client* client, std::string_view view,
                          std::string_view argument, const config::Paths& paths,
                          std::string_view name) {
  return UILauncher{}.Open(ctx, client, view, argument, paths, name);
}

}  // namespace dovrik::client
