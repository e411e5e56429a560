/*
 * Turns GNOME or Windows proxy settings from text into a SystemProxyConfig and caches what a
 * loader returns. A Get with nothing cached loads on the caller's thread; a Get that meets an old
 * value returns it and reloads on another thread. Both paths run Fetch without mu_, then
 * StoreLocked under it. A generation number taken before the load and compared after it keeps
 * results from before an Invalidate out of the cache.
 */
#include "netx/sysproxy.h"

#include <map>

#include "core/text.h"
#include "netx/ipaddr.h"
#include "platform/env.h"
#include "platform/process.h"

namespace dovrik::netx {
namespace {

constexpr auto kStaleAfter = std::chrono::seconds(30);
constexpr auto kLoadLimit = std::chrono::seconds(5);

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and empty text gives one empty piece. The
// loop goes one step past the end to close the last piece. The views point into text.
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

// Runs a program found on PATH with arguments and gives its standard output (the first MiB),
// within the context's life; absent programs give an error.
core::Result<std::string> RunOutput(const core::Context& ctx, std::vector<std::string> argv) {
  auto program = platform::LookPath(argv[0], platform::Getenv("PATH"));
  if (!program) return core::Fail(program.error());
  const std::string name = argv[0];
  argv[0] = *program;
  platform::LimitedBuffer out(1 << 20);
  auto exit = platform::RunProcess(ctx, {.argv = std::move(argv), .out = &out});
  if (!exit) return core::Fail(exit.error());
  if (exit->killed) return core::Fail(ctx.Err());
  if (exit->exit_code != 0) return core::Fail(core::Errorf("{} failed", name));
  return out.String();
}

bool OnPath(std::string_view name) {
  return platform::LookPath(name, platform::Getenv("PATH")).has_value();
}

}  // namespace

SysProxyCache::SysProxyCache(SystemProxyLoader load, LogFunc log, const core::Clock* clock)
    : load_(load ? std::move(load) : SystemProxyLoader(LoadSystemProxy)),
      log_(std::move(log)),
      clock_(clock ? clock : &core::SystemClock()) {}

// The thread is moved out under mu_ but joined when last is destroyed, after the lock is released.
// A running refresh needs mu_ to finish, so joining it under the lock would hang.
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
        // Moved out so that the join happens after the unlock below, when old leaves scope;
        // assigning over a joinable refresher_ would join with mu_ held.
        std::jthread old = std::move(refresher_);
        refresher_ = std::jthread([this, gen] {
          SystemProxyConfig cfg = Fetch();
          std::lock_guard l(mu_);
          // Cleared even if the result is then dropped; otherwise no later stale read could start
          // a refresh.
          refreshing_ = false;
          if (gen_ == gen) StoreLocked(std::move(cfg));
        });
        lock.unlock();
        // The previous refresh has ended (refreshing_ was clear); joining only reaps it.
      }
      return copy;
    }
  }
  // Callers that find nothing cached queue here, and the second look at valid_ lets those behind
  // the first take its value. mu_ stays free during Fetch, so Invalidate need not wait for the
  // loader.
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

// A failed load becomes the empty config and is cached like a real answer, so the loader is asked
// again only once that is 30 s old or after Invalidate.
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

// The caller holds mu_, and log_ runs under it, so the sink must not call back into the cache. The
// warning test needs the old val_, hence its place before the assignment: scripts a, a, b stored
// in turn warn at the first a and at b.
void SysProxyCache::StoreLocked(SystemProxyConfig cfg) {
  if (!cfg.pacurl.empty() && cfg.http.empty() && cfg.https.empty() && cfg.socks.empty() &&
      (!valid_ || val_.pacurl != cfg.pacurl)) {
    if (log_)
      log_(4, "system proxy auto-configuration (PAC) is not supported; connecting directly", {});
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
  // "p1:8080" splits and is returned as it stands. "[2001:db8::1]" has no port, so its brackets
  // come off before JoinHostPort adds its own, giving "[2001:db8::1]:80" with default "80".
  if (SplitHostPort(text)) return std::string(text);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return JoinHostPort(text, default_port);
}

SystemProxyConfig ParseWindowsProxy(bool enabled, std::string_view server,
                                    std::string_view override_list, std::string_view auto_config) {
  SystemProxyConfig cfg;
  cfg.source = "registry";
  cfg.pacurl = std::string(core::TrimSpace(auto_config));
  if (!enabled) return cfg;
  server = core::TrimSpace(server);
  // An entry without '=' serves http and https alike and leaves socks empty. In a list, unknown
  // schemes are passed over and the last of a repeated scheme wins: "HTTP=a;http=b:1" ends as
  // "b:1".
  if (!server.empty() && server.find('=') == std::string_view::npos) {
    cfg.http = cfg.https = NormHostPort(server, "80");
  } else {
    for (std::string_view piece : Split(server, ';')) {
      piece = core::TrimSpace(piece);
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = core::AsciiLower(core::TrimSpace(piece.substr(0, eq)));
      std::string_view value = core::TrimSpace(piece.substr(eq + 1));
      if (key == "http") cfg.http = NormHostPort(value, "80");
      if (key == "https") cfg.https = NormHostPort(value, "80");
      if (key == "socks") cfg.socks = NormHostPort(value, "1080");
    }
  }
  for (std::string_view piece : Split(override_list, ';')) {
    piece = core::TrimSpace(piece);
    if (piece.empty()) continue;
    if (core::EqualFoldAscii(piece, "<local>")) {
      cfg.bypass_local = true;
    } else {
      cfg.bypass.emplace_back(piece);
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
    // "org.gnome.system.proxy.http host 'p1'" is stored under "http.host", while the base schema's
    // "mode" keeps its bare name.
    if (!sub.empty() && sub.front() == '.') key = std::string(sub.substr(1)) + "." + key;
    kv[key] = std::string(core::TrimSpace(rest.substr(sp2 + 1)));
  }
  SystemProxyConfig cfg;
  cfg.source = "gsettings";
  std::string mode = Unquote(kv["mode"]);
  if (mode == "auto") cfg.pacurl = Unquote(kv["autoconfig-url"]);
  if (mode != "manual") return cfg;
  auto entry = [&](std::string_view scheme, std::string_view def) -> std::string {
    std::string host = Unquote(kv[std::string(scheme) + ".host"]);
    std::string port = Unquote(kv[std::string(scheme) + ".port"]);
    // An empty host means no proxy whatever the port; port 0 counts as unset, so socks host '::1'
    // with port 0 gives "[::1]:1080".
    if (host.empty()) return "";
    if (port.empty() || port == "0") port = std::string(def);
    std::string_view h = host;
    while (!h.empty() && (h.front() == '[')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == ']')) h.remove_suffix(1);
    return JoinHostPort(h, port);
  };
  cfg.http = entry("http", "8080");
  cfg.https = entry("https", "8080");
  cfg.socks = entry("socks", "1080");
  // ignore-hosts is a GVariant string array: ['localhost', '127.0.0.0/8', '::1']
  std::string_view list = core::TrimSpace(kv["ignore-hosts"]);
  // GVariant writes an empty string array with its type, "@as []"; the remaining "[]" yields one
  // empty item, skipped below.
  if (list.starts_with("@as ")) list.remove_prefix(4);
  if (list.size() >= 2 && list.front() == '[' && list.back() == ']') {
    for (std::string_view item : Split(list.substr(1, list.size() - 2), ',')) {
      std::string v = Unquote(item);
      if (v.empty()) continue;
      if (core::EqualFoldAscii(v, "<local>")) {
        cfg.bypass_local = true;
      } else {
        cfg.bypass.push_back(v);
      }
    }
  }
  return cfg;
}

core::Result<SystemProxyConfig> NoSystemProxy(const core::Context&) { return SystemProxyConfig{}; }

core::Result<SystemProxyConfig> LoadSystemProxy(const core::Context& ctx) {
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  // Only a desktop session publishes proxy settings; without one the connections go direct.
  if (platform::Getenv("DBUS_SESSION_BUS_ADDRESS").empty() || !OnPath("gsettings"))
    return SystemProxyConfig{};
  auto out = RunOutput(ctx, {"gsettings", "list-recursively", "org.gnome.system.proxy"});
  if (!out) return core::Fail(out.error());
  return ParseGnomeProxy(*out);
}

}  // namespace dovrik::netx
