/*
 * Checks challenge parsing, selection and the DigestSession state machine without a network:
 * header texts go through ParseChallenges, and the resulting Authorization values and retry
 * decisions are compared. Most sessions get a fixed client nonce from Fixed, which makes their
 * responses reproducible. Several tests are one long sequence on a single session, where each step
 * relies on the generation, count and flags left by the steps before it, so steps cannot be
 * reordered freely.
 */
#include "httpauth/digest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/text.h"

namespace dovrik::httpauth {
namespace {

// The %s is filled in by RfcHeader through a plain text replacement, not by a format function.
constexpr char kRfcChallenge[] =
    R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=%s, )"
    R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", )"
    R"(opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";
constexpr char kRfcCnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// ASSERT macros need a void function, so a failure is only recorded here, and a default challenge
// is returned to let the calling test go on without reading an empty optional.
DigestChallenge Must(const std::string& header) {
  auto ch = ParseChallenges({header});
  auto sel = SelectDigest(ch);
  EXPECT_TRUE(sel.challenge.has_value()) << header << ": " << sel.error.Message();
  return sel.challenge.value_or(DigestChallenge{});
}

std::string RfcHeader(const std::string& alg) {
  std::string h = kRfcChallenge;
  h.replace(h.find("%s"), 2, alg);
  return h;
}

// The lambda keeps its own copy of the text, so it may outlive the argument.
std::function<std::string()> Fixed(std::string cnonce) {
  return [cnonce] { return cnonce; };
}

// RFC 7616 section 3.9.1.
TEST(DigestTest, RfcExamples) {
  struct Row {
    const char* alg;
    const char* response;
  } rows[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  // The session gets the published client nonce, so the whole header value can be compared,
  // including the order of its parameters.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.alg);
    DigestSession s("Mufasa", "Circle of Life", Must(RfcHeader(row.alg)), Fixed(kRfcCnonce));
    auto a = s.Authorize("GET", "/dir/index.html");
    // The constructor's own start already raises the generation from 0 to 1.
    EXPECT_EQ(a.gen, 1u);
    EXPECT_EQ(a.value,
              std::string(R"(Digest username="Mufasa", realm="http-auth@example.org", )"
                          R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", )"
                          R"(uri="/dir/index.html", cnonce=")") +
                  kRfcCnonce + R"(", nc=00000001, qop=auth, response=")" + row.response +
                  R"(", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", algorithm=)" +
                  row.alg);
  }
}

TEST(DigestTest, SessionVariantAndNoQop) {
  // Without qop: response = H(HA1:nonce:HA2), and no cnonce, nc or qop is sent.
  DigestChallenge np = Must(R"(Digest realm="r", nonce="n", opaque="o")");
  DigestSession plain("u", "p", np, Fixed("x"));
  // The challenge named no algorithm, so none is echoed and the value ends with opaque.
  EXPECT_EQ(plain.Authorize("GET", "/f").value,
            R"(Digest username="u", realm="r", nonce="n", uri="/f", response=")" +
                np.Hex(np.Hex("u:r:p") + ":n:" + np.Hex("GET:/f")) + R"(", opaque="o")");

  // MD5-sess: HA1 = MD5(MD5(user:realm:pass):nonce:cnonce), computed by hand below.
  DigestChallenge d = Must(R"(Digest realm="r", nonce="n", qop=auth, algorithm=MD5-sess)");
  ASSERT_TRUE(d.alg.sess);
  DigestSession sess("u", "p", d, Fixed("c"));
  // The inner hash is the plain HA1; the session form hashes it again with nonce "n" and client
  // nonce "c". The count in the next line is 1 because this is the session's first request.
  std::string ha1 = d.Hex(d.Hex("u:r:p") + ":n:c");
  std::string want = d.Hex(ha1 + ":n:00000001:c:auth:" + d.Hex("GET:/f"));
  EXPECT_NE(sess.Authorize("GET", "/f").value.find("response=\"" + want + "\""), std::string::npos);
}

TEST(DigestTest, ParseDigestErrors) {
  struct Row {
    const char* name;
    std::string header;
    std::string error;  // empty: accepted
  } rows[] = {
      {"no nonce", "Digest realm=r", "the Digest challenge has no nonce"},
      {"control character", "Digest nonce=\"a\tb\"",
       "the Digest challenge holds control characters"},
      {"sha-512-256", "Digest nonce=n, algorithm=SHA-512-256",
       R"(the Digest algorithm "SHA-512-256" is not supported (MD5, MD5-sess, SHA-256 and SHA-256-sess are))"},
      {"-sess alone", "Digest nonce=n, qop=auth, algorithm=-sess",
       R"(the Digest algorithm "-sess" is not supported (MD5, MD5-sess, SHA-256 and SHA-256-sess are))"},
      {"long algorithm shortened", "Digest nonce=n, algorithm=" + std::string(50, 'x'),
       "the Digest algorithm \"" + std::string(40, 'x') +
           "...\" is not supported (MD5, MD5-sess, SHA-256 and SHA-256-sess are)"},
      {"auth-int alone", "Digest nonce=n, qop=auth-int",
       R"(the Digest quality of protection "auth-int" is not supported (auth is))"},
      {"session without qop", "Digest nonce=n, algorithm=SHA-256-sess",
       "a Digest session algorithm needs qop=auth, which the server does not offer"},
      {"auth-int, auth accepted", "Digest nonce=n, qop=\"auth-int, auth\"", ""},
      {"md5-sess any case", "Digest nonce=n, qop=auth, algorithm=md5-SESS", ""},
      {"empty algorithm is MD5", "Digest nonce=n, algorithm=\"\"", ""},
  };
  // Rows with an error text must fail with exactly that message; an empty text means the challenge
  // is accepted. The rows also fix the details of the messages: 50 letters are cut to 40 plus
  // "...", and a name is quoted as the server wrote it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ch = ParseChallenges({row.header});
    // Guards the ch[0] below, and shows that commas within one challenge do not split it into
    // several.
    ASSERT_EQ(ch.size(), 1u);
    auto d = ParseDigest(ch[0].scheme, ch[0].params);
    if (row.error.empty()) {
      EXPECT_TRUE(d.has_value()) << d.error().Message();
      if (d) {
        // The accepted rows name MD5, its session form or an empty algorithm, so one expected hash
        // fits them; a SHA-256 row would need its own.
        EXPECT_EQ(d->alg.hash, DigestHash::kMD5);
      }
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Message(), row.error);
    }
  }
  // The scheme is tested before the parameters, so even a usable nonce does not help.
  EXPECT_EQ(ParseDigest("basic", {{"nonce", "n"}}).error().Message(), "not a Digest challenge");
}

TEST(DigestTest, SelectDigest) {
  auto pick = [](std::vector<std::string> values) { return SelectDigest(ParseChallenges(values)); };
  // MD5 with qop scores 2 × 1 + 1 = 3, and both SHA-256 challenges score 2 × 2 = 4.
  auto s = pick({"Digest nonce=md5, qop=auth", "Digest nonce=sha, algorithm=SHA-256",
                 "Digest nonce=sha2, algorithm=SHA-256"});
  ASSERT_TRUE(s.challenge);
  EXPECT_EQ(s.challenge->nonce, "sha");  // 4 beats 3; of equals the first
  EXPECT_EQ(s.challenge->Strength(), 4);

  // Both challenges fail, the second for its qop; the error of the first is the one reported.
  s = pick({"Digest realm=x", "Digest nonce=n, qop=auth-int"});
  EXPECT_FALSE(s.challenge);
  EXPECT_EQ(s.error.Message(), "the Digest challenge has no nonce");

  // One usable challenge is enough: the failure of its neighbour is not reported.
  s = pick({"Digest realm=x", "Digest nonce=ok"});
  ASSERT_TRUE(s.challenge);
  EXPECT_FALSE(s.error);

  // Other schemes are skipped before parsing, so they leave neither a challenge nor an error.
  s = pick({"Basic realm=x"});
  EXPECT_FALSE(s.challenge);
  EXPECT_FALSE(s.error);
}

TEST(DigestTest, NonceCountFormatting) {
  DigestSession s("u", "p", Must("Digest nonce=n, qop=auth"), Fixed("c"));
  EXPECT_NE(s.Authorize("GET", "/").value.find("nc=00000001,"), std::string::npos);
  // The first call used count 1 and this loop uses 2 to 255, so the next is 256, which is 100 in
  // hexadecimal; a decimal count would show 00000256. The comma in the search text also fixes the
  // width at eight digits.
  for (int i = 2; i < 256; ++i) s.Authorize("GET", "/");
  EXPECT_NE(s.Authorize("GET", "/").value.find("nc=00000100,"), std::string::npos);
}

TEST(DigestTest, UsernameParameter) {
  struct Row {
    const char* name;
    std::string header, user, want;
  } rows[] = {
      {"utf-8 non-ascii", "Digest nonce=n, charset=UTF-8", "J\xC3\xA4s\xC3\xB8n Doe",
       "username*=UTF-8''J%C3%A4s%C3%B8n%20Doe"},
      // "e" + combining acute is normalised to the precomposed letter first.
      {"utf-8 nfc", "Digest nonce=n, charset=utf-8", "Ren\x65\xCC\x81",
       "username*=UTF-8''Ren%C3%A9"},
      {"utf-8 ascii", "Digest nonce=n, charset=UTF-8", "a\"b\\c", R"(username="a\"b\\c")"},
      {"no charset", "Digest nonce=n", "J\xC3\xA4n", "username=\"J\xC3\xA4n\""},
      {"userhash", "Digest realm=r, nonce=n, userhash=true", "u", ""},
  };
  // An empty want marks the userhash row, whose expected value is computed from the challenge's
  // own hash of "u:r". The other rows show that username* needs both charset=UTF-8 and a non-ASCII
  // name: without the charset the raw bytes are quoted unchanged.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DigestChallenge d = Must(row.header);
    DigestSession s(row.user, "p", d, Fixed("c"));
    std::string v = s.Authorize("GET", "/").value;
    std::string want = row.want.empty() ? "username=\"" + d.Hex("u:r") + "\"" : row.want;
    // The 7 skipped characters are "Digest " with its space; the username parameter comes first
    // after them.
    EXPECT_EQ(v.substr(7, want.size()), want) << v;
    EXPECT_EQ(v.ends_with(", userhash=true"), d.userhash);
  }
}

TEST(DigestTest, RenewalLimit) {
  DigestSession s("u", "p", Must("Digest nonce=n0, qop=auth"), Fixed("c"));
  // Each stale challenge restarts the session, so the count is back at 1 every time, while the
  // renewals add up to the limit of 5.
  for (int i = 1; i <= kMaxRenewals; ++i) {
    auto a = s.Authorize("GET", "/");
    std::string stale = "Digest nonce=s" + std::to_string(i) + ", qop=auth, stale=true";
    EXPECT_TRUE(s.Challenged(ParseChallenges({stale}), a.gen)) << i;
    EXPECT_NE(s.Authorize("GET", "/").value.find("nc=00000001,"), std::string::npos);
  }
  auto a = s.Authorize("GET", "/");
  // Even stale=true does not help once five renewals have passed without an accepted response.
  EXPECT_FALSE(s.Challenged(ParseChallenges({"Digest nonce=s9, qop=auth, stale=true"}), a.gen));

  // An accepted response resets the count.
  s.Accepted({}, a.gen);
  a = s.Authorize("GET", "/");
  EXPECT_TRUE(s.Challenged(ParseChallenges({"Digest nonce=s10, qop=auth, stale=true"}), a.gen));
}

TEST(DigestTest, RefusedCredential) {
  // A fresh session refused with its own nonce: the credential is wrong, do not retry.
  DigestSession s("u", "p", Must("Digest nonce=n, qop=auth"), Fixed("c"));
  // The three refusals that follow leave the session unchanged, so this generation stays current
  // and can be used for all of them and for Accepted.
  auto a = s.Authorize("GET", "/");
  EXPECT_FALSE(s.Challenged(ParseChallenges({"Digest nonce=n, qop=auth"}), a.gen));
  // Never accepted, a new nonce that is not stale: also refused.
  EXPECT_FALSE(s.Challenged(ParseChallenges({"Digest nonce=other, qop=auth"}), a.gen));
  // Nothing usable in the answer.
  EXPECT_FALSE(s.Challenged(ParseChallenges({"Basic realm=x"}), a.gen));

  // Accepted before, then a new nonce: restart once; the same nonce again is refused.
  s.Accepted({}, a.gen);
  EXPECT_TRUE(s.Challenged(ParseChallenges({"Digest nonce=m, qop=auth"}), a.gen));
  a = s.Authorize("GET", "/");
  // The nonce is new, but the last restart came from a challenge without stale and nothing has
  // been accepted since, so the refusal is final.
  EXPECT_FALSE(s.Challenged(ParseChallenges({"Digest nonce=m2, qop=auth"}), a.gen));
}

TEST(DigestTest, ParallelRefusalTurnsOrdered) {
  DigestSession s("u", "p", Must("Digest nonce=n, qop=auth"), Fixed("c"));
  auto ctx = core::Context::Background();
  // Both requests enter before either is authorized, so two are in flight when Authorize looks and
  // the session is marked as shared.
  auto r1 = s.Enter(ctx);
  auto r2 = s.Enter(ctx);
  ASSERT_TRUE(r1 && r2);
  auto a1 = s.Authorize("GET", "/1");
  auto a2 = s.Authorize("GET", "/2");
  auto refused = ParseChallenges({"Digest nonce=n, qop=auth"});
  // The nonce is the session's own, so it is kept and only the generation moves from 1 to 2. The
  // second refusal still carries 1 and is sent again for that reason alone.
  EXPECT_TRUE(s.Challenged(refused, a1.gen));
  EXPECT_TRUE(s.Ordered());
  EXPECT_TRUE(s.Challenged(refused, a2.gen));  // older generation
  // The same nonce goes on counting.
  EXPECT_NE(s.Authorize("GET", "/").value.find("nc=00000003,"), std::string::npos);
  (*r1)();
  (*r2)();

  // Ordered: one turn at a time; a second entry waits and gives up with its context.
  auto t1 = s.Enter(ctx);
  // This request now holds the only turn, so the cancelled entry below finds it taken and returns
  // with its context's error.
  ASSERT_TRUE(t1);
  auto [short_ctx, cancel] = core::WithCancel(ctx);
  cancel();
  auto t2 = s.Enter(short_ctx);
  ASSERT_FALSE(t2);
  EXPECT_TRUE(core::Is(t2.error(), core::ErrCanceled));
  (*t1)();
  (*t1)();  // a second release is harmless
  // Getting in shows that the first release did give the turn back.
  auto t3 = s.Enter(ctx);
  ASSERT_TRUE(t3);
  // The waiter notes whether the turn was still held when it got in: it must not have been.
  std::atomic<bool> asking{false}, released{false}, entered{false}, entered_while_held{false};
  std::thread waiter([&] {
    asking = true;
    auto t4 = s.Enter(ctx);
    entered_while_held = !released.load();
    entered = static_cast<bool>(t4);
    if (t4) (*t4)();
  });
  while (!asking.load()) std::this_thread::yield();
  // Set before the release: the waiter can enter as soon as the turn is free, and a flag set
  // afterwards could still read false then.
  released = true;
  (*t3)();
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_FALSE(entered_while_held.load());
}

TEST(DigestTest, NextNonce) {
  // Numbers the client nonces: the constructor takes c1, so c2 in a later value proves that the
  // switch made a new one.
  int n = 0;
  DigestSession s("u", "p", Must("Digest nonce=n1, qop=auth"),
                  [&n] { return "c" + std::to_string(++n); });
  auto a = s.Authorize("GET", "/");
  // Raises the count to 2, so that the 1 after the switch shows a reset rather than a first use.
  s.Authorize("GET", "/");
  s.Accepted({R"(qop=auth, nextnonce="n2", rspauth="x")"}, a.gen);
  auto b = s.Authorize("GET", "/");
  EXPECT_EQ(b.gen, a.gen + 1);
  EXPECT_NE(b.value.find("nonce=\"n2\""), std::string::npos);
  EXPECT_NE(b.value.find("cnonce=\"c2\", nc=00000001,"), std::string::npos);
  // A request authorized before the switch and refused makes the session ordered.
  EXPECT_TRUE(s.Challenged(ParseChallenges({"Digest nonce=n2, qop=auth"}), a.gen));
  // The switch made generation 2, and the refused request carried 1.
  EXPECT_TRUE(s.Ordered());
  // A control character in nextnonce is ignored.
  s.Accepted({"nextnonce=\"bad\x01\""}, b.gen);
  // The rejected value came with the current generation, so it was the control character that kept
  // "n2" in place.
  EXPECT_NE(s.Authorize("GET", "/").value.find("nonce=\"n2\""), std::string::npos);

  // A session algorithm has the nonce hashed into its HA1, so nextnonce changes neither the nonce
  // nor the generation.
  DigestSession sess("u", "p", Must("Digest nonce=n1, qop=auth, algorithm=MD5-sess"), Fixed("c"));
  auto c = sess.Authorize("GET", "/");
  sess.Accepted({"nextnonce=n2"}, c.gen);
  EXPECT_EQ(sess.Gen(), c.gen);
  EXPECT_NE(sess.Authorize("GET", "/").value.find("nonce=\"n1\""), std::string::npos);
}

TEST(DigestTest, NewCnonce) {
  std::string a = NewCnonce(), b = NewCnonce();
  EXPECT_EQ(a.size(), 26u);
  // No character outside the base32 alphabet may occur; npos means none was found.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace dovrik::httpauth
