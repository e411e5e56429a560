/*
 * Tests the static handler, first its name helpers directly and then whole answers through running
 * servers. The interface comes from a directory on disk, an embedded list of files or a tree in
 * memory, depending on what a test needs, and ServerHome starts a server on it. Page is used for
 * requests at the server's browser origin, while Get and Fetch serve where the host, method or raw
 * path matters.
 */
#include "api/static_handler.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/server_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::api {
namespace {

// An ofstream does not create directories, so the parents come first. The stream is a temporary
// that closes at the end of its statement, so the text is on disk on return.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A small interface on disk with traps around it. Both directories hold a file named "secret" with
// different text, so a body shows which one was read, and link.txt points out of the tree. Both
// directory members are initialized before the constructor body writes to them, although they are
// declared below it.
class UITree {
 public:
  UITree() {
    WriteFile(dir.Path() + "/index.html", "<html>app</html>");
    // 26 bytes long, with the digit 0 at offset 13; the range tests below count on both.
    WriteFile(dir.Path() + "/assets/x.js", "console.log('0123456789');");
    WriteFile(dir.Path() + "/secret", "inside the tree");
    WriteFile(outside.Path() + "/secret", "outside");
    std::filesystem::create_symlink(outside.Path() + "/secret", dir.Path() + "/link.txt");
  }
  platform::ScopedTempDir dir{"dovrik-ui"};
  platform::ScopedTempDir outside{"dovrik-outside"};
};

TEST(StaticNames, CleaningTypesAndAssets) {
  EXPECT_EQ(CleanAssetName("/"), "index.html");
  EXPECT_EQ(CleanAssetName(""), "index.html");
  EXPECT_EQ(CleanAssetName("/../../secret"), "secret");
  EXPECT_EQ(CleanAssetName("//a/./b/../c"), "a/c");
  EXPECT_EQ(ContentType("assets/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentType("manifest.webmanifest"), "application/manifest+json");
  EXPECT_EQ(ContentType("file.unknown-ext"), "application/octet-stream");
  EXPECT_TRUE(LooksLikeAsset("assets/anything"));
  EXPECT_TRUE(LooksLikeAsset("other.png"));
  // An .html name and one without an extension are pages, which get index.html when no such file
  // exists.
  EXPECT_FALSE(LooksLikeAsset("page.html"));
  EXPECT_FALSE(LooksLikeAsset("tasks/123"));
}

TEST(StaticServing, InterfaceFilesPagesAndMisses) {
  // Declared before the server, so the directories are removed only after the server is gone.
  UITree ui;
  ServerHome h({.ui = DirTree(ui.dir.Path())});
  auto index = h.Page("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>app</html>");
  EXPECT_NE(h.Get("/api/v1/health").body.find(R"("webUI":true)"), std::string::npos);
  EXPECT_EQ(index.Header("cache-control"), "no-cache");
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  std::string tag = index.Header("etag");
  // Two quotes and 32 hex digits.
  ASSERT_EQ(tag.size(), 34u);
  EXPECT_EQ(index.Header("x-frame-options"), "DENY");

  auto again = h.Page("/", {"If-None-Match: " + tag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("etag"), tag);

  // The first two paths name no file and are no assets, so the application page answers for them.
  // The other three have extensions of the fixed table and get 404.
  struct Row {
    std::string path;
    int status;
    std::string body;
  } rows[] = {
      {"/tasks/123", 200, "<html>app</html>"},
      {"/page.html", 200, "<html>app</html>"},
      {"/assets/missing.js", 404, "404 page not found\n"},
      {"/other.png", 404, "404 page not found\n"},
      {"/link.txt", 404, "404 page not found\n"},  // a link is no file of the tree
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = h.Page(row.path);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    // Holds for the miss under assets/ too: a 404 marked immutable could stay in a browser for a
    // year.
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
  }

  auto asset = h.Page("/assets/x.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.Header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(asset.Header("content-type"), "text/javascript; charset=utf-8");

  // Offsets 13 to 16, both included, are the first four digits.
  auto ranged = h.Page("/assets/x.js", {"Range: bytes=13-16"});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "0123");
  EXPECT_EQ(ranged.Header("content-range"), "bytes 13-16/26");
  // The last three of 26 bytes, offsets 23 to 25.
  auto suffix = h.Page("/assets/x.js", {"Range: bytes=-3"});
  EXPECT_EQ(suffix.body, "');");
  // Starts past the end, so no range is left to serve.
  EXPECT_EQ(h.Page("/assets/x.js", {"Range: bytes=100-"}).status, 416);

  // The dots must reach the server unresolved to put CleanAssetName to the test. Both are dropped
  // at the root, and the file inside the tree is served.
  auto dotted =
      Fetch({.url = h.URL("/../../secret"), .headers = {h.BrowserHost()}, .path_as_is = true});
  EXPECT_EQ(dotted.status, 200);
  EXPECT_EQ(dotted.body, "inside the tree");

  auto post = Fetch({.method = "POST", .url = h.URL("/"), .headers = {h.BrowserHost()}});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("allow"), "GET, HEAD");
}

TEST(StaticServing, PagesAreServedAtTheBrowserOriginOfThisRunOnly) {
  UITree ui;
  ServerHome h({.ui = DirTree(ui.dir.Path())});
  // A second server on the same tree. Its port differs anyway, so the comparison below cuts the
  // ports off and looks at the host names alone.
  ServerHome other({.ui = DirTree(ui.dir.Path())});
  std::string origin = h.server->BrowserOrigin();
  std::string port = std::to_string(h.server->Port());
  EXPECT_TRUE(origin.starts_with("http://")) << origin;
  EXPECT_TRUE(origin.ends_with(".localhost:" + port)) << origin;
  // Each run has its own name, so nothing a browser keeps for one origin applies to the next.
  EXPECT_NE(origin.substr(0, origin.rfind(':')),
            other.server->BrowserOrigin().substr(0, other.server->BrowserOrigin().rfind(':')));
  // A bookmark of an address (the fragment stays with the browser) is led to the origin.
  for (std::string host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}) {
    SCOPED_TRACE(host);
    auto r = h.Get("/tasks/7?x=1", {"Host: " + host});
    EXPECT_EQ(r.status, 302);
    // The path and the query both survive the redirect.
    EXPECT_EQ(r.Header("location"), origin + "/tasks/7?x=1");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(h.Page("/tasks/7").status, 200);
  // API clients keep the addresses; another run's name, or another port, is no host of this one.
  EXPECT_EQ(h.Get("/api/v1/health").status, 200);
  EXPECT_EQ(h.Get("/", {other.BrowserHost()}).status, 403);
  // Takes the bare host name out of the origin, without scheme and port, to build near misses from
  // it.
  std::string name = origin.substr(std::string_view("http://").size());
  name = name.substr(0, name.rfind(':'));
  // The right name with a neighbouring port is refused.
  EXPECT_EQ(h.Get("/", {"Host: " + name + ":" + std::to_string(h.server->Port() + 1)}).status, 403);
  // One extra letter in front catches a check that compares only the end of the host.
  EXPECT_EQ(h.Get("/", {"Host: x" + name + ":" + port}).status, 403);
}

TEST(StaticServing, GzipCopiesForClientsThatTakeThem) {
  const std::string plain = "console.log('a fairly long line of script');";
  // Need not be real gzip: the handler passes the copy on without unpacking it, and the bodies
  // below are compared with these very bytes.
  const std::string packed = "\x1f\x8b pretend-gzip";
  ServerHome h({.ui = EmbeddedTree(
                    std::vector<EmbeddedFile>{{"index.html", "<html>app</html>"},
                                              {"assets/app.js", plain},
                                              {"assets/app.js.gz", packed},
                                              {"assets/other.js", "plain only"}},
                    core::Time{} + std::chrono::seconds(1798000000))});
  // No encoding is offered, so the plain file comes back, yet Vary is there because a copy exists.
  auto identity = h.Page("/assets/app.js", {"Accept-Encoding:"});
  EXPECT_EQ(identity.body, plain);
  EXPECT_EQ(identity.Header("content-encoding"), "");
  EXPECT_EQ(identity.Header("vary"), "Accept-Encoding");

  // Covers a named gzip, the wildcard, upper case and zero weights. In "*, gzip;q=0" the named
  // entry overrules the wildcard before it.
  struct Row {
    std::string accept;
    bool gzip;
  } rows[] = {
      {"gzip", true},
      {"br, gzip;q=0.5, deflate", true},
      {"*", true},
      {"GZIP", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"br", false},
      {"*, gzip;q=0", false},
      {"identity", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.accept);
    auto r = h.Page("/assets/app.js", {"Accept-Encoding: " + row.accept});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, row.gzip ? packed : plain);
    EXPECT_EQ(r.Header("content-encoding"), row.gzip ? "gzip" : "");
    // The script's own type in either case, never one for .gz.
    EXPECT_EQ(r.Header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.Header("vary"), "Accept-Encoding");
  }

  // Each variant has its own tag, and revalidates against it.
  auto gz = h.Page("/assets/app.js", {"Accept-Encoding: gzip"});
  ASSERT_EQ(gz.Header("etag").size(), 34u);
  // The two tags are hashes of different bytes.
  EXPECT_NE(gz.Header("etag"), identity.Header("etag"));
  EXPECT_EQ(h.Page("/assets/app.js",
                   {"Accept-Encoding: gzip", "If-None-Match: " + gz.Header("etag")})
                .status,
            304);
  // The tag of the gzip copy does not match the plain file, so a client that no longer takes gzip
  // gets the full body rather than a 304 for bytes it cannot use.
  EXPECT_EQ(h.Page("/assets/app.js", {"Accept-Encoding:", "If-None-Match: " + gz.Header("etag")})
                .status,
            200);

  // A range counts the file's own bytes, whatever the client takes.
  auto ranged = h.Page("/assets/app.js", {"Accept-Encoding: gzip", "Range: bytes=0-6"});
  // Bytes 0 to 6 of the plain script are "console"; the same range of the packed copy would be
  // other bytes.
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "console");
  EXPECT_EQ(ranged.Header("content-encoding"), "");

  auto lone = h.Page("/assets/other.js", {"Accept-Encoding: gzip"});
  EXPECT_EQ(lone.body, "plain only");
  EXPECT_EQ(lone.Header("content-encoding"), "");
  // With no copy beside it the answer is the same for every client, so Vary is left out.
  EXPECT_EQ(lone.Header("vary"), "");
  EXPECT_EQ(h.Page("/tasks/7").body, "<html>app</html>");
}

TEST(StaticServing, BuiltInPageWithoutInterface) {
  // Started without a tree, so tree_ is null in the handler.
  ServerHome h;
  // The root and a deep address get the same page, as neither looks like an asset.
  for (std::string path : {"/", "/tasks/1"}) {
    SCOPED_TRACE(path);
    auto r = h.Page(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Dovrik is running"), std::string::npos);
    EXPECT_NE(r.body.find("/api/v1/health"), std::string::npos);
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
  }
  // Headers as for GET, with an empty body.
  auto head = Fetch({.method = "HEAD", .url = h.URL("/"), .headers = {h.BrowserHost()}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-type"), "text/html; charset=utf-8");
  // Asset names are refused without a tree as well, so the built-in page never stands in for a
  // script.
  EXPECT_EQ(h.Page("/assets/app.js").status, 404);
  // The health answer tells clients that there is no interface to open.
  EXPECT_NE(h.Get("/api/v1/health").body.find(R"("webUI":false)"), std::string::npos);
  // A tree without index.html is no interface.
  ServerHome empty({.ui = MemoryTree({{"assets/a.js", {"x"}}})});
  // The constructor did not keep the tree, so even its existing assets/a.js does not make it an
  // interface.
  EXPECT_NE(empty.Page("/").body.find("Dovrik is running"), std::string::npos);
  EXPECT_NE(empty.Get("/api/v1/health").body.find(R"("webUI":false)"), std::string::npos);
}

}  // namespace
}  // namespace dovrik::api
