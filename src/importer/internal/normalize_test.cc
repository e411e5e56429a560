#include "importer/internal/normalize.h"

#include <gtest/gtest.h>

#include "importer/internal/item.h"

namespace dovrik::importer {
namespace {

// got holds want when error is empty, else fails with exactly error.
template <class T>
void ExpectResult(const core::Result<T>& got, const T& want, const std::string& error) {
  if (error.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), error);
  }
}

TEST(NormalizeURL, Cases) {
  auto base = ParseBase("https://example.com/dir/page.html");
  ASSERT_TRUE(base);
  struct Row {
    std::string name, in;
    bool with_base;
    std::string want, error;
  } rows[] = {
      {"spaces escaped", "https://example.com/a b/c d.zip", false,
       "https://example.com/a%20b/c%20d.zip", ""},
      {"magnet with space refused", "magnet:?xt=urn:btih:abc def", false, "",
       "URL contains spaces or control characters"},
      {"magnet keeps fragment", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567#x",
       false, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567#x", ""},
      {"www gets https", "www.example.org", false, "https://www.example.org/", ""},
      {"host case, default port, fragment", "HTTP://Example.COM:80/A#frag", false,
       "http://example.com/A", ""},
      {"other port kept", "http://example.com:8080/a", false, "http://example.com:8080/a", ""},
      {"https with port 80 kept", "https://example.com:80/a", false, "https://example.com:80/a",
       ""},
      {"ftp default port", "ftp://example.com:21/f", false, "ftp://example.com/f", ""},
      {"relative without base", "./a/b", false, "", "relative URL without a base URL"},
      {"relative with base", "./a/b", true, "https://example.com/dir/a/b", ""},
      {"rooted with base", "/x.zip", true, "https://example.com/x.zip", ""},
      {"empty", "  ", false, "", "empty URL"},
      {"gopher refused", "gopher://example.com/x", false, "", "scheme \"gopher\" is not allowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectResult(NormalizeURL(row.in, row.with_base ? &*base : nullptr), row.want, row.error);
  }
}

TEST(NormalizeURL, Bases) {
  EXPECT_FALSE(ParseBase("sftp://example.com/dir/"));
  EXPECT_FALSE(ParseBase(""));
  EXPECT_FALSE(ParseBase("not a url"));
  ASSERT_TRUE(ParseBase(" https://example.com/x/ "));
}

TEST(NormalizeURL, Tests) {
  EXPECT_EQ(SchemeOf("HTTPS://x"), "https");
  EXPECT_EQ(SchemeOf("a+b.c-d:rest"), "a+b.c-d");
  EXPECT_EQ(SchemeOf("1http://x"), "");
  EXPECT_EQ(SchemeOf("/path"), "");
  EXPECT_TRUE(LooksLikeURL("  Magnet:?xt=x"));
  EXPECT_TRUE(LooksLikeURL("WWW.example.com"));
  EXPECT_TRUE(LooksLikeURL("gopher://x"));
  EXPECT_FALSE(LooksLikeURL("mailto:a@b"));
  EXPECT_FALSE(LooksLikeURL("example.com/x"));
  EXPECT_TRUE(IsImportScheme("s3"));
  EXPECT_FALSE(IsImportScheme("HTTP"));
}

TEST(StripUserPassword, KeepsUser) {
  EXPECT_EQ(StripUserPassword("https://bob:secret@example.com/f"), "https://bob@example.com/f");
  EXPECT_EQ(StripUserPassword("https://bob@example.com/f"), "https://bob@example.com/f");
  EXPECT_EQ(StripUserPassword("https://example.com/f"), "https://example.com/f");
  EXPECT_EQ(StripUserPassword(""), "");
}

TEST(CleanDir, Cases) {
  struct Row {
    std::string in, want, error;
  } rows[] = {
      {"a/./b//c", "a/b/c", ""},
      {"a\\b\\c", "a/b/c", ""},
      {"  ", "", ""},
      {"./.", "", ""},
      {"/srv/dl/../x", "/srv/x", ""},
      {"a/../b", "", "directory may not contain \"..\""},
      {"\\\\server\\share", "", "absolute directory of another operating system"},
      {"C:\\Users", "", "absolute directory of another operating system"},
      {"c:rel", "", "absolute directory of another operating system"},
      {"a\x01"
       "b",
       "", "directory contains control characters"},
      {"a\u202Eb", "", "directory contains control characters"},
      {"a\u0085b", "", "directory contains control characters"},
      {std::string(4097, 'a'), "", "directory path is too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in.substr(0, 40));
    ExpectResult(CleanDir(row.in), row.want, row.error);
  }
  EXPECT_TRUE(CleanDir(std::string(4096, 'a')));
}

TEST(ParseChecksum, Cases) {
  std::string hex64(64, 'A'), hex40(40, 'b'), hex50(50, 'c');
  struct Row {
    std::string name, value, algo, want_algo, want_value, error;
  } rows[] = {
      {"prefix and colon", "SHA-256:" + hex64, "", "sha256", std::string(64, 'a'), ""},
      {"prefix and equals", "sha1=" + hex40, "", "sha1", hex40, ""},
      {"prefix and space", "md5 " + std::string(32, '0'), "", "md5", std::string(32, '0'), ""},
      {"by length", hex40, "", "sha1", hex40, ""},
      {"given algorithm", hex64, "sha256", "sha256", std::string(64, 'a'), ""},
      {"blank", "  ", "", "", "", ""},
      {"unknown length", hex50, "", "", "", "cannot infer the checksum algorithm"},
      {"leading separator is no prefix", ":" + hex40, "", "", "",
       "cannot infer the checksum algorithm"},
      {"unknown algorithm", hex40, "whirlpool", "", "",
       "unsupported checksum algorithm \"whirlpool\""},
      {"bad value", "sha256:xyz", "", "", "", "invalid sha256 checksum value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseChecksum(row.value, row.algo);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (row.want_algo.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->algo, row.want_algo);
    EXPECT_EQ((*got)->value, row.want_value);
  }
  auto none = NormalizeChecksum(core::Checksum{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto long_algo = ParseChecksum(hex40, std::string(40, 'z'));
  ASSERT_FALSE(long_algo);
  EXPECT_EQ(long_algo.error().Message(),
            "unsupported checksum algorithm \"" + std::string(32, 'z') + "\u2026\"");
}

TEST(CheckHeader, Cases) {
  struct Row {
    std::string name, value, want_name, want_value, error;
  } rows[] = {
      {"user-agent", " X/1 ", "User-Agent", "X/1", ""},
      {"x-CUSTOM-id", "v", "X-Custom-Id", "v", ""},
      {"te", "trailers", "", "", "the Te header cannot be set"},
      {"accept-encoding", "gzip", "", "", "the Accept-Encoding header cannot be set"},
      {"bad name", "v", "", "", "invalid header name"},
      {std::string(129, 'a'), "v", "", "", "invalid header name"},
      {"X-A", "line\nbreak", "", "", "invalid header value"},
      {"X-A", std::string(8193, 'v'), "", "", "invalid header value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 20));
    auto got = CheckHeader(row.name, row.value);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->name, row.want_name);
    EXPECT_EQ(got->value, row.want_value);
  }
  for (std::string line : {":value", "no colon"}) {
    auto got = ParseHeaderLine(line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "header must be \"Name: value\"");
  }
  auto ok = ParseHeaderLine("cookie: a=b: c");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "Cookie");
  EXPECT_EQ(ok->value, "a=b: c");
}

TEST(CleanName, Sanitizes) {
  EXPECT_EQ(CleanName("  "), "");
  EXPECT_EQ(CleanName("../../etc/passwd"), "passwd");
  EXPECT_EQ(CleanName(" report.pdf "), "report.pdf");
}

}  // namespace
}  // namespace dovrik::importer
