#include "core/url.h"

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

struct RoundTrip {
  const char* name;
  const char* raw;
  const char* scheme;
  const char* opaque;
  const char* user;      // "" for none, else "name" or "name:password" decoded
  const char* host;      // decoded, with port
  const char* hostname;  // Hostname()
  const char* port;
  const char* path;      // decoded
  const char* query;     // raw
  const char* fragment;  // decoded
};

std::string UserText(const URL& u) {
  if (!u.user) return "";
  return u.user->username + (u.user->password_set ? ":" + u.user->password : "");
}

TEST(URL, RealWorldURLsRoundTripByteExact) {
  const RoundTrip rows[] = {
      {"plain", "https://example.com/files/a.zip", "https", "", "", "example.com", "example.com",
       "", "/files/a.zip", "", ""},
      {"host only", "https://example.com", "https", "", "", "example.com", "example.com", "", "",
       "", ""},
      {"port and query", "http://mirror.example.org:8080/pub/linux.iso?mirror=eu&x=1", "http", "",
       "", "mirror.example.org:8080", "mirror.example.org", "8080", "/pub/linux.iso",
       "mirror=eu&x=1", ""},
      {"empty port", "http://example.com:/a", "http", "", "", "example.com:", "example.com", "",
       "/a", "", ""},
      {"ipv6", "http://[2001:db8::1]:8080/x", "http", "", "", "[2001:db8::1]:8080", "2001:db8::1",
       "8080", "/x", "", ""},
      {"ipv6 no port", "https://[::1]/", "https", "", "", "[::1]", "::1", "", "/", "", ""},
      {"ipv6 zone", "http://[fe80::1%25eth0]:80/", "http", "", "", "[fe80::1%eth0]:80",
       "fe80::1%eth0", "80", "/", "", ""},
      {"ipv6 encoded zone", "http://[fe80::a%25en%201]/", "http", "", "", "[fe80::a%en 1]",
       "fe80::a%en 1", "", "/", "", ""},
      {"ipv6 needless zone escape", "http://[fe80::a%25%41]/", "http", "", "", "[fe80::a%A]",
       "fe80::a%A", "", "/", "", ""},
      {"ipv4 mapped", "http://[::ffff:192.0.2.1]/", "http", "", "", "[::ffff:192.0.2.1]",
       "::ffff:192.0.2.1", "", "/", "", ""},
      {"ipvfuture", "http://[v1.fe80::a+en1]/", "http", "", "", "[v1.fe80::a+en1]",
       "v1.fe80::a+en1", "", "/", "", ""},
      {"idn utf-8 host", "https://bücher.example/straße/ü.pdf", "https", "", "", "bücher.example",
       "bücher.example", "", "/straße/ü.pdf", "", ""},
      {"idn encoded host", "https://b%C3%BCcher.example/", "https", "", "", "bücher.example",
       "bücher.example", "", "/", "", ""},
      {"punycode host", "https://xn--bcher-kva.example/", "https", "", "", "xn--bcher-kva.example",
       "xn--bcher-kva.example", "", "/", "", ""},
      {"encoded path", "https://example.com/a%20b/c%2Fd%3F.txt", "https", "", "", "example.com",
       "example.com", "", "/a b/c/d?.txt", "", ""},
      {"lower-case escapes kept", "https://example.com/caf%c3%a9", "https", "", "", "example.com",
       "example.com", "", "/café", "", ""},
      {"needless escape kept", "https://example.com/%41%7e", "https", "", "", "example.com",
       "example.com", "", "/A~", "", ""},
      {"user and password", "ftp://anna:s3cret@ftp.example.com/pub/", "ftp", "", "anna:s3cret",
       "ftp.example.com", "ftp.example.com", "", "/pub/", "", ""},
      {"encoded user info", "https://user%40corp:p%40ss%3Aw%2Fd@host.example/", "https", "",
       "user@corp:p@ss:w/d", "host.example", "host.example", "", "/", "", ""},
      {"raw at sign in user", "https://a@b:c@host/", "https", "", "a@b:c", "host", "host", "", "/",
       "", ""},
      {"empty password", "ftp://anna:@host/", "ftp", "", "anna:", "host", "host", "", "/", "", ""},
      {"user without password", "sftp://anna@host:2222/home", "sftp", "", "anna", "host:2222",
       "host", "2222", "/home", "", ""},
      {"empty user info", "http://@host/", "http", "", "", "host", "host", "", "/", "", ""},
      {"fragment", "https://example.com/page#section-2", "https", "", "", "example.com",
       "example.com", "", "/page", "", "section-2"},
      {"encoded fragment", "https://example.com/#a%20b%23c", "https", "", "", "example.com",
       "example.com", "", "/", "", "a b#c"},
      {"fragment with query chars", "https://ex.com/#/route?x=1&y=2", "https", "", "", "ex.com",
       "ex.com", "", "/", "", "/route?x=1&y=2"},
      {"query without value", "https://example.com/?flag&x=", "https", "", "", "example.com",
       "example.com", "", "/", "flag&x=", ""},
      {"force query", "https://example.com/path?", "https", "", "", "example.com", "example.com",
       "", "/path", "", ""},
      {"query with raw oddities", "https://e.com/?q=a+b%20c&u=http://x/?y#f", "https", "", "",
       "e.com", "e.com", "", "/", "q=a+b%20c&u=http://x/?y", "f"},
      {"signed s3", "s3://bucket/key/file.bin?X-Amz-Signature=ab%2Fcd", "s3", "", "", "bucket",
       "bucket", "", "/key/file.bin", "X-Amz-Signature=ab%2Fcd", ""},
      {"magnet", "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=ubuntu+22.04",
       "magnet", "", "", "", "", "", "",
       "xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=ubuntu+22.04", ""},
      {"magnet with trackers",
       "magnet:?xt=urn:btih:ABC&tr=udp%3A%2F%2Ftracker.example%3A80%2Fannounce&tr=http://t/x",
       "magnet", "", "", "", "", "", "",
       "xt=urn:btih:ABC&tr=udp%3A%2F%2Ftracker.example%3A80%2Fannounce&tr=http://t/x", ""},
      {"mailto", "mailto:someone@example.com", "mailto", "someone@example.com", "", "", "", "", "",
       "", ""},
      {"urn", "urn:isbn:0451450523", "urn", "isbn:0451450523", "", "", "", "", "", "", ""},
      {"opaque with query", "data:text/plain?x=1", "data", "text/plain", "", "", "", "", "", "x=1",
       ""},
      {"scheme only", "http:", "http", "", "", "", "", "", "", "", ""},
      {"empty authority", "http://", "http", "", "", "", "", "", "", "", ""},
      {"file triple slash", "file:///home/anna/a.txt", "file", "", "", "", "", "",
       "/home/anna/a.txt", "", ""},
      {"rooted without authority", "file:/etc/hosts", "file", "", "", "", "", "", "/etc/hosts", "",
       ""},
      {"scheme relative", "//cdn.example.com/lib.js", "", "", "", "cdn.example.com",
       "cdn.example.com", "", "/lib.js", "", ""},
      {"absolute path", "/downloads/a.zip?x=1", "", "", "", "", "", "", "/downloads/a.zip", "x=1",
       ""},
      {"relative path", "a/b%20c.txt", "", "", "", "", "", "", "a/b c.txt", "", ""},
      {"dot colon path", "./a:b", "", "", "", "", "", "", "./a:b", "", ""},
      {"triple slash relative", "///x", "", "", "", "", "", "", "///x", "", ""},
      {"sub-delims in path", "https://e.com/a;b=c/d,e!$&'()*+@:[x]", "https", "", "", "e.com",
       "e.com", "", "/a;b=c/d,e!$&'()*+@:[x]", "", ""},
      {"percent-encoded plus in path", "https://e.com/a%2Bb+c", "https", "", "", "e.com", "e.com",
       "", "/a+b+c", "", ""},
      {"webdav", "webdavs://files.example.com/remote.php/dav/files/anna/", "webdavs", "", "",
       "files.example.com", "files.example.com", "", "/remote.php/dav/files/anna/", "", ""},
      {"asterisk", "*", "", "", "", "", "", "", "*", "", ""},
      {"empty", "", "", "", "", "", "", "", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto u = ParseURL(row.raw);
    ASSERT_TRUE(u.has_value()) << ErrorText(u);
    EXPECT_EQ(u->String(), row.raw);
    EXPECT_EQ(u->scheme, row.scheme);
    EXPECT_EQ(u->opaque, row.opaque);
    EXPECT_EQ(UserText(*u), row.user);
    EXPECT_EQ(u->host, row.host);
    EXPECT_EQ(u->Hostname(), row.hostname);
    EXPECT_EQ(u->Port(), row.port);
    EXPECT_EQ(u->path, row.path);
    EXPECT_EQ(u->raw_query, row.query);
    EXPECT_EQ(u->fragment, row.fragment);
    // Written again and parsed again, nothing moves.
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->String(), row.raw);
  }
}

TEST(URL, CanonicalFormsAreWrittenInTheStandardWay) {
  const struct {
    const char* name;
    const char* raw;
    const char* written;
  } rows[] = {
      {"scheme lower-cased", "HTTPS://Example.COM/A", "https://Example.COM/A"},
      {"space in path", "http://e.com/a b", "http://e.com/a%20b"},
      {"empty fragment dropped", "http://e.com/#", "http://e.com/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto u = ParseURL(row.raw);
    ASSERT_TRUE(u.has_value()) << ErrorText(u);
    EXPECT_EQ(u->String(), row.written);
  }
}

TEST(URL, MalformedURLsAreRefusedWithTheReason) {
  const struct {
    const char* name;
    const char* raw;
    const char* message;
  } rows[] = {
      {"bad escape", "http://e.com/%zz", R"(parse "http://e.com/%zz": invalid URL escape "%zz")"},
      {"truncated escape", "http://e.com/a%4",
       R"(parse "http://e.com/a%4": invalid URL escape "%4")"},
      {"lone percent", "http://e.com/%", R"(parse "http://e.com/%": invalid URL escape "%")"},
      {"bad escape in fragment", "http://e.com/#%g1",
       R"(parse "http://e.com/#%g1": invalid URL escape "%g1")"},
      {"bad escape in user", "http://a%x1@e.com/",
       R"(parse "http://a%x1@e.com/": invalid URL escape "%x1")"},
      {"letters in port", "http://e.com:80a/",
       R"(parse "http://e.com:80a/": invalid port ":80a" after host)"},
      {"two ports", "http://e.com:80:90/",
       R"(parse "http://e.com:80:90/": invalid port ":80:90" after host)"},
      {"port after ipv6", "http://[::1]x/",
       R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"control character", "http://e.com/a\nb",
       R"(parse "http://e.com/a\nb": invalid control character in URL)"},
      {"delete", "http://e.com/\x7f",
       R"(parse "http://e.com/\x7f": invalid control character in URL)"},
      {"space in host", "http://exa mple.com/",
       R"(parse "http://exa mple.com/": invalid character " " in host name)"},
      {"encoded ascii in host", "http://exa%41mple.com/",
       R"(parse "http://exa%41mple.com/": invalid URL escape "%41")"},
      {"missing bracket", "http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"bad ipv6", "http://[::g]/", R"(parse "http://[::g]/": invalid IP literal "::g" in host)"},
      {"hostname in brackets", "http://[example.com]/",
       R"(parse "http://[example.com]/": invalid IP literal "example.com" in host)"},
      {"empty brackets", "http://[]/", R"(parse "http://[]/": invalid IP literal "" in host)"},
      {"zone without escape", "http://[fe80::1%eth0]/",
       R"(parse "http://[fe80::1%eth0]/": invalid IP literal "fe80::1%eth0" in host)"},
      {"empty zone", "http://[fe80::1%25]/",
       R"(parse "http://[fe80::1%25]/": invalid IPv6 address "fe80::1%25" in host)"},
      {"zone on ipv4", "http://[1.2.3.4%25x]/",
       R"(parse "http://[1.2.3.4%25x]/": invalid IPv6 address "1.2.3.4%25x" in host)"},
      {"bracket inside host", "http://a[b]/",
       R"(parse "http://a[b]/": invalid character "[" in host name)"},
      {"bad user info", "http://a b@e.com/", R"(parse "http://a b@e.com/": invalid userinfo)"},
      {"missing scheme", "://e.com", R"(parse "://e.com": missing protocol scheme)"},
      {"colon in first segment", "a b:c",
       R"(parse "a b:c": first path segment in URL cannot contain colon)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto u = ParseURL(row.raw);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), row.message);
    auto detail = As<URLError>(u.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->op, "parse");
    EXPECT_EQ(detail->url, row.raw);
  }
  // The NUL inside the text reaches the parser (a C string would end before it).
  EXPECT_FALSE(ParseURL(std::string_view("http://e.com/\0x", 15)).has_value());
}

TEST(URL, ChangedMembersAreEscapedAgain) {
  auto u = ParseURL("https://anna:pw@example.com/a%2Fb#x%20y");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->raw_path, "/a%2Fb");
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb");

  u->path = "/new dir/ü";  // raw_path no longer matches: standard escaping
  u->fragment = "top";
  u->host = "mirror.example.com:8443";
  u->user = Userinfo::UserPassword("a@b", "p:w/?");
  EXPECT_EQ(u->String(), "https://a%40b:p%3Aw%2F%3F@mirror.example.com:8443/new%20dir/%C3%BC#top");

  u->user = Userinfo::User("anna");
  EXPECT_EQ(u->String(), "https://anna@mirror.example.com:8443/new%20dir/%C3%BC#top");
  u->user.reset();
  u->fragment.clear();
  EXPECT_EQ(u->String(), "https://mirror.example.com:8443/new%20dir/%C3%BC");

  URL built;
  built.scheme = "http";
  built.host = "[fe80::1%eth0]:80";
  built.path = "/a?b";
  built.raw_query = "q=1";
  EXPECT_EQ(built.String(), "http://[fe80::1%25eth0]:80/a%3Fb?q=1");
  built.path = "rel";  // a path after a host always gets its "/"
  EXPECT_EQ(built.String(), "http://[fe80::1%25eth0]:80/rel?q=1");

  URL file;
  file.scheme = "file";
  file.path = "/tmp/x";
  EXPECT_EQ(file.String(), "file:///tmp/x");

  URL relative;
  relative.path = "a:b/c";  // would read back as a scheme
  EXPECT_EQ(relative.String(), "./a:b/c");
}

TEST(URL, RedactedHidesOnlyThePassword) {
  const struct {
    const char* raw;
    const char* redacted;
  } rows[] = {
      {"https://user:secret@e.com/x?token=1", "https://user:xxxxx@e.com/x?token=1"},
      {"https://us%65r:secret@e.com/", "https://us%65r:xxxxx@e.com/"},
      {"https://user:@e.com/", "https://user:xxxxx@e.com/"},
      {"https://user@e.com/", "https://user@e.com/"},
      {"https://e.com/", "https://e.com/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    auto u = ParseURL(row.raw);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Redacted(), row.redacted);
    EXPECT_EQ(u->String(), row.raw);  // the URL itself keeps its password
  }
}

TEST(URL, RequestURI) {
  const struct {
    const char* raw;
    const char* want;
  } rows[] = {
      {"http://e.com", "/"},
      {"http://e.com/a%20b?x=1#f", "/a%20b?x=1"},
      {"http://e.com/p?", "/p?"},
      {"mailto:a@b", "a@b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    auto u = ParseURL(row.raw);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->RequestURI(), row.want);
  }
}

TEST(URL, ResolveReferenceFollowsTheStandardExamples) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const struct {
    const char* ref;
    const char* want;
  } rows[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other.example/x%20y", "https://other.example/x%20y"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ref);
    auto ref = ParseURL(row.ref);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(base->ResolveReference(*ref).String(), row.want);
  }
  // The base's user information and written host travel with a relative reference.
  auto with_user = ParseURL("ftp://anna@b%C3%BCcher.example/pub/a/");
  ASSERT_TRUE(with_user.has_value());
  EXPECT_EQ(with_user->ResolveReference(*ParseURL("../b%20c")).String(),
            "ftp://anna@b%C3%BCcher.example/pub/b%20c");
}

TEST(URLQuery, ParseKeepsOrderRepeatsAndEmptyValues) {
  auto q = ParseQuery("b=2&a=1&b=3&flag&empty=&&sp=a+b%20c&enc%3D=x%26y");
  ASSERT_TRUE(q.has_value()) << ErrorText(q);
  std::vector<QueryValues::Pair> want = {{"b", "2"},     {"a", "1"},    {"b", "3"},
                                         {"flag", ""},   {"empty", ""}, {"sp", "a b c"},
                                         {"enc=", "x&y"}};
  EXPECT_EQ(q->Pairs(), want);
  EXPECT_EQ(q->Get("b"), "2");
  EXPECT_EQ(q->GetAll("b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(q->Has("flag"));
  EXPECT_FALSE(q->Has("none"));
  EXPECT_EQ(q->Get("none"), "");

  q->Set("b", "9");
  q->Del("flag");
  q->Add("new key", "ü&=");
  EXPECT_EQ(q->Encode(), "b=9&a=1&empty=&sp=a+b+c&enc%3D=x%26y&new+key=%C3%BC%26%3D");
  q->Set("added", "1");
  EXPECT_EQ(q->Pairs().back(), (QueryValues::Pair{"added", "1"}));
}

TEST(URLQuery, MalformedQueriesAreRefusedOrSkipped) {
  EXPECT_EQ(ErrorText(ParseQuery("a=1;b=2")), "invalid semicolon separator in query");
  EXPECT_EQ(ErrorText(ParseQuery("a=%zz")), R"(invalid URL escape "%zz")");
  EXPECT_EQ(ErrorText(ParseQuery("%g=1")), R"(invalid URL escape "%g")");

  auto u = ParseURL("http://e.com/?a=1&b=%zz&c;d=2&e=5");
  ASSERT_TRUE(u.has_value());
  std::vector<QueryValues::Pair> want = {{"a", "1"}, {"e", "5"}};
  EXPECT_EQ(u->Query().Pairs(), want);
}

TEST(URLEscape, EscapeAndUnescape) {
  EXPECT_EQ(QueryEscape("a b&c=d/e?f+g~h"), "a+b%26c%3Dd%2Fe%3Ff%2Bg~h");
  EXPECT_EQ(PathEscape("a b&c=d/e?f+g~h"), "a%20b&c=d%2Fe%3Ff+g~h");
  EXPECT_EQ(QueryEscape("ü"), "%C3%BC");
  EXPECT_EQ(QueryUnescape("a+b%20c%2b"), "a b c+");
  EXPECT_EQ(PathUnescape("a+b%20c%2F"), "a+b c/");
  EXPECT_EQ(ErrorText(QueryUnescape("100%")), R"(invalid URL escape "%")");
  EXPECT_EQ(ErrorText(PathUnescape("%1")), R"(invalid URL escape "%1")");
  for (std::string text : {"", "plain", "a b+c/d?e#f%g&h=i", "\x01\xff ü"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(QueryUnescape(QueryEscape(text)), text);
    EXPECT_EQ(PathUnescape(PathEscape(text)), text);
  }
}

}  // namespace
}  // namespace dovrik::core
