/*
 * Checks the cookie functions through their public interface, with a fixed time for the text and a
 * real temporary folder for the files. The tests of the text compare whole outputs or exact
 * messages, so a change in field order, expiry or wording fails them. The last test writes a file,
 * reads back its mode and content and then clears the folder, so its steps depend on each other.
 */
#include "media/ytdlp/cookies.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::media::ytdlp {
namespace {

namespace fs = std::filesystem;

// Fixed so that the expiry can be written out: 1700000000 plus 86400 seconds gives the 1700086400
// in the rows below.
const core::Time kNow = core::Time{} + std::chrono::seconds(1700000000);
constexpr std::string_view kHead = "# Netscape HTTP Cookie File\n";

// The rows cover both scopes: a host with a registrable domain gets the dotted domain and TRUE,
// while an address, a single label and a bare public suffix keep the exact host and FALSE. A port,
// upper case or a trailing dot in the URL must not reach the file.
TEST(Cookies, HeaderTextsBecomeSiteScopedLines) {
  struct Row {
    const char* name;
    std::string url, cookies;
    std::string want;  // after the header line
  } rows[] = {
      {.name = "https under a registrable domain",
       .url = "https://www.video.example.co.uk/w",
       .cookies = " a=1; b = x=y ",
       .want = ".example.co.uk\tTRUE\t/\tTRUE\t1700086400\ta\t1\n"
               ".example.co.uk\tTRUE\t/\tTRUE\t1700086400\tb\tx=y\n"},
      {.name = "http is not secure",
       .url = "http://Media.Example.com./x",
       .cookies = "a=1",
       .want = ".example.com\tTRUE\t/\tFALSE\t1700086400\ta\t1\n"},
      {.name = "__Host- cookies stay on the host",
       .url = "https://www.example.com/",
       .cookies = "__Host-id=7; s=1",
       .want = "www.example.com\tFALSE\t/\tTRUE\t1700086400\t__Host-id\t7\n"
               ".example.com\tTRUE\t/\tTRUE\t1700086400\ts\t1\n"},
      {.name = "IP address",
       .url = "http://127.0.0.1:8080/",
       .cookies = "a=1",
       .want = "127.0.0.1\tFALSE\t/\tFALSE\t1700086400\ta\t1\n"},
      {.name = "single label",
       .url = "http://localhost/",
       .cookies = "a=1",
       .want = "localhost\tFALSE\t/\tFALSE\t1700086400\ta\t1\n"},
      {.name = "public suffix itself",
       .url = "https://co.uk/",
       .cookies = "a=1",
       .want = "co.uk\tFALSE\t/\tTRUE\t1700086400\ta\t1\n"},
      {.name = "malformed pieces are dropped",
       .url = "https://example.com/",
       .cookies = "novalue; =empty; sp ace=1; tab=a\tb; ok=1;;",
       .want = ".example.com\tTRUE\t/\tTRUE\t1700086400\tok\t1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = NetscapeCookies(row.url, row.cookies, kNow);
    // Leaves the test on an error, because *got below needs a value.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, std::string(kHead) + row.want);
  }
}

TEST(Cookies, CookieFilesKeepOnlyTheSite) {
  // The short header is enough to make this a cookie file, so the broken line is skipped and does
  // not turn the text into a header value. The mixed line ends check that kept lines lose their
  // CR.
  const std::string file =
      "# HTTP Cookie File\r\n"
      ".example.com\tTRUE\t/\tTRUE\t0\ta\t1\r\n"
      "#HttpOnly_www.example.com\tFALSE\t/\tTRUE\t0\tb\t2\n"
      "cdn.example.com.\tFALSE\t/\tFALSE\t0\tc\t3\n"
      "other.com\tTRUE\t/\tFALSE\t0\td\t4\n"
      "notexample.com\tTRUE\t/\tFALSE\t0\te\t5\n"
      "broken line\n"
      "# a comment\n"
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tf\t6\n";
  // video.example.com widens to example.com, so the cookies of its siblings www and cdn stay,
  // while notexample.com goes. The trailing dot of cdn is ignored in the comparison but kept in
  // the line.
  auto site = NetscapeCookies("https://video.example.com/", file, kNow);
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(*site, std::string(kHead) +
                       ".example.com\tTRUE\t/\tTRUE\t0\ta\t1\n"
                       "#HttpOnly_www.example.com\tFALSE\t/\tTRUE\t0\tb\t2\n"
                       "cdn.example.com.\tFALSE\t/\tFALSE\t0\tc\t3\n");
  // For an address the domain field must be equal, so one line is left.
  EXPECT_EQ(SiteCookies(file, "127.0.0.1"),
            std::string(kHead) + "127.0.0.1\tFALSE\t/\tFALSE\t0\tf\t6\n");

  struct Row {
    const char* name;
    std::string text;
    bool want;
  } rows[] = {
      {"netscape header", "# Netscape HTTP Cookie File\nwhatever", true},
      {"short header with bad lines", "# HTTP Cookie File\nbad", true},
      {"only seven-field lines", "\n# c\n#HttpOnly_a\tb\tc\td\te\tf\tg\r\n", true},
      {"one line with another count", "a\tb\tc\td\te\tf\tg\nx\ty\n", false},
      {"a header value", "a=1; b=2", false},
      {"no data lines", "# only\n\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsNetscape(row.text), row.want);
  }
}

TEST(Cookies, Refusals) {
  // Exactly 1048576 bytes, with "a=" written over the first two. The blanks around it are trimmed
  // before counting, so it passes, and one byte more fails.
  std::string limit(1 << 20, 'x');
  limit.replace(0, 2, "a=");
  EXPECT_TRUE(NetscapeCookies("https://example.com/", "  " + limit + "\n", kNow).has_value());
  auto big = NetscapeCookies("https://example.com/", limit + "y", kNow);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "cookies: cookies too large");
  // None of these yields a host name; the last has a port but nothing before it.
  for (const char* url : {"", "not a url", "file:///tmp/x", "https://:80/"}) {
    SCOPED_TRACE(url);
    auto bad = NetscapeCookies(url, "a=1", kNow);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), "url: invalid URL");
  }
}

TEST(Cookies, FilesAreOwnerOnlyAndStaleOnesGoAway) {
  platform::ScopedTempDir dir("dovrik-cookies");
  auto path = WriteCookieFile(dir.Path(), "https://example.com/", "a=1");
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  std::string name = fs::path(*path).filename();
  EXPECT_TRUE(name.starts_with(".dovrik-cookies-") && name.ends_with(".txt")) << name;
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*path);
  std::string content(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(content.starts_with(kHead));
  // Just the end of the line is compared, since WriteCookieFile takes the expiry from the real
  // clock.
  EXPECT_NE(content.find("\ta\t1\n"), std::string::npos);

  // The folder does not exist, so the failure comes from creating the file, not from writing it.
  auto missing = WriteCookieFile(dir.Path() + "/missing", "https://example.com/", "a=1");
  ASSERT_FALSE(missing.has_value());
  auto te = core::As<core::TaskError>(missing.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, core::ErrorKind::kIO);
  EXPECT_EQ(te->op, "write");
  EXPECT_EQ(te->message, "cannot create the cookie file");

  // A folder and a link that fit the name pattern must survive, and so must the link's target; the
  // regular file written above has to go.
  fs::create_directory(dir.Path() + "/.dovrik-cookies-dir.txt");
  std::ofstream(dir.Path() + "/keep.txt") << "x";
  fs::create_symlink(dir.Path() + "/keep.txt", dir.Path() + "/.dovrik-cookies-link.txt");
  RemoveStaleCookies(dir.Path());
  // A folder that cannot be opened is no error: the call returns without doing anything.
  RemoveStaleCookies(dir.Path() + "/missing");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.Path())) left.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".dovrik-cookies-dir.txt", ".dovrik-cookies-link.txt",
                                            "keep.txt"}));
}

}  // namespace
}  // namespace dovrik::media::ytdlp
