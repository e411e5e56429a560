// The shell argument's grammar: links, dovrik:// addresses, file URLs and local paths, with the
// exact refusals, and the daemon-free check of the files they name.
#include "cli/handle/handle_arg.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/scoped_temp_dir.h"
#include "security/safe_path.h"

namespace dovrik::handle {
namespace {

core::Result<std::string> FixedWd() { return std::string("/home/u/work"); }
core::Result<std::string> NoWd() { return core::Fail(core::Error::New("getcwd: gone")); }

core::Settings TestSettings() { return core::DefaultSettings("/home/u/Downloads"); }

struct ArgRow {
  const char* name;
  std::string arg;
  std::string error;  // empty: accepted
  ArgKind kind = ArgKind::kLink;
  std::string link = {};
  std::string path = {};
  std::string file_name = {};
};

void Check(const ArgRow& row, const core::Result<HandleArg>& got) {
  SCOPED_TRACE(row.name);
  if (!row.error.empty()) {
    ASSERT_FALSE(got) << "accepted as " << got->link << got->path;
    EXPECT_EQ(got.error().Message(), row.error);
    EXPECT_NE(core::As<core::ValidationError>(got.error()), nullptr);
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->kind, row.kind);
  EXPECT_EQ(got->link, row.link);
  EXPECT_EQ(got->path, row.path);
  EXPECT_EQ(got->name, row.file_name);
}

TEST(ParseHandleArg, TextChecksInOrder) {
  const std::string long_link = "https://example.com/" + std::string(kMaxHandleArg - 20, 'a');
  ArgRow rows[] = {
      {"trimmed link", " \t https://example.com/a.iso \n", "", ArgKind::kLink,
       "https://example.com/a.iso"},
      {"empty", "", "arg: empty argument"},
      {"blank", " \u3000\t", "arg: empty argument"},
      {"exactly the limit", long_link, "", ArgKind::kLink, long_link},
      {"one byte over", long_link + "a", "arg: longer than 16384 bytes"},
      {"tab inside", "https://example.com/a\tb", "arg: contains control characters"},
      {"line break inside", "/home/u/a\nb.torrent", "arg: contains control characters"},
      {"DEL", "https://example.com/\x7f", "arg: contains control characters"},
      {"right-to-left override", "https://example.com/\u202Eosi.exe",
       "arg: contains bidirectional control characters"},
      {"isolate in a path", "/home/u/\u2067a.torrent",
       "arg: contains bidirectional control characters"},
      // Every character is tested for controls before any for bidirectional ones.
      {"bidi before a control", "https://example.com/\u200F/a\x01",
       "arg: contains control characters"},
  };
  for (const auto& row : rows) Check(row, ParseHandleArg(row.arg, FixedWd, TestSettings()));
}

TEST(ParseHandleArg, LinksAndTheSchemesAllowed) {
  ArgRow rows[] = {
      {"scheme and host normalized", "HTTPS://Example.COM/A.iso", "", ArgKind::kLink,
       "https://example.com/A.iso"},
      {"magnet", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "", ArgKind::kLink,
       "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
      {"ftp", "ftp://files.example.com/pub/a.tar", "", ArgKind::kLink,
       "ftp://files.example.com/pub/a.tar"},
      {"sftp is not handed over", "sftp://host/a.iso", "url: url: scheme \"sftp\" is not allowed"},
      {"an unknown scheme", "ab:cd", "url: url: scheme \"ab\" is not allowed"},
      {"magnet without a topic", "magnet:?dn=x",
       "url: url: magnet link has no xt (exact topic) parameter"},
      {"user and password", "https://user:secret@example.com/a.iso",
       "url: credentials in links are not accepted"},
      {"user name only", "https://user@example.com/a.iso",
       "url: credentials in links are not accepted"},
  };
  for (const auto& row : rows) Check(row, ParseHandleArg(row.arg, FixedWd, TestSettings()));

  core::Settings no_https = TestSettings();
  no_https.security.allowed_schemes = {"HTTP", "sftp"};
  Check({"https left out of the settings", "https://example.com/a",
         "url: url: scheme \"https\" is not allowed"},
        ParseHandleArg("https://example.com/a", FixedWd, no_https));
  Check({"a case-blind match", "http://example.com/a", "", ArgKind::kLink, "http://example.com/a"},
        ParseHandleArg("http://example.com/a", FixedWd, no_https));
  core::Settings none = TestSettings();
  none.security.allowed_schemes = {"sftp", "s3"};
  Check({"none of the five", "http://example.com/a",
         "url: no supported URL scheme is allowed by the settings"},
        ParseHandleArg("http://example.com/a", FixedWd, none));
}

TEST(ParseHandleArg, DovrikLinks) {
  const std::string long_action(40, 'x');
  const std::string usage =
      "arg: invalid dovrik link: use dovrik://add?url=\u2026 or dovrik://show";
  ArgRow rows[] = {
      {"show", "dovrik://show", "", ArgKind::kShow},
      {"show in capitals", "DOVRIK://SHOW", "", ArgKind::kShow},
      {"show with an empty query", "dovrik://show?", "", ArgKind::kShow},
      {"show with a slash", "dovrik://show/", "", ArgKind::kShow},
      {"show with a parameter", "dovrik://show?x=1", "arg: dovrik://show takes no parameter"},
      {"without the slashes", "dovrik:show", usage},
      {"one slash", "dovrik:/show", usage},
      {"a port", "dovrik://add:8080?url=https%3A%2F%2Fexample.com%2F", usage},
      {"user information", "dovrik://me@show", usage},
      {"a fragment", "dovrik://show#top", usage},
      {"a path", "dovrik://show/window", "arg: invalid dovrik link path"},
      {"a bad escape", "dovrik://add?url=%zz", "arg: invalid dovrik link parameters"},
      {"an unknown action", "dovrik://Open", "arg: unknown dovrik action \"Open\""},
      {"a long action is cut", "dovrik://" + long_action,
       "arg: unknown dovrik action \"" + std::string(32, 'x') + "\u2026\""},
      {"add", "dovrik://add?url=https%3A%2F%2FExample.com%2Fa.iso", "", ArgKind::kLink,
       "https://example.com/a.iso"},
      {"add with a name", "dovrik://add/?url=https%3A%2F%2Fexample.com%2Fa&name=%20My%3Afile.iso",
       "", ArgKind::kLink, "https://example.com/a", "", "My_file.iso"},
      {"url twice", "dovrik://add?url=https%3A%2F%2Fa.example%2F&url=https%3A%2F%2Fb.example%2F",
       "arg: parameter \"url\" given 2 times"},
      {"name three times", "dovrik://add?name=a&url=https%3A%2F%2Fa.example%2F&name=b&name=c",
       "arg: parameter \"name\" given 3 times"},
      {"an unknown parameter", "dovrik://add?url=https%3A%2F%2Fa.example%2F&start=1",
       "arg: unknown dovrik parameter \"start\""},
      {"a long parameter is cut", "dovrik://add?" + std::string(33, 'p') + "=1",
       "arg: unknown dovrik parameter \"" + std::string(32, 'p') + "\u2026\""},
      {"only a name", "dovrik://add?name=a.iso", "url: dovrik://add needs a url parameter"},
      {"an empty url", "dovrik://add?url=", "url: dovrik://add needs a url parameter"},
      {"the url is checked", "dovrik://add?url=sftp%3A%2F%2Fh%2Fa",
       "url: url: scheme \"sftp\" is not allowed"},
      {"the url's credentials", "dovrik://add?url=https%3A%2F%2Fu%3Ap%40h%2Fa",
       "url: credentials in links are not accepted"},
      {"a name of two dots", "dovrik://add?url=https%3A%2F%2Fh%2Fa&name=..",
       "name: invalid file name"},
      {"an empty name", "dovrik://add?url=https%3A%2F%2Fh%2Fa&name=%20", "name: invalid file name"},
      {"a name with a slash", "dovrik://add?url=https%3A%2F%2Fh%2Fa&name=a%2Fb",
       "name: invalid file name"},
      {"a name with a backslash", "dovrik://add?url=https%3A%2F%2Fh%2Fa&name=a%5Cb",
       "name: invalid file name"},
      {"a name with a control", "dovrik://add?url=https%3A%2F%2Fh%2Fa&name=a%07b",
       "name: invalid file name"},
      {"a name with an override", "dovrik://add?url=https%3A%2F%2Fh%2Fa&name=a%E2%80%AEb",
       "name: invalid file name"},
  };
  for (const auto& row : rows) Check(row, ParseHandleArg(row.arg, FixedWd, TestSettings()));

  core::Settings short_names = TestSettings();
  short_names.security.max_filename_length = 8;
  auto cut = ParseHandleArg("dovrik://add?url=https%3A%2F%2Fh%2Fa&name=abcdefghijkl.iso", FixedWd,
                            short_names);
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->name, security::SanitizeFilename("abcdefghijkl.iso", 8));
  EXPECT_LE(cut->name.size(), 8u) << cut->name;
}

TEST(ParseHandleArg, FileURLsAndLocalPaths) {
  const std::string unsupported =
      "arg: unsupported argument: expected a magnet:, dovrik: or http(s) link, or a .torrent, "
      ".metalink, .meta4 or .txt file";
  ArgRow rows[] = {
      {"absolute torrent", "/home/u/a.torrent", "", ArgKind::kTorrent, "", "/home/u/a.torrent"},
      {"relative, capitals", "sub/../A.TORRENT", "", ArgKind::kTorrent, "",
       "/home/u/work/A.TORRENT"},
      {"cleaned", "/home/u//x/./../b.meta4", "", ArgKind::kMetalink, "", "/home/u/b.meta4"},
      {"metalink", "../c.metalink", "", ArgKind::kMetalink, "", "/home/u/c.metalink"},
      {"link list", "/home/u/links.txt", "", ArgKind::kLinkList, "", "/home/u/links.txt"},
      // One letter before a colon is no scheme; backslashes are part of the name here.
      {"drive-letter form", "C:\\Downloads\\a.torrent", "", ArgKind::kTorrent, "",
       "/home/u/work/C:\\Downloads\\a.torrent"},
      {"dot in a folder only", "/home/u/v1.torrent/file", unsupported},
      {"other extension", "/home/u/a.zip", unsupported},
      {"no extension", "README", unsupported},
      {"file URL", "file:///home/u/a.torrent", "", ArgKind::kTorrent, "", "/home/u/a.torrent"},
      {"file URL, localhost, escapes", "FILE://LocalHost/home/u/my%20list.txt", "",
       ArgKind::kLinkList, "", "/home/u/my list.txt"},
      {"file URL without authority", "file:/home/u/a.meta4", "", ArgKind::kMetalink, "",
       "/home/u/a.meta4"},
      {"file URL of another host", "file://server/share/a.torrent",
       "arg: only local files are accepted"},
      {"file URL with a query", "file:///home/u/a.torrent?x=1", "arg: invalid file URL"},
      {"file URL with a fragment", "file:///home/u/a.torrent#x", "arg: invalid file URL"},
      {"file URL with a user", "file://me@localhost/home/u/a.torrent", "arg: invalid file URL"},
      {"opaque file URL", "file:a.torrent", "arg: invalid file URL"},
      {"broken file URL", "file:///a%zz.torrent", "arg: invalid file URL"},
      {"NUL from a file URL", "file:///home/u/a%00.torrent", "arg: invalid path"},
  };
  for (const auto& row : rows) Check(row, ParseHandleArg(row.arg, FixedWd, TestSettings()));

  Check({"relative without a working folder", "a.torrent",
         "arg: relative path without a working directory"},
        ParseHandleArg("a.torrent", NoWd, TestSettings()));
  Check(
      {"absolute without a working folder", "/a.torrent", "", ArgKind::kTorrent, "", "/a.torrent"},
      ParseHandleArg("/a.torrent", NoWd, TestSettings()));
}

TEST(ValidateHandleArg, FilesMustBeRegularAndLinksNeedNoSettings) {
  platform::ScopedTempDir tmp("dovrik-handle");
  std::ofstream(tmp.Path("a.torrent")) << "d4:infoe";
  std::filesystem::create_directories(tmp.Path("x.torrent"));
  ASSERT_EQ(::mkfifo(tmp.Path("pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink(tmp.Path("a.torrent"), tmp.Path("link.torrent"));

  EXPECT_TRUE(ValidateHandleArg(tmp.Path("a.torrent")));
  EXPECT_TRUE(ValidateHandleArg("file://" + tmp.Path("link.torrent")));
  // Every handled scheme is allowed before the daemon's settings are known.
  EXPECT_TRUE(ValidateHandleArg("ftps://example.com/a"));
  EXPECT_TRUE(ValidateHandleArg("dovrik://show"));

  auto missing = ValidateHandleArg(tmp.Path("gone.torrent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(),
            "not found: " + tmp.Path("gone.torrent") + " does not exist");
  EXPECT_EQ(core::As<core::ValidationError>(missing.error()), nullptr);

  auto under_file = ValidateHandleArg(tmp.Path("a.torrent/b.torrent"));
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(core::Is(under_file.error(), core::ErrNotFound));

  struct Row {
    const char* name;
    std::string arg;
    std::string error;
  } rows[] = {
      {"folder", tmp.Path("x.torrent"), "file: x.torrent is not a regular file"},
      {"pipe", tmp.Path("pipe.txt"), "file: pipe.txt is not a regular file"},
      {"password", "https://me:hunter2@example.com/a",
       "url: credentials in links are not accepted"},
      {"unsupported", tmp.Path("a.zip"),
       "arg: unsupported argument: expected a magnet:, dovrik: or http(s) link, or a .torrent, "
       ".metalink, .meta4 or .txt file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ValidateHandleArg(row.arg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), row.error);
    EXPECT_NE(core::As<core::ValidationError>(got.error()), nullptr);
  }
}

TEST(FileError, MissingIsNotFoundAndTheRestNamesTheBaseName) {
  auto cause = core::Error::New("permission denied");
  auto err = FileError("/home/u/a.torrent", cause);
  EXPECT_EQ(err.Message(), "file: a.torrent cannot be read: permission denied");
  ASSERT_NE(core::As<core::ValidationError>(err), nullptr);
  EXPECT_EQ(core::As<core::ValidationError>(err)->field, "file");
}

}  // namespace
}  // namespace dovrik::handle
