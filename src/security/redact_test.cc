/*
 * Pins the masking rules mainly with tables of input and expected text, compared character for
 * character, so a change in spelling, order or spacing fails as surely as a leaked value. Names
 * are tested first, then single URLs in the full, strict and media forms, then free text and
 * header sets. One test walks the shared table of secret headers through the functions that use
 * it, so an entry added there is covered without a new row.
 */
#include "security/redact.h"

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/text.h"

namespace dovrik::security {
namespace {

struct Row {
  const char* name;
  std::string in;
  std::string want;
};

// The names are chosen by the rule that catches them: "sort_key" and "private.key" by their last
// part, "x-foo-auth" by a part after "x", "sessionToken" by a word inside it.
TEST(IsSensitiveKey, Names) {
  for (const char* yes :
       {"X-Api-Key", "Cookie", "client-key", "x-foo-auth", "sessionToken", "Authorization", "token",
        "password", "sort_key", "private.key", "WWW-Authenticate", "x-my-auth"}) {
    EXPECT_TRUE(IsSensitiveKey(yes)) << yes;
  }
  // "monkey" ends in "key" and "author" begins with "auth", but neither has these as a separate
  // part. "code", "policy" and "st" are secrets only as query parameters.
  for (const char* no : {"code", "policy", "st", "monkey", "author", "user", "keyboard", ""}) {
    EXPECT_FALSE(IsSensitiveKey(no)) << no;
  }
  for (const char* yes : {"code", "st", "X-Amz-Credential", "my_api_key", "refreshToken", "sig",
                          "x-amz-date-token"}) {
    EXPECT_TRUE(IsSensitiveParam(yes)) << yes;
  }
  EXPECT_FALSE(IsSensitiveParam("page"));
}

TEST(RedactURL, Cases) {
  // The two lengths lie on either side of the 20 characters from which a user name counts as a
  // token: 40 is masked, 19 stays.
  const std::string hex40(40, 'a');
  const std::string hex19(19, 'b');
  // Besides the masks, the rows fix what must not move: a bare "b" stays without '=', and a nested
  // URL with nothing to hide keeps its lower-case %3a, which encoding it again would have changed.
  // "example.com/path?token=abc" has no scheme and is masked by the text patterns instead of the
  // query rules.
  const Row rows[] = {
      {"empty", "", ""},
      {"order and bare piece", "https://h/p?a=1&token=abc&b", "https://h/p?a=1&token=REDACTED&b"},
      {"amz credential", "https://h/p?X-Amz-Credential=AKIA%2F20260101&x=1",
       "https://h/p?X-Amz-Credential=REDACTED&x=1"},
      {"contains api_key", "https://h/?my_api_key=k1", "https://h/?my_api_key=REDACTED"},
      {"contains token", "https://h/?refreshToken=r1", "https://h/?refreshToken=REDACTED"},
      {"param-only names", "https://h/v.mp4?code=1&policy=2&st=3&q=ok",
       "https://h/v.mp4?code=REDACTED&policy=REDACTED&st=REDACTED&q=ok"},
      {"password", "https://alice:s3cret@h/x", "https://alice:***@h/x"},
      {"token user", "https://" + hex40 + "@h/x", "https://***@h/x"},
      {"short user stays", "https://" + hex19 + "@h/x", "https://" + hex19 + "@h/x"},
      {"nested url", "https://h/r?next=https://bob:pw@x/y?sig=1",
       "https://h/r?next=https://bob:***@x/y?sig=REDACTED"},
      {"encoded nested url", "https://h/r?u=https%3A%2F%2Fx%2Fy%3Ftoken%3Dabc",
       "https://h/r?u=https%3A%2F%2Fx%2Fy%3Ftoken%3DREDACTED"},
      {"encoded nested url unchanged", "https://h/r?u=https%3a%2f%2fx%2fy%3Fq%3D1",
       "https://h/r?u=https%3a%2f%2fx%2fy%3Fq%3D1"},
      {"fragment", "https://h/cb#access_token=abc&state=1",
       "https://h/cb#access_token=REDACTED&state=1"},
      {"fragment without =", "https://h/doc#section-2", "https://h/doc#section-2"},
      {"no scheme", "example.com/path?token=abc", "example.com/path?token=REDACTED"},
      {"request target", "/?pair=abc&code=c1&session=s1&q=ok",
       "/?pair=REDACTED&code=REDACTED&session=REDACTED&q=ok"},
      {"request target with fragment", "/a/b?x=1#pair=p", "/a/b?x=1#pair=REDACTED"},
      {"request target without query", "/api/v1/info", "/api/v1/info"},
      {"magnet tracker", "magnet:?xt=urn:btih:abc&tr=https://t.example/announce?passkey=pk",
       "magnet:?xt=urn:btih:abc&tr=https://t.example/announce?passkey=REDACTED"},
      {"opaque", "mailto:x?token=1", "mailto:x?token=REDACTED"},
      {"nothing to mask", "https://Example.com/a%20b?q=1", "https://Example.com/a%20b?q=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RedactURL(row.in), row.want);
  }
}

TEST(RedactURLStrict, OnlyQueryNamesSurvive) {
  // Harmless values such as a=1 go as well, and the names come out sorted. The semicolon makes a
  // query unparsable, so there even the names are lost, and "a%20b" returns as "a+b" because names
  // are escaped anew.
  const Row rows[] = {
      {"empty", "", ""},
      {"not a URL", "http://[::1", "<invalid url>"},
      {"bad escape", "http://h/%zz", "<invalid url>"},
      {"query values and fragment go", "https://h.example/dir/f.iso?sig=abc&a=1#top",
       "https://h.example/dir/f.iso?a=REDACTED&sig=REDACTED"},
      {"user information goes", "https://user:pw@h.example:8443/f", "https://h.example:8443/f"},
      {"repeated names once", "http://h/p?b=1&a=2&b=3", "http://h/p?a=REDACTED&b=REDACTED"},
      {"names are escaped", "http://h/p?a%20b=1", "http://h/p?a+b=REDACTED"},
      {"a query that does not parse", "http://h/p?a=1;b=2", "http://h/p?REDACTED"},
      {"no query", "http://h/p", "http://h/p"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RedactURLStrict(row.in), row.want);
  }
  // The closing quote ends the URL, so the quote and ": EOF" after it must come through unchanged.
  EXPECT_EQ(RedactURLsInStrict("Get \"https://u:p@h/x?token=s\": EOF"),
            "Get \"https://h/x?token=REDACTED\": EOF");
  // Two URLs in one text show that the scan carries on behind the first; the second loses only its
  // fragment.
  EXPECT_EQ(RedactURLsInStrict("dial http://h/a?k=v and https://g/b#f done"),
            "dial http://h/a?k=REDACTED and https://g/b done");
  EXPECT_EQ(RedactURLsInStrict("no url here"), "no url here");
}

// Every name of the table is a secret in each form that masks headers, in any case.
TEST(SecretHeaderNames, SecretInEveryRedaction) {
  // Without this check an empty table would let the loop below pass without testing anything.
  ASSERT_FALSE(SecretHeaderNames().empty());
  for (std::string_view lower : SecretHeaderNames()) {
    // The table is in lower case, so the canonical spelling, such as "X-Api-Key", shows that the
    // case of letters does not matter.
    std::string name = core::CanonicalHeaderKey(lower);
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsSecretHeader(name));
    EXPECT_TRUE(IsSecretHeader(core::AsciiLower(name)));
    EXPECT_TRUE(IsSensitiveKey(name));
    EXPECT_EQ(RedactHeaders(Header{{name, {"v-secret"}}}).at(name),
              std::vector<std::string>{"REDACTED"});
    // The mask must end at the line feed and leave the next line alone.
    EXPECT_EQ(RedactString(name + ": v-secret\nnext"), name + ": REDACTED\nnext");
  }
  // These are only outside the table of exact names; "X-Token", for one, is still a sensitive key
  // because it contains "token".
  for (const char* no : {"User-Agent", "Referer", "X-Token", "Accept", "X-Csrf"}) {
    EXPECT_FALSE(IsSecretHeader(no)) << no;
  }
}

TEST(RedactMediaURL, Cases) {
  const Row rows[] = {
      {"empty", "", ""},
      {"no scheme", "cdn.example.com/a/b.m3u8", "REDACTED"},
      {"no host", "file:///a/b", "REDACTED"},
      {"deep path", "https://u:p@cdn.example.com:8443/a/b/c.m3u8?sig=1#t",
       "https://cdn.example.com:8443/\u2026/c.m3u8"},
      {"one segment", "https://cdn.example.com/c.mp4?token=x", "https://cdn.example.com/c.mp4"},
      {"no path", "https://cdn.example.com", "https://cdn.example.com/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RedactMediaURL(row.in), row.want);
  }
}

TEST(RedactString, Cases) {
  // Decodes to a text with a colon and so reads as user:password; the word below has none and must
  // stay readable.
  const std::string basic_pair = core::Base64Encode("alice:secret");
  const std::string basic_word = core::Base64Encode("justaword");
  // Several rows sit on a limit: 7 and 8 characters for a bearer token, 19 and 20 for NTLM. The
  // unpadded basic token has 18 characters and decodes only after two fill characters are added.
  // In "pa@ss" the password runs past its own '@', and the byte \xfe, which is not valid UTF-8,
  // still belongs to the value and disappears with it.
  const Row rows[] = {
      {"empty", "", ""},
      {"header line", "Authorization: Bearer abcdef123456\nnext", "Authorization: REDACTED\nnext"},
      {"cookie line", "set-cookie:  a=b; c=d", "set-cookie:  REDACTED"},
      {"bearer 8", "sent bearer abcdefgh now", "sent bearer REDACTED now"},
      {"bearer 7", "sent bearer abcdefg now", "sent bearer abcdefg now"},
      {"basic pair", "Basic " + basic_pair, "Basic REDACTED"},
      {"basic unpadded", "basic YWxpY2U6c2VjcmV0Yg", "basic REDACTED"},
      {"basic word", "basic " + basic_word, "basic " + basic_word},
      {"basic not base64", "basic authentication!", "basic authentication!"},
      {"ntlm 19", "NTLM " + std::string(19, 'T'), "NTLM " + std::string(19, 'T')},
      {"ntlm 20", "NTLM " + std::string(20, 'T'), "NTLM REDACTED"},
      {"double quoted", R"(password="hunter2" user=bob)", R"(password="REDACTED" user=bob)"},
      {"single quoted", "client_secret='abc def'", "client_secret='REDACTED'"},
      {"colon and semicolon", "token: abc123; next", "token: REDACTED; next"},
      {"json", R"({"user":"bob","password":"hunter2"})", R"({"user":"bob","password":"REDACTED"})"},
      {"already masked", R"(token=REDACTED pwd="REDACTED" bearer REDACTED)",
       R"(token=REDACTED pwd="REDACTED" bearer REDACTED)"},
      {"url in text", "GET https://alice:pw@h/x?sig=abc failed",
       "GET https://alice:***@h/x?sig=REDACTED failed"},
      {"userinfo without scheme", "proxy //bob:pa@ss@proxy:8080 down",
       "proxy //bob:***@proxy:8080 down"},
      {"plain text", "nothing secret here: 42 files", "nothing secret here: 42 files"},
      {"invalid utf8 kept", "bad \xff byte token=x\xfe", "bad \xff byte token=REDACTED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RedactString(row.in), row.want);
    // Text can pass through redaction more than once, so a second run must find nothing left to
    // change in its own masks.
    EXPECT_EQ(RedactString(RedactString(row.in)), row.want) << "masked twice";
  }
}

TEST(RedactHeaders, Sets) {
  // One header for each way through RedactHeaders: a challenge kept as it is, a sensitive name
  // with two values, a value with a URL inside, and one with nothing to mask.
  Header in = {{"WWW-Authenticate", {"Basic realm=\"x\""}},
               {"Authorization", {"Bearer a", "Basic b"}},
               {"X-Request-Id", {"see https://u:pw@h/"}},
               {"Accept", {"*/*"}}};
  Header got = RedactHeaders(in);
  EXPECT_EQ(got["WWW-Authenticate"], in["WWW-Authenticate"]);
  // Two values give two masks, so the number of values stays visible.
  EXPECT_EQ(got["Authorization"], (std::vector<std::string>{"REDACTED", "REDACTED"}));
  EXPECT_EQ(got["X-Request-Id"], (std::vector<std::string>{"see https://u:***@h/"}));
  EXPECT_EQ(got["Accept"], in["Accept"]);
  EXPECT_EQ(got.size(), in.size());
  // The input set must not be changed; the masks belong to the copy alone.
  EXPECT_EQ(in["Authorization"][0], "Bearer a");
  // A null pointer selects the overload for a set that may be absent.
  EXPECT_FALSE(RedactHeaders(nullptr).has_value());
  EXPECT_TRUE(RedactHeaders(&in).has_value());
}

}  // namespace
}  // namespace dovrik::security
