/*
 * Tests the import steps without a daemon: lambdas stand in for the send callback, recording
 * batches or failing on cue, and items, texts and summaries are built by hand. The batch tests
 * check sizes, order, group handover and what remains after a failure. The others compare
 * converted requests, the lines named from a plain text list, and the report as text and as JSON.
 */
#include "cli/import_report.h"

#include <gtest/gtest.h>

#include <tuple>

#include "core/json.h"

namespace dovrik::cli {
namespace {

// Numbered urls let a test tell from a batch's first item whether the order held and nothing was
// lost between batches.
std::vector<core::AddRequest> Requests(size_t n) {
  std::vector<core::AddRequest> out(n);
  for (size_t i = 0; i < n; ++i) out[i].url = "https://x.example/" + std::to_string(i);
  return out;
}

TEST(SendImportBatches, SplitsAtTheBatchBoundAndJoinsTheFirstGroup) {
  struct Row {
    size_t items;
    // The batch sizes expected for that many items; no items means send is never called.
    std::vector<size_t> sizes;
  } rows[] = {{0, {}}, {1, {1}}, {10'000, {10'000}}, {25'000, {10'000, 10'000, 5'000}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.items);
    std::vector<core::BatchAddRequest> sent;
    ImportSummary summary;
    core::Result<void> done = SendImportBatches(
        Requests(row.items), {.group_name = "Night", .dir = "/dl", .start = true}, summary,
        [&](const core::BatchAddRequest& b) -> core::Result<core::BatchAddResult> {
          // Copied, because the batch passed in lives only for one round of the loop.
          sent.push_back(b);
          // Accepts all but the last item and refuses that one, so each answer has one error. The
          // subtraction relies on batches never being empty.
          core::BatchAddResult r{.tasks = std::vector<core::Task>(b.items.size() - 1),
                                 .errors = {{.url = b.items.back().url, .error = "refused"}}};
          // Only the first answer names the group. Later batches must still carry "g1", which
          // shows that an answer without an id does not erase it.
          if (sent.size() == 1) r.group_id = "g1";
          return r;
        });
    ASSERT_TRUE(done) << done.error().Message();
    // Must hold before the loop, which indexes row.sizes by batch.
    ASSERT_EQ(sent.size(), row.sizes.size());
    size_t next = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].items.size(), row.sizes[i]);
      // next is the sum of the sizes so far, so the three batches of 25,000 must start at urls 0,
      // 10000 and 20000.
      EXPECT_EQ(sent[i].items.front().url, "https://x.example/" + std::to_string(next));
      next += row.sizes[i];
      EXPECT_EQ(sent[i].group_name, i == 0 ? "Night" : "");
      EXPECT_EQ(sent[i].group_id, i == 0 ? "" : "g1");
      EXPECT_EQ(sent[i].dir, "/dl");
      EXPECT_EQ(sent[i].start, true);
    }
    // One refusal per batch: 25,000 items in three batches leave 24,997 added.
    EXPECT_EQ(summary.added, static_cast<int64_t>(row.items - row.sizes.size()));
    // Without a batch no id arrives, so the name asked for is not recorded either.
    EXPECT_EQ(summary.group_name, row.sizes.empty() ? "" : "Night");
    EXPECT_EQ(summary.errors.size(), row.sizes.size());
  }
}

TEST(SendImportBatches, StopsAtTheFirstFailedBatch) {
  int calls = 0;
  ImportSummary summary;
  core::Result<void> done = SendImportBatches(
      Requests(25'000), {}, summary,
      [&](const core::BatchAddRequest& b) -> core::Result<core::BatchAddResult> {
        // The second of three batches fails; the call count below proves the third is never sent,
        // while the first one's 10,000 tasks stay counted.
        if (++calls == 2) return core::Fail(core::Errorf("daemon gone"));
        return core::BatchAddResult{.tasks = std::vector<core::Task>(b.items.size())};
      });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "daemon gone");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(summary.added, 10'000);
}

// The second item has a relative folder and no checksum, so both must come out empty in its
// request.
TEST(ImportRequests, KeepsOnlyAbsoluteFoldersAndMarksTheSource) {
  std::vector<client::ImportItem> items{
      {.url = "https://x.example/a",
       .name = "a.iso",
       .dir = "/srv/isos",
       .checksum = core::Checksum{.algo = "sha256", .value = "ab"},
       .mirrors = {"https://m/a"},
       .headers = {{"X-A", "1"}}},
      {.url = "https://x.example/b", .dir = "relative/dir"},
  };
  std::vector<core::AddRequest> r = ImportRequests(items);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].dir, "/srv/isos");
  EXPECT_EQ(r[0].name, "a.iso");
  EXPECT_EQ(r[0].mirrors, std::vector<std::string>{"https://m/a"});
  EXPECT_EQ(r[0].headers.at("X-A"), "1");
  ASSERT_TRUE(r[0].options.checksum);
  EXPECT_EQ(r[0].options.checksum->value, "ab");
  EXPECT_EQ(r[1].dir, "");
  EXPECT_FALSE(r[1].options.checksum);
  for (const auto& req : r) {
    EXPECT_EQ(req.source, "import");
    EXPECT_FALSE(req.start);
  }
}

TEST(WithLinesNotLinks, NamesTheLinesThatGaveNothing) {
  // Mixes the three line endings to check the numbering: "\r\n" counts as one break, and the lone
  // "\r" after "hello world" puts the gopher line at 6.
  const std::string text =
      "# my list\r\n"
      "https://a.example/1\r\n"
      "  dir=/srv\r\n"
      "\r\n"
      "hello world\r"
      "gopher://old.example/x\n"
      "see https://b.example/2 too\n"
      "  [section]  \n"
      "last words";
  std::vector<client::ImportItem> items(2);
  items[0].line = 2;
  items[1].line = 7;
  std::vector<client::ImportItemError> refused = {
      {.line = 6, .text = "gopher://old.example/x", .error = "invalid URL"}};
  auto got = WithLinesNotLinks(text, items, refused);
  std::vector<std::tuple<int64_t, std::string, std::string>> want = {
      {5, "hello world", "not a link"},
      {6, "gopher://old.example/x", "invalid URL"},
      {8, "[section]", "not a link"},
      {9, "last words", "not a link"}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::tie(got[i].line, got[i].text, got[i].error),
              std::tie(std::get<0>(want[i]), std::get<1>(want[i]), std::get<2>(want[i])));
  }
  EXPECT_TRUE(WithLinesNotLinks("", {}, {}).empty());
  // Links the importer dropped as repeats say so, with the first line when written alike.
  client::ImportItem first;
  first.url = "https://a.example/1";
  first.line = 1;
  const std::string listed =
      "https://a.example/1\nhttps://A.example:443/1\nagain <https://a.example/1>, yes\nplain\n";
  auto repeats = WithLinesNotLinks(listed, {first}, {}, 2);
  ASSERT_EQ(repeats.size(), 3u);
  EXPECT_EQ(repeats[0].error, "repeated link");
  EXPECT_EQ(repeats[1].error, "repeated link (line 1)");
  EXPECT_EQ(repeats[1].line, 3);
  EXPECT_EQ(repeats[2].error, "not a link");
  // No repeat counted: a line with a link the importer passed over is not called one.
  EXPECT_EQ(WithLinesNotLinks(listed, {first}, {})[0].error, "not a link");
  // A long text of words is named in part, and only so many lines.
  std::string words;
  for (int i = 0; i < 1500; ++i) words += std::string(300, 'w') + "\n";
  auto many = WithLinesNotLinks(words, {}, {});
  // 1,500 lines of 300 characters reach both limits: 999 lines named, 200 characters kept of each.
  ASSERT_EQ(many.size(), 999u);
  EXPECT_EQ(many[0].text.size(), 200u);
}

TEST(ImportReport, TextAndJSON) {
  ImportSummary empty{.format = "txt"};
  EXPECT_EQ(ImportReportText(empty), "Found 0 link(s) (txt): 0 added, 0 skipped, 0 failed.\n");
  // The group keys are left out when empty, while empty lists and zero counts are still written.
  EXPECT_EQ(core::ToJson(empty).dump(),
            R"({"format":"txt","found":0,"added":0,"skipped":[],"errors":[],"invalid":[]})");

  ImportSummary full{
      .format = "csv",
      .found = 4,
      .added = 1,
      .skipped = {{.url = "https://x/s", .reason = "duplicate", .existing_id = "t1"}},
      .errors = {{.url = "https://x/f", .error = "bad scheme"}},
      .invalid = {{.line = 7, .text = "junk", .error = "not a link"}},
      .group_id = "g9",
      .group_name = "Night"};
  // The text leaves out the existing task's id and the ignored line's own words, though the
  // summary holds both.
  EXPECT_EQ(ImportReportText(full),
            "Found 4 link(s) (csv): 1 added, 1 skipped, 1 failed.\n"
            "  skipped https://x/s: duplicate\n"
            "  failed https://x/f: bad scheme\n"
            "  line 7 ignored: not a link\n"
            "Group: Night (g9)\n");
  EXPECT_EQ(core::ToJson(full)["groupId"], "g9");
  EXPECT_EQ(core::ToJson(full)["groupName"], "Night");
}

}  // namespace
}  // namespace dovrik::cli
