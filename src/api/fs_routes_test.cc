// The folder picker and the open and reveal routes over the real server, on real folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/internal/sys_routes.h"
#include "api/server_testing.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/sys_error.h"

namespace dovrik::api {
namespace {

namespace fs = std::filesystem;

// Gives a null value when the body is not JSON, so that a failed parse is not dereferenced.
core::Json FSBody(const FetchResult& r) {
  auto json = core::ParseJson(r.body);
  return json ? *json : core::Json();
}

std::vector<std::string> Names(const core::Json& listing) {
  std::vector<std::string> names;
  for (const auto& d : listing["dirs"]) names.push_back(d["name"].get<std::string>());
  return names;
}

// Percent-encodes a path for the query string and keeps '/' readable: a space becomes %20. The
// cast to unsigned char is needed because isalnum is undefined for negative values, and because a
// byte such as 0xC3 must print as %C3.
std::string Query(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' || std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
        c == '_') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The length rows sit on both sides of the limit: a slash plus kMaxFSPathBytes - 1 letters is
// exactly the limit and passes, one letter more is refused. The NUL row passes its length of 8,
// since a string built from the bare literal would end before the NUL.
TEST(CleanAbsPath, Refusals) {
  struct Row {
    const char* name;
    std::string path;
    std::string want;  // the cleaned path, or the message
    bool ok;
  } rows[] = {
      {"empty", "", "required", false},
      {"relative", "docs/x", "must be an absolute path", false},
      {"drive letter", "C:\\Users", "must be an absolute path", false},
      {"nul", std::string("/tmp/a\0b", 8), "invalid path", false},
      {"too long", "/" + std::string(kMaxFSPathBytes, 'a'), "invalid path", false},
      {"longest", "/" + std::string(kMaxFSPathBytes - 1, 'a'), "/" + std::string(kMaxFSPathBytes - 1, 'a'), true},
      {"cleaned", "/a//b/./c/../d/", "/a/b/d", true},
      {"root climb", "/../..", "/", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = CleanAbsPath("path", row.path);
    if (row.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got);
      // The refusal must be a ValidationError, because its field and message are what the route
      // tests below find in the answer.
      auto v = core::As<core::ValidationError>(got.error());
      ASSERT_TRUE(v);
      EXPECT_EQ(v->field, "path");
      EXPECT_EQ(v->message, row.want);
    }
  }
}

TEST(FSError, MapsMissingAndRefusedPaths) {
  core::Error missing = FSError("/x/y", platform::Errno("stat", "/x/y", ENOENT));
  EXPECT_TRUE(core::Is(missing, core::ErrNotFound));
  EXPECT_EQ(missing.Message(), "not found: /x/y does not exist");
  core::Error refused = FSError("/x/y", platform::Errno("open", "/x/y", EACCES));
  EXPECT_TRUE(core::Is(refused, core::ErrForbidden));
  EXPECT_EQ(refused.Message(), "forbidden: permission denied: /x/y");
  // EIO is in neither mapped group, so the very same error has to come back.
  core::Error other = platform::Errno("read", "/x/y", EIO);
  EXPECT_EQ(FSError("/x/y", other), other);
}

// Runs the whole route on a folder holding plain, hidden and mixed-case names, a file, and links
// to a folder, to a file and to nothing.
TEST(FSDirs, ListsSortedFoldersAndHiddenOnlyOnRequest) {
  ServerHome h;
  std::string dir = h.home.tmp.Path("pick");
  for (const char* name : {"b", "A", "a", ".git", "Zeta"}) fs::create_directories(dir + "/" + name);
  std::ofstream(dir + "/file.txt") << "x";
  fs::create_directory_symlink(dir + "/b", dir + "/to-b");
  fs::create_symlink(dir + "/file.txt", dir + "/to-file");
  fs::create_symlink(dir + "/gone", dir + "/dangling");

  // The trailing "/./" shows that the answer carries the cleaned path, not the text that was sent.
  auto r = h.Call("GET", "/api/v1/fs/dirs?path=" + Query(dir + "/./"));
  ASSERT_EQ(r.status, 200) << r.body;
  core::Json listing = FSBody(r);
  EXPECT_EQ(listing["path"], dir);
  EXPECT_EQ(listing["parent"], h.home.tmp.Path());
  EXPECT_EQ(listing["roots"], core::Json::array({"/"}));
  // "to-b" is listed because its target is a folder. The file, the link to it, the dangling link
  // and the hidden ".git" are left out, and "Zeta" comes last because case is ignored.
  EXPECT_EQ(Names(listing), (std::vector<std::string>{"A", "a", "b", "to-b", "Zeta"}));
  EXPECT_EQ(listing["dirs"][0]["path"], dir + "/A");
  EXPECT_FALSE(listing.contains("truncated"));

  auto hidden = h.Call("GET", "/api/v1/fs/dirs?hidden=yes&path=" + Query(dir));
  ASSERT_EQ(hidden.status, 200);
  // '.' sorts before the letters, so the hidden folder leads once it is asked for.
  EXPECT_EQ(Names(FSBody(hidden)).front(), ".git");

  auto root = h.Call("GET", "/api/v1/fs/dirs?path=/");
  ASSERT_EQ(root.status, 200);
  EXPECT_FALSE(FSBody(root).contains("parent"));
}

// Errors in a parameter give 400 and name the field, while a missing folder gives 404 without one.
// The network path row decodes to a name that starts with backslashes, which is not absolute here.
TEST(FSDirs, Refusals) {
  ServerHome h;
  std::string file = h.home.tmp.Path("plain.txt");
  std::ofstream(file) << "x";
  std::string missing = h.home.tmp.Path("missing");
  struct Row {
    const char* name;
    std::string query;
    int status;
    std::string field;
    std::string message;
  } rows[] = {
      {"relative", "path=docs", 400, "path", "must be an absolute path"},
      {"network path", "path=%5C%5Cserver%5Cshare", 400, "path", "must be an absolute path"},
      {"a file", "path=" + Query(file), 400, "path", "not a directory"},
      {"missing", "path=" + Query(missing), 404, "", "not found: " + missing + " does not exist"},
      {"hidden word", "path=/&hidden=maybe", 400, "hidden", "must be true or false"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h.Call("GET", "/api/v1/fs/dirs?" + row.query);
    EXPECT_EQ(r.status, row.status) << r.body;
    core::Json body = FSBody(r);
    // value() supplies an empty string when the member is absent, which is how the 404 row states
    // that no field is named.
    EXPECT_EQ(body.value("field", ""), row.field);
    EXPECT_EQ(body.value("message", ""), row.message);
  }
}

// Uses the route's default limits, with more folders than kMaxDirsListed, so the listing has to
// stop at that count and say so.
TEST(FSDirs, SixThousandFoldersListFiveThousandAndTruncated) {
  ServerHome h;
  std::string dir = h.home.tmp.Path("many");
  fs::create_directories(dir);
  for (int i = 0; i < 6000; ++i) {
    ASSERT_EQ(::mkdir(fmt::format("{}/d{:04}", dir, i).c_str(), 0755), 0);
  }
  auto r = h.Call("GET", "/api/v1/fs/dirs?path=" + Query(dir));
  ASSERT_EQ(r.status, 200);
  core::Json listing = FSBody(r);
  EXPECT_EQ(listing["dirs"].size(), kMaxDirsListed);
  EXPECT_EQ(listing["truncated"], true);
  // The cut list is still sorted.
  auto names = Names(listing);
  // The names are lower case and padded to four digits, so plain byte order agrees with the
  // listing's order, which ignores case.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(ListDirs, ExaminedLimitStopsTheReadingButAnEndWithinTheLastBatchIsNoCut) {
  platform::ScopedTempDir tmp("dovrik-listdirs");
  // Files only: nothing is listed, so only the examined limit can end the reading.
  for (int i = 0; i < 30; ++i) std::ofstream(tmp.Path(fmt::format("f{:02}", i))) << "x";
  // Traced on the 30 files: batches of 4 reach the limit of 8 after two rounds with the end
  // unseen, so the list is cut. One batch of 32 takes all 30 and meets the end in the same round,
  // so reaching the limit is no cut. With a limit of 100 the end comes first.
  struct Row {
    const char* name;
    DirLimits limits;
    bool truncated;
  } rows[] = {
      {"limit reached with entries left", {.batch = 4, .max_listed = 10, .max_examined = 8}, true},
      {"end inside the batch that reaches the limit", {.batch = 32, .max_listed = 10, .max_examined = 30}, false},
      {"end before the limit", {.batch = 4, .max_listed = 10, .max_examined = 100}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ListDirs(tmp.Path(), false, row.limits);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->dirs.empty());
    EXPECT_EQ(got->truncated, row.truncated);
  }
  // The listed limit cuts inside a batch.
  for (int i = 0; i < 5; ++i) fs::create_directories(tmp.Path(fmt::format("d{}", i)));
  // All 35 entries fit in one batch and stay under the examined limit, so what cuts the list is
  // the fourth folder meeting max_listed of 3.
  auto cut = ListDirs(tmp.Path(), false, {.batch = 64, .max_listed = 3, .max_examined = 100});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->dirs.size(), 3u);
  EXPECT_TRUE(cut->truncated);
  auto missing = ListDirs(tmp.Path("nowhere"), false);
  ASSERT_FALSE(missing);
  // ListDirs returns the plain system error; FSError is what turns it into not-found, as the route
  // does.
  EXPECT_TRUE(core::Is(FSError(tmp.Path("nowhere"), missing.error()), core::ErrNotFound));
}

// The two actions record the paths they receive, so the test can tell a request refused beforehand
// from one whose action ran and failed.
TEST(FSAction, OpenAndRevealCheckThePathBeforeTheAction) {
  std::vector<std::string> opened, revealed;
  ServerHome h({.open_path = [&](const std::string& p) -> core::Result<void> {
                  opened.push_back(p);
                  return {};
                },
                .reveal_path = [&](const std::string& p) -> core::Result<void> {
                  revealed.push_back(p);
                  if (p.ends_with("fails")) return core::Fail(core::Error::New("no file manager"));
                  return {};
                }});
  std::string file = h.home.tmp.Path("doc.txt");
  std::ofstream(file) << "x";
  std::string dangling = h.home.tmp.Path("dangling");
  // The link's target does not exist, but the link does, and that is enough for reveal.
  fs::create_symlink(h.home.tmp.Path("nowhere"), dangling);
  std::ofstream(h.home.tmp.Path("fails")) << "x";
  std::string missing = h.home.tmp.Path("missing.txt");
  struct Row {
    const char* name;
    std::string route;
    std::optional<std::string> body;
    int status;
    std::string message;
  } rows[] = {
      {"open", "open", core::Json{{"path", file}}.dump(), 204, ""},
      {"open cleans", "open", core::Json{{"path", h.home.tmp.Path("x/../doc.txt")}}.dump(), 204, ""},
      {"reveal a dangling link", "reveal", core::Json{{"path", dangling}}.dump(), 204, ""},
      {"missing file", "open", core::Json{{"path", missing}}.dump(), 404,
       "not found: " + missing + " does not exist"},
      {"relative", "reveal", R"({"path":"doc.txt"})", 400, "must be an absolute path"},
      {"unknown member", "open", core::Json{{"path", file}, {"x", 1}}.dump(), 400, "unknown field"},
      {"no body", "open", std::nullopt, 400, "missing request body"},
      {"action fails", "reveal", core::Json{{"path", h.home.tmp.Path("fails")}}.dump(), 500,
       "no file manager"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h.Call("POST", "/api/v1/fs/" + row.route, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (!row.message.empty()) {
      EXPECT_EQ(FSBody(r)["message"], row.message);
    }
  }
  // Both successful opens arrive as the same cleaned path, although one was sent through a folder
  // "x" that does not exist. The refused rows left no entry.
  EXPECT_EQ(opened, (std::vector<std::string>{file, file}));
  // The failing action is recorded too: its path passed the checks, and the error came from the
  // action itself.
  EXPECT_EQ(revealed, (std::vector<std::string>{dangling, h.home.tmp.Path("fails")}));

  // A server given no opener refuses the action itself.
  ServerHome bare;
  // The file belongs to the first server's home and still exists, so the path check passes and the
  // 501 comes from the missing opener.
  auto r = bare.Call("POST", "/api/v1/fs/open", core::Json{{"path", file}}.dump());
  EXPECT_EQ(r.status, 501) << r.body;
  EXPECT_EQ(FSBody(r)["message"], "feature not available: no desktop opener");
}

}  // namespace
}  // namespace dovrik::api
