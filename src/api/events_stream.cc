/*
 * Holds the rules of an event stream that need no socket: it answers client messages, trims events
 * to what a client is shown and decides which origins may connect. Handle parses a message and
 * changes the stream's set of subscribed tasks; ViewEvent consults that set through Wants for
 * events that carry segments. Both sides take mu_, so messages and events may be handled on
 * different threads. A published event is not altered: ViewEvent returns it as it is or builds a
 * trimmed copy.
 */
#include "api/events_stream.h"

#include <memory>

#include <fmt/format.h>

#include "config/manager.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "security/redact.h"

namespace dovrik::api {

namespace {

bool StreamTaskIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '-';
}

bool ValidStreamTaskID(std::string_view id) {
  // The limit counts bytes; with the ASCII alphabet above, that equals characters.
  if (id.empty() || id.size() > kMaxStreamTaskIDBytes) return false;
  for (char c : id) {
    if (!StreamTaskIDChar(c)) return false;
  }
  return true;
}

core::Event StreamError(std::string message, core::Time now) {
  core::Event ev = StreamMessage("error", now);
  ev.data = std::make_shared<const core::Json>(core::Json{{"message", std::move(message)}});
  return ev;
}

// '*' matches any run of characters other than '/'; everything else matches itself.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() != '*') {
    return !text.empty() && text.front() == pattern.front() &&
           GlobMatch(pattern.substr(1), text.substr(1));
  }
  for (size_t i = 0; i <= text.size(); ++i) {
    if (GlobMatch(pattern.substr(1), text.substr(i))) return true;
    // Stops after the attempt at this position, so the star may end right before a '/' but not
    // take it in.
    if (i < text.size() && text[i] == '/') break;
  }
  return false;
}

// The settings record of a settings.updated event's data, when it holds one.
std::optional<core::Settings> SettingsOf(const core::Json& data) {
  if (!data.is_object()) return std::nullopt;
  // Data that does not decode strictly yields nothing, and ViewEvent then falls back to the
  // current settings.
  auto decoded = core::FromJson<core::Settings>(data, {.strict = true});
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// A manual proxy's URL may carry user:password; clients see "***" in place of the password.
void HideProxyPassword(core::Json& view) {
  auto network = view.find("network");
  if (network == view.end() || !network->is_object()) return;
  auto proxy = network->find("proxy");
  if (proxy == network->end() || !proxy->is_object()) return;
  auto url = proxy->find("url");
  if (url == proxy->end() || !url->is_string()) return;
  auto parsed = core::ParseURL(url->get<std::string>());
  if (parsed && parsed->user && parsed->user->password_set) {
    *url = security::RedactURL(url->get<std::string>());
  }
}

}  // namespace

bool EventStream::Wants(const core::TaskID& id) const {
  std::lock_guard lock(mu_);
  // Without a set, as before the first subscription, no task is wanted.
  return segments_ && segments_->contains(id);
}

// Returns the reply to send, or nothing when a subscription was applied. A missing or null type
// counts as empty and is answered as unknown message type "".
std::optional<core::Event> EventStream::Handle(std::string_view message, core::Time now) {
  auto parsed = core::ParseJson(message);
  if (!parsed || !parsed->is_object()) return StreamError("invalid JSON message", now);
  std::string type;
  if (auto it = parsed->find("type"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return StreamError("invalid JSON message", now);
    type = it->get<std::string>();
  }
  // Points into parsed and stays null when the member is absent.
  const core::Json* segments = nullptr;
  if (auto it = parsed->find("segments"); it != parsed->end()) segments = &*it;

  if (type == "ping") return StreamMessage("pong", now);
  if (type != "subscribe" && type != "unsubscribe") {
    return StreamError(fmt::format("unknown message type {}", core::Quote(type)), now);
  }
  // The ids are checked in full before the lock and before any change, so a refused message leaves
  // the subscription as it was.
  auto ids = ParseSegmentIDs(segments);
  if (!ids) return StreamError(ids.error().Message(), now);
  std::lock_guard lock(mu_);
  if (type == "subscribe") {
    // Replaces the set rather than adding to it: after ["a","b"], a subscribe with ["c"] leaves
    // only "c", and one without ids leaves none.
    segments_.emplace(ids->begin(), ids->end());
  } else if (ids->empty()) {
    // An unsubscribe without ids drops the whole subscription.
    segments_.reset();
  } else if (segments_) {
    for (const core::TaskID& id : *ids) segments_->erase(id);
  }
  return std::nullopt;
}

core::Result<std::vector<core::TaskID>> ParseSegmentIDs(const core::Json* raw) {
  std::vector<core::TaskID> ids;
  // An absent member, null and an empty string all give an empty list. An empty string inside an
  // array is an error instead, because it fails the id check below.
  if (raw == nullptr || raw->is_null()) return ids;
  if (raw->is_string()) {
    std::string one = raw->get<std::string>();
    if (!one.empty()) ids.push_back(std::move(one));
  } else if (raw->is_array()) {
    for (const core::Json& item : *raw) {
      if (!item.is_string()) {
        return core::Fail(
            core::Error::New("segments must be a task id or an array of task ids"));
      }
      ids.push_back(item.get<std::string>());
    }
  } else {
    return core::Fail(core::Error::New("segments must be a task id or an array of task ids"));
  }
  // Counts the ids as sent, so duplicates use up the limit too.
  if (ids.size() > kMaxSubscribedTasks) {
    return core::Fail(core::Errorf("at most {} tasks", kMaxSubscribedTasks));
  }
  for (const core::TaskID& id : ids) {
    if (!ValidStreamTaskID(id)) {
      return core::Fail(core::Errorf("invalid task id {}", core::Quote(id)));
    }
  }
  return ids;
}

core::Event StreamMessage(std::string_view type, core::Time now) {
  core::Event ev;
  ev.type = std::string(type);
  ev.time = now;
  return ev;
}

// Returns the very same pointer when nothing has to change, so no copy is made for most kinds of
// event; current is called only for a settings event with data.
core::EventPtr ViewEvent(const EventStream& stream, const core::EventPtr& event,
                         const std::function<core::Settings()>& current) {
  const core::Event& ev = *event;
  bool strip_progress = ev.progress && !ev.progress->segments.empty() &&
                        !stream.Wants(ev.progress->task_id);
  bool strip_task = ev.task && !ev.task->segments.empty() && !stream.Wants(ev.task->id);
  bool strip_history = ev.stats && !ev.stats->history.empty();
  bool client_settings = ev.type == core::kEventSettingsUpdated && ev.data && !ev.data->is_null();
  if (!strip_progress && !strip_task && !strip_history && !client_settings) return event;

  // Only the members that change are rebuilt; the rest are copied as published.
  auto copy = std::make_shared<core::Event>();
  copy->seq = ev.seq;
  copy->type = ev.type;
  copy->time = ev.time;
  copy->task_id = ev.task_id;
  copy->notification = ev.notification;
  copy->data = ev.data;
  copy->task = ev.task;
  if (strip_task) copy->task->segments.clear();
  copy->progress = ev.progress;
  if (strip_progress) copy->progress->segments.clear();
  copy->stats = ev.stats;
  if (strip_history) copy->stats->history.clear();
  if (client_settings) {
    core::Settings now = current();
    // The settings the event carries come first, since the current ones may already be newer.
    std::optional<core::Settings> carried = SettingsOf(*ev.data);
    core::Json view = core::ToJson(config::ClientView(carried ? *carried : now));
    // The flag follows the settings in force: the event's copy never holds the hash.
    view["api"]["remote"]["passwordSet"] = !now.api.remote.password_hash.empty();
    HideProxyPassword(view);
    copy->data = std::make_shared<const core::Json>(std::move(view));
  }
  return copy;
}

std::vector<std::string> WSOriginPatterns(std::string_view host) {
  std::vector<std::string> patterns = {"chrome-extension://*", "moz-extension://*",
                                       "extension://*"};
  // The port is what follows the last colon, unless that colon is inside an IPv6 literal.
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
      colon + 1 < host.size()) {
    std::string_view port = host.substr(colon + 1);
    for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
      patterns.push_back(fmt::format("http://{}:{}", loopback, port));
    }
  }
  return patterns;
}

bool WSOriginAllowed(std::string_view origin, std::string_view host) {
  // Clients other than browsers usually send no Origin, so its absence is no ground for refusal.
  if (origin.empty()) return true;
  size_t sep = origin.find("://");
  // Also refuses the origin "null", which has no scheme separator.
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = origin.substr(0, sep);
  std::string_view rest = origin.substr(sep + 3);
  std::string_view origin_host = rest.substr(0, rest.find_first_of("/?#"));
  if (core::EqualFoldAscii(origin_host, host)) return true;
  // Lowercased because the patterns are lowercase and GlobMatch compares exactly.
  std::string target = core::AsciiLower(fmt::format("{}://{}", scheme, origin_host));
  for (const std::string& pattern : WSOriginPatterns(host)) {
    if (GlobMatch(pattern, target)) return true;
  }
  return false;
}

}  // namespace dovrik::api
