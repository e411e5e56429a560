/*
 * Checks the inspection from the outside, with tables of names, declared types and file contents
 * and the exact warnings expected for each. Name and type cases pass no path, while content cases
 * write real files to a temporary directory and let Inspect take the name from the path. Further
 * tests cover failed opens, links, directories and FIFOs, and call DetectFamily and the name
 * helpers directly. Warning lists are compared whole, so both the order and the absence of
 * duplicates are part of what is tested.
 */
#include "security/inspect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/scoped_temp_dir.h"

namespace dovrik::security {
namespace {

namespace fs = std::filesystem;
using Warnings = std::vector<std::string>;

using Files = platform::ScopedTempDir;

// The samples here give explicit lengths because a plain literal would end at its first NUL. The
// control bytes after "MZ" matter: they keep the sample from sniffing as text, which DetectFamily
// would not call "pe".
const std::string kPE = std::string("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xFF\xFF", 14);
const std::string kELF = std::string(
    "\x7F"
    "ELF\x02\x01\x01\x00",
    8);
const std::string kZip = std::string("PK\x03\x04\x14\x00\x00\x00", 8);
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);
const std::string kCFB = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00\x00", 10);

TEST(Inspect, ByNameAndType) {
  struct Row {
    const char* name;
    std::string file;
    std::string mime;
    Warnings want;
  };
  // "x.bin" has no executable extension, so in its rows only the declared type can raise a
  // warning. The "mime once" row has two reasons for the same code and expects it once.
  const Row rows[] = {
      {"double extension", "report.pdf.exe", "", {"executable", "double_extension"}},
      {"program", "report.exe", "", {"executable"}},
      {"harmless double", "report.pdf.txt", "", {}},
      {"space before extension", "Invoice.PDF .exe", "", {"executable", "double_extension"}},
      {"trailing dot", "setup.exe.", "", {"executable"}},
      {"rtl override", "photo\u202Egpj.exe", "", {"executable", "rtl_override"}},
      {"rtl only", "ann\u202Etxt.doc", "", {"rtl_override"}},
      {"mime with charset", "x.bin", "Application/X-MSDownload; charset=binary", {"executable"}},
      {"mime once", "a.exe", "application/x-msdownload", {"executable"}},
      {"unparsable mime", "x.bin", "application/x-msdownload; =", {}},
      {"mime without subtype", "x.bin", "application", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With an empty path nothing is opened, so no error may appear even though these files do not
    // exist.
    Inspection got = Inspect("", row.file, row.mime);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.warnings, row.want);
  }
}

TEST(Inspect, ByContent) {
  Files files;
  struct Row {
    const char* file;
    std::string content;
    Warnings want;
  };
  // Rows that share a name differ only in content: "notes.txt" is accepted with text beginning
  // "MZ", but not with a script or an HTML page. "setup.msi" gets its warning from the name, as
  // its content family is not an executable one. The bytes in "photo.png" match no family and so
  // raise no mismatch.
  const Row rows[] = {
      {"report.pdf", kPE, {"executable", "type_mismatch"}},
      {"notes.txt", "MZ is how this text begins\n", {}},
      {"notes.txt", "#!/bin/sh\necho hi\n", {"executable", "type_mismatch"}},
      {"bom.txt", "\xEF\xBB\xBF#!/bin/sh\n", {"executable", "type_mismatch"}},
      {"blank.txt", "\n\n  #!/usr/bin/env python\n", {"executable", "type_mismatch"}},
      {"photo.jpg", kPNG, {"type_mismatch"}},
      {"letter.doc", kZip, {"type_mismatch"}},
      {"letter.docx", kZip, {}},
      {"book.epub", kZip, {}},
      {"setup.msi", kCFB, {"executable"}},
      {"firmware.bin", kELF, {"executable"}},
      {"a.out", kELF, {"executable"}},
      {"noextension", kPE, {"executable"}},
      {"page.html", "just some words\n", {}},
      {"data.xml", "<?xml version=\"1.0\"?><a/>", {}},
      {"notes.txt", "<html><body>hi</body></html>", {"type_mismatch"}},
      {"photo.png", std::string("\x00\x01\x02\x03\x04\x05", 6), {}},
      {"empty.pdf", "", {}},
      {"empty.exe", "", {"executable"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string path = files.Write(row.file, row.content);
    Inspection got = Inspect(path, "", "");
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.warnings, row.want);
  }
}

TEST(Inspect, ReadFailures) {
  Files files;
  // The name is judged before the open is tried, so both warnings must survive the failure.
  Inspection missing = Inspect(files.Path() + "/gone.pdf.exe", "", "");
  EXPECT_EQ(missing.warnings, (Warnings{"executable", "double_extension"}));
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Message(),
            "inspect: open " + files.Path() + "/gone.pdf.exe: No such file or directory");

  // A link at the end is not followed: its target is never read.
  std::string target = files.Write("real.txt", "#!/bin/sh\n");
  // The target holds a script under a .txt name, which would raise two warnings if it were read;
  // the empty list below shows that it was not.
  fs::create_symlink(target, files.Path() + "/link.txt");
  Inspection link = Inspect(files.Path() + "/link.txt", "", "");
  EXPECT_TRUE(link.warnings.empty());
  ASSERT_TRUE(link.err);
  EXPECT_NE(link.err.Message().find("is a symbolic link"), std::string::npos);

  // Directories and FIFOs are judged by name only, and a FIFO never blocks the caller.
  Inspection dir = Inspect(files.Path(), "folder.exe", "");
  // The name passed in replaces the directory's own, and being no regular file is not an error.
  EXPECT_FALSE(dir.err);
  EXPECT_EQ(dir.warnings, (Warnings{"executable"}));
  std::string fifo = files.Path() + "/pipe.txt";
  // No writer ever opens this FIFO, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Inspection pipe = Inspect(fifo, "", "");
  EXPECT_FALSE(pipe.err);
  EXPECT_TRUE(pipe.warnings.empty());
}

TEST(DetectFamily, Signatures) {
  struct Row {
    std::string head;
    std::string_view family;
  };
  // "MZ" alone is text, unlike the longer sample above it. The two BMP rows differ in one byte of
  // the data offset, 54 against 65590, on either side of the 65536 limit. The pair FF FB and FF E1
  // does the same for the MP3 layer bits.
  const Row rows[] = {
      {kPE, "pe"},
      {"MZ", "text"},
      {kELF, "elf"},
      {"\xCF\xFA\xED\xFE", "macho"},
      {"\xCA\xFE\xBA\xBE", "macho"},
      {"#!", "script"},
      {"%PDF-1.7", "pdf"},
      {std::string("PK\x05\x06", 4), "zip"},
      {"\x1F\x8B", "gzip"},
      {"BZh9", "bzip2"},
      {std::string("\xFD"
                   "7zXZ\x00",
                   6),
       "xz"},
      {"\x28\xB5\x2F\xFD", "zstd"},
      {"7z\xBC\xAF\x27\x1C", "7z"},
      {"Rar!\x1A\x07", "rar"},
      {kPNG, "png"},
      {"\xFF\xD8\xFF\xE0", "jpeg"},
      {"GIF89a", "gif"},
      {std::string("BM\x36\x00\x0C\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14), "bmp"},
      {std::string("BM\x36\x00\x0C\x00\x00\x00\x00\x00\x36\x00\x01\x00", 14), ""},
      {std::string("RIFF\x00\x00\x00\x00WEBPVP8 ", 16), "webp"},
      {std::string("RIFF\x00\x00\x00\x00WAVEfmt ", 16), "wav"},
      {std::string("RIFF\x00\x00\x00\x00"
                   "AVI LIST",
                   16),
       "avi"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42",
                   12),
       "isobmff"},
      {"\x1A\x45\xDF\xA3", "matroska"},
      {"OggS", "ogg"},
      {"fLaC", "flac"},
      {"ID3\x03", "mp3"},
      {"\xFF\xFB\x90\x00", "mp3"},
      {"\xFF\xE1", "text"},
      {kCFB, "cfb"},
      {"<!DOCTYPE html><p>", "html"},
      {"plain words", "text"},
      {std::string("\x00\x01\x02", 3), ""},
  };
  for (const Row& row : rows) {
    // Names the failing row by its raw bytes, as the rows have no label.
    SCOPED_TRACE(row.head);
    EXPECT_EQ(DetectFamily(row.head), row.family);
  }
}

TEST(IsOpenableName, Extensions) {
  // The upper-case extension shows that the lookup ignores case.
  EXPECT_TRUE(IsOpenableName("movie.MKV"));
  EXPECT_TRUE(IsOpenableName("book.epub"));
  EXPECT_FALSE(IsOpenableName("tool.exe"));
  EXPECT_FALSE(IsOpenableName("data.bin"));
  // Without a dot there is no extension, and that counts as not openable.
  EXPECT_FALSE(IsOpenableName("README"));
  Extensions e = LastExts("archive.tar.gz");
  EXPECT_EQ(e.last, "gz");
  EXPECT_EQ(e.inner, "tar");
  // A stray byte that is not valid UTF-8 is skipped and must not be taken for a control character.
  EXPECT_FALSE(HasBidiControl("plain\xff"));
  EXPECT_TRUE(HasBidiControl("a\u2067b"));
}

}  // namespace
}  // namespace dovrik::security
