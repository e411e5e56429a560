#include "cli/add_requests.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/env.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::cli {
namespace {

std::string ErrorOf(const std::vector<std::string>& urls, const AddFlags& flags) {
  auto r = BuildAddRequests(urls, flags);
  return r ? "" : r.error().Message();
}

class AddRequests : public ::testing::Test {
 protected:
  // A file of exactly size bytes (sparse).
  std::string FileOf(const std::string& name, int64_t size) {
    std::string path = dir_.Path() + "/" + name;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
    return path;
  }
  platform::ScopedTempDir dir_{"dovrik-add"};
};

TEST_F(AddRequests, ChecksRunInOrderAndNothingIsBuiltOnAFailure) {
  std::string torrent = FileOf("a.torrent", 10);
  struct Row {
    const char* name;
    std::vector<std::string> urls;
    AddFlags flags;
    std::string want;
  } rows[] = {
      {"nothing", {}, {}, "give at least one URL (or --pattern, --torrent-file / --metalink-file)"},
      {"pattern with a file",
       {},
       {.torrent_file = torrent, .patterns = {"https://x.example/[1-2]"}},
       "--pattern cannot be combined with --torrent-file or --metalink-file"},
      {"bad pattern", {}, {.patterns = {"https://x.example/[1-0:0]"}}, "--pattern: "},
      {"both files",
       {},
       {.torrent_file = torrent, .metalink_file = torrent},
       "--torrent-file and --metalink-file cannot be combined"},
      {"file and two URLs",
       {"https://a.example/1", "https://a.example/2"},
       {.torrent_file = torrent},
       "--torrent-file and --metalink-file accept at most one URL"},
      {"name after expansion",
       {},
       {.name = "x", .patterns = {"https://x.example/{a,b}"}},
       "--name needs a single URL"},
      {"start and paused",
       {"https://a.example/1"},
       {.start = true, .paused = true},
       "--start and --paused cannot be combined"},
      {"negative connections",
       {"https://a.example/1"},
       {.connections = -1},
       "--connections must be positive"},
      {"blank URL among valid ones", {"https://a.example/1", "  "}, {}, "empty URL"},
      {"bad priority",
       {"https://a.example/1"},
       {.priority = "urgent"},
       "invalid priority \"urgent\" (low, normal, high or critical)"},
      {"bad speed",
       {"https://a.example/1"},
       {.speed_limit = "fast"},
       "--speed-limit: invalid size"},
      {"schedule without T",
       {"https://a.example/1"},
       {.schedule = "2026-11-09 02:00:00Z"},
       "--schedule: expected an RFC 3339 time such as 2026-11-09T02:00:00Z: "},
      {"schedule without zone",
       {"https://a.example/1"},
       {.schedule = "2026-11-09T02:00:00"},
       "--schedule: expected an RFC 3339 time such as 2026-11-09T02:00:00Z: "},
      {"empty metalink",
       {},
       {.metalink_file = FileOf("e.meta4", 0)},
       "--metalink-file: empty file"},
      {"big torrent",
       {},
       {.torrent_file = FileOf("big.torrent", (int64_t{16} << 20) + 1)},
       "--torrent-file: larger than 16 MiB"},
      {"missing torrent", {}, {.torrent_file = dir_.Path() + "/none.torrent"}, "--torrent-file: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = ErrorOf(row.urls, row.flags);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.starts_with(row.want)) << got;
  }
}

TEST_F(AddRequests, OneRequestPerURLArgumentsFirst) {
  AddFlags flags{.dir = "~/Films",
                 .queue = " fast ",
                 .priority = "high",
                 .speed_limit = "2M",
                 .checksum = "sha256:" + std::string(64, 'A'),
                 .schedule = "2026-11-09T02:00:00+01:00",
                 .credential = " 01J9CRED ",
                 .paused = true,
                 .headers = {"authorization: Bearer x"},
                 .mirrors = {" https://m.example/f ", "  "},
                 .patterns = {"https://p.example/[1-3]"}};
  auto r = BuildAddRequests({" https://a.example/1 ", "https://a.example/2"}, flags);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 5u);
  std::vector<std::string> urls;
  for (const auto& req : *r) urls.push_back(req.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://a.example/1", "https://a.example/2",
                                            "https://p.example/1", "https://p.example/2",
                                            "https://p.example/3"}));
  const core::AddRequest& req = r->front();
  EXPECT_EQ(req.dir, platform::UserHomeDir() + "/Films");
  EXPECT_EQ(req.queue_id, "fast");
  EXPECT_EQ(req.priority, 2);
  EXPECT_EQ(req.start, false);
  EXPECT_EQ(req.source, "cli");
  EXPECT_EQ(req.options.speed_limit, 2 << 20);
  EXPECT_EQ(req.options.checksum->value, std::string(64, 'a'));
  EXPECT_EQ(req.headers, (core::StringMap{{"Authorization", "Bearer x"}}));
  EXPECT_TRUE(req.options.headers.empty());
  EXPECT_EQ(req.mirrors, std::vector<std::string>{"https://m.example/f"});
  EXPECT_EQ(req.options.credential_id, "01J9CRED");
  EXPECT_EQ(core::ToJson(req)["options"]["credentialId"], "01J9CRED");
  ASSERT_TRUE(req.scheduled_at);

  // What goes on the wire: no connections for 0, no start without --start/--paused.
  auto plain = BuildAddRequests({"https://a.example/1"}, {});
  ASSERT_TRUE(plain);
  core::Json body = core::ToJson(plain->front());
  EXPECT_FALSE(body.contains("start"));
  EXPECT_FALSE(body.contains("headers"));
  EXPECT_EQ(body["options"], core::Json::object());
  EXPECT_EQ(body["url"], "https://a.example/1");
}

TEST_F(AddRequests, AFileWithoutURLIsOneRequestWithAnEmptyURL) {
  std::string torrent = FileOf("exact.torrent", int64_t{16} << 20);
  auto r = BuildAddRequests({}, {.torrent_file = torrent});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().url, "");
  EXPECT_EQ(r->front().kind, core::Kind::kTorrent);
  EXPECT_EQ(r->front().torrent_file.size(), size_t{16} << 20);

  auto with_url = BuildAddRequests({"magnet:?xt=urn:btih:abc"}, {.torrent_file = torrent});
  ASSERT_TRUE(with_url);
  ASSERT_EQ(with_url->size(), 1u);
  EXPECT_EQ(with_url->front().url, "magnet:?xt=urn:btih:abc");
}

// A local .torrent or Metalink file given as an argument is taken as the file, as with its flag;
// a link that ends alike stays a link.
TEST_F(AddRequests, FileArgumentsAreTheirFiles) {
  std::string torrent = FileOf("Show.TORRENT", 10);
  std::string meta = FileOf("list.meta4", 20);
  auto r = BuildAddRequests({torrent, "https://a.example/b.torrent", meta}, {.paused = true});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].kind, core::Kind::kTorrent);
  EXPECT_EQ((*r)[0].torrent_file.size(), 10u);
  EXPECT_EQ((*r)[0].url, "");
  EXPECT_EQ((*r)[0].start, false);
  EXPECT_EQ((*r)[1].url, "https://a.example/b.torrent");
  EXPECT_TRUE((*r)[1].torrent_file.empty());
  EXPECT_EQ((*r)[2].kind, core::Kind::kMetalink);
  EXPECT_EQ((*r)[2].metalink_file.size(), 20u);

  struct Row {
    std::vector<std::string> args;
    AddFlags flags;
    std::string want;
  } rows[] = {
      {{dir_.Path() + "/missing.torrent"}, {}, dir_.Path() + "/missing.torrent: "},
      {{FileOf("empty.metalink", 0)}, {}, "empty.metalink: empty file"},
      {{torrent}, {.torrent_file = torrent}, "give a .torrent or Metalink file either as an"},
      {{torrent, meta}, {.name = "x"}, "--name needs a single URL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_NE(ErrorOf(row.args, row.flags).find(row.want), std::string::npos)
        << ErrorOf(row.args, row.flags);
  }
}

}  // namespace
}  // namespace dovrik::cli
