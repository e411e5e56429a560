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
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Line, 2);
  EXPECT_EQ(r.Items[0].Name, "x.bin");
  EXPECT_EQ(r.Items[0].Dir, "sub/dir");
  ASSERT_TRUE(r.Items[0].Checksum);
  EXPECT_EQ(r.Items[0].Checksum->algo, "sha256");
  EXPECT_EQ(r.Items[0].Checksum->value, kSha);
}

TEST(CSVList, GuessedColumns) {
  auto r = MustParse("1,https://a.example/x,First title\n2,https://a.example/y,Second\n", "csv");
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Name, "First title");
  EXPECT_EQ(r.Items[0].Line, 1);
  EXPECT_EQ(r.Items[1].Name, "Second");
}

TEST(CSVList, ExportCellsAndApostrophes) {
  auto r = MustParse(
      "id,url,name,dir,sha256\n"
      "t1,https://a.example/x,'=cmd.exe,/dl," +
          kSha + "\n",
      "csv");
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "=cmd.exe");
  EXPECT_EQ(r.Items[0].Dir, "/dl");
  ASSERT_TRUE(r.Items[0].Checksum);
  EXPECT_EQ(r.Items[0].Checksum->value, kSha);
}

TEST(CSVList, SemicolonsAndSepLine) {
  auto quoted = MustParse("url;name\n\"https://a.example/x\";\"a, b\"\n", "csv");
  ASSERT_EQ(quoted.Items.size(), 1u);
  EXPECT_EQ(quoted.Items[0].Name, "a, b");

  auto sep = MustParse("sep=;\nhttps://a.example/x;name, with comma\n ;x\n", "csv");
  ASSERT_EQ(sep.Items.size(), 1u);
  EXPECT_EQ(sep.Items[0].Line, 2);
  EXPECT_EQ(sep.Items[0].Name, "name, with comma");
  ASSERT_EQ(sep.Errors.size(), 1u);
  EXPECT_EQ(sep.Errors[0].Line, 3);
  EXPECT_EQ(sep.Errors[0].Error, "no URL in this record");

  // A declaration of another length is a record of its own.
  auto longer = MustParse("sep=;;\nhttps://a.example/x,n\n", "csv");
  EXPECT_EQ(longer.Items.size(), 1u);
  // A quote cannot separate fields: the whole import fails.
  auto quote = ParseText("sep=\"\nhttps://a.example/x\"n\n", "csv");
  ASSERT_FALSE(quote);
}

TEST(CSVList, TabsCollapse) {
  auto r = MustParse("url\tname\tdir\nhttps://a.example/x\t\tsub\n", "csv");
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "sub");
  EXPECT_EQ(r.Items[0].Dir, "");
}

TEST(CSVList, Mirrors) {
  auto bars = MustParse(
      "url,mirrors\nhttps://a.example/x,https://b.example/x|https://c.example/x\n", "csv");
  ASSERT_EQ(bars.Items.size(), 1u);
  EXPECT_EQ(bars.Items[0].Mirrors.size(), 2u);
  auto commas =
      MustParse("url;mirror\nhttps://a.example/x;https://b.example/x,https://c.example/x\n", "csv");
  ASSERT_EQ(commas.Items.size(), 1u);
  EXPECT_EQ(commas.Items[0].Mirrors.size(), 2u);
}

TEST(CSVList, BlankAndURLLessRecords) {
  auto r = MustParse("url,name\n , ,\n,some text\nhttps://a.example/x,ok\n", "csv");
  ASSERT_EQ(r.Items.size(), 1u);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Error, "no URL in this record");
  EXPECT_EQ(r.Errors[0].Text, ",some text");
  EXPECT_EQ(r.Errors[0].Line, 3);
}

TEST(CSVList, RecordLineIsWhereItStarts) {
  auto r =
      MustParse("url,name\nhttps://a.example/x,\"two\nlines\"\nhttps://a.example/y,z\n", "csv");
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Line, 2);
  EXPECT_EQ(r.Items[1].Line, 4);
}

TEST(CSVList, Sniffing) {
  EXPECT_FALSE(csvLike("this is prose, really\nmore prose, here\nand more, there\n"));
  EXPECT_TRUE(csvLike("https://a.example/x,name\nhttps://a.example/y,other\n"));
  EXPECT_TRUE(csvLike("https://a.example/x,name\n"));
  EXPECT_FALSE(csvLike("https://a.example/x,name\nplain line\n"));
  EXPECT_TRUE(csvLike("SEP=|\n"));
  EXPECT_TRUE(csvLike("link\tname\n"));
  EXPECT_FALSE(csvLike("https://a.example/x\tname\nhttps://a.example/y\tname\n"));
  EXPECT_EQ(MustParse("https://a.example/x,name\nhttps://a.example/y,other\n").Format, "csv");
}

TEST(CSVList, Delimiters) {
  EXPECT_EQ(detectDelimiter("a;b,c"), ',');
  EXPECT_EQ(detectDelimiter("a;b;c,d"), ';');
  EXPECT_EQ(detectDelimiter("a\tb\tc;d;e"), ';');
  EXPECT_EQ(detectDelimiter("\"a;b;c\",d"), ',');
  EXPECT_EQ(detectDelimiter("a|b|c"), '|');
  EXPECT_EQ(detectDelimiter("plain"), ',');
}

TEST(CSVList, Headers) {
  auto [map, url] = headerColumns({"Link", "Title", "Folder", "md5", "Referrer", "x"});
  ASSERT_TRUE(url);
  EXPECT_EQ(map.at(Column::kURL), 0);
  EXPECT_EQ(map.at(Column::kName), 1);
  EXPECT_EQ(map.at(Column::kDir), 2);
  EXPECT_EQ(map.at(Column::kReferer), 4);
  ASSERT_EQ(map.algos.size(), 1u);
  EXPECT_EQ(map.algos[0], (std::pair<int, std::string>{3, "md5"}));
  EXPECT_EQ(normalizeHeader(" Download-Url "), "downloadurl");
  EXPECT_EQ(unescapeCell("'-1"), "-1");
  EXPECT_EQ(unescapeCell("'abc"), "'abc");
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
  auto cells = readOneRecord("\"https://a.example/x\",\"say \"\"hi\"\"\", b\"c", ",");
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
    auto r = ParseText(c.in, "csv", {.MaxItems = 1'000'000});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Items.size() + static_cast<size_t>(r->Duplicates), c.items);
    EXPECT_EQ(r->Errors.size(), c.errors);
  }
}

}  // namespace
}  // namespace dovrik::importer
