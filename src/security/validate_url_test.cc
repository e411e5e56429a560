#include "security/validate_url.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace dovrik::security {
namespace {

struct Row {
  const char* name;
  std::string in;
  std::string want;  // the URL written back, or the refusal message when refused
  bool refused = false;
  std::vector<std::string> allowed = {};
};

TEST(ValidateURL, Cases) {
  const std::string host254(254, 'a');
  const std::string prefix = "https://example.com/";
  const std::string exact = prefix + std::string(16384 - prefix.size(), 'x');
  const Row rows[] = {
      {"trimmed", " \t\u00A0https://example.com/a\n", "https://example.com/a"},
      {"space inside", "https://example.com/a b", "URL contains spaces or control characters",
       true},
      {"no-break space", "https://example.com/a\u00A0b",
       "URL contains spaces or control characters", true},
      {"line separator", "https://example.com/\u2028x", "URL contains spaces or control characters",
       true},
      {"control", "https://example.com/\x01", "URL contains spaces or control characters", true},
      {"zero width", "https://exa\u200Bmple.com/",
       "URL contains invisible or bidirectional control characters", true},
      {"rtl override", "https://example.com/\u202Efdp.exe",
       "URL contains invisible or bidirectional control characters", true},
      {"empty", "   ", "URL is empty", true},
      {"exactly the limit", exact, exact},
      {"over the limit", exact + "x", "URL is longer than 16384 bytes", true},
      {"invalid utf8", "https://example.com/\xff", "URL is not valid UTF-8", true},
      {"malformed", "https://exa mple.com%zz/", "URL contains spaces or control characters", true},
      {"bad escape", "https://example.com/%zz", "malformed URL", true},
      {"capitals", "HTTPS://EXAMPLE.com/Path/File.TXT", "https://example.com/Path/File.TXT"},
      {"no scheme", "example.com/file.zip", "URL has no scheme (expected e.g. https://)", true},
      {"scp default", "scp://host/file", "scheme \"scp\" is not allowed", true},
      {"scp allowed", "scp://HOST/file", "scp://host/file", false, {"SCP"}},
      {"scp bad host", "scp://ho!st/file", "invalid character in host name", true, {"scp"}},
      {"other scheme", "gopher://x/", "scheme \"gopher\" is not allowed", true},
      {"allowed opaque scheme", "Mailto:a@b", "mailto:a@b", false, {"mailto"}},
      {"magnet", "magnet:?xt=urn:btih:abc&dn=x", "magnet:?xt=urn:btih:abc&dn=x"},
      {"magnet only name", "magnet:?dn=x", "magnet link has no xt (exact topic) parameter", true},
      {"bare magnet", "magnet:", "malformed magnet link", true},
      {"magnet without ?", "magnet:xt=urn:btih:abc",
       "magnet link has no xt (exact topic) parameter", true},
      {"magnet semicolon", "magnet:?xt=a;b", "malformed magnet link", true},
      {"opaque http", "http:example.com/x", "URL must be hierarchical (http://host/...)", true},
      {"no host", "https:///path", "URL has no host", true},
      {"port 0", "http://example.com:0/", "invalid port", true},
      {"port 65536", "http://example.com:65536/", "invalid port", true},
      {"port huge", "http://example.com:99999999999999999999/", "invalid port", true},
      {"port 65535", "http://example.com:65535/", "http://example.com:65535/"},
      {"leading zeros", "http://example.com:00080/", "http://example.com:00080/"},
      {"empty port", "http://example.com:/", "http://example.com:/"},
      {"idn", "http://B\u00FCcher.Example:8080/x", "http://xn--bcher-kva.example:8080/x"},
      {"ipv6", "http://[2001:DB8::1]:8080/", "http://[2001:db8::1]:8080/"},
      {"ipv6 zone", "http://[fe80::1%25EN0]/", "http://[fe80::1%25EN0]/"},
      {"ipv4", "http://127.0.0.1/", "http://127.0.0.1/"},
      {"underscore", "http://my_host.example/", "http://my_host.example/"},
      {"bang", "http://ex!ample.com/", "invalid character in host name", true},
      {"host too long", "http://" + host254 + "/", "host name too long", true},
      {"userinfo kept", "https://alice:s3cret@example.com/x", "https://alice:s3cret@example.com/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ValidateURL(row.in, row.allowed);
    if (row.refused) {
      ASSERT_FALSE(got.has_value()) << got->String();
      auto ve = core::As<core::ValidationError>(got.error());
      ASSERT_NE(ve, nullptr) << got.error().Message();
      EXPECT_EQ(ve->field, "url");
      EXPECT_EQ(ve->message, row.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->String(), row.want);
    }
  }
}

TEST(NormalizeHost, Rules) {
  EXPECT_EQ(NormalizeHost("EXAMPLE.com").value(), "example.com");
  EXPECT_EQ(NormalizeHost("2001:DB8::1").value(), "2001:db8::1");
  EXPECT_EQ(NormalizeHost("fe80::1%Eth0").value(), "fe80::1%Eth0");
  EXPECT_EQ(NormalizeHost("\u4F8B\u3048.\u30C6\u30B9\u30C8").value(), "xn--r8jz45g.xn--zckzah");
  EXPECT_EQ(core::ErrorText(NormalizeHost("%eth0")), "url: invalid host name");
  EXPECT_EQ(core::ErrorText(NormalizeHost("example.com%x")), "url: invalid host name");
  EXPECT_EQ(core::ErrorText(NormalizeHost("\u05D0x.com")),
            "url: invalid internationalized host name");
  EXPECT_EQ(core::ErrorText(NormalizeHost("\u00FC-.com")),
            "url: invalid internationalized host name");
  EXPECT_EQ(core::ErrorText(NormalizeHost("ex ample")), "url: invalid character in host name");
  EXPECT_EQ(DefaultAllowedSchemes().size(), 11u);
  EXPECT_EQ(DefaultAllowedSchemes().front(), "http");
}

}  // namespace
}  // namespace dovrik::security
