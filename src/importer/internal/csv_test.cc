#include "importer/internal/csv.h"

#include <gtest/gtest.h>

#include "importer/internal/csv_reader.h"
#include "importer/internal/formats.h"
#include "importer/internal/importer_testing.h"

namespace dovrik::importer {
namespace {

const std::string kSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(CSVList, HeaderByName) {
  auto r = MustParse(
      "Download URL,File Name,Save Path,SHA-256\n"
      "https://a.example/x,x.bin,sub/dir," +
          kSha + "\n",
      "csv");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].line, 2);
  EXPECT_EQ(r.items[0].name, "x.bin");
  EXPECT_EQ(r.items[0].dir, "sub/dir");
  ASSERT_TRUE(r.items[0].checksum);
  EXPECT_EQ(r.items[0].checksum->algo, "sha256");
  EXPECT_EQ(r.items[0].checksum->value, kSha);
}

TEST(CSVList, GuessedColumns) {
  auto r = MustParse("1,https://a.example/x,First title\n2,https://a.example/y,Second\n", "csv");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "First title");
  EXPECT_EQ(r.items[0].line, 1);
  EXPECT_EQ(r.items[1].name, "Second");
}

TEST(CSVList, ExportCellsAndApostrophes) {
  auto r = MustParse(
      "id,url,name,dir,sha256\n"
      "t1,https://a.example/x,'=cmd.exe,/dl," +
          kSha + "\n",
      "csv");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].name, "=cmd.exe");
  EXPECT_EQ(r.items[0].dir, "/dl");
  ASSERT_TRUE(r.items[0].checksum);
  EXPECT_EQ(r.items[0].checksum->value, kSha);
}

TEST(CSVList, SemicolonsAndSepLine) {
  auto quoted = MustParse("url;name\n\"https://a.example/x\";\"a, b\"\n", "csv");
  ASSERT_EQ(quoted.items.size(), 1u);
  EXPECT_EQ(quoted.items[0].name, "a, b");

  auto sep = MustParse("sep=;\nhttps://a.example/x;name, with comma\n ;x\n", "csv");
  ASSERT_EQ(sep.items.size(), 1u);
  EXPECT_EQ(sep.items[0].line, 2);
  EXPECT_EQ(sep.items[0].name, "name, with comma");
  ASSERT_EQ(sep.errors.size(), 1u);
  EXPECT_EQ(sep.errors[0].line, 3);
  EXPECT_EQ(sep.errors[0].error, "no URL in this record");

  // A declaration of another length is a record of its own.
  auto longer = MustParse("sep=;;\nhttps://a.example/x,n\n", "csv");
  EXPECT_EQ(longer.items.size(), 1u);
  // A quote cannot separate fields: the whole import fails.
  auto quote = ParseText("sep=\"\nhttps://a.example/x\"n\n", "csv");
  ASSERT_FALSE(quote);
}

TEST(CSVList, TabsCollapse) {
  auto r = MustParse("url\tname\tdir\nhttps://a.example/x\t\tsub\n", "csv");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].name, "sub");
  EXPECT_EQ(r.items[0].dir, "");
}

TEST(CSVList, Mirrors) {
  auto bars = MustParse(
      "url,mirrors\nhttps://a.example/x,https://b.example/x|https://c.example/x\n", "csv");
  ASSERT_EQ(bars.items.size(), 1u);
  EXPECT_EQ(bars.items[0].mirrors.size(), 2u);
  auto commas =
      MustParse("url;mirror\nhttps://a.example/x;https://b.example/x,https://c.example/x\n", "csv");
  ASSERT_EQ(commas.items.size(), 1u);
  EXPECT_EQ(commas.items[0].mirrors.size(), 2u);
}

TEST(CSVList, BlankAndURLLessRecords) {
  auto r = MustParse("url,name\n , ,\n,some text\nhttps://a.example/x,ok\n", "csv");
  ASSERT_EQ(r.items.size(), 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].error, "no URL in this record");
  EXPECT_EQ(r.errors[0].text, ",some text");
  EXPECT_EQ(r.errors[0].line, 3);
}

TEST(CSVList, RecordLineIsWhereItStarts) {
  auto r =
      MustParse("url,name\nhttps://a.example/x,\"two\nlines\"\nhttps://a.example/y,z\n", "csv");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].line, 2);
  EXPECT_EQ(r.items[1].line, 4);
}

TEST(CSVList, Sniffing) {
  EXPECT_FALSE(CsvLike("this is prose, really\nmore prose, here\nand more, there\n"));
  EXPECT_TRUE(CsvLike("https://a.example/x,name\nhttps://a.example/y,other\n"));
  EXPECT_TRUE(CsvLike("https://a.example/x,name\n"));
  EXPECT_FALSE(CsvLike("https://a.example/x,name\nplain line\n"));
  EXPECT_TRUE(CsvLike("SEP=|\n"));
  EXPECT_TRUE(CsvLike("link\tname\n"));
  EXPECT_FALSE(CsvLike("https://a.example/x\tname\nhttps://a.example/y\tname\n"));
  EXPECT_EQ(MustParse("https://a.example/x,name\nhttps://a.example/y,other\n").format, "csv");
}

TEST(CSVList, Delimiters) {
  EXPECT_EQ(DetectDelimiter("a;b,c"), ',');
  EXPECT_EQ(DetectDelimiter("a;b;c,d"), ';');
  EXPECT_EQ(DetectDelimiter("a\tb\tc;d;e"), ';');
  EXPECT_EQ(DetectDelimiter("\"a;b;c\",d"), ',');
  EXPECT_EQ(DetectDelimiter("a|b|c"), '|');
  EXPECT_EQ(DetectDelimiter("plain"), ',');
}

TEST(CSVList, Headers) {
  auto [map, url] = HeaderColumns({"Link", "Title", "Folder", "md5", "Referrer", "x"});
  ASSERT_TRUE(url);
  EXPECT_EQ(map.at(Column::kURL), 0);
  EXPECT_EQ(map.at(Column::kName), 1);
  EXPECT_EQ(map.at(Column::kDir), 2);
  EXPECT_EQ(map.at(Column::kReferer), 4);
  ASSERT_EQ(map.algos.size(), 1u);
  EXPECT_EQ(map.algos[0], (std::pair<int, std::string>{3, "md5"}));
  EXPECT_EQ(NormalizeHeader(" Download-Url "), "downloadurl");
  EXPECT_EQ(UnescapeCell("'-1"), "-1");
  EXPECT_EQ(UnescapeCell("'abc"), "'abc");
}

// The reader never fails or loses its place on a cut input.
TEST(CSVReader, EveryTruncation) {
  std::string text = "url,name\n\"https://a.example/x\",\"say \"\"hi\"\"\"\n  b\"c,\"open\nend";
  for (size_t n = 0; n <= text.size(); ++n) {
    CSVReader reader(std::string_view(text).substr(0, n), ",");
    std::vector<std::string> cells;
    int64_t last_line = 0;
    while (true) {
      auto more = reader.Next(cells);
      ASSERT_TRUE(more);
      if (!*more) break;
      EXPECT_GT(reader.Line(), last_line);
      last_line = reader.Line();
    }
  }
  auto cells = ReadOneRecord("\"https://a.example/x\",\"say \"\"hi\"\"\", b\"c", ",");
  ASSERT_TRUE(cells);
  EXPECT_EQ(*cells, (std::vector<std::string>{"https://a.example/x", "say \"hi\"", "b\"c"}));
}

// Many records, many fields, long and many-lined quoted fields: each is read in one pass, with
// what it holds (the reader keeps no per-field or per-line work beyond its bytes).
TEST(CSVList, ManyRecordsFieldsAndLinesAreReadWhole) {
  const std::string url = "https://a.example/f";
  struct Case {
    const char* name;
    std::string in;
    size_t items;   // items and duplicates
    size_t errors;  // errors kept (the builder keeps at most 1000)
  } cases[] = {
      {"200,000 records", "url,name\n" + Repeated(url + ",n\n", 200'000), 200'000, 0},
      {"one record of 100,000 fields", url + Repeated(",x", 100'000) + "\n", 1, 0},
      {"a quoted field of 1,000,000 doubled quotes",
       url + ",\"" + Repeated("\"\"", 1'000'000) + "\"\n", 1, 0},
      {"a quoted field over 200,000 lines", url + ",\"" + Repeated("line\n", 200'000) + "\"\n", 1,
       0},
      {"200,000 records without a URL", "url,name\n" + Repeated(",n\n", 200'000), 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseText(c.in, "csv", {.max_items = 1'000'000});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->items.size() + static_cast<size_t>(r->duplicates), c.items);
    EXPECT_EQ(r->errors.size(), c.errors);
  }
}

}  // namespace
}  // namespace dovrik::importer
