/*
 * Asks plugins over a JSON call what a URL really stands for and checks each answer before it is
 * used. CallResolve starts the plugin if needed, matches the URL's host against its patterns and
 * makes the timed call; ValidateItems then turns the raw JSON into ResolvedItem values.
 * ResolveTask passes the first item on to ApplyItem, which rewrites the task, so the next plugin
 * is asked about the new URL. ResolveURL uses the same two steps, but returns all items of one
 * plugin and changes nothing. Settings and grants are read through the Host on each run.
 */
#include "plugin/internal/resolvers.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/http.h"
#include "core/kind.h"
#include "core/log.h"
#include "core/meta_keys.h"
#include "core/requests.h"
#include "core/text.h"
#include "core/url.h"
#include "core/url_password.h"
#include "integrity/algo.h"
#include "plugin/internal/host.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "security/validate_url.h"

namespace dovrik::plugin {
namespace {

constexpr size_t kMaxMirrors = 64;
constexpr size_t kMaxHeaders = 64;
constexpr size_t kMaxHeaderName = 128;
constexpr size_t kMaxHeaderValue = 8192;

constexpr std::array<std::string_view, 5> kSecureSchemes = {"https", "ftps", "sftp", "webdavs",
                                                            "davs"};
// An item as the plugin sent it, not yet checked. The headers stay raw JSON so that ValidateItems
// can skip a single value that is not a string and keep the rest.
struct WireItem {
  std::string url;
  std::string name;
  RawJson headers;
  std::vector<std::string> mirrors;
  std::optional<core::Checksum> checksum;
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("name", name);
    v("headers", headers);
    v("mirrors", mirrors);
    v("checksum", checksum);
  }
};

// The items stay raw so that CallResolve can count them before any is decoded, and ResolveTask can
// decode the first alone.
struct ResolveResult {
  RawJson items;
  bool unchanged = false;
  template <class V>
  void Fields(V& v) {
    v("items", items);
    v("unchanged", unchanged);
  }
};

core::Error ResolveError(std::string_view id, std::string text, core::Error cause = {}) {
  auto err = core::NewError(core::ErrorKind::kPlugin, "resolve",
                            fmt::format("plugin {}: {}", id, text), std::move(cause));
  err->retryable = false;
  return core::Error(err);
}

bool Contains(auto& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string HostOf(const std::string& url) {
  auto parsed = core::ParseURL(url);
  if (!parsed) return {};
  std::string host = core::AsciiLower(parsed->Hostname());
  if (host.ends_with('.')) host.pop_back();
  return host;
}

bool MatchesHost(const std::vector<std::string>& patterns, const std::string& url) {
  std::string host = HostOf(url);
  if (host.empty()) return false;
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return core::MatchHost(p, host); });
}

// The headers a plugin may see: sensitive names are left out and task.secrets is not read. The
// task's own referer is written last and so replaces a "Referer" from the options. With nothing to
// send the result is nullopt, and CallResolve omits the "headers" member.
std::optional<core::StringMap> PublicHeaders(const core::Task& task) {
  core::StringMap out;
  for (const auto& [name, value] : task.options.headers) {
    if (!security::IsSensitiveKey(name)) out[name] = value;
  }
  if (!task.referer.empty()) out["Referer"] = task.referer;
  if (out.empty()) return std::nullopt;
  return out;
}

// The schemes that a URL may have: the list from the settings, or the defaults when that list is
// empty, plus the schemes that enabled plugins hold through their grants.
std::vector<std::string> AllowedSchemes(Host& host) {
  core::Settings settings = host.Options().settings();
  std::vector<std::string> out(settings.security.allowed_schemes.begin(),
                               settings.security.allowed_schemes.end());
  if (out.empty()) {
    for (std::string_view s : security::DefaultAllowedSchemes()) out.emplace_back(s);
  }
  for (const auto& inst : host.Sorted()) {
    Effective eff = host.Policy().EffectiveOf(*inst);
    if (!eff.enabled) continue;
    for (const std::string& g : eff.grants) {
      std::string_view scheme = ProtocolScheme(g);
      if (!scheme.empty() && !Contains(out, scheme)) out.emplace_back(scheme);
    }
  }
  return out;
}

// When tried is false the plugin could not be started or does not serve this host, and result is
// unset. Callers must therefore test tried before they read result.
struct Called {
  std::optional<ResolveResult> result;
  bool tried = false;
};

core::Result<Called> CallResolve(Host& host, const core::Context& ctx, Instance& inst,
                                 const std::string& url,
                                 const std::optional<core::StringMap>& headers) {
  const core::Duration limit = host.Tunables().resolve_timeout;
  auto running = inst.Ensure(ctx);
  if (!running) {
    // A caller that gave up gets an error. A plugin that fails to start for another reason is only
    // skipped, so it does not block the others.
    if (ctx.IsDone()) return core::Fail(CallError(inst.ID(), "resolve", ctx.Err(), limit));
    host.Logger().Debug("resolver skipped",
                        {{"plugin", inst.ID()}, {"error", running.error().Message()}});
    return Called{};
  }
  // The capabilities come with the running process, so this test has to follow Ensure.
  if (!running->caps.resolve || !MatchesHost(running->caps.resolve_hosts, url)) return Called{};
  std::string params = "{\"url\":" + QuoteJson(url);
  if (headers) {
    params += ",\"headers\":{";
    bool first = true;
    for (const auto& [k, v] : *headers) {
      // The comma precedes each pair but the first, as in {"url":"u","headers":{"A":"1","B":"2"}}.
      params += (first ? "" : ",") + QuoteJson(k) + ":" + QuoteJson(v);
      first = false;
    }
    params += "}";
  }
  params += "}";
  // The limit covers the call alone; starting the process ran under the caller's context.
  auto [call_ctx, cancel] = core::WithTimeout(ctx, limit);
  ResolveResult result;
  auto failure_result = running->process->CallInto(call_ctx, "resolve", params, result);
  core::Error failure = failure_result ? core::Error() : failure_result.error();
  cancel();
  if (failure) {
    // If the caller's context has ended, its error is the one reported, not the failure that this
    // caused in the call.
    return core::Fail(CallError(inst.ID(), "resolve", ctx.IsDone() ? ctx.Err() : failure, limit));
  }
  // 1000 items pass and 1001 fail, before any of them is decoded.
  if (!result.items.Empty() && result.items.node->items.size() > kMaxResolvedItems) {
    return core::Fail(
        ResolveError(inst.ID(), fmt::format("returned more than {} items", kMaxResolvedItems)));
  }
  return Called{.result = std::move(result), .tried = true};
}

// A bad URL in one item fails the whole answer, while a bad mirror, header or checksum is dropped
// and its item kept.
core::Result<std::vector<ResolvedItem>> ValidateItems(Host& host, std::string_view id,
                                                      const std::vector<JsonNode>& nodes) {
  std::vector<std::string> allowed = AllowedSchemes(host);
  int name_limit = static_cast<int>(host.Options().settings().security.max_filename_length);
  std::vector<ResolvedItem> out;
  for (const JsonNode& node : nodes) {
    auto wire = Decode<WireItem>(node);
    if (!wire) return core::Fail(ResolveError(id, "returned an invalid URL", wire.error()));
    auto url = security::ValidateURL(wire->url, allowed);
    if (!url) return core::Fail(ResolveError(id, "returned an invalid URL", url.error()));
    ResolvedItem item;
    item.url = url->String();
    // A blank name stays empty, which tells ApplyItem to leave the task's name alone.
    if (!core::TrimSpace(wire->name).empty()) {
      item.name = security::SanitizeFilename(wire->name, name_limit);
    }
    for (const std::string& m : wire->mirrors) {
      // The limit counts accepted mirrors, so rejected and repeated ones use up no place.
      if (item.mirrors.size() >= kMaxMirrors) break;
      auto mirror = security::ValidateURL(m, allowed);
      if (!mirror) continue;
      std::string text = mirror->String();
      // Both sides are in the form String() gives after validation, so spellings that it unifies
      // count as duplicates.
      if (text == item.url || Contains(item.mirrors, text)) continue;
      item.mirrors.push_back(std::move(text));
    }
    if (!wire->headers.Empty() && wire->headers.node->type == JsonNode::Type::kObject) {
      for (const auto& [name, value] : wire->headers.node->members) {
        if (item.headers.size() >= kMaxHeaders) break;
        if (value.type != JsonNode::Type::kString) continue;
        if (name.size() > kMaxHeaderName || !core::ValidHeaderName(name)) continue;
        const std::string& v = value.text;
        // CR or LF could end the header line early, and NUL is refused with them. The length 3 is
        // needed because a view built from the literal alone would stop before the NUL.
        if (v.size() > kMaxHeaderValue ||
            v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
          continue;
        }
        // Made canonical before the refusal test and the store: "x-custom" becomes "X-Custom", and
        // of two spellings of one name the later value wins.
        std::string key = core::CanonicalHeaderKey(name);
        if (core::IsRefusedHeader(key)) continue;
        item.headers[key] = v;
      }
    }
    if (wire->checksum) {
      auto [algo, known] = integrity::NormalizeAlgo(wire->checksum->algo);
      // An unknown algorithm or a malformed digest leaves the checksum unset.
      if (known) {
        if (auto digest = integrity::NormalizeDigestValue(algo, wire->checksum->value)) {
          item.checksum = core::Checksum{.algo = algo, .value = *digest};
        }
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Session data is dropped before the item's headers are added, so an Authorization sent by the
// resolver survives a move to another origin. Returns whether anything was dropped.
bool ApplyItem(core::Task& task, const core::AddRequest* request, const ResolvedItem& item) {
  bool dropped = false;
  std::string next;
  // Needs the old task.url, so it must run before the assignment below.
  if (SameOrigin(task.url, item.url)) {
    next = CarryUserinfo(task.url, item.url);
  } else {
    dropped = DropSessionData(task);
    next = item.url;
  }
  task.url = next;
  // A kind chosen in the request wins; otherwise it is detected again, since the new URL may be of
  // another kind.
  if (request == nullptr || request->kind == core::Kind::kNone) task.kind = core::DetectKind(next);
  if (!item.name.empty() && (request == nullptr || request->name.empty())) {
    task.name = item.name;
    if (task.meta[core::meta::kNameSource].empty()) task.meta[core::meta::kNameSource] = "document";
  }
  if (!item.mirrors.empty()) task.mirrors = item.mirrors;
  for (const auto& [name, value] : item.headers) {
    if (security::IsSensitiveKey(name)) {
      if (!task.secrets) task.secrets = std::make_shared<core::TaskSecrets>();
      task.secrets->headers[name] = value;
    } else {
      task.options.headers[name] = value;
    }
  }
  // A checksum already on the task takes precedence over the resolver's.
  if (item.checksum && !task.options.checksum) task.options.checksum = item.checksum;
  // DropSessionData can leave an empty secrets object behind. It is released here so that
  // has_secrets is true only when there is something to keep.
  if (core::IsEmpty(task.secrets.get())) task.secrets.reset();
  task.has_secrets = task.secrets != nullptr;
  return dropped;
}

}  // namespace

// Hosts are compared through HostOf, so letter case and one trailing dot do not matter. A URL that
// does not parse, or an old one without a host, counts as another origin.
bool SameOrigin(const std::string& old_url, const std::string& new_url) {
  auto a = core::ParseURL(old_url);
  auto b = core::ParseURL(new_url);
  if (!a || !b || a->Hostname().empty()) return false;
  if (HostOf(old_url) != HostOf(new_url)) return false;
  if (!Contains(kSecureSchemes, core::AsciiLower(a->scheme))) return true;
  return Contains(kSecureSchemes, core::AsciiLower(b->scheme));
}

// The plugin was sent the URL without its password, so ApplyItem uses this to put the user
// information back on a move within the origin. If either URL does not parse, new_url is returned
// as it is.
std::string CarryUserinfo(const std::string& old_url, const std::string& new_url) {
  auto a = core::ParseURL(old_url);
  auto b = core::ParseURL(new_url);
  if (!a || !b || !a->user || b->user) return new_url;
  b->user = a->user;
  return b->String();
}

bool DropSessionData(core::Task& task) {
  bool dropped = false;
  if (task.secrets) {
    // Works on a copy, because the secrets are held by a shared pointer and other holders must not
    // see them change.
    auto secrets = std::make_shared<core::TaskSecrets>(*task.secrets);
    if (!secrets->cookies.empty()) {
      secrets->cookies.clear();
      dropped = true;
    }
    std::erase_if(secrets->headers, [&](const auto& kv) {
      if (core::EqualFoldAscii(kv.first, "Referer")) return false;
      dropped = true;
      return true;
    });
    task.secrets = std::move(secrets);
  }
  std::erase_if(task.options.headers.edit(), [&](const auto& kv) {
    if (!security::IsSensitiveKey(kv.first)) return false;
    dropped = true;
    return true;
  });
  if (!task.options.credential_id.empty()) {
    task.options.credential_id.clear();
    dropped = true;
  }
  return dropped;
}

// The first error ends the run, and what earlier resolvers changed in the task stays.
core::Result<void> ResolveTask(Host& host, const core::Context& ctx, core::Task& task,
                               const core::AddRequest* request) {
  for (const auto& inst : host.Sorted()) {
    if (!host.Policy().Granted(*inst, "resolve")) continue;
    auto called =
        CallResolve(host, ctx, *inst, core::StripURLPassword(task.url), PublicHeaders(task));
    if (!called) return core::Fail(called.error());
    if (!called->tried || called->result->unchanged || called->result->items.Empty()) continue;
    const auto& items = called->result->items.node->items;
    if (items.empty()) continue;
    if (items.size() > 1) {
      host.Logger().Info("resolver returned several items, using the first one",
                         {{"plugin", inst->ID()}, {"items", std::to_string(items.size())}});
    }
    // Only the first item is checked, so a bad URL in a later one does no harm here.
    auto accepted = ValidateItems(host, inst->ID(), {items.front()});
    if (!accepted) return core::Fail(accepted.error());
    if (ApplyItem(task, request, accepted->front())) {
      inst->Logs()->Add("host",
                        "the resolved URL is on another origin: the task's cookies, credentials "
                        "and secret headers were not kept");
      host.Logger().Info("resolver moved a task to another origin, session data dropped",
                         {{"plugin", inst->ID()}});
    }
    // Redacted because CarryUserinfo may have put user information back into task.url.
    inst->Logs()->Add("host", "resolved " + security::RedactURL(task.url));
  }
  return {};
}

core::Result<std::vector<ResolvedItem>> ResolveURL(Host& host, const core::Context& ctx,
                                                   const std::string& url,
                                                   const core::StringMap& headers) {
  std::vector<std::string> allowed = AllowedSchemes(host);
  // Refuses a bad URL before any plugin is asked.
  auto valid = security::ValidateURL(url, allowed);
  if (!valid) return core::Fail(valid.error());
  std::string bare = core::StripURLPassword(url);
  std::optional<core::StringMap> sent;
  if (!headers.empty()) sent = headers;
  for (const auto& inst : host.Sorted()) {
    if (!host.Policy().Granted(*inst, "resolve")) continue;
    auto called = CallResolve(host, ctx, *inst, bare, sent);
    if (!called) return core::Fail(called.error());
    // A plugin that was not tried, reports no change or sends no items passes the question on to
    // the next one.
    if (!called->tried || called->result->unchanged || called->result->items.Empty() ||
        called->result->items.node->items.empty()) {
      continue;
    }
    return ValidateItems(host, inst->ID(), called->result->items.node->items);
  }
  // No answer is a success with an empty list, not an error.
  return std::vector<ResolvedItem>{};
}

}  // namespace dovrik::plugin
