#include "security/scanner.h"

#include "core/json.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "security/internal/scanner_output.h"

namespace dovrik::security {
namespace {

constexpr size_t kMaxOutput = 65536;
// After a kill, how long reading the output may go on: the scan's and the ping's.
constexpr auto kScanWaitDelay = std::chrono::seconds(5);
constexpr auto kPingWaitDelay = std::chrono::seconds(2);
// The search path when the daemon was started without one.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ScanResult Failed(std::string engine, std::string error) {
  ScanResult r;
  r.engine = std::move(engine);
  r.error = std::move(error);
  return r;
}

}  // namespace

Scanner::Scanner(core::AVSettings settings, const std::vector<Option>& options)
    : settings_(std::move(settings)) {
  for (const auto& option : options) option(config_);
  if (!config_.getenv) config_.getenv = platform::Getenv;
  if (config_.clock == nullptr) config_.clock = &core::SystemClock();
}

std::unique_ptr<Scanner> NewScanner(core::AVSettings settings,
                                    const std::vector<Scanner::Option>& options) {
  return std::make_unique<Scanner>(std::move(settings), options);
}

ScannerFactory NewScannerFactory(std::shared_ptr<core::ToolLocator> tools, core::Logger logger) {
  return [tools = std::move(tools), logger = std::move(logger)](const core::AVSettings& av) {
    std::vector<Scanner::Option> options{WithLogger(logger)};
    if (tools) options.push_back(WithToolLocator(tools));
    return std::shared_ptr<Scanner>(NewScanner(av, options));
  };
}

Scanner::Option WithToolLocator(std::shared_ptr<core::ToolLocator> locator) {
  return [locator = std::move(locator)](Scanner::Config& c) { c.tools = locator; };
}

Scanner::Option WithLogger(core::Logger logger) {
  return [logger = std::move(logger)](Scanner::Config& c) { c.logger = logger; };
}

bool Scanner::ShouldScan(const std::vector<std::string>& warnings) const {
  if (settings_.mode == "off") return false;
  if (!settings_.scan_executables_only) return true;
  return std::find(warnings.begin(), warnings.end(), "executable") != warnings.end();
}

std::optional<std::string> Scanner::Detect() {
  auto found = DetectCached(core::Context::Background());
  if (!found) return std::nullopt;
  return found->engine;
}

std::optional<Scanner::Detection> Scanner::DetectCached(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  auto now = config_.clock->Steady();
  if (config_.ttl > core::Duration::zero() && detected_at_ && now - *detected_at_ < config_.ttl) {
    return detected_;
  }
  detected_ = DetectUncached(ctx);
  detected_at_ = config_.clock->Steady();
  return detected_;
}

void Scanner::Invalidate() {
  std::lock_guard lock(mu_);
  detected_.reset();
  detected_at_.reset();
}

std::optional<Scanner::Detection> Scanner::DetectUncached(const core::Context& ctx) {
  if (settings_.mode == "off") return std::nullopt;
  if (settings_.mode == "custom") {
    if (settings_.command.starts_with('/') && platform::IsExecutableFile(settings_.command)) {
      return Detection{"custom", settings_.command};
    }
    return std::nullopt;
  }
  if (auto path = Find("clamdscan"); path && ClamdAnswers(ctx, *path)) {
    return Detection{"clamdscan", *path};
  }
  if (auto path = Find("clamscan")) return Detection{"clamscan", *path};
  return std::nullopt;
}

std::optional<std::string> Scanner::Find(const std::string& name) {
  if (config_.tools) {
    auto path = config_.tools->Path(name);
    if (path && path->starts_with('/') && platform::IsExecutableFile(*path)) return *path;
  }
  std::string path_list = config_.getenv("PATH");
  auto found = platform::LookPath(name, path_list.empty() ? kDefaultPath : path_list);
  if (found && platform::IsExecutableFile(*found)) return *found;
  return std::nullopt;
}

bool Scanner::ClamdAnswers(const core::Context& ctx, const std::string& path) {
  auto [limit, cancel] = core::WithTimeout(ctx, config_.ping_timeout);
  auto exit =
      platform::RunProcess(limit, {.argv = {path, "--ping", "1"}, .wait_delay = kPingWaitDelay});
  cancel();
  return exit && !exit->killed && exit->exit_code == 0;
}

ScanResult Scanner::Run(const core::Context& ctx, const Detection& detection,
                        const std::string& path) {
  std::vector<std::string> argv = {detection.path};
  if (detection.engine == "clamdscan") {
    argv.insert(argv.end(), {"--no-summary", "--fdpass", path});
  } else if (detection.engine == "clamscan") {
    argv.insert(argv.end(), {"--no-summary", "--recursive", path});
  } else {
    auto args = internal::CustomArgs(settings_.args, path);
    argv.insert(argv.end(), args.begin(), args.end());
  }

  auto [limit, cancel] = core::WithTimeout(ctx, config_.timeout);
  platform::LimitedBuffer output(kMaxOutput);
  auto exit = platform::RunProcess(
      limit, {.argv = argv, .out = &output, .err = &output, .wait_delay = kScanWaitDelay});
  core::Error ended = limit.Err();
  cancel();

  if (ended) {
    if (core::Is(ended, core::ErrDeadlineExceeded)) {
      return Failed(detection.engine,
                    fmt::format("scan timed out after {}", core::FormatDuration(config_.timeout)));
    }
    return Failed(detection.engine, "scan canceled");
  }
  if (!exit) {
    return Failed(detection.engine, fmt::format("cannot run {}: {}", BaseName(detection.path),
                                                exit.error().Message()));
  }

  std::string text = output.String();
  ScanResult r;
  r.engine = detection.engine;
  if (exit->exit_code == 0) {
    r.clean = true;
  } else if (exit->exit_code == 1) {
    r.infected = true;
    r.signature = internal::ClamSignature(text);
    if (detection.engine == "custom") {
      if (r.signature.empty()) r.signature = internal::DefenderSignature(text);
      if (r.signature.empty()) r.signature = internal::FirstLine(text);
    }
  } else {
    r.error = internal::EngineError(exit->exit_code, text);
  }
  return r;
}

ScanResult Scanner::ScanFile(const core::Context& ctx, const std::string& path) {
  if (settings_.mode == "off") return Failed("", "antivirus scanning is disabled");
  std::error_code ec;
  std::filesystem::path abs =
      path.empty() ? std::filesystem::path() : std::filesystem::absolute(path, ec);
  if (path.empty() || ec) return Failed("", "invalid path");
  std::string file = abs.lexically_normal().string();
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    return Failed("", "cannot access file: " + platform::Errno("stat", file).Message());
  }
  auto detection = DetectCached(ctx);
  if (!detection) return Failed("", "no antivirus engine available");

  ScanResult result = Run(ctx, *detection, file);
  if (detection->engine == "clamdscan" && !result.error.empty() && !ctx.IsDone()) {
    // The daemon may have stopped since it answered the ping: search again, once.
    Invalidate();
    auto again = DetectCached(ctx);
    if (again && again->engine != "clamdscan") {
      config_.logger.Warn("antivirus: clamd is not answering, falling back",
                          {{"engine", again->engine}});
      result = Run(ctx, *again, file);
    }
  }
  return result;
}

ScanResult Scanner::Scan(const core::Context& ctx, const std::string& path) {
  auto start = config_.clock->Steady();
  ScanResult result = ScanFile(ctx, path);
  result.duration_ns =
      std::chrono::duration_cast<core::Duration>(config_.clock->Steady() - start).count();
  if (result.infected) {
    config_.logger.Warn(
        "antivirus: threat found",
        {{"engine", result.engine}, {"file", BaseName(path)}, {"signature", result.signature}});
  } else if (!result.error.empty()) {
    config_.logger.Warn(
        "antivirus: scan failed",
        {{"engine", result.engine}, {"file", BaseName(path)}, {"error", result.error}});
  }
  return result;
}

}  // namespace dovrik::security

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::security::ScanResult);
