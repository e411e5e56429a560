/*
 * Drives AuthState on a fake clock, and ClientKey as a plain function of text. The clock moves
 * only when a test advances it, so retry times, expiries and the order of entries by age are exact
 * and no test waits. Failures are built up one attempt at a time, Begin and then Fail, so each has
 * to be admitted first. Each test has its own AuthState, so nothing carries over.
 */
#include "api/remote_auth.h"

#include <gtest/gtest.h>

namespace dovrik::api {
namespace {

TEST(ClientKey, ReducesAddressesToTheirLimitKey) {
  struct Case {
    std::string peer;
    std::string key;
  } cases[] = {
      {"203.0.113.5:4000", "203.0.113.5"},
      {"[::ffff:203.0.113.5]:4000", "203.0.113.5"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"198.51.100.7", "198.51.100.7"},
      {"not-an-ip:80", "not-an-ip"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientKey(c.peer), c.key) << c.peer;
  EXPECT_NE(ClientKey("203.0.113.5:1"), ClientKey("203.0.113.6:1"));
}

class AuthStateTest : public ::testing::Test {
 protected:
  // The key must still be open: on a locked one the assertion returns from this helper alone, and
  // the calling test goes on, marked as failed.
  void FailOnce(const std::string& key) {
    auto begun = auth.Begin(key);
    ASSERT_TRUE(begun.attempt);
    begun.attempt->Fail();
  }

  core::FakeClock clock;
  AuthState auth{clock};
};

TEST_F(AuthStateTest, FiveFailuresLockTheKeyUntilTheOldestIsFifteenMinutesOld) {
  const std::string key = "203.0.113.5";
  FailOnce(key);
  clock.Advance(std::chrono::minutes(3));
  // One failure at minute 0 and four at minute 3 make five. The lock lasts until the first is 15
  // minutes old, 15 - 3 = 12 minutes from here.
  for (int i = 0; i < 4; ++i) FailOnce(key);
  auto refused = auth.Begin(key);
  EXPECT_FALSE(refused.attempt);
  EXPECT_EQ(refused.retry_after, std::chrono::minutes(12));
  EXPECT_TRUE(auth.Begin("203.0.113.6").attempt) << "another address has its own limit";
  clock.Advance(std::chrono::minutes(12));
  // The first failure has just left the window and four remain, so one attempt is admitted and its
  // failure makes five again.
  auto again = auth.Begin(key);
  ASSERT_TRUE(again.attempt);
  again.attempt->Fail();
  EXPECT_FALSE(auth.Begin(key).attempt);
}

TEST_F(AuthStateTest, AttemptsInProgressCountAgainstTheLimit) {
  const std::string key = "k";
  for (int i = 0; i < 4; ++i) FailOnce(key);
  // Four failures and this attempt in progress fill the limit of five. No failure has to age out
  // to make room, so the wait is the short kInProgressRetry.
  auto running = auth.Begin(key);
  ASSERT_TRUE(running.attempt);
  auto refused = auth.Begin(key);
  EXPECT_FALSE(refused.attempt);
  EXPECT_EQ(refused.retry_after, std::chrono::seconds(1));
  running.attempt->Release();
  EXPECT_TRUE(auth.Begin(key).attempt) << "a released attempt counts as nothing";
}

TEST_F(AuthStateTest, SuccessForgetsFailures) {
  const std::string key = "k";
  for (int i = 0; i < 4; ++i) FailOnce(key);
  auto ok = auth.Begin(key);
  ok.attempt->Succeed();
  // Were it counted, the four failures below would make five and the last Begin would be refused.
  ok.attempt->Fail();  // after the end: nothing
  for (int i = 0; i < 4; ++i) FailOnce(key);
  EXPECT_TRUE(auth.Begin(key).attempt);
}

TEST_F(AuthStateTest, AFullTableEvictsTheOldestOpenKeysButNoLockedOne) {
  // These are the oldest failures in the table, so eviction by age alone would take this key
  // first.
  for (int i = 0; i < 5; ++i) FailOnce("locked");
  for (size_t i = 1; i < kMaxFailureKeys; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    FailOnce("key-" + std::to_string(i));
  }
  clock.Advance(std::chrono::milliseconds(1));
  FailOnce("newcomer");  // evicts key-1 .. key-1025
  for (int i = 0; i < 4; ++i) FailOnce("newcomer");
  EXPECT_FALSE(auth.Begin("newcomer").attempt) << "its failures were recorded";
  EXPECT_FALSE(auth.Begin("locked").attempt) << "a locked-out key is never evicted";
  // The table is down to 4096 - 1025 + 1 = 3072 keys, so key-1 comes back without another
  // eviction. Had its old failure stayed, these four would lock it, as they do key-1026.
  for (int i = 0; i < 4; ++i) FailOnce("key-1");
  EXPECT_TRUE(auth.Begin("key-1").attempt) << "an evicted key starts over";
  for (int i = 0; i < 4; ++i) FailOnce("key-1026");
  EXPECT_FALSE(auth.Begin("key-1026").attempt) << "a newer key kept its failure";
}

// Addresses enough to fill the table with locked-out keys must not lock out one that never failed:
// the locked keys whose last failure is oldest make room, and the newcomer's failures count.
TEST_F(AuthStateTest, ATableFullOfLockedKeysStillTakesANewAddress) {
  for (size_t i = 0; i < kMaxFailureKeys; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    for (int n = 0; n < 5; ++n) FailOnce("attacker-" + std::to_string(i));
  }
  EXPECT_FALSE(auth.Begin("attacker-0").attempt);
  auto owner = auth.Begin("owner");
  ASSERT_TRUE(owner.attempt) << "refused for " << core::InSeconds(owner.retry_after) << " s";
  owner.attempt->Succeed();
  for (int n = 0; n < 5; ++n) FailOnce("newcomer");
  EXPECT_FALSE(auth.Begin("newcomer").attempt) << "the newcomer's failures were recorded";
  EXPECT_TRUE(auth.Begin("attacker-0").attempt) << "the oldest locked keys made room";
  EXPECT_FALSE(auth.Begin("attacker-" + std::to_string(kMaxFailureKeys - 1)).attempt)
      << "the newest stay locked";
}

TEST_F(AuthStateTest, SessionsExpireAtTheirTimeAndTheOldestGivesWay) {
  auto first = auth.NewSession(std::chrono::hours(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->token.size(), 64u);
  EXPECT_EQ(first->session.id.size(), 16u);
  EXPECT_EQ(first->session.expires, clock.Now() + std::chrono::hours(1));
  ASSERT_TRUE(auth.Lookup(first->token));
  EXPECT_TRUE(auth.Alive(first->session.id));

  core::Context revoked = auth.Revocations();
  // With first this makes 256 sessions, exactly the limit, a millisecond apart so that first is
  // clearly the oldest.
  for (size_t i = 1; i < kMaxSessions; ++i) {
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(auth.NewSession(std::chrono::hours(1)));
  }
  EXPECT_FALSE(revoked.IsDone());
  clock.Advance(std::chrono::milliseconds(1));
  auto extra = auth.NewSession(std::chrono::hours(1));
  EXPECT_TRUE(revoked.IsDone()) << "pushing out the oldest revokes";
  EXPECT_FALSE(auth.Lookup(first->token));
  EXPECT_EQ(auth.SessionCount(), kMaxSessions);

  // Every session but extra reaches its end.
  clock.Advance(std::chrono::hours(1) - std::chrono::milliseconds(1));
  // extra was made at 256 ms and it is now 1 h 255 ms: the session made at 255 ms ends at this
  // very instant, extra one millisecond later.
  EXPECT_EQ(auth.SessionCount(), 1u);
  EXPECT_TRUE(auth.Lookup(extra->token));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(auth.Alive(extra->session.id));
  EXPECT_FALSE(auth.Lookup(extra->token)) << "refused from its expiry on";
}

TEST_F(AuthStateTest, ExpiredSessionsArePrunedBeforeALiveOneIsPushedOut) {
  auto live = auth.NewSession(std::chrono::hours(2));
  // No session is older than the live one, so it would be at risk if the full table pushed one out
  // before dropping the 255 that have expired.
  for (size_t i = 1; i < kMaxSessions; ++i) ASSERT_TRUE(auth.NewSession(std::chrono::hours(1)));
  clock.Advance(std::chrono::hours(1));
  core::Context revoked = auth.Revocations();
  ASSERT_TRUE(auth.NewSession(std::chrono::hours(1)));
  EXPECT_TRUE(auth.Lookup(live->token));
  EXPECT_FALSE(revoked.IsDone()) << "pruning does not revoke";
}

TEST_F(AuthStateTest, RevokeEndsOneSessionAndRevokeAllEndsSessionsAndPairings) {
  auto a = auth.NewSession(std::chrono::hours(1));
  auto b = auth.NewSession(std::chrono::hours(1));
  auto pairing = auth.NewPairing();
  ASSERT_TRUE(pairing);
  core::Context revoked = auth.Revocations();
  auth.Revoke(a->session.id);
  // Revoking one session ends the context for every holder, though b lives on: a holder has to
  // check its own session afterwards.
  EXPECT_TRUE(revoked.IsDone());
  EXPECT_FALSE(auth.Lookup(a->token));
  EXPECT_TRUE(auth.Lookup(b->token));
  revoked = auth.Revocations();
  EXPECT_FALSE(revoked.IsDone());
  auth.RevokeAll();
  EXPECT_TRUE(revoked.IsDone());
  EXPECT_FALSE(auth.Lookup(b->token));
  EXPECT_FALSE(auth.ConsumePairing(pairing->token));
}

TEST_F(AuthStateTest, PairingTokensWorkOnceWithinTenMinutesAndSixteenAreKept) {
  auto once = auth.NewPairing();
  EXPECT_EQ(once->expires, clock.Now() + std::chrono::minutes(10));
  EXPECT_TRUE(auth.ConsumePairing(once->token));
  EXPECT_FALSE(auth.ConsumePairing(once->token));

  auto late = auth.NewPairing();
  clock.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(auth.ConsumePairing(late->token));

  std::vector<std::string> tokens;
  // Both earlier tokens are gone, so these 17 alone pass the limit of 16. They span 16 seconds, so
  // tokens[0] is missing because it was pushed out, not because it expired.
  for (int i = 0; i < 17; ++i) {
    clock.Advance(std::chrono::seconds(1));
    tokens.push_back(auth.NewPairing()->token);
  }
  EXPECT_FALSE(auth.ConsumePairing(tokens[0]));
  for (int i = 1; i < 17; ++i) EXPECT_TRUE(auth.ConsumePairing(tokens[i])) << i;
}

}  // namespace
}  // namespace dovrik::api
