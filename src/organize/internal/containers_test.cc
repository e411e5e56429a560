/*
 * Feeds small files built in memory through type detection and compares the answer with the
 * expected type. Table rows hold a label, the file's bytes and that type, where an empty type
 * means nothing was recognised. Several tests damage a valid file at a computed offset, so they
 * depend on the layout the builders produce. Others inspect the recorded reads, to prove that
 * detection fetches no more than the decision needs.
 */
#include <gtest/gtest.h>

#include "organize/internal/sniff_testing.h"
#include "organize/internal/sniffer.h"

namespace dovrik::organize::internal {
namespace {

using namespace std::string_literals;

const std::string kOdt = "application/vnd.oasis.opendocument.text";
const std::string kDocxTypes =
    R"(<Types><Override ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
const std::string kXlsxTypes =
    R"(<Types><Override ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>)";
const std::string kDocmTypes =
    R"(<Types><Override ContentType="application/vnd.ms-word.document.macroEnabled.main+xml"/></Types>)";
// Lists no Office type, so OoxmlKind finds nothing and the rows using it reach the fallback by
// part names.
const std::string kPlainTypes =
    R"(<Types><Default Extension="xml" ContentType="application/xml"/></Types>)";

// count is the total with extra included, and extra comes first: 20000 with one extra member adds
// f0 to f19998. count must not be below extra.size(), because the subtraction is unsigned.
std::string ManyMembers(size_t count, const std::vector<ZipMember>& extra = {}) {
  std::vector<ZipMember> members = extra;
  for (size_t i = 0; i < count - extra.size(); ++i) members.push_back({fmt::format("f{}", i), ""});
  return BuildZip(members);
}

TEST(ZipSubtype, Members) {
  // A compressed member whose name means nothing to the detector; it can push "mimetype" out of
  // first place or stand alone as a plain zip.
  const ZipMember content{"content.xml", "<office:document-content/>", true};
  // In the mimetype rows, stored or compressed decides the route. Two compressed members skip the
  // look at the head, so the directory's last one wins and gives "ods"; with two stored ones the
  // first is read from the head and gives "epub". The 257-byte text fails the head's limit, yet
  // its first 256 bytes, read through the directory, still begin with the type. With 256 leading
  // spaces that prefix trims to nothing.
  ExpectDetected({
      {"stored leading mimetype", BuildZip({{"mimetype", kOdt}, content}), "odt"},
      {"template of the text type", BuildZip({{"mimetype", kOdt + "-template"}, content}), "odt"},
      {"spreadsheet", BuildZip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}}),
       "ods"},
      {"presentation", BuildZip({{"mimetype", "application/vnd.oasis.opendocument.presentation"}}),
       "odp"},
      {"drawing", BuildZip({{"mimetype", "application/vnd.oasis.opendocument.graphics"}}), "odg"},
      {"epub with white space", BuildZip({{"mimetype", " application/epub+zip\r\n"}}), "epub"},
      {"epub is a whole match", BuildZip({{"mimetype", "application/epub+zipx"}}), "zip"},
      {"compressed mimetype", BuildZip({{"mimetype", kOdt, true}, content}), "odt"},
      {"mimetype not first", BuildZip({content, {"mimetype", kOdt}}), "odt"},
      {"empty mimetype", BuildZip({{"mimetype", ""}, content}), "zip"},
      // Past 256 bytes a leading member no longer decides, and only 256 bytes are decompressed.
      {"mimetype of 257 bytes", BuildZip({{"mimetype", Pad(kOdt, 257, ' ')}}), "odt"},
      {"type after 256 bytes", BuildZip({{"mimetype", std::string(256, ' ') + kOdt}}), "zip"},
      {"last mimetype wins",
       BuildZip({{"mimetype", "application/epub+zip", true},
                 {"mimetype", "application/vnd.oasis.opendocument.spreadsheet", true}}),
       "ods"},
      {"leading mimetype before a duplicate",
       BuildZip({{"mimetype", "application/epub+zip"}, {"mimetype", kOdt}}), "epub"},
      {"unknown leading type falls through",
       BuildZip({{"mimetype", "application/x-other"},
                 {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}}),
       "jar"},
      {"encrypted mimetype", BuildZip({{"mimetype", kOdt, true, true}}), "zip"},
      {"macro-enabled word", BuildZip({{"[Content_Types].xml", kDocmTypes, true}}), "docm"},
      {"word", BuildZip({{"[Content_Types].xml", kDocxTypes, true}, {"word/document.xml", ""}}),
       "docx"},
      {"types decide over parts",
       BuildZip({{"[Content_Types].xml", kXlsxTypes}, {"word/document.xml", ""}}), "xlsx"},
      {"last content types win",
       BuildZip({{"[Content_Types].xml", kDocmTypes}, {"[Content_Types].xml", kXlsxTypes}}),
       "xlsx"},
      {"word part fallback",
       BuildZip({{"[Content_Types].xml", kPlainTypes},
                 {"word/document.xml", ""},
                 {"xl/workbook.xml", ""}}),
       "docx"},
      {"sheet part fallback",
       BuildZip({{"[Content_Types].xml", kPlainTypes},
                 {"ppt/presentation.xml", ""},
                 {"xl/workbook.xml", ""}}),
       "xlsx"},
      {"slides part fallback",
       BuildZip({{"[Content_Types].xml", kPlainTypes}, {"ppt/presentation.xml", ""}}), "pptx"},
      {"parts without content types", BuildZip({{"word/document.xml", ""}}), "zip"},
      {"part names compared exactly",
       BuildZip({{"[Content_Types].xml", kPlainTypes}, {"Word/Document.xml", ""}}), "zip"},
      {"apk before jar",
       BuildZip(
           {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"AndroidManifest.xml", "\x03"}}),
       "apk"},
      {"jar", BuildZip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}}), "jar"},
      {"office fallbacks before apk",
       BuildZip({{"AndroidManifest.xml", ""},
                 {"[Content_Types].xml", kPlainTypes},
                 {"xl/workbook.xml", ""}}),
       "xlsx"},
      {"plain zip", BuildZip({content}), "zip"},
  });
}

TEST(ZipSubtype, EndRecordAndDirectory) {
  const ZipMember manifest{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"};
  std::string jar = BuildZip({manifest});
  // Cutting at the signature keeps the member and its directory entry but loses the record that
  // says where the directory is.
  std::string no_end = jar.substr(0, jar.rfind("PK\x05\x06"));
  std::string bad_dir = jar;
  // The record ends with the 4-byte directory offset and the 2-byte comment length, so with no
  // comment the offset starts 6 bytes before the end.
  bad_dir.replace(bad_dir.size() - 6, 4, Le32s(0x7FFFFFFF));  // the directory's offset
  // The longest possible comment puts the record exactly at the start of the search window.
  std::string ok_comment = BuildZip({manifest}, std::string(65535, 'c'));
  std::string far_record = BuildZip({manifest}, std::string(65535, 'c'));
  far_record += "x";  // the record starts one byte before the window
  // The marker stops a search through the directory but not a leading stored mimetype, which is
  // judged before the count. In the "cut short" row the false signature has 9 bytes from its start
  // to the end of the file, too few for a record, so the search passes over it to the real one. In
  // the last row the directory still lists the mimetype member, but the overwritten local
  // signature leaves just "zip".
  ExpectDetected({
      {"zip64 marker", BuildZip({manifest}, "", 0xFFFF), "zip"},
      {"zip64 marker after a leading mimetype",
       BuildZip({{"mimetype", kOdt}, manifest}, "", 0xFFFF), "odt"},
      {"20,000 entries", ManyMembers(20000, {manifest}), "jar"},
      {"20,001 entries", ManyMembers(20001, {manifest}), "zip"},
      {"comment of 65,535 bytes", ok_comment, "jar"},
      {"record outside the window", far_record, "zip"},
      {"record cut short in a comment", BuildZip({manifest}, "PK\x05\x06"s + "short"), "jar"},
      {"no end record", no_end, "zip"},
      {"directory outside the file", bad_dir, "zip"},
      {"local header lies", BuildZip({{"mimetype", kOdt, true}}).replace(0, 4, "PK\x07\x08"),
       "zip"},
  });
}

TEST(ZipSubtype, ReadsOnlyWhatItNeeds) {
  const ZipMember manifest{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"};
  // A leading mimetype decides from the head alone.
  std::string odt = BuildZip({{"mimetype", kOdt}, {"big", Pad("", 200000, 'z')}});
  Detected got = DetectBytes(odt);
  EXPECT_EQ(got.type, "odt");
  EXPECT_EQ(got.BytesBeyondHead(), 4) << "the disk image trailer only";

  // Too many entries: the end record's window is read, the directory is not.
  std::string many = ManyMembers(20001, {manifest});
  got = DetectBytes(many);
  EXPECT_EQ(got.type, "zip");
  // The 4 bytes of the trailer check plus one full window, 65,561 in total; reading the directory
  // as well would raise it.
  EXPECT_EQ(got.BytesBeyondHead(), 4 + 22 + 65535);
}

TEST(IsoBmff, Brands) {
  // The optional number sets the box size. With 20, the box ends after the first compatible brand,
  // so the "avif" behind it is ignored and "mif1" alone gives "heic". Brands without a rule of
  // their own, among them the upper-case "QT  ", end as "mp4".
  ExpectDetected({
      {"quicktime", IsoFile("qt  ", "qt  "), "mov"},
      {"m4a", IsoFile("M4A ", "M4A mp42isom"), "m4a"},
      {"m4b", IsoFile("M4B "), "m4a"},
      {"m4p", IsoFile("M4P "), "m4a"},
      {"m4v", IsoFile("M4V ", "M4V mp42"), "m4v"},
      {"m4vh", IsoFile("M4VH"), "m4v"},
      {"m4vp", IsoFile("M4VP"), "m4v"},
      {"cr3", IsoFile("crx ", "crx isom"), "cr3"},
      {"avif", IsoFile("avif", "mif1miaf"), "avif"},
      {"avis", IsoFile("avis"), "avif"},
      {"mif1 with avif", IsoFile("mif1", "mif1avifmiaf"), "avif"},
      {"msf1 with avis", IsoFile("msf1", "avis"), "avif"},
      {"mif1 alone", IsoFile("mif1", "mif1heic"), "heic"},
      {"avif past the box", IsoFile("mif1", "mif1avif", 20), "heic"},
      {"heic", IsoFile("heic", "mif1heic"), "heic"},
      {"heix", IsoFile("heix"), "heic"},
      {"hevc", IsoFile("hevc"), "heic"},
      {"3g2", IsoFile("3g2a", "3g2a"), "3g2"},
      {"3gp release 5", IsoFile("3gp5", "3gp5isom"), "3gp"},
      {"3ge", IsoFile("3ge6"), "3gp"},
      {"3gs", IsoFile("3gs7"), "3gp"},
      {"3gg", IsoFile("3gg6"), "3gp"},
      {"generic iso", IsoFile("isom", "isomiso2avc1mp41"), "mp4"},
      {"dash", IsoFile("dash", "iso6"), "mp4"},
      {"brand case matters", IsoFile("QT  "), "mp4"},
  });
}

TEST(Matroska, DocType) {
  // A 13-byte start of an EBML header with two small elements, none of its byte pairs being the
  // DocType ID 42 82.
  const std::string ebml = "\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01\x42\xF7\x81\x01"s;
  // Padding to 57 puts the ID at 57, the size at 59 and "webm" at 60 to 63, the last place where
  // it fits in the window. Padding to 59 moves it to 62 and cuts it. The two-byte size 40 04 also
  // means 4, but the detector accepts just the one-byte form.
  ExpectDetected({
      {"webm", ebml + "\x42\x82\x84webm\x42\x87\x81\x04"s, "webm"},
      {"matroska", ebml + "\x42\x82\x88matroska"s, "mkv"},
      {"doctype past 64 bytes", Pad(ebml + "\xEC\xB0"s, 64) + "\x42\x82\x84webm"s, "mkv"},
      {"webm cut by the window", Pad(ebml, 59) + "\x42\x82\x84webm"s, "mkv"},
      {"webm just inside the window", Pad(ebml, 57) + "\x42\x82\x84webm"s, "webm"},
      {"two-byte size", ebml + "\x42\x82\x40\x04webm"s, "mkv"},
      {"no doctype", ebml, "mkv"},
  });
}

TEST(Ogg, FirstPacket) {
  // Writes the segment count at byte 26 and then that many table bytes. The table's values don't
  // matter to the detector, only its length, which moves the packet to 27 + segments.
  auto page = [](const std::string& packet, uint8_t segments = 1) {
    return Pad("OggS\0\x02"s, 26) + static_cast<char>(segments) +
           std::string(segments, static_cast<char>(packet.size())) + packet;
  };
  // The FLAC literal is split because the F would otherwise be read as part of the hex escape. In
  // the "segments past the head" row 255 segments place the packet at 282, far outside a page of
  // 37 bytes.
  ExpectDetected({
      {"opus", page("OpusHead\x01\x02"s), "opus"},
      {"theora", page("\x80theora\x03\x02"s), "ogv"},
      {"vorbis", page("\x01vorbis\0\0\0\0"s), "ogg"},
      {"flac in ogg",
       page("\x7F"
            "FLAC\x01\0"s),
       "ogg"},
      {"opus after two segments", page("OpusHead"s, 2), "opus"},
      {"OpusHea cut short", page("OpusHea"), "ogg"},
      {"theora cut short", page("\x80theor"s), "ogg"},
      {"segments past the head", Pad("OggS\0\x02"s, 26) + "\xFF"s + std::string(10, '\x01'), "ogg"},
      {"short page", "OggS\0\x02\0\0"s, "ogg"},
  });
}

TEST(Id3, AudioAfterTheTag) {
  // Ten zero bytes stand where a footer would be, so the audio is at 10 + 4000 + 10 = 4020 when
  // the flag is set.
  std::string with_footer = Id3File(4000, 0x10, std::string(10, '\0') + "fLaC");
  // Without the footer flag the same bytes are read at 4010, where the zeros match nothing, and
  // the answer is "mp3". Sizes of 200 and 300 need more than 7 bits, so a plain 8-bit reading of
  // the size would miss the audio. The last three rows spoil a size byte, the version and the
  // revision; they expect no type at all, not the "mp3" fallback.
  ExpectDetected({
      {"footer adds ten", with_footer, "flac"},
      {"no footer flag", Id3File(4000, 0, std::string(10, '\0') + "fLaC"), "mp3"},
      {"flac", Id3File(300, 0, "fLaC\0\0\0\x22"s), "flac"},
      {"adts mpeg-4", Id3File(300, 0, "\xFF\xF1\x50\x80"s), "aac"},
      {"adts mpeg-2", Id3File(300, 0, "\xFF\xF9\x50\x80"s), "aac"},
      {"mpeg layer 3", Id3File(300, 0, "\xFF\xFB\x90\x64"s), "mp3"},
      {"tag past the end", Id3File(300, 0, "").substr(0, 100), "mp3"},
      {"synchsafe over 128", Id3File(200, 0, "fLaC"), "flac"},
      {"large tag", Id3File(100000, 0, "fLaC"), "flac"},
      {"not synchsafe", Id3File(300, 0, "fLaC").replace(9, 1, "\x80"), ""},
      {"version 5", Id3File(300, 0, "fLaC").replace(3, 1, "\x05"), ""},
      {"revision FF", Id3File(300, 0, "fLaC").replace(4, 1, "\xFF"), ""},
  });
  Detected got = DetectBytes(with_footer);
  EXPECT_EQ(got.reads.size(), 1u) << "a tag inside the head needs no read";
  got = DetectBytes(Id3File(100000, 0x10, std::string(10, '\0') + "fLaC"));
  EXPECT_EQ(got.type, "flac");
  // 10 for the header, 100,000 for the tag and 10 for the footer, then four bytes, enough to tell
  // the audio formats apart.
  EXPECT_EQ(got.reads.back(), (std::pair<int64_t, size_t>{100020, 4}));
}

std::string Clsid(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(CompoundFile, RootClassAndStreams) {
  // Writes the first field little-endian, as it is stored, followed by the 12 bytes the Office
  // classes share.
  auto office = [](uint32_t first) { return Le32s(first) + "\0\0\0\0\xC0\0\0\0\0\0\0\x46"s; };
  // Without a child argument the root has no entries below it, so the class ID alone must decide.
  auto root = [](std::string clsid, uint32_t child = 0xFFFFFFFF) {
    return CfbEntry{.name = "Root Entry", .type = 5, .child = child, .clsid = std::move(clsid)};
  };
  // left and right are entry numbers in the order given to BuildCfb, with the root as 0; the
  // default means no sibling.
  auto stream = [](std::string name, uint32_t left = 0xFFFFFFFF, uint32_t right = 0xFFFFFFFF) {
    return CfbEntry{.name = std::move(name), .left = left, .right = right};
  };
  // Matches no row of the class table, so the answer has to come from the stream names.
  const std::string zero(16, '\0');
  std::string long_name = BuildCfb({root(zero, 1), stream("WordDocument")});
  // The directory starts at 1024, the second entry 128 bytes on, and its name length 64 bytes into
  // that. 66 is just over the 64 bytes the name field can hold.
  long_name.replace(512 * 2 + 128 + 64, 2, Le16s(66));  // a name length past the field
  // In the sibling row the root points at entry 2, whose left is 1 and right is 3, so the document
  // is found by walking on from an unknown name. In the cycle row entries 1 and 2 point at each
  // other, and the test ends only if visited entries are skipped. Child 4 is the first number
  // outside a 512-byte sector. Cutting the file at 1024 + 100 leaves less than one 128-byte entry,
  // so even a known class isn't read.
  ExpectDetected({
      {"msi package", BuildCfb({root(office(0x000C1084))}), "msi"},
      {"msi patch", BuildCfb({root(office(0x000C1086))}), "msi"},
      {"msi transform", BuildCfb({root(office(0x000C1082))}), "msi"},
      {"word class", BuildCfb({root(office(0x00020906))}), "doc"},
      {"excel class", BuildCfb({root(office(0x00020820))}), "xls"},
      {"excel 5 class", BuildCfb({root(office(0x00020810))}), "xls"},
      {"powerpoint class",
       BuildCfb({root(Clsid({0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11, 0x86, 0xEA, 0x00, 0xAA,
                             0x00, 0xB9, 0x29, 0xE8}))}),
       "ppt"},
      {"class in display byte order",
       BuildCfb({root(Be32s(0x000C1084) + "\0\0\0\0\xC0\0\0\0\0\0\0\x46"s)}), "cfb"},
      {"word stream", BuildCfb({root(zero, 1), stream("WordDocument")}), "doc"},
      {"workbook stream", BuildCfb({root(zero, 1), stream("Workbook")}), "xls"},
      {"book stream", BuildCfb({root(zero, 1), stream("Book")}), "xls"},
      {"powerpoint stream", BuildCfb({root(zero, 1), stream("PowerPoint Document")}), "ppt"},
      {"through the siblings",
       BuildCfb({root(zero, 2), stream("\x05SummaryInformation"), stream("CompObj", 1, 3),
                 stream("WordDocument")}),
       "doc"},
      {"storage of that name", BuildCfb({root(zero, 1), {.name = "WordDocument", .type = 1}}),
       "cfb"},
      {"outlook message",
       BuildCfb({root(zero, 1), stream("__substg1.0_0037001F", 0xFFFFFFFF, 2),
                 stream("__properties_version1.0")}),
       "cfb"},
      {"sibling cycle", BuildCfb({root(zero, 1), stream("a", 2, 2), stream("b", 1, 1)}), "cfb"},
      {"child is the root", BuildCfb({root(zero, 0), stream("WordDocument")}), "cfb"},
      {"child past the sector", BuildCfb({root(zero, 4), stream("WordDocument")}), "cfb"},
      {"name length past the field", long_name, "cfb"},
      {"4,096-byte sectors", BuildCfb({root(zero, 1), stream("Workbook")}, 12, 2), "xls"},
      {"sector shift 10", BuildCfb({root(office(0x00020906))}, 10), "cfb"},
      {"directory sector special",
       BuildCfb({root(office(0x00020906))}).replace(48, 4, Le32s(0xFFFFFFFA)), "cfb"},
      {"directory past the end", BuildCfb({root(office(0x00020906))}).replace(48, 4, Le32s(7)),
       "cfb"},
      {"directory cut short", BuildCfb({root(office(0x00020906))}).substr(0, 1024 + 100), "cfb"},
      {"short header", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(40, '\0'), "cfb"},
  });
  // One directory sector read at (sector + 1) x 4,096.
  std::string big = Pad(BuildCfb({root(zero, 1), stream("Workbook")}, 12, 20), 90000);
  Detected got = DetectBytes(big);
  EXPECT_EQ(got.type, "xls");
  // Directory sector 20 lies at 21 x 4,096 = 86,016, and the whole answer comes from that single
  // sector.
  EXPECT_EQ(got.reads.back(), (std::pair<int64_t, size_t>{21 * 4096, 4096}));
}

TEST(Utf16Name, Rules) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The s suffix keeps the embedded zero bytes, which a plain literal would end at. In the "high
  // byte" row the valid "B" is thrown away along with the bad character. The Latin-1 letter comes
  // out as its single byte E9, not as UTF-8.
  const std::vector<Row> rows = {
      {"ascii", "B\0o\0o\0k\0"s, "Book"},    {"odd last byte ignored", "B\0o\0o\0k\0X"s, "Book"},
      {"high byte", "B\0\x01\x04"s, ""},     {"control character", "\x05\0S\0"s, ""},
      {"latin-1 letter", "\xE9\0"s, "\xE9"}, {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Utf16Name(row.bytes), row.want);
  }
}

}  // namespace
}  // namespace dovrik::organize::internal
