#include "importer/internal/export.h"

#include <gtest/gtest.h>

#include "apiutil/testing/http_testing.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "importer/internal/importer_testing.h"

namespace dovrik::importer {
namespace {

std::vector<core::Task> SampleTasks() {
  core::Task done;
  done.kind = core::Kind::kHTTP;
  done.url = "https://bob:secret@a.example/file.iso";
  done.mirrors = {"https://bob:pw@b.example/file.iso", "https://c.example/file.iso"};
  done.name = "=HYPERLINK(\"x\")";
  done.dir = "/dl";
  done.size = 1024;
  done.status = core::Status::kCompleted;
  done.category = "-iso";
  done.sha256 = std::string(64, 'a');
  done.options.checksum = core::Checksum{.algo = "sha256", .value = std::string(64, 'a')};
  done.created_at = TimeOf("2024-05-01T13:45:02.5Z");
  done.completed_at = TimeOf("2024-05-01T14:00:00Z");
  core::Task open;
  open.url = "https://carol@a.example/<b>&.bin";
  open.name = " leading space, comma";
  open.size = -1;
  open.status = core::Status::kPaused;
  open.created_at = TimeOf("2024-05-02T00:00:00Z");
  core::Task nourl;
  nourl.status = core::Status::kFailed;
  nourl.name = "@home";
  return {done, open, nourl};
}

std::string exported(const std::vector<core::Task>& tasks, std::string_view format) {
  StringWriter out;
  auto r = Export(out, tasks, format);
  EXPECT_TRUE(r) << r.error().Message();
  return out.Take();
}

TEST(Export, JSONLayout) {
  EXPECT_EQ(exported({}, "json"), "[]\n");
  std::string want = R"json([
  {
    "url": "https://bob@a.example/file.iso",
    "kind": "http",
    "name": "=HYPERLINK(\"x\")",
    "dir": "/dl",
    "size": 1024,
    "status": "completed",
    "category": "-iso",
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "checksum": {
      "algo": "sha256",
      "value": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    },
    "mirrors": [
      "https://bob@b.example/file.iso",
      "https://c.example/file.iso"
    ],
    "createdAt": "2024-05-01T13:45:02.5Z",
    "completedAt": "2024-05-01T14:00:00Z"
  },
  {
    "url": "https://carol@a.example/<b>&.bin",
    "name": " leading space, comma",
    "size": -1,
    "status": "paused",
    "createdAt": "2024-05-02T00:00:00Z"
  },
  {
    "url": "",
    "name": "@home",
    "size": -1,
    "status": "failed",
    "createdAt": "0001-01-01T00:00:00Z"
  }
]
)json";
  EXPECT_EQ(exported(SampleTasks(), "json"), want);
}

TEST(Export, CSVLayout) {
  std::string header = "url,name,dir,size,status,category,sha256,createdAt,completedAt\n";
  EXPECT_EQ(exported({}, "csv"), header);
  std::string want =
      header +
      "https://bob@a.example/file.iso,\"'=HYPERLINK(\"\"x\"\")\",/dl,1024,completed,'-iso," +
      std::string(64, 'a') + ",2024-05-01T13:45:02Z,2024-05-01T14:00:00Z\n" +
      "https://carol@a.example/<b>&.bin,\" leading space, "
      "comma\",,,paused,,,2024-05-02T00:00:00Z,\n"
      ",'@home,,,failed,,,,\n";
  EXPECT_EQ(exported(SampleTasks(), "csv"), want);
  core::Task formula;
  formula.name = "=SUM(A1)";
  EXPECT_NE(exported({formula}, "csv").find("\n,'=SUM(A1),"), std::string::npos);
}

TEST(Export, TextLayout) {
  EXPECT_EQ(exported({}, "txt"), "");
  EXPECT_EQ(exported(SampleTasks(), "TXT"),
            "https://bob@a.example/file.iso\nhttps://carol@a.example/<b>&.bin\n");
}

TEST(Export, ReadBackByTheImport) {
  auto tasks = SampleTasks();
  tasks[1].url = "https://a.example/second.bin";
  auto csv = MustParse(exported(tasks, "csv"));
  EXPECT_EQ(csv.format, "csv");
  ASSERT_EQ(csv.items.size(), 2u) << (csv.errors.empty() ? "" : csv.errors[0].error);
  EXPECT_EQ(csv.items[0].url, "https://bob@a.example/file.iso");
  EXPECT_EQ(csv.items[0].dir, "/dl");
  ASSERT_TRUE(csv.items[0].checksum);
  EXPECT_EQ(csv.items[0].checksum->algo, "sha256");
  EXPECT_EQ(csv.items[1].name, "leading space, comma");

  auto json = MustParse(exported(tasks, "json"));
  EXPECT_EQ(json.format, "json");
  ASSERT_EQ(json.items.size(), 2u);
  EXPECT_EQ(json.items[0].mirrors.size(), 2u);
  EXPECT_EQ(json.items[0].checksum->value, std::string(64, 'a'));

  auto txt = MustParse(exported(tasks, "txt"));
  EXPECT_EQ(txt.items.size(), 2u);
}

class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  core::Result<void> Write(std::string_view data) override {
    if (data.size() > budget_) return core::Fail(core::Error::New("disk full"));
    budget_ -= data.size();
    return {};
  }

 private:
  size_t budget_;
};

TEST(Export, FormatAndWriteErrors) {
  StringWriter out;
  auto bad = Export(out, SampleTasks(), " XML ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "format: unknown export format \"XML\" (expected json, csv or txt)");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ValidExportFormat(" CSV ").value(), "csv");
  EXPECT_EQ(ValidExportFormat("").value(), "json");
  std::vector<core::Task> many(200, SampleTasks()[0]);
  FailingWriter failing(10'000);
  auto cut = Export(failing, many, "json");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "disk full");
}

TEST(Export, CSVSafe) {
  for (std::string_view risky : {"=1", "+1", "-1", "@x", "\tx", "\rx"}) {
    EXPECT_EQ(CsvSafe(risky), "'" + std::string(risky));
  }
  EXPECT_EQ(CsvSafe("a=1"), "a=1");
  EXPECT_EQ(CsvSafe(""), "");
}

core::Result<core::TaskFilter> FilterOf(std::vector<std::pair<std::string, std::string>> query) {
  apiutil::MemoryRequest r;
  r.query = std::move(query);
  return ParseTaskFilter(r);
}

TEST(ParseTaskFilter, Reads) {
  auto f = FilterOf({{"status", "Completed, failed"},
                     {"kind", "http"},
                     {"ext", ".MP4,mkv"},
                     {"domain", " Example.COM. "},
                     {"favorite", "on"},
                     {"archived", "all"},
                     {"minSize", "100"},
                     {"maxSize", "0"},
                     {"since", "2024-05-01T00:00:00Z"},
                     {"sort", "name"},
                     {"order", "DESC"},
                     {"offset", "5"},
                     {"limit", "10"}});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->statuses,
            (std::vector<core::Status>{core::Status::kCompleted, core::Status::kFailed}));
  EXPECT_EQ(f->kinds, (std::vector<core::Kind>{core::Kind::kHTTP}));
  EXPECT_EQ(f->exts, (std::vector<std::string>{"mp4", "mkv"}));
  EXPECT_EQ(f->domain, "example.com");
  EXPECT_EQ(f->favorite, true);
  EXPECT_FALSE(f->archived);
  EXPECT_EQ(f->min_size, 100);
  EXPECT_EQ(f->order, "desc");
  EXPECT_EQ(f->offset, 5);
  EXPECT_EQ(f->limit, 10);
  auto plain = FilterOf({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->archived, false);
}

TEST(ParseTaskFilter, Refusals) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> query;
    std::string field, message;
  } rows[] = {
      {{{"status", "done"}}, "status", "unknown status \"done\""},
      {{{"kind", "none"}}, "kind", "unknown kind \"none\""},
      {{{"queue", std::string(1025, 'q')}}, "queue", "too long"},
      {{{"hasError", "maybe"}}, "hasError", "must be true or false"},
      {{{"archived", "maybe"}}, "archived", "expected true, false or all"},
      {{{"ext", "a/b"}}, "ext", "invalid extension \"a/b\""},
      {{{"minSize", "-1"}}, "minSize", "must be a non-negative integer"},
      {{{"minSize", "100"}, {"maxSize", "50"}}, "maxSize", "must not be smaller than minSize"},
      {{{"since", "yesterday"}}, "since", "expected an RFC 3339 time or YYYY-MM-DD"},
      {{{"since", "2024-05-01"}, {"until", "2024-05-01"}}, "until", "must be after since"},
      {{{"sort", "Name"}}, "sort", "unknown sort field \"Name\""},
      {{{"order", "up"}}, "order", "expected asc or desc"},
      {{{"offset", "x"}}, "offset", "must be an integer"},
      {{{"limit", "-1"}}, "offset", "offset and limit must not be negative"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query[0].first + "=" + row.query[0].second.substr(0, 20));
    auto f = FilterOf(row.query);
    ASSERT_FALSE(f);
    auto v = core::As<core::ValidationError>(f.error());
    ASSERT_TRUE(v) << f.error().Message();
    EXPECT_EQ(v->field, row.field);
    EXPECT_EQ(v->message, row.message);
  }
}

TEST(MarshalIndent, PrefixAndNoEscaping) {
  core::Json v = core::Json::object();
  v["a"] = "<&>";
  v["b"] = core::Json::array({1});
  EXPECT_EQ(MarshalIndent(v, "  ").value(),
            "{\n    \"a\": \"<&>\",\n    \"b\": [\n      1\n    ]\n  }");
}

}  // namespace
}  // namespace dovrik::importer
