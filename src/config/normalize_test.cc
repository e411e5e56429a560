/*
 * Checks the normalization by filling default settings with untidy values, running it once and
 * comparing member by member. No file is touched and the home folder is just a string, so the
 * tests do not depend on the machine.
 */
#include "config/normalize.h"

#include <gtest/gtest.h>

namespace dovrik::config {
namespace {

// One pass covers the path members, lists, schemes, host keys and rules together, with inputs
// chosen for the edges of each helper.
TEST(Normalize, PathsListsSchemesAndHostKeys) {
  core::Settings s = core::DefaultSettings("~");
  s.version = 1;
  s.downloads.temp_dir = " tmp/../x ";
  s.network.custom_ca_file = "/etc//ssl/./ca.pem/";
  s.media.yt_dlp_path = "~/bin/yt-dlp";
  // Only "~" alone or followed by a slash is expanded, so another user's home stays as written.
  s.media.ffmpeg_path = "~other/ffmpeg";
  s.media.cookies_from_browser = " Firefox:default-release";
  // The entries cover a space before the dot, a lone dot, several leading dots with one inside,
  // and a capital letter outside ASCII. The lone dot leaves an empty entry in place, so the list
  // keeps its length of four.
  s.browser.file_types = core::List<std::string>{" .MP4 ", ".", "..Tar.GZ", "ÉXE"};
  // The entry ends in a no-break space, which a trim limited to ASCII would leave.
  s.browser.excluded_sites = core::List<std::string>{" Example.COM\u00a0"};
  s.security.allowed_schemes = core::List<std::string>{"FTP:", " https ", "a::"};
  s.network.proxy.bypass = core::List<std::string>{"*.LOCAL"};
  s.bandwidth.per_host = {{"  Example.ORG ", 5}, {"b.net", 7}};
  core::Rule rule;
  rule.match.extensions = core::List<std::string>{".PDF"};
  rule.match.domains = core::List<std::string>{"Docs.Example.com"};
  rule.actions.dir = "~/Docs/";
  rule.actions.rename_dialect = "classic";  // without a template it means nothing
  // The three rules cover a dialect without a template, a template without a dialect, and both.
  // Only the last keeps a dialect.
  core::Rule named;
  named.actions.rename_template = "{name}-x";
  core::Rule organized = named;
  organized.actions.rename_dialect = "organize";
  s.organize.rules = core::List<core::Rule>{rule, named, organized};
  s.organize.categories[0].dir = "/srv//videos/";
  s.organize.categories[0].extensions = core::List<std::string>{".MKV"};

  Normalize(s, "/home/u");
  EXPECT_EQ(s.version, core::kSettingsVersion);
  EXPECT_EQ(s.downloads.default_dir, "/home/u");
  EXPECT_EQ(s.downloads.temp_dir, "tmp/../x") << "relative paths are only trimmed";
  EXPECT_EQ(s.network.custom_ca_file, "/etc/ssl/ca.pem");
  EXPECT_EQ(s.media.yt_dlp_path, "/home/u/bin/yt-dlp");
  EXPECT_EQ(s.media.ffmpeg_path, "~other/ffmpeg");
  EXPECT_EQ(s.media.cookies_from_browser, "firefox:default-release");
  EXPECT_EQ(s.browser.file_types.vec(), (std::vector<std::string>{"mp4", "", "tar.gz", "éxe"}));
  EXPECT_EQ(s.browser.excluded_sites.vec(), std::vector<std::string>{"example.com"});
  EXPECT_EQ(s.security.allowed_schemes.vec(), (std::vector<std::string>{"ftp", "https", "a:"}));
  EXPECT_EQ(s.network.proxy.bypass.vec(), std::vector<std::string>{"*.local"});
  EXPECT_EQ(s.bandwidth.per_host, (std::map<std::string, int64_t>{{"example.org", 5}, {"b.net", 7}}));
  EXPECT_EQ(s.organize.rules[0].match.extensions.vec(), std::vector<std::string>{"pdf"});
  EXPECT_EQ(s.organize.rules[0].match.domains.vec(), std::vector<std::string>{"docs.example.com"});
  EXPECT_EQ(s.organize.rules[0].actions.dir, "/home/u/Docs");
  EXPECT_EQ(s.organize.rules[0].actions.rename_dialect, "");
  EXPECT_EQ(s.organize.rules[1].actions.rename_dialect, "") << "a template alone is the rules' own";
  EXPECT_EQ(s.organize.rules[2].actions.rename_dialect, "organize");
  EXPECT_EQ(s.organize.categories[0].dir, "/srv/videos");
  EXPECT_EQ(s.organize.categories[0].extensions.vec(), std::vector<std::string>{"mkv"});
}

// The names carry bidirectional controls at the start, in the middle and at the end. In the first,
// a space follows the last control, so both must go to leave "Videos".
TEST(Normalize, CategoryAndTagNamesDropWhatFileNamesDrop) {
  core::Settings s = core::DefaultSettings("/home/u");
  s.organize.categories[0].name = "Vi\u202Edeos\u200F ";
  core::Rule rule;
  rule.actions.category = "\u2066Docs\u2069";
  rule.actions.tags = core::List<std::string>{"wo\u202Ark", "plain"};
  s.organize.rules = core::List<core::Rule>{rule};
  Normalize(s, "/home/u");
  EXPECT_EQ(s.organize.categories[0].name, "Videos");
  EXPECT_EQ(s.organize.rules[0].actions.category, "Docs");
  EXPECT_EQ(s.organize.rules[0].actions.tags.vec(), (std::vector<std::string>{"work", "plain"}));
}

// A default-constructed list is absent, not empty, and looping over it must not change that.
TEST(Normalize, AbsentListsStayAbsentAndNoHomeMeansNoExpansion) {
  core::Settings s = core::DefaultSettings("~/dl");
  s.browser.file_types = core::List<std::string>();
  Normalize(s, "");
  EXPECT_TRUE(s.browser.file_types.absent());
  EXPECT_EQ(s.downloads.default_dir, "~/dl");
  EXPECT_EQ(NormalizePath("", "/h"), "");
  // The home is put in with its trailing slash and the cleaning afterwards removes it.
  EXPECT_EQ(NormalizePath("~", "/h/"), "/h");
}

}  // namespace
}  // namespace dovrik::config
