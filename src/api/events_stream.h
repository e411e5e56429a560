// What one client of the event stream (/api/v1/events) wants and how events are shaped for it:
// the set of tasks whose segment lists it subscribed to, the answers to its messages, and the
// WebSocket origin rule of the stream. No I/O; the connection and its threads live in
// events_routes.cc.
//
// Thread-safety: EventStream's mu_ guards the subscription set between the reader thread
// (Handle) and the handler thread (Wants, inside ViewEvent); no other lock is taken under it. The
// free functions are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/manager.h"
#include "core/settings.h"

namespace dovrik::api {

inline constexpr int kMaxEventStreams = 64;
inline constexpr int kMaxRemoteEventStreams = 32;  // counted within kMaxEventStreams
inline constexpr size_t kMaxStreamMessageBytes = 65'536;
inline constexpr size_t kMaxSubscribedTasks = 64;
inline constexpr size_t kMaxStreamTaskIDBytes = 128;
inline constexpr int64_t kStreamEventBuffer = 256;
inline constexpr size_t kMaxPendingReplies = 16;
inline constexpr auto kStreamWriteLimit = std::chrono::seconds(10);
inline constexpr auto kStreamWriteGrace = std::chrono::seconds(2);
inline constexpr auto kStreamCloseWait = std::chrono::seconds(2);
inline constexpr int kStreamAPIVersion = 1;

// The subprotocol the stream selects.
inline constexpr std::string_view kEventsSubprotocol = "dovrik";

// Close codes and their reasons.
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kClosePolicy = 1008;
inline constexpr int kCloseTryAgainLater = 1013;
inline constexpr std::string_view kReasonShutdown = "server shutting down";
inline constexpr std::string_view kReasonTokenRotated = "the API token was rotated";
inline constexpr std::string_view kReasonSessionGone = "session expired or revoked";
inline constexpr std::string_view kReasonOverflow = "event stream overflow: reload the state";

// How a stream of the remote listener follows its session: the current revocation signal (ended
// whenever any session is revoked, then replaced) and whether a session still lives.
struct StreamSessionWatch {
  std::function<core::Context()> revocations;
  std::function<bool(const std::string& session)> alive;
};

class EventStream {
 public:
  // Whether the client subscribed to the segment list of id; false before any subscription.
  bool Wants(const core::TaskID& id) const;
  // The answer to one text message of the client (a pong or an error, stamped now, seq 0), or
  // none for a subscription change.
  std::optional<core::Event> Handle(std::string_view message, core::Time now);

 private:
  mutable std::mutex mu_;                         // guards segments_
  std::optional<std::set<core::TaskID>> segments_;  // absent until the first subscribe
};

// The task ids of a subscription message's segments member (null when absent): none for null or
// "", one for any other text, else a list of at most 64 texts of 1 to 128 characters from A-Z,
// a-z, 0-9, "_", ".", ":", "-", in the order given.
core::Result<std::vector<core::TaskID>> ParseSegmentIDs(const core::Json* raw);

// A reply or greeting of the server: seq 0, the time and type given.
core::Event StreamMessage(std::string_view type, core::Time now);

// The event as this client sees it: segment lists only of subscribed tasks, never the speed
// history, and settings in their client view with api.remote.passwordSet from current (the
// settings in force). The published event is never changed: an event that needs no change is
// returned as it is, else a copy.
core::EventPtr ViewEvent(const EventStream& stream, const core::EventPtr& event,
                         const std::function<core::Settings()>& current);

// The origin patterns of the stream's handshake for a request whose Host is host.
std::vector<std::string> WSOriginPatterns(std::string_view host);
// The handshake's origin check: no origin passes, an origin whose host is the request's Host
// passes, else its lower-cased "scheme://host" must match a pattern ("*": any run without "/").
bool WSOriginAllowed(std::string_view origin, std::string_view host);

}  // namespace dovrik::api
