/*
 * Checks the file type sniffer against a folder of samples. The suite set-up fills one temporary
 * folder, first by a shell script and then with the byte strings of HandBuilt, and the test only
 * reads it. A sample's file name carries the expected answer, so a new sample needs no change to
 * the test body. The check runs both ways: each file must give its type, and each known type must
 * have a file.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "organize/internal/sniff_testing.h"
#include "organize/sniff.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::organize {
namespace {

using namespace std::string_literals;
using internal::BuildCfb;
using internal::CfbEntry;
using internal::Pad;

// Formats no tool here writes, as bytes.
std::vector<std::pair<std::string, std::string>> HandBuilt() {
  // The first four bytes are the part that varies and the other twelve are fixed, 16 in all. The s
  // suffix matters: without it the literal would end at its first NUL.
  auto office_class = [](uint32_t first) {
    return internal::Le32s(first) + "\0\0\0\0\xC0\0\0\0\0\0\0\x46"s;
  };
  // The root is entry 0; a row with a stream after it passes child 1 to point at that stream.
  auto root = [](std::string clsid, uint32_t child = 0xFFFFFFFF) {
    return CfbEntry{.name = "Root Entry", .type = 5, .child = child, .clsid = std::move(clsid)};
  };
  const std::string zero(16, '\0');
  // Some rows test where a signature sits or what it resembles. dmg has its own in the last 512 of
  // 4096 bytes, pdf-prefixed at offset 101, after 100 letters and a newline. class and
  // macho-universal begin with the same four bytes and must still come out apart. text begins with
  // MZ yet is plain text, and the none rows must give no type despite their extension.
  return {
      {"dmg.dmg", Pad("", 4096 - 512, '\x01') + Pad("koly\0\0\0\x04"s, 512)},
      {"exe.exe", internal::PeFile(128, 0x0102)},
      {"dll.dll", internal::PeFile(248, 0x2022)},
      {"macho.dylib", Pad("\xCF\xFA\xED\xFE\x07\0\0\x01\x03\0\0\0"s, 256)},
      {"macho-universal.bin", Pad("\xCA\xFE\xBA\xBE\0\0\0\x02\x01\0\0\x07"s, 256)},
      {"class.class", Pad("\xCA\xFE\xBA\xBE\0\0\0\x3D\0\x1D\x0A\0"s, 256)},
      {"rar.rar", Pad("Rar!\x1A\x07\x01\0\x33\x92\xB5\xE5\x0A\x01\x05\x06"s, 64)},
      {"rpm.rpm", Pad("\xED\xAB\xEE\xDB\x03\0\0\0\0\x01"s, 256)},
      {"heic.heic", internal::IsoFile("heic", "mif1heic")},
      {"avif-mif1.avif", internal::IsoFile("mif1", "mif1avifmiaf")},
      {"cr3.cr3", internal::IsoFile("crx ", "crx isom")},
      {"msi.msi", BuildCfb({root(office_class(0x000C1084))})},
      {"doc.doc", BuildCfb({root(zero, 1), {.name = "WordDocument"}})},
      {"xls.xls", BuildCfb({root(office_class(0x00020820))}, 12, 0)},
      {"ppt.ppt", BuildCfb({root(zero, 1), {.name = "PowerPoint Document"}})},
      {"cfb.msg", BuildCfb({root(zero, 1), {.name = "__substg1.0_0037001F"}})},
      {"woff.woff", Pad("wOFF\0\x01\0\0"s, 64)},
      {"woff2.woff2", Pad("wOF2\0\x01\0\0"s, 64)},
      {"otf.otf", Pad("OTTO\0\x0A\0\x80"s, 64)},
      {"wasm.wasm", "\0asm\x01\0\0\0\x01\x04\x01\x60\0\0"s},
      {"midi.mid", "MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk\0\0\0\x04\0\xFF\x2F\0"s},
      {"ps.ps", "%!PS-Adobe-3.0\n/Times-Roman findfont\nshowpage\n%%EOF\n"},
      {"pdf.pdf", "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"},
      {"pdf-prefixed.pdf", Pad("", 100, 'h') + "\n%PDF-1.4\n1 0 obj<<>>endobj\n%%EOF\n"},
      {"flac-id3.flac", internal::Id3File(300, 0, "fLaC\0\0\0\x22"s)},
      {"aac-id3.aac", internal::Id3File(300, 0x10, std::string(10, '\0') + "\xFF\xF1\x50\x80"s)},
      {"iso.iso", Pad(Pad("", 32769) + "CD001\x01", 40000)},
      {"script.sh", "#!/bin/sh\necho corpus\n"},
      {"html.html", "<!DOCTYPE html>\n<html><head><title>t</title></head></html>\n"},
      {"svg.svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"},
      {"xml.xml", "<?xml version=\"1.0\"?>\n<catalog/>\n"},
      {"json.json", "{\"tasks\": [1, 2, 3]}\n"},
      {"text.txt", "MZ is where this note begins.\n"},
      {"text-bom.json", "\xEF\xBB\xBF{\"a\": 1}"},
      {"text-utf16.txt", "\xFF\xFEh\0i\0\n\0"s},
      {"none-ftyp-8.mp4", internal::IsoFile("isom", "", 8)},
      {"none-ftyp-5000.mp4", internal::IsoFile("isom", "", 5000)},
  };
}

class CorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // dir_ is set before the first assertion, so TearDownTestSuite can free it also when the
    // set-up stops half way.
    dir_ = new platform::ScopedTempDir("organize-corpus");
    const char* source = std::getenv("DOVRIK_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::string command = std::string("sh '") + source +
                          "/src/organize/testdata/make_corpus.sh' '" + dir_->Path() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const auto& [name, bytes] : HandBuilt()) {
      std::ofstream(dir_->Path(name), std::ios::binary) << bytes;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static platform::ScopedTempDir* dir_;
};

platform::ScopedTempDir* CorpusTest::dir_ = nullptr;

// Each file is named for its type: "<type>.<ext>", "<type>-<variant>.<ext>", "none-..." for none.
TEST_F(CorpusTest, EveryTypeComesOutOfTheCorpus) {
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir_->Path())) {
    std::string name = entry.path().filename().string();
    // Cuts at the first dot or hyphen: "macho-universal.bin" gives "macho", and "none-ftyp-8.mp4"
    // gives "none", which becomes the empty string.
    std::string want = name.substr(0, name.find_first_of(".-"));
    if (want == "none") want.clear();
    SCOPED_TRACE(name);
    auto got = SniffFile(entry.path().string());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got ? (*got)->name : "", want);
    if (*got) seen.insert((*got)->name);
  }
  std::vector<std::string> missing;
  // A type added to the table without a sample fails here by name, even when every file present
  // was recognised.
  for (const FileType& t : FileTypes()) {
    if (!seen.contains(t.name)) missing.push_back(t.name);
  }
  EXPECT_TRUE(missing.empty()) << fmt::format("{}", fmt::join(missing, ", "));
}

}  // namespace
}  // namespace dovrik::organize
