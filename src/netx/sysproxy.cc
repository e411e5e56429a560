#include "netx/sysproxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/text.h"
#include "netx/ipaddr.h"

extern char** environ;

namespace dovrik::netx {
namespace {

constexpr auto kStaleAfter = std::chrono::seconds(30);
constexpr auto kLoadLimit = std::chrono::seconds(5);

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A gsettings value: 'text' unquoted, numbers and booleans as written.
std::string Unquote(std::string_view v) {
  v = core::TrimSpace(v);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Runs a program with arguments and gives its standard output, within the context's life.
core::Result<std::string> RunOutput(const core::Context& ctx, const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Errorf("pipe: errno {}", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return core::Fail(core::Errorf("start {}: errno {}", argv[0], rc));
  }
  std::string out;
  char buf[4096];
  bool killed = false;
  for (;;) {
    if (ctx.IsDone()) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (out.size() > (1 << 20)) break;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) return core::Fail(ctx.Err());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Fail(core::Errorf("{} failed", argv[0]));
  }
  return out;
}

bool OnPath(std::string_view name) {
  const char* path = getenv("PATH");
  if (!path) return false;
  for (std::string_view dir : Split(path, ':')) {
    if (dir.empty()) continue;
    std::string full = std::string(dir) + "/" + std::string(name);
    if (access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

SysProxyCache::SysProxyCache(SystemProxyLoader load, LogFunc log, const core::Clock* clock)
    : load_(load ? std::move(load) : SystemProxyLoader(LoadSystemProxy)),
      log_(std::move(log)),
      clock_(clock ? clock : &core::SystemClock()) {}

SysProxyCache::~SysProxyCache() {
  std::jthread last;
  {
    std::lock_guard lock(mu_);
    last = std::move(refresher_);
  }
}

SystemProxyConfig SysProxyCache::Get() {
  {
    std::unique_lock lock(mu_);
    if (valid_) {
      SystemProxyConfig copy = val_;
      if (clock_->Now() - fetched_ >= kStaleAfter && !refreshing_) {
        refreshing_ = true;
        uint64_t gen = gen_;
        std::jthread old = std::move(refresher_);
        refresher_ = std::jthread([this, gen] {
          SystemProxyConfig cfg = Fetch();
          std::lock_guard l(mu_);
          refreshing_ = false;
          if (gen_ == gen) StoreLocked(std::move(cfg));
        });
        lock.unlock();
        // The previous refresh has ended (refreshing_ was clear); joining only reaps it.
      }
      return copy;
    }
  }
  std::lock_guard load_lock(load_mu_);
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (valid_) return val_;
    gen = gen_;
  }
  SystemProxyConfig cfg = Fetch();
  std::lock_guard lock(mu_);
  if (gen_ == gen) StoreLocked(cfg);
  return cfg;
}

void SysProxyCache::Invalidate() {
  std::lock_guard lock(mu_);
  valid_ = false;
  ++gen_;
}

SystemProxyConfig SysProxyCache::Fetch() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kLoadLimit);
  auto got = load_(ctx);
  cancel();
  if (!got) {
    if (log_) log_(-4, "system proxy settings unavailable", {{"err", got.error().Message()}});
    return SystemProxyConfig{};
  }
  return *std::move(got);
}

void SysProxyCache::StoreLocked(SystemProxyConfig cfg) {
  if (!cfg.PACURL.empty() && cfg.HTTP.empty() && cfg.HTTPS.empty() && cfg.SOCKS.empty() &&
      (!valid_ || val_.PACURL != cfg.PACURL)) {
    if (log_) log_(4, "system proxy auto-configuration (PAC) is not supported; connecting directly", {});
  }
  val_ = std::move(cfg);
  fetched_ = clock_->Now();
  valid_ = true;
}

std::string NormHostPort(std::string_view text, std::string_view default_port) {
  text = core::TrimSpace(text);
  if (auto pos = text.find("://"); pos != std::string_view::npos) text.remove_prefix(pos + 3);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return "";
  if (SplitHostPort(text)) return std::string(text);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return JoinHostPort(text, default_port);
}

SystemProxyConfig ParseWindowsProxy(bool enabled, std::string_view server,
                                    std::string_view override_list, std::string_view auto_config) {
  SystemProxyConfig cfg;
  cfg.Source = "registry";
  cfg.PACURL = std::string(core::TrimSpace(auto_config));
  if (!enabled) return cfg;
  server = core::TrimSpace(server);
  if (!server.empty() && server.find('=') == std::string_view::npos) {
    cfg.HTTP = cfg.HTTPS = NormHostPort(server, "80");
  } else {
    for (std::string_view piece : Split(server, ';')) {
      piece = core::TrimSpace(piece);
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = core::AsciiLower(core::TrimSpace(piece.substr(0, eq)));
      std::string_view value = core::TrimSpace(piece.substr(eq + 1));
      if (key == "http") cfg.HTTP = NormHostPort(value, "80");
      if (key == "https") cfg.HTTPS = NormHostPort(value, "80");
      if (key == "socks") cfg.SOCKS = NormHostPort(value, "1080");
    }
  }
  for (std::string_view piece : Split(override_list, ';')) {
    piece = core::TrimSpace(piece);
    if (piece.empty()) continue;
    if (core::EqualFoldAscii(piece, "<local>")) {
      cfg.BypassLocal = true;
    } else {
      cfg.Bypass.emplace_back(piece);
    }
  }
  return cfg;
}

SystemProxyConfig ParseGnomeProxy(std::string_view listing) {
  std::map<std::string, std::string> kv;  // "http.host" -> "p1"
  for (std::string_view line : Split(listing, '\n')) {
    line = core::TrimSpace(line);
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) continue;
    std::string_view schema = line.substr(0, sp1);
    std::string_view rest = line.substr(sp1 + 1);
    auto sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos) continue;
    std::string key(rest.substr(0, sp2));
    constexpr std::string_view kBase = "org.gnome.system.proxy";
    if (!schema.starts_with(kBase)) continue;
    std::string_view sub = schema.substr(kBase.size());
    if (!sub.empty() && sub.front() == '.') key = std::string(sub.substr(1)) + "." + key;
    kv[key] = std::string(core::TrimSpace(rest.substr(sp2 + 1)));
  }
  SystemProxyConfig cfg;
  cfg.Source = "gsettings";
  std::string mode = Unquote(kv["mode"]);
  if (mode == "auto") cfg.PACURL = Unquote(kv["autoconfig-url"]);
  if (mode != "manual") return cfg;
  auto entry = [&](std::string_view scheme, std::string_view def) -> std::string {
    std::string host = Unquote(kv[std::string(scheme) + ".host"]);
    std::string port = Unquote(kv[std::string(scheme) + ".port"]);
    if (host.empty()) return "";
    if (port.empty() || port == "0") port = std::string(def);
    std::string_view h = host;
    while (!h.empty() && (h.front() == '[')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == ']')) h.remove_suffix(1);
    return JoinHostPort(h, port);
  };
  cfg.HTTP = entry("http", "8080");
  cfg.HTTPS = entry("https", "8080");
  cfg.SOCKS = entry("socks", "1080");
  // ignore-hosts is a GVariant string array: ['localhost', '127.0.0.0/8', '::1']
  std::string_view list = core::TrimSpace(kv["ignore-hosts"]);
  if (list.starts_with("@as ")) list.remove_prefix(4);
  if (list.size() >= 2 && list.front() == '[' && list.back() == ']') {
    for (std::string_view item : Split(list.substr(1, list.size() - 2), ',')) {
      std::string v = Unquote(item);
      if (v.empty()) continue;
      if (core::EqualFoldAscii(v, "<local>")) {
        cfg.BypassLocal = true;
      } else {
        cfg.Bypass.push_back(v);
      }
    }
  }
  return cfg;
}

core::Result<SystemProxyConfig> NoSystemProxy(const core::Context&) { return SystemProxyConfig{}; }

core::Result<SystemProxyConfig> LoadSystemProxy(const core::Context& ctx) {
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  // Only a desktop session publishes proxy settings; without one the connections go direct.
  if (!getenv("DBUS_SESSION_BUS_ADDRESS") || !OnPath("gsettings")) return SystemProxyConfig{};
  auto out = RunOutput(ctx, {"gsettings", "list-recursively", "org.gnome.system.proxy"});
  if (!out) return core::Fail(out.error());
  return ParseGnomeProxy(*out);
}

}  // namespace dovrik::netx
