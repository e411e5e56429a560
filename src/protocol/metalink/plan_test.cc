/*
 * Exercises the planning functions on small documents built in memory. MakeFile supplies the file
 * entries; a table covers the ranking, and separate tests cover the acceptance rule, the
 * conversion to requests and the header filter.
 */
#include "protocol/metalink/plan.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace dovrik::metalink {
namespace {

// Numbers the URLs from 1 in argument order, then sorts them by priority. The sort is stable, so
// URLs of equal priority keep their argument order, which Plan uses as its last tie-break.
File MakeFile(std::string name, std::vector<std::pair<std::string, int>> urls) {
  File f;
  f.name = std::move(name);
  int64_t order = 0;
  for (auto& [u, p] : urls) f.urls.push_back(URL{.url = u, .priority = p, .order = ++order});
  std::stable_sort(f.urls.begin(), f.urls.end(),
                   [](const URL& a, const URL& b) { return a.priority < b.priority; });
  return f;
}

TEST(MetalinkPlan, ChoosesPrimaryMirrorsAndKind) {
  std::vector<std::pair<std::string, int>> seventy;
  // One of the 70 becomes the primary, which leaves 69 candidates for the 64 mirror places.
  for (int i = 0; i < 70; ++i) seventy.emplace_back(fmt::format("http://m{}.example/f", i), 1);
  struct Row {
    std::string name;
    File file;
    bool usable;
    std::string primary;
    size_t mirrors;
    core::Kind kind;
  };
  // The mirror counts show the family rule: in the first row https at priority 50 beats ftp at
  // priority 1, and the ftp URL is then dropped instead of becoming a mirror. The two dav rows
  // differ only in order, and the first listed wins each time because neither scheme ranks as more
  // secure.
  const Row rows[] = {
      {"class before priority",
       MakeFile("f", {{"ftp://a.example/f", 1}, {"https://b.example/f", 50}}), true,
       "https://b.example/f", 0, core::Kind::kHTTP},
      {"https first at equal priority",
       MakeFile("f", {{"http://a.example/f", 5}, {"https://b.example/f", 5}}), true,
       "https://b.example/f", 1, core::Kind::kHTTP},
      {"better priority wins over https",
       MakeFile("f", {{"http://a.example/f", 1}, {"https://b.example/f", 5}}), true,
       "http://a.example/f", 1, core::Kind::kHTTP},
      {"ftps before ftp", MakeFile("f", {{"ftp://a.example/f", 1}, {"ftps://b.example/f", 1}}),
       true, "ftps://b.example/f", 1, core::Kind::kFTP},
      {"magnet only", MakeFile("f", {{"magnet:?xt=urn:btih:abc", 1}}), false, "", 0,
       core::Kind::kNone},
      {"70 http URLs", MakeFile("f", seventy), true, "http://m0.example/f", kMaxMirrors,
       core::Kind::kHTTP},
      {"s3 after https", MakeFile("f", {{"s3://bucket/key", 1}, {"https://b.example/f", 9}}), true,
       "https://b.example/f", 0, core::Kind::kHTTP},
      {"s3 alone", MakeFile("f", {{"s3://bucket/key", 1}}), true, "s3://bucket/key", 0,
       core::Kind::kS3},
      {"davs and dav are two families",
       MakeFile("f", {{"davs://a.example/f", 1}, {"dav://b.example/f", 1}}), true,
       "davs://a.example/f", 0, core::Kind::kWebDAV},
      {"dav listed first", MakeFile("f", {{"dav://b.example/f", 1}, {"davs://a.example/f", 1}}),
       true, "dav://b.example/f", 0, core::Kind::kWebDAV},
      {"sftp", MakeFile("f", {{"sftp://h.example/f", 1}}), true, "sftp://h.example/f", 0,
       core::Kind::kSFTP},
      {"a torrent-looking path is still http", MakeFile("f", {{"https://h.example/x.torrent", 1}}),
       true, "https://h.example/x.torrent", 0, core::Kind::kHTTP},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FilePlan plan;
    // The checks below also run for the unusable row, where they prove that the plan stays empty.
    ASSERT_EQ(Plan(row.file, AnyURL, plan), row.usable);
    EXPECT_EQ(plan.primary, row.primary);
    EXPECT_EQ(plan.mirrors.size(), row.mirrors);
    EXPECT_EQ(plan.kind, row.kind);
  }
}

TEST(MetalinkPlan, AcceptanceRuleAndNameSplit) {
  File f =
      MakeFile("iso/x86/disk.iso",
               {{"http://a.example/f", 1}, {"HTTP://A.example/f", 2}, {"http://b.example/f", 3}});
  // Refuses one host and lowercases the rest, so the first two URLs end up as the same text.
  auto lower = [](std::string_view u) -> std::optional<std::string> {
    if (u.find("b.example") != std::string_view::npos) return std::nullopt;
    return core::AsciiLower(u);
  };
  FilePlan plan;
  ASSERT_TRUE(Plan(f, lower, plan));
  EXPECT_EQ(plan.primary, "http://a.example/f");
  EXPECT_TRUE(plan.mirrors.empty());  // the second text is taken already, the third refused
  EXPECT_EQ(plan.dir, "iso/x86");
  EXPECT_EQ(plan.base, "disk.iso");
  auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // Reuses the filled plan on purpose: a failed call must clear what the earlier one left.
  EXPECT_FALSE(Plan(f, none, plan));
  EXPECT_TRUE(plan.primary.empty());
}

TEST(MetalinkPlan, ToAddRequests) {
  Metalink doc;
  File a = MakeFile("iso/x86/disk.iso", {{"https://a.example/disk.iso", 1}});
  a.size = 4096;
  // Two hashes, to show that the first in the list is the one carried over.
  a.hashes = {{.algo = "sha256", .value = std::string(64, 'a')}, {.algo = "md5", .value = "b"}};
  doc.files.push_back(a);
  // Sits between two usable files, so the two requests expected below also prove that skipping
  // does not end the loop.
  doc.files.push_back(MakeFile("skip", {{"magnet:?xt=urn:btih:abc", 1}}));
  doc.files.push_back(MakeFile("plain.txt", {{"ftp://b.example/plain.txt", 1}}));

  // Holds one value for nearly everything that must be stripped, plus a tag and a plain option
  // header that must survive.
  core::AddRequest t;
  t.dir = "/downloads";
  t.cookies = "sid=1";
  t.headers = {{"X-Req", "1"}};
  t.tags = {"t1"};
  t.metalink_file = {0x3c, 0x2f, 0x3e};
  t.options.headers = {
      {"Authorization", "Bearer x"}, {"X-Api-Key", "k"}, {"Accept-Language", "de"}};
  t.options.checksum = core::Checksum{.algo = "md5", .value = "c"};
  auto reqs = ToAddRequests(&doc, t);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url, "https://a.example/disk.iso");
  EXPECT_EQ(reqs[0].name, "disk.iso");
  EXPECT_EQ(reqs[0].dir, "/downloads/iso/x86");
  EXPECT_EQ(reqs[0].size, 4096);
  EXPECT_EQ(reqs[0].kind, core::Kind::kHTTP);
  ASSERT_TRUE(reqs[0].options.checksum);
  EXPECT_EQ(reqs[0].options.checksum->algo, "sha256");
  EXPECT_EQ(reqs[1].kind, core::Kind::kFTP);
  // plain.txt has no sub-directory, so the template's directory is kept as it is.
  EXPECT_EQ(reqs[1].dir, "/downloads");
  EXPECT_FALSE(reqs[1].options.checksum);  // the template's checksum never survives
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.cookies.empty());
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.metalink_file.empty());
    EXPECT_EQ(r.options.headers, (core::StringMap{{"Accept-Language", "de"}}));
    EXPECT_EQ(r.tags, (std::vector<std::string>{"t1"}));
  }
  // Changing one request's tags must reach neither its sibling nor the template.
  reqs[0].tags.push_back("changed");
  EXPECT_EQ(reqs[1].tags.size(), 1u);
  EXPECT_EQ(t.tags.size(), 1u);

  // With a relative or empty template directory the sub-directory iso/x86 is left out instead of
  // being joined.
  t.dir = "relative";
  reqs = ToAddRequests(&doc, t);
  EXPECT_EQ(reqs[0].dir, "relative");
  t.dir = "";
  EXPECT_EQ(ToAddRequests(&doc, t)[0].dir, "");
  EXPECT_TRUE(ToAddRequests(nullptr, t).empty());
  // A document whose files are all unusable gives an empty list, just as a null document does.
  Metalink useless;
  useless.files.push_back(MakeFile("x", {{"magnet:?xt=urn:btih:abc", 1}}));
  EXPECT_TRUE(ToAddRequests(&useless, t).empty());
}

TEST(MetalinkPlan, SecretHeaders) {
  // The padded, lowercase name covers the trimming and the case-insensitive match together.
  for (std::string_view name :
       {"Cookie", " authorization ", "Proxy-Authorization", "X-Auth-Token", "X-Api-Key"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsSecretHeader(name));
  }
  for (std::string_view name : {"Accept", "Referer", "User-Agent", "X-Requested-With"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsSecretHeader(name));
  }
  // Dropping the last header must leave an empty map, not an entry with an empty value.
  EXPECT_TRUE(PlainHeaders({{"Cookie", "a"}}).empty());
  EXPECT_TRUE(PlainHeaders({}).empty());
}

}  // namespace
}  // namespace dovrik::metalink
