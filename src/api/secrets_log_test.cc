// Every secret of the API, carried the ways clients send it, against the daemon's debug log: none
// may be written there in clear.
#include <functional>

#include <gtest/gtest.h>

#include "api/remote_testing.h"
#include "api/server_testing.h"
#include "core/json.h"

namespace dovrik::api {
namespace {

TEST(SecretsInTheLog, NoSecretOfTheAPIIsLoggedInClear) {
  ServerHome h;
  RemoteLogin remote(h);
  ASSERT_FALSE(remote.token.empty());
  const std::string password = "correct horse battery";

  FetchResult issued = h.Call("POST", "/api/v1/auth/launch-code");
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string launch_code = core::Json::parse(issued.body)["code"];
  auto pairing = RemoteTesting::Auth(*h.server).NewPairing();
  ASSERT_TRUE(pairing);
  const std::string pairing_token = pairing->token;
  // This token is opened as a link and not exchanged, so the search also covers a token that went
  // no further than the link.
  auto second_pairing = RemoteTesting::Auth(*h.server).NewPairing();
  ASSERT_TRUE(second_pairing);

  // Sends just the headers and body it is given, so each row decides where its secret travels: in
  // the query, in the body or in a header.
  auto local = [&](std::string method, std::string path, std::optional<std::string> body = {},
                   std::vector<std::string> headers = {}) {
    return Fetch({.method = std::move(method),
                  .url = h.URL(path),
                  .headers = std::move(headers),
                  .body = std::move(body)});
  };
  struct Row {
    std::string name;
    std::string secret;
    std::function<void()> send;  // every way the secret travels
  };
  // The senders capture by reference and run below, while the locals they use are still alive.
  const std::vector<Row> rows = {
      {"launch code", launch_code,
       [&] {
         local("GET", "/?code=" + launch_code);
         local("POST", "/api/v1/auth/launch", core::DumpJson(core::Json{{"code", launch_code}}));
       }},
      {"pairing token", pairing_token,
       [&] {
         // The pairing link a device opens, then the exchange its page makes.
         remote.Call("GET", "/?pair=" + pairing_token, std::nullopt, false);
         // The second token is sent here, so its own row has an empty sender and only adds the
         // value to the search.
         remote.Call("GET", "/?pair=" + second_pairing->token, std::nullopt, false);
         remote.Call("POST", "/api/v1/auth/pair",
                     core::DumpJson(core::Json{{"pairingToken", pairing_token}}), false);
       }},
      {"second pairing token", second_pairing->token, [] {}},
      {"session", remote.token,
       [&] {
         remote.Call("GET", "/api/v1/settings");
         remote.Call("GET", "/api/v1/health?token=" + remote.token, std::nullopt, false);
         remote.Call("GET", "/?session=" + remote.token, std::nullopt, false);
       }},
      {"password", password,
       [&] {
         remote.Call("POST", "/api/v1/auth/login",
                     core::DumpJson(core::Json{{"password", password}}), false);
       }},
      {"API token", kTestToken,
       [&] {
         h.Call("GET", "/api/v1/settings");
         local("GET", "/api/v1/health?token=" + kTestToken);
         local("GET", "/api/v1/settings", std::nullopt, {"Authorization: Bearer " + kTestToken});
       }},
  };
  // Everything is sent before the first log line is read, so a secret that turns up in the line of
  // a later request is found as well. The answers are not checked, as only the log matters here.
  for (const Row& row : rows) row.send();

  // Guards against passing on an empty log. The rows send twelve requests and the launch code call
  // above is one more, so more than ten lines can be expected.
  ASSERT_GT(h.home.LogCount("api: request"), 10u) << "the requests were not logged at all";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty string is found at position 0 of any line, so an empty secret would fail the search
    // below for the wrong reason.
    ASSERT_FALSE(row.secret.empty());
    for (const std::string& line : h.home.writer->Lines()) {
      EXPECT_EQ(line.find(row.secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace dovrik::api
