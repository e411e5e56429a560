// Reading the event stream in tests: the greeting, the next message of a type, the reply to a
// client message and the close the stream ended with. Only tests include this file.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "api/websocket_client_testing.h"
#include "core/json.h"

namespace dovrik::api {

// The next message of the given type, reading past the others (the engine's periodic
// statistics, for one).
inline std::optional<core::Json> NextOfType(WSClient& c, std::string_view type, std::string* why) {
  for (int i = 0; i < 100'000; ++i) {
    auto text = c.NextText(why, std::chrono::seconds(30));
    if (!text) return std::nullopt;
    auto json = core::ParseJson(*text);
    if (!json) {
      *why = "not JSON: " + *text;
      return std::nullopt;
    }
    if ((*json)["type"] == type) return *json;
  }
  *why = "too many other messages";
  return std::nullopt;
}

// A stream past its greeting (hello, then stats); null, with a test failure, when it did not open.
inline std::unique_ptr<WSClient> OpenStream(const WSDialOptions& options) {
  auto dial = DialWS(options);
  EXPECT_TRUE(dial.client) << dial.error << " " << dial.status << " " << dial.body;
  if (!dial.client) return nullptr;
  std::string why;
  EXPECT_TRUE(NextOfType(*dial.client, "hello", &why)) << why;
  EXPECT_TRUE(NextOfType(*dial.client, "stats", &why)) << why;
  return std::move(dial.client);
}

// The close code and reason the stream ended with, reading past any other message, each read
// within bound; -1 and the trouble when it did not end that way.
inline std::pair<int, std::string> CloseOf(
    WSClient& c, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  using Kind = WSClient::Read::Kind;
  for (int i = 0; i < 100'000; ++i) {
    WSClient::Read r = c.Next(bound);
    if (r.kind == Kind::kText || r.kind == Kind::kBinary) continue;
    if (r.kind == Kind::kClosed) return {r.close_code, r.close_reason};
    return {-1, r.kind == Kind::kTimeout ? "timeout" : r.data};
  }
  return {-1, "never closed"};
}

// The reply to a message, reading past bus events: replies carry seq 0 and bus events never do.
inline std::optional<core::Json> ReplyTo(WSClient& c, const std::string& message,
                                         std::string* why) {
  if (!c.SendText(message)) {
    *why = "send failed";
    return std::nullopt;
  }
  for (int i = 0; i < 100'000; ++i) {
    auto text = c.NextText(why);
    if (!text) return std::nullopt;
    core::Json j = core::ParseJson(*text).value();
    if (j["seq"] == 0) return j;
  }
  return std::nullopt;
}

}  // namespace dovrik::api
