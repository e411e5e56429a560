/*
 * Drives the import entry points from a file name or raw bytes to items, error entries and add
 * requests. Cases that need a real path write it through the fixture and call ImportFile; the
 * others hand bytes to ParseFile or ParseLinks. Two outcomes are kept apart: a failed Result, as
 * for a missing file, and a successful one whose error list says what was refused inside the file.
 */
#include "importer/file_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/errors.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::importer {
namespace {

const core::Context kBackground = core::Context::Background();

// Only the last path element counts, with slash and backslash both as separators: in dir.v2/file
// the dot belongs to the directory, so the format is empty. Letter case is ignored.
TEST(FormatForPath, Cases) {
  struct Row {
    std::string path, want;
  } rows[] = {
      {"list.txt", "txt"},      {"a/b.LST", "txt"},      {"x.list", "txt"},
      {"Link.url", "txt"},      {"x.webloc", "txt"},     {"Sheet.TSV", "csv"},
      {"a.csv", "csv"},         {"a.json", "json"},      {"p.XHTML", "html"},
      {"p.htm", "html"},        {"d.meta4", "metalink"}, {"d.metalink", "metalink"},
      {"t.torrent", "torrent"}, {"dir.v2/file", ""},     {"dir.v2\\file", ""},
      {"x.tar.gz", ""},         {"noext", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(FormatForPath(row.path), row.want);
  }
}

class ImportFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.Path() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  platform::ScopedTempDir dir_;
};

// Null for a successful import, so a case that reads the fields without asserting the pointer
// first would crash on an unexpected success.
std::shared_ptr<const core::TaskError> TaskErrorOf(const core::Result<ParseResult>& r) {
  return r ? nullptr : core::As<core::TaskError>(r.error());
}

TEST_F(ImportFileTest, Refusals) {
  auto unknown = ImportFile(kBackground, Write("a.exe", "x"));
  ASSERT_TRUE(TaskErrorOf(unknown));
  EXPECT_EQ(TaskErrorOf(unknown)->kind, core::ErrorKind::kUnsupported);
  EXPECT_EQ(TaskErrorOf(unknown)->message, "unsupported import file type .exe");
  // The file noext is not created, yet the answer is an unsupported type and not a missing file:
  // the extension is judged before the disk. With no extension the message ends in its space.
  EXPECT_EQ(TaskErrorOf(ImportFile(kBackground, dir_.Path() + "/noext"))->message,
            "unsupported import file type ");

  auto missing = ImportFile(kBackground, dir_.Path() + "/missing.txt");
  ASSERT_TRUE(TaskErrorOf(missing));
  EXPECT_EQ(TaskErrorOf(missing)->kind, core::ErrorKind::kNotFound);
  EXPECT_EQ(TaskErrorOf(missing)->message, "import file not found");
  EXPECT_EQ(TaskErrorOf(missing)->op, "import");

  ASSERT_EQ(::mkdir((dir_.Path() + "/folder.txt").c_str(), 0700), 0);
  auto folder = ImportFile(kBackground, dir_.Path() + "/folder.txt");
  ASSERT_TRUE(TaskErrorOf(folder));
  EXPECT_EQ(TaskErrorOf(folder)->kind, core::ErrorKind::kInvalidInput);
  EXPECT_EQ(TaskErrorOf(folder)->message, "not a regular file");

  // Nothing opens the writing end, so an import that did a blocking open for reading would hang
  // here.
  ASSERT_EQ(::mkfifo((dir_.Path() + "/pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(TaskErrorOf(ImportFile(kBackground, dir_.Path() + "/pipe.txt"))->message,
            "not a regular file");

  // Root reads files whatever their mode bits say, so the denial shows up just for an ordinary
  // user.
  if (::geteuid() != 0) {
    std::string locked = Write("locked.txt", "https://a.example/");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto denied = ImportFile(kBackground, locked);
    ASSERT_TRUE(TaskErrorOf(denied));
    EXPECT_EQ(TaskErrorOf(denied)->kind, core::ErrorKind::kPermission);
  }
}

TEST_F(ImportFileTest, Torrents) {
  std::string bytes = "d4:infod4:name1:xee";
  auto ok = ImportFile(kBackground, Write("ok.torrent", bytes + "e"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->format, "torrent");
  ASSERT_EQ(ok->items.size(), 1u);
  EXPECT_EQ(ok->items[0].url, "");
  EXPECT_EQ(ok->items[0].torrent_file.size(), 20u);

  // A refused torrent is an error entry in a successful Result, named by the last path element and
  // not the full path.
  auto text = ImportFile(kBackground, Write("notes.torrent", "just text"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->items.empty());
  ASSERT_EQ(text->errors.size(), 1u);
  EXPECT_EQ(text->errors[0].text, "notes.torrent");
  EXPECT_EQ(text->errors[0].error, "not a valid .torrent file");

  // One byte over the torrent cap, 16777217 bytes. ImportFile reads with the default limits and
  // stops at the general input limit; ParseFile is given 1 << 30 for that limit, so the torrent
  // cap itself has to refuse.
  std::string big(kMaxTorrentBytes + 1, 'd');
  big.back() = 'e';
  auto by_file = ImportFile(kBackground, Write("big.torrent", big));
  ASSERT_FALSE(by_file);
  EXPECT_EQ(by_file.error().Message(), "file: input is larger than 16777216 bytes");
  auto by_bytes = ParseFile(kBackground, "big.torrent", big, "", {.max_bytes = 1 << 30});
  ASSERT_FALSE(by_bytes);
  EXPECT_EQ(by_bytes.error().Message(), "file: torrent file is larger than 16777216 bytes");
}

TEST_F(ImportFileTest, TextFiles) {
  auto r = ImportFile(kBackground, Write("list.txt", "https://a.example/1\nhttps://a.example/2\n"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->items.size(), 2u);
  auto req = AddRequestOf(r->items[0], "/home/u/Downloads");
  EXPECT_EQ(req.url, "https://a.example/1");
  EXPECT_EQ(req.source, "import");
}

TEST(ParseFile, FormatByName) {
  std::string csv = "https://a.example/x,name x\n";
  // An explicit format beats the name, and the name beats the content: auto and an empty format
  // both look at the name, the unknown .bin falls through to the text, and txt holds even for a
  // .csv name.
  auto by_name = ParseFile(kBackground, "list.csv", csv, "auto", {});
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->format, "csv");
  auto sniffed = ParseFile(kBackground, "list.bin", "https://a.example/x\n", "", {});
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(sniffed->format, "txt");
  auto asked = ParseFile(kBackground, "list.csv", csv, "txt", {});
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->format, "txt");
}

const std::string kSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ParseFile, Metalink) {
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
  <file name="dir/sub/file.iso">
    <hash type="sha-256">)" +
                    kSha256 + R"(</hash>
    <url priority="1">https://a.example/file.iso</url>
    <url priority="2">https://b.example/file.iso</url>
  </file>
  <file name="other.bin">
    <url>gopher://old.example/other.bin</url>
  </file>
</metalink>)";
  // The file name is split at its last slash into dir and name; the priority 1 address becomes the
  // URL and the other one a mirror.
  auto r = ParseFile(kBackground, "set.meta4", doc, "", {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->format, "metalink");
  ASSERT_EQ(r->items.size(), 1u);
  const Item& item = r->items[0];
  EXPECT_EQ(item.url, "https://a.example/file.iso");
  EXPECT_EQ(item.name, "file.iso");
  EXPECT_EQ(item.dir, "dir/sub");
  EXPECT_EQ(item.line, 0);
  EXPECT_EQ(item.mirrors, (std::vector<std::string>{"https://b.example/file.iso"}));
  ASSERT_TRUE(item.checksum);
  EXPECT_EQ(item.checksum->value, kSha256);
  ASSERT_FALSE(r->errors.empty());
  EXPECT_EQ(r->errors.back().error, "file has no usable download URL");
  EXPECT_EQ(r->errors.back().text, "other.bin");
  EXPECT_EQ(r->errors.back().line, 0);

  auto refused = ParseFile(kBackground, "x.metalink", "<metalink><unclosed>", "", {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->items.empty());
  ASSERT_EQ(refused->errors.size(), 1u);
  EXPECT_EQ(refused->errors[0].line, 0);
  EXPECT_EQ(refused->errors[0].text, "");
}

TEST(ParseLinks, Service) {
  auto bytes = [](std::string_view s) { return core::Bytes(s.begin(), s.end()); };
  auto ok = ParseLinks(kBackground, "a.txt", bytes("https://a.example/x\nnot a link ://\n"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].source, "import");
  auto none = ParseLinks(kBackground, "a.txt", bytes("\n\ngopher://x\n"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrNoLinks));
  EXPECT_EQ(none.error().Message(),
            "no link could be imported: line 3: invalid URL: scheme \"gopher\" is not allowed");
  auto torrent = ParseLinks(kBackground, "t.torrent", bytes("nope"));
  ASSERT_FALSE(torrent);
  EXPECT_EQ(torrent.error().Message(), "no link could be imported: not a valid .torrent file");
  // Neither links nor errors is a success with an empty list, not ErrNoLinks.
  auto empty = ParseLinks(kBackground, "a.txt", bytes(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace dovrik::importer
