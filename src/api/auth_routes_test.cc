/*
 * Sends in-memory requests through a whole server and checks the answers, the session table and
 * the log. Each test gets its own server, so failure counts start at zero. The clock moves only
 * when a test advances it, which lets expiry and retry times be compared exactly. Much of the
 * checking is about which refusals use up one of the five tries an address has.
 */
#include <gtest/gtest.h>

#include "api/remote_testing.h"
#include "api/server_testing.h"
#include "core/errors.h"
#include "core/json.h"
#include "security/password.h"

namespace dovrik::api {
namespace {

// In this unnamed namespace the fixture's name hides the api class of the same name.
class AuthRoutes : public ::testing::Test {
 protected:
  // Remote by default, from one fixed peer, so calls that name no peer share one failure count.
  apiutil::MemoryResponse Send(std::string method, std::string path,
                               std::optional<std::string> body, bool remote = true,
                               std::string peer = "203.0.113.5:40000") {
    apiutil::MemoryRequest r = RemoteRequest(std::move(method), std::move(path), std::move(body),
                                             remote, std::move(peer));
    apiutil::MemoryResponse w;
    EXPECT_TRUE(ServerTesting::Serve(*h.server, r, w));
    return w;
  }
  // Goes to the remote listener, since login is refused on the local one.
  apiutil::MemoryResponse Login(const std::string& password,
                                std::string peer = "203.0.113.5:40000") {
    return Send("POST", "/api/v1/auth/login",
                core::DumpJson(core::Json{{"password", password}}), true, std::move(peer));
  }
  void SetPassword(const std::string& password) {
    // Sent as a local request, because the route is registered as local. A failed assertion here
    // ends only this helper, not the test that called it.
    auto w = Send("POST", "/api/v1/remote/password",
                  core::DumpJson(core::Json{{"password", password}}), false);
    ASSERT_EQ(w.status, 204) << w.body;
  }
  static core::Json Body(const apiutil::MemoryResponse& w) { return core::Json::parse(w.body); }

  ServerHome h;
  // Refers into the server owned by h, so it must stay declared after h.
  AuthState& auth = RemoteTesting::Auth(*h.server);
};

TEST_F(AuthRoutes, LoginGrantsASessionForTheConfiguredLifetime) {
  SetPassword("correct horse battery");
  auto w = Login("correct horse battery");
  ASSERT_EQ(w.status, 200) << w.body;
  core::Json body = Body(w);
  std::string token = body["token"];
  EXPECT_EQ(token.size(), 64u);
  // No lifetime is set here, so 168 hours is what a fresh home's settings give.
  EXPECT_EQ(body["expiresAt"], core::FormatRFC3339(h.home.clock.Now() + std::chrono::hours(168)));
  auto session = auth.Lookup(token);
  ASSERT_TRUE(session);

  apiutil::MemoryRequest out = RemoteRequest("POST", "/api/v1/auth/logout", std::nullopt);
  // Filled in by hand, as Authenticate would do for a remote session; logout revokes by this id.
  out.access.session = session->id;
  apiutil::MemoryResponse bye;
  ASSERT_TRUE(ServerTesting::Serve(*h.server, out, bye));
  EXPECT_EQ(bye.status, 204);
  EXPECT_FALSE(auth.Lookup(token));
}

// No password is set in this test, so the oversized case also shows that length is checked before
// the stored hash.
TEST_F(AuthRoutes, LoginRefusalsAndWhichOfThemCount) {
  struct Case {
    std::string name;
    std::function<apiutil::MemoryResponse()> send;
    int status;
    std::string message;
    bool counted;
  } cases[] = {
      {"loopback", [&] { return Send("POST", "/api/v1/auth/login", R"({"password":"x"})", false); },
       403,
       "forbidden: password login is only available on the remote listener; use the local API "
       "token",
       false},
      {"unknown member",
       [&] { return Send("POST", "/api/v1/auth/login", R"({"password":"x","user":"y"})"); }, 400,
       "", true},
      {"malformed", [&] { return Send("POST", "/api/v1/auth/login", R"({"password":)"); }, 400,
       "", true},
      {"empty", [&] { return Login(""); }, 400, "required", false},
      {"no password set", [&] { return Login("whatever it is"); }, 403,
       "forbidden: no remote password is set; set one in the desktop application", false},
      {"too long even without a password", [&] { return Login(std::string(1025, 'a')); }, 401,
       "unauthorized: wrong password", true},
  };
  int counted = 0;
  for (const Case& c : cases) {
    auto w = c.send();
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Body(w)["message"], c.message) << c.name;
    }
    // Three of the six cases count: the unknown member, the malformed body and the oversized
    // password. Two more tries then get 401, and the sixth gets 429.
    counted += c.counted;
  }
  // Exactly the counted ones used up tries: 5 - counted remain.
  for (int i = counted; i < 5; ++i) EXPECT_EQ(Login(std::string(1025, 'b')).status, 401);
  EXPECT_EQ(Login(std::string(1025, 'b')).status, 429);
}

TEST_F(AuthRoutes, FiveWrongPasswordsLockTheAddressEvenForTheRightOne) {
  SetPassword("correct horse battery");
  for (int i = 0; i < 5; ++i) {
    auto w = Login("wrong password");
    ASSERT_EQ(w.status, 401);
    EXPECT_EQ(Body(w)["message"], "unauthorized: wrong password");
    // The failures fall at 0, 10, 20, 30 and 40 seconds, and the clock then stands at 50. A wait
    // of 850 seconds means that the lock ends 900 seconds after the first failure, not after the
    // last.
    h.home.clock.Advance(std::chrono::seconds(10));
  }
  auto locked = Login("correct horse battery");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.Header("Retry-After"), "850");
  EXPECT_EQ(Body(locked)["error"], "rate_limited");
  EXPECT_EQ(Body(locked)["message"], "too many failed attempts, retry in 850 seconds");
  // Five and not six: the locked attempt is refused before its password is checked, so it logs
  // nothing.
  EXPECT_EQ(h.home.LogCount("api: remote login failed"), 5u);

  // One /64 is one key; another IPv4 address is not.
  EXPECT_EQ(Login("correct horse battery", "198.51.100.9:1").status, 200);
  // The two addresses agree in their first four groups and differ in the rest and in the port.
  for (int i = 0; i < 5; ++i) Login("wrong password", "[2001:db8:0:1::a]:1");
  EXPECT_EQ(Login("correct horse battery", "[2001:db8:0:1:ffff::b]:2").status, 429);

  // This brings the clock to 900 seconds, the moment the first address is free again.
  h.home.clock.Advance(std::chrono::seconds(850));
  EXPECT_EQ(Login("correct horse battery").status, 200);
}

// 4,096 addresses with five failures each (long passwords cost no hashing) fill the failure table
// with locked keys; the owner still logs in from an address of their own, and a device still
// pairs.
TEST_F(AuthRoutes, ATableFullOfLockedAddressesLocksNoOtherOut) {
  SetPassword("correct horse battery");
  const std::string guess = std::string(1025, 'g');
  for (size_t i = 0; i < kMaxFailureKeys; ++i) {
    // Spreads the counter over the last three octets, so no address repeats: 4095 gives 0, 15 and
    // 255.
    std::string peer = fmt::format("10.{}.{}.{}:40000", i >> 16, (i >> 8) & 255, i & 255);
    for (int n = 0; n < 5; ++n) ASSERT_EQ(Login(guess, peer).status, 401) << peer;
  }
  // The first address is still locked after all the others, so filling the table did not push its
  // entry out.
  ASSERT_EQ(Login(guess, "10.0.0.0:40000").status, 429);
  auto owner = Login("correct horse battery", "192.168.1.20:50000");
  EXPECT_EQ(owner.status, 200) << owner.body;
  // Pairing opens an attempt through the same table, so it needs its own check from another new
  // address.
  auto pairing = auth.NewPairing();
  ASSERT_TRUE(pairing);
  auto paired = Send("POST", "/api/v1/auth/pair",
                     core::DumpJson(core::Json{{"pairingToken", pairing->token}}), true,
                     "192.168.1.21:50000");
  EXPECT_EQ(paired.status, 200) << paired.body;
}

// The caller sees only the general message; the cause goes to the log.
TEST_F(AuthRoutes, AnUnreadableStoredHashIsAnInternalErrorNotAFailure) {
  (void)h.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.password_hash = "$argon2id$broken";
    return {};
  });
  auto w = Login("anything at all");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Body(w)["message"], "internal server error");
  // Counted before the loop below, whose logins reach the same unreadable hash.
  EXPECT_EQ(h.home.LogCount("api: stored remote password hash is invalid"), 1u);
  // With the first login this makes six, one more than the limit, and still no 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("anything at all").status, 500) << "not counted";
}

TEST_F(AuthRoutes, SettingThePasswordChecksItAndEndsEverySession) {
  struct Case {
    std::string password;
    int status;
    std::string message;
  } cases[] = {
      {"ninechars", 400, "must be at least 10 characters"},
      {std::string(1025, 'a'), 400, "must be at most 1024 bytes"},
  };
  for (const Case& c : cases) {
    auto w = Send("POST", "/api/v1/remote/password",
                  core::DumpJson(core::Json{{"password", c.password}}), false);
    EXPECT_EQ(w.status, c.status) << c.password;
    EXPECT_EQ(Body(w)["field"], "password");
    EXPECT_EQ(Body(w)["message"], c.message);
  }
  // Invalid UTF-8 cannot travel inside a JSON text; the body itself is refused.
  EXPECT_EQ(Send("POST", "/api/v1/remote/password",
                 std::string(R"({"password":"\xffabcdefghijk"})").replace(13, 4, "\xff"), false)
                .status,
            400);
  // Both are made before the password changes, so that the change can be seen to end a session and
  // an unused pairing token alike.
  auto session = auth.NewSession(std::chrono::hours(1));
  auto pairing = auth.NewPairing();
  std::string four_bytes;
  // Ten characters of four bytes each: 40 bytes, but exactly the minimum of 10 characters. Nine of
  // them would be 36 bytes and still too short.
  for (int i = 0; i < 10; ++i) four_bytes += "\xF0\x9F\x98\x80";
  SetPassword(four_bytes);
  EXPECT_FALSE(auth.Lookup(session->token));
  EXPECT_FALSE(auth.ConsumePairing(pairing->token));
  // Read back from the settings, which shows that the hash was stored and matches the password.
  std::string hash = h.home.settings->Get().api.remote.password_hash;
  EXPECT_TRUE(security::VerifyPassword(four_bytes, hash).value());

  // The watcher sees the same hash and revokes nothing more.
  auto kept = auth.NewSession(std::chrono::hours(1));
  RemoteTesting::Apply(*h.server);
  EXPECT_TRUE(auth.Lookup(kept->token));
  // A hash changed any other way ends the sessions.
  (void)h.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.password_hash.clear();
    return {};
  });
  RemoteTesting::Apply(*h.server);
  EXPECT_FALSE(auth.Lookup(kept->token));
}

TEST_F(AuthRoutes, PairingInformationWhileRemoteAccessIsOff) {
  auto w = Send("GET", "/api/v1/remote/pairing", std::nullopt, false);
  ASSERT_EQ(w.status, 200);
  // Compares the whole text, so the order of the members counts, as does the absence of
  // pairingToken and expiresAt. The raw strings need the delimiter x because the message has a
  // closing parenthesis right before a quote.
  EXPECT_EQ(w.body,
            R"x({"enabled":false,"listening":false,"urls":[],"fingerprint":"","error":"remote )x"
            R"x(access is disabled: enable it in the settings (api.remote.enabled)"})x"
            "\n");
}

// Five failures are made after the one success: the reused token, three unknown ones and the one
// of 513 bytes. The local request and the empty token add nothing.
TEST_F(AuthRoutes, APairingTokenWorksOnceAndItsFailuresShareTheLoginLimit) {
  auto pairing = auth.NewPairing();
  auto body = core::DumpJson(core::Json{{"pairingToken", pairing->token}});
  auto local = Send("POST", "/api/v1/auth/pair", body, false);
  EXPECT_EQ(local.status, 403);
  EXPECT_EQ(Body(local)["message"], "forbidden: pairing is only available on the remote listener");

  auto first = Send("POST", "/api/v1/auth/pair", body);
  ASSERT_EQ(first.status, 200) << "the loopback attempt did not consume it";
  EXPECT_TRUE(auth.Lookup(Body(first)["token"].get<std::string>()));
  auto second = Send("POST", "/api/v1/auth/pair", body);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(Body(second)["message"], "unauthorized: invalid, used or expired pairing token");
  EXPECT_EQ(Send("POST", "/api/v1/auth/pair", R"({"pairingToken":""})").status, 400);
  for (int i = 0; i < 3; ++i) Send("POST", "/api/v1/auth/pair", R"({"pairingToken":"nope"})");
  EXPECT_EQ(Send("POST", "/api/v1/auth/pair",
                 core::DumpJson(core::Json{{"pairingToken", std::string(513, 'a')}}))
                .status,
            401);
  // No password is set, so an address that was not locked would get 403 here; the 429 shows that
  // the lock is checked first.
  EXPECT_EQ(Login("any password").status, 429) << "five pairing failures lock login too";
}

}  // namespace
}  // namespace dovrik::api
