/*
 * Narrows a container format down to a specific file type: zip archives, ISO media, Matroska, Ogg,
 * ID3-tagged audio and compound files. The detectors start from the sniffer's head bytes, and the
 * zip, ID3 and compound ones read further when the deciding bytes lie elsewhere. Damaged or
 * unknown content falls back to a general answer such as "zip", "mkv" or "cfb", while IsoBmff
 * returns an empty view for a box it can't accept. ZipSubtype goes from the cheapest evidence to
 * the dearest, and the order of its checks decides between types that share members.
 */
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "archive/archive.h"
#include "core/text.h"
#include "organize/internal/bytes.h"
#include "organize/internal/sniffer.h"

namespace dovrik::organize::internal {

namespace {

using namespace std::string_view_literals;

// Beyond these a zip is answered as a plain zip without reading its directory.
constexpr int64_t kMaxZipEntries = 20000;
// The fixed end record of 22 bytes plus the longest comment its 16-bit length field can describe.
constexpr int64_t kEndRecordWindow = 22 + 65535;
constexpr size_t kMaxMimetype = 256;
// Caps the decompressed content-types text at 1 MiB, so a huge member can't exhaust memory.
constexpr size_t kMaxContentTypes = 1 << 20;

// The OpenDocument or EPUB type of a stored "mimetype" first member lying wholly in the head.
std::string_view LeadingMimetype(std::string_view h) {
  // The fixed local header takes 30 bytes and the name 8, hence 38. Method 0 means stored, so the
  // text can be read without decompressing.
  if (h.size() < 38 || !h.starts_with("PK\x03\x04") || Le16(h, 8) != 0 || Le16(h, 26) != 8 ||
      !At(h, 30, "mimetype")) {
    return {};
  }
  // A length of 0 is refused here too, which leaves the decision to the archive's directory.
  uint32_t length = Le32(h, 18);
  if (length < 1 || length > kMaxMimetype) return {};
  // The extra field sits between name and data: with 4 extra bytes the text starts at 42.
  size_t start = 38 + size_t{Le16(h, 28)};
  // Checking start first keeps the unsigned subtraction from wrapping.
  if (start > h.size() || length > h.size() - start) return {};
  return MimetypeKind(h.substr(start, length));
}

// The entry count of the last end-of-central-directory record; none when there is no complete
// record or the archive is Zip64.
std::optional<int64_t> ZipEntries(const Sniffer& s) {
  int64_t window = std::min(s.Size(), kEndRecordWindow);
  std::string tail = s.ReadAt(s.Size() - window, window);
  if (tail.size() < 22) return std::nullopt;
  // The search stops where a full record can no longer fit. In a tail of 100 bytes it covers the
  // first 82, so the last possible match is at 78 and 78 + 22 = 100.
  size_t at = std::string_view(tail).substr(0, tail.size() - 22 + 4).rfind("PK\x05\x06");
  if (at == std::string::npos) return std::nullopt;
  uint16_t count = Le16(tail, at + 10);
  // This count is the Zip64 marker, meaning the real number is stored elsewhere.
  if (count == 0xFFFF) return std::nullopt;
  return count;
}

struct ZipParts {
  std::optional<size_t> mimetype;  // the last member of each name wins
  std::optional<size_t> content_types;
  bool word = false, sheet = false, slides = false, android = false, manifest = false;
};

// Names are compared exactly, including case; the flags merely record that a part was seen.
ZipParts FindParts(const std::vector<std::string>& names) {
  ZipParts p;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (n == "mimetype") p.mimetype = i;
    if (n == "[Content_Types].xml") p.content_types = i;
    p.sheet |= n == "xl/workbook.xml";
    p.word |= n == "word/document.xml";
    p.slides |= n == "ppt/presentation.xml";
    p.android |= n == "AndroidManifest.xml";
    p.manifest |= n == "META-INF/MANIFEST.MF";
  }
  return p;
}

using Guid = std::array<uint8_t, 16>;
struct ClassRow {
  Guid clsid;  // as stored: the first three fields little-endian
  std::string_view type;
};
// Builds the stored form of a class ID whose other fields are the common Office ones: 0x00020906
// begins with the bytes 06 09 02 00.
constexpr Guid OfficeClass(uint32_t first) {
  return Guid{static_cast<uint8_t>(first),
              static_cast<uint8_t>(first >> 8),
              static_cast<uint8_t>(first >> 16),
              static_cast<uint8_t>(first >> 24),
              0,
              0,
              0,
              0,
              0xC0,
              0,
              0,
              0,
              0,
              0,
              0,
              0x46};
}
constexpr std::array kRootClasses = {
    ClassRow{OfficeClass(0x000C1084), "msi"},
    ClassRow{OfficeClass(0x000C1086), "msi"},
    ClassRow{OfficeClass(0x000C1082), "msi"},
    ClassRow{OfficeClass(0x00020906), "doc"},
    ClassRow{OfficeClass(0x00020820), "xls"},
    ClassRow{OfficeClass(0x00020810), "xls"},
    ClassRow{Guid{0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11, 0x86, 0xEA, 0x00, 0xAA, 0x00,
                  0xB9, 0x29, 0xE8},
             "ppt"},
};

std::string_view RootStreamKind(std::string_view name) {
  if (name == "Book" || name == "Workbook") return "xls";
  if (name == "WordDocument") return "doc";
  if (name == "PowerPoint Document") return "ppt";
  return {};
}

}  // namespace

// EPUB needs the whole trimmed text to match, while the OpenDocument types match by prefix, so
// "-template" variants map to the same type as their base.
std::string_view MimetypeKind(std::string_view bytes) {
  std::string_view text = core::TrimSpace(bytes);
  if (text == "application/epub+zip") return "epub";
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"application/vnd.oasis.opendocument.text", "odt"},
      {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
      {"application/vnd.oasis.opendocument.presentation", "odp"},
      {"application/vnd.oasis.opendocument.graphics", "odg"},
  };
  for (const auto& [prefix, type] : kPrefixes) {
    if (text.starts_with(prefix)) return type;
  }
  return {};
}

// Searches the raw XML without parsing it. Table order decides when several types occur, not their
// position in the text.
std::string_view OoxmlKind(std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"application/vnd.ms-word.document.macroEnabled.main+xml", "docm"},
      {"application/vnd.ms-excel.sheet.macroEnabled.main+xml", "xlsm"},
      {"application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml", "pptm"},
      {"wordprocessingml.document.main+xml", "docx"},
      {"wordprocessingml.template.main+xml", "docx"},
      {"spreadsheetml.sheet.main+xml", "xlsx"},
      {"spreadsheetml.template.main+xml", "xlsx"},
      {"presentationml.presentation.main+xml", "pptx"},
      {"presentationml.slideshow.main+xml", "pptx"},
      {"presentationml.template.main+xml", "pptx"},
  };
  for (const auto& [content_type, type] : kTypes) {
    if (bytes.find(content_type) != std::string_view::npos) return type;
  }
  return {};
}

std::string_view ZipSubtype(const Sniffer& s) {
  if (std::string_view kind = LeadingMimetype(s.Head()); !kind.empty()) return kind;
  std::optional<int64_t> entries = ZipEntries(s);
  // Testing the declared count first avoids opening the directory of an archive that is over the
  // limit.
  if (!entries || *entries > kMaxZipEntries) return "zip";
  // Holds s by reference, so it must not outlive the sniffer. A short read is reported as failure
  // instead of passing on partial data.
  archive::ReadAtFunc read_at = [&s](int64_t offset, size_t n, std::string& out) {
    out = s.ReadAt(offset, static_cast<int64_t>(n));
    return out.size() == n;
  };
  auto zip = archive::OpenZipIndex(read_at, s.Size(), kMaxZipEntries);
  if (!zip) return "zip";
  ZipParts parts = FindParts(zip->Names());
  if (parts.mimetype) {
    auto text = zip->ReadPrefix(*parts.mimetype, kMaxMimetype);
    // An unreadable or unknown mimetype isn't final; the later members still get their turn.
    if (std::string_view kind = text ? MimetypeKind(*text) : ""; !kind.empty()) return kind;
  }
  if (parts.content_types) {
    auto text = zip->ReadPrefix(*parts.content_types, kMaxContentTypes);
    if (std::string_view kind = text ? OoxmlKind(*text) : ""; !kind.empty()) return kind;
    // Only an Office package has a content-types member to vouch for its parts.
    if (parts.word) return "docx";
    if (parts.sheet) return "xlsx";
    if (parts.slides) return "pptx";
  }
  // APKs commonly carry a META-INF/MANIFEST.MF as well, so testing for the jar first would misname
  // them.
  if (parts.android) return "apk";
  if (parts.manifest) return "jar";
  return "zip";
}

std::string_view IsoBmff(const Sniffer& s) {
  std::string_view h = s.Head();
  if (h.size() < 12) return {};
  uint32_t box = Be32(h, 0);
  // Below 12 there is no room for the major brand. This also turns away the special sizes 0 and 1.
  if (box < 12 || box > 4096) return {};
  std::string_view major = h.substr(8, 4);
  std::vector<std::string_view> brands = {major};
  // Bytes 12 to 15 are the minor version, so compatible brands start at 16. A box of 20 bytes
  // yields one of them, and a brand cut by the box or the head is dropped.
  for (size_t at = 16; at + 4 <= box && at + 4 <= h.size(); at += 4)
    brands.push_back(h.substr(at, 4));
  auto has = [&](std::string_view brand) {
    return std::find(brands.begin(), brands.end(), brand) != brands.end();
  };
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), major) != names.end();
  };
  if (major == "qt  ") return "mov";
  if (is({"M4A ", "M4B ", "M4P "})) return "m4a";
  if (is({"M4V ", "M4VH", "M4VP"})) return "m4v";
  if (major == "crx ") return "cr3";
  if (is({"avif", "avis"})) return "avif";
  // Must precede the HEIC test, which accepts "mif1" and "msf1" whatever the other brands are.
  if (is({"mif1", "msf1"}) && (has("avif") || has("avis"))) return "avif";
  if (is({"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})) return "heic";
  if (major.starts_with("3g2")) return "3g2";
  for (std::string_view prefix : {"3gp", "3ge", "3gs", "3gg"}) {
    if (major.starts_with(prefix)) return "3gp";
  }
  return "mp4";
}

std::string_view Matroska(const Sniffer& s) {
  // Looks for the DocType element in the first 64 bytes; a "webm" that runs past them counts as
  // "mkv".
  std::string_view window = s.Head().substr(0, 64);
  size_t at = window.find("\x42\x82");
  if (at == std::string_view::npos || at + 2 >= window.size()) return "mkv";
  uint8_t size = Byte(window, at + 2);
  if (size != 0x84) return "mkv";  // a one-byte size of 4
  return At(window, at + 3, "webm") ? "webm" : "mkv";
}

std::string_view Ogg(const Sniffer& s) {
  std::string_view h = s.Head();
  if (h.size() < 28) return "ogg";
  // The segment table follows the 27 fixed bytes, one byte per segment, so a page with one segment
  // has its packet at 28.
  size_t packet = 27 + size_t{Byte(h, 26)};
  if (packet >= h.size()) return "ogg";
  std::string_view p = h.substr(packet);
  if (p.starts_with("OpusHead")) return "opus";
  if (p.starts_with("\x80theora")) return "ogv";
  return "ogg";
}

std::string_view Id3(const Sniffer& s) {
  std::string_view h = s.Head();
  // The size has 7 useful bits per byte: 00 00 02 2C gives 2 x 128 + 44 = 300.
  int64_t tag = int64_t{Byte(h, 6) & 0x7F} << 21 | int64_t{Byte(h, 7) & 0x7F} << 14 |
                int64_t{Byte(h, 8) & 0x7F} << 7 | int64_t{Byte(h, 9) & 0x7F};
  // The size leaves out the 10-byte header and the optional footer of 10 bytes, so both are added.
  int64_t audio = 10 + tag + ((Byte(h, 5) & 0x10) ? 10 : 0);
  std::string first = s.ReadAt(audio, 4);
  if (first == "fLaC") return "flac";
  // The mask ignores the MPEG version and protection bits but needs the layer bits to be zero: F1
  // and F9 pass, while FB gives F2 and stays "mp3".
  if (first.size() >= 2 && Byte(first, 0) == 0xFF && (Byte(first, 1) & 0xF6) == 0xF0) return "aac";
  return "mp3";
}

std::string_view CompoundFile(const Sniffer& s) {
  std::string_view h = s.Head();
  if (h.size() < 52) return "cfb";
  uint16_t shift = Le16(h, 30);
  uint32_t dir_sector = Le32(h, 48);
  // Sector numbers from 0xFFFFFFFA up are reserved markers, not places in the file.
  if ((shift != 9 && shift != 12) || dir_sector >= 0xFFFFFFFA) return "cfb";
  const int64_t sector_size = int64_t{1} << shift;
  // The header fills the first sector's place, hence the added 1: sector 1 of 512 bytes starts at
  // 1024.
  std::string dir = s.ReadAt((int64_t{dir_sector} + 1) * sector_size, sector_size);
  if (dir.size() < 128) return "cfb";
  for (const ClassRow& row : kRootClasses) {
    // Plain char may be signed, so a byte such as 0xC0 would compare unequal without the cast.
    if (std::equal(row.clsid.begin(), row.clsid.end(), dir.begin() + 80,
                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
      return row.type;
    }
  }
  // The root's children, within this sector only: the sibling tree, each entry once.
  const uint32_t entries = static_cast<uint32_t>(dir.size() / 128);
  std::vector<uint32_t> stack = {Le32(dir, 76)};
  std::set<uint32_t> visited;
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    // Skips the "no entry" mark, the root itself, and IDs outside this sector (a 512-byte one
    // holds 0 to 3). The visited set ends the walk on a sibling cycle.
    if (id == 0xFFFFFFFF || id == 0 || id >= entries || !visited.insert(id).second) continue;
    std::string_view entry = std::string_view(dir).substr(size_t{id} * 128, 128);
    // Siblings are queued before the name is judged, so an entry that is no stream still leads on
    // to its neighbours.
    stack.push_back(Le32(entry, 68));
    stack.push_back(Le32(entry, 72));
    uint16_t name_len = Le16(entry, 64);
    // The length counts bytes with the two-byte terminator, so "Book" has 10. Type 2 is a stream;
    // a storage of the same name doesn't count.
    if (name_len < 2 || name_len > 64 || Byte(entry, 66) != 2) continue;
    std::string_view kind = RootStreamKind(Utf16Name(entry.substr(0, name_len - 2)));
    if (!kind.empty()) return kind;
  }
  return "cfb";
}

// One character outside the range 32 to 255 empties the whole result, so a partly decoded name
// can't match a known stream. An odd last byte is ignored.
std::string Utf16Name(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (Byte(bytes, i + 1) != 0 || Byte(bytes, i) < 32) return {};
    out += bytes[i];
  }
  return out;
}

}  // namespace dovrik::organize::internal
