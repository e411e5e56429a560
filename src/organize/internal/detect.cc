/*
 * Names a file's type from its bytes, as a short string such as "png" or "json", or an empty
 * string when nothing fits. Detect runs its tests in a fixed order and returns at the first match,
 * so the disk image trailer goes before the signatures at the front and the guesses about text
 * come last. Most tests look only at the head that the Sniffer holds; the trailer, the PE header,
 * the PDF tail and a long JSON text go through ReadAt. A read that comes back short is not
 * reported: the test answers no or gives its general type.
 */
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "organize/internal/bytes.h"
#include "organize/internal/sniffer.h"
#include "security/sniff.h"

namespace dovrik::organize::internal {

namespace {

using namespace std::string_view_literals;

// A file of exactly 1,048,576 bytes is still parsed. The limit bounds the memory taken, since the
// text is held whole.
constexpr int64_t kMaxJsonBytes = 1 << 20;

// A head shorter than n comes back whole, because substr clamps the length and position 0 is valid
// even when empty.
std::string_view First(std::string_view head, size_t n) { return head.substr(0, n); }

// What the WHATWG sniffing answers for the head, or text/plain when no binary control byte is in
// its first 512 bytes.
std::string_view MimeOrPlain(std::string_view head) {
  std::string_view mime = security::SniffContentType(head);
  // An answer outside text/ is kept only when the first 512 bytes hold a binary control byte, so
  // prose that happens to begin like a binary signature still counts as text.
  if (!mime.starts_with("text/") && !security::HasBinaryControlByte(First(head, 512))) {
    return "text/plain; charset=utf-8";
  }
  return mime;
}

// The only file type whose last 512 bytes decide: an Apple disk image's trailer.
bool IsDmg(const Sniffer& s) { return s.Size() >= 1024 && s.ReadAt(s.Size() - 512, 4) == "koly"; }

std::string_view PeKind(const Sniffer& s) {
  std::string_view h = s.Head();
  // The offset of the PE header lies in bytes 60 to 63, so a shorter head cannot be followed and
  // gets the general answer.
  if (h.size() < 64) return "exe";
  uint32_t at = Le32(h, 60);
  if (at < 1 || at > (16u << 20)) return "exe";
  std::string pe = s.ReadAt(at, 24);
  // The sv suffix keeps the two NUL bytes in the comparison; a plain literal would end after "PE".
  if (pe.size() != 24 || !pe.starts_with("PE\0\0"sv)) return "exe";
  // The flags follow the 4 signature bytes and 18 bytes of the file header, hence 22. 0x2102 has
  // the DLL bit 0x2000 set and gives "dll"; 0x0102 gives "exe".
  return (Le16(pe, 22) & 0x2000) ? "dll" : "exe";
}

// Reads bytes 0 to 7 without checking the length, so the caller must pass at least 8.
std::string_view MachOOrClass(std::string_view h) {
  switch (Be32(h, 0)) {
    case 0xFEEDFACE:
    case 0xFEEDFACF:
    case 0xCEFAEDFE:
    case 0xCFFAEDFE:
    case 0xBEBAFECA:
      return "macho";
    case 0xCAFEBABE: {
      // A universal binary counts its architectures here; a class file has its version.
      uint32_t k = Be32(h, 4);
      // A class file has its minor and major version here: 00 00 00 41 reads as 65 and gives
      // "class". Major versions start at 45, so counts up to 44 cannot be mistaken for one.
      return k >= 1 && k <= 44 ? "macho" : "class";
    }
    default:
      return {};
  }
}

// After the level digit come six bytes that open either a first block or, in an empty stream, the
// end marker; 4 + 6 makes the 10 bytes required.
bool IsBzip2(std::string_view h) {
  return h.size() >= 10 && h.starts_with("BZh") && h[3] >= '1' && h[3] <= '9' &&
         (At(h, 4, "\x31\x41\x59\x26\x53\x59") || At(h, 4, "\x17\x72\x45\x38\x50\x90"));
}

std::string_view RiffKind(std::string_view h) {
  if (h.size() < 12 || !h.starts_with("RIFF")) return {};
  std::string_view form = h.substr(8, 4);
  if (form == "WEBP") return "webp";
  if (form == "WAVE") return "wav";
  if (form == "AVI ") return "avi";
  return {};
}

// Two letters are weak evidence, so the reserved words must be zero, the pixel offset below 65,536
// and the header size one of the known ones.
bool IsBmp(std::string_view h) {
  if (h.size() < 26 || !h.starts_with("BM") || Le32(h, 6) != 0 || Le32(h, 10) >= 65536) {
    return false;
  }
  switch (Le32(h, 14)) {
    case 12:
    case 16:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
      return true;
    default:
      return false;
  }
}

bool IsId3Header(std::string_view h) {
  if (h.size() < 10 || !h.starts_with("ID3") || Byte(h, 3) < 2 || Byte(h, 3) > 4 ||
      Byte(h, 4) == 0xFF) {
    return false;
  }
  // The tag size is stored as four bytes of seven bits each, so a set high bit rules a tag out.
  for (size_t i = 6; i < 10; ++i) {
    if (Byte(h, i) >= 0x80) return false;
  }
  return true;
}

bool IsIso(std::string_view h) {
  if (h.size() < 32774) return false;
  // The volume descriptors begin after 16 sectors of 2,048 bytes, at 32,768, and the identifier
  // follows one type byte.
  std::string_view id = h.substr(32769, 5);
  return id == "CD001" || id == "BEA01" || id == "NSR02" || id == "NSR03";
}

bool IsMpegTs(std::string_view h) {
  // Packets are 188 bytes long and begin with 0x47, so four sync bytes are compared over 752
  // bytes. 0x47 is also the letter G, which is why Detect rules out text first.
  return h.size() >= 752 && h[0] == 0x47 && h[188] == 0x47 && h[376] == 0x47 && h[564] == 0x47;
}

bool IsPrefixedPdf(const Sniffer& s) {
  if (First(s.Head(), 1024).find("%PDF-") == std::string_view::npos) return false;
  // For a file under 1,024 bytes the tail is the whole file, which keeps the read offset from
  // going negative.
  int64_t tail = std::min<int64_t>(s.Size(), 1024);
  return s.ReadAt(s.Size() - tail, tail).find("%%EOF") != std::string::npos;
}

bool IsJson(const Sniffer& s) {
  // Tested before the read, so a large file is never loaded just to be refused.
  if (s.Size() > kMaxJsonBytes) return false;
  std::string whole = static_cast<int64_t>(s.Head().size()) == s.Size() ? std::string(s.Head())
                                                                        : s.ReadAt(0, s.Size());
  // nlohmann's parser skips a UTF-8 byte-order mark, which JSON texts may not begin with.
  if (static_cast<int64_t>(whole.size()) != s.Size() || whole.starts_with("\xEF\xBB\xBF")) {
    return false;
  }
  return nlohmann::json::accept(whole);
}

std::string_view TextKind(const Sniffer& s) {
  std::string_view h = s.Head();
  std::string_view mime = MimeOrPlain(h);
  std::string window = core::AsciiLower(First(h, 2048));
  bool has_svg = window.find("<svg") != std::string::npos;
  if (mime.starts_with("text/html")) {
    // An svg tag inside a page does not make it a drawing: any "<html" in the window wins.
    return has_svg && window.find("<html") == std::string::npos ? "svg" : "html";
  }
  if (mime.starts_with("text/xml")) return has_svg ? "svg" : "xml";
  if (!mime.starts_with("text/plain")) return {};
  std::string_view rest = h;
  while (true) {
    if (rest.starts_with("\xEF\xBB\xBF")) {
      rest.remove_prefix(3);
    } else if (!rest.empty() &&
               (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n')) {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  if (rest.starts_with("#!")) return "script";
  // Only an object or an array is parsed, so a bare number or a quoted string stays "text".
  if ((rest.starts_with("{") || rest.starts_with("[")) && IsJson(s)) return "json";
  return "text";
}

}  // namespace

std::string_view Detect(const Sniffer& s) {
  std::string_view h = s.Head();
  if (IsDmg(s)) return "dmg";
  if (h.size() >= 262 && h.substr(257, 5) == "ustar") return "tar";
  // Guards the signatures that ordinary words could imitate: MZ, the movie boxes without ftyp, and
  // the transport stream's G.
  const bool looks_like_text = security::SniffContentType(h).starts_with("text/") ||
                               !security::HasBinaryControlByte(First(h, 512));
  if (h.starts_with("MZ") && !looks_like_text) return PeKind(s);
  // Octal, because in "\x7FELF" the hex escape would swallow the E.
  if (h.starts_with("\177ELF")) return "elf";
  if (h.size() >= 8) {
    if (std::string_view kind = MachOOrClass(h); !kind.empty()) return kind;
  }
  if (h.starts_with("#!")) return "script";
  if (h.starts_with("%PDF-")) return "pdf";
  if (h.starts_with("PK\x03\x04") || h.starts_with("PK\x05\x06") || h.starts_with("PK\x07\x08")) {
    return ZipSubtype(s);
  }
  if (h.starts_with("\x1F\x8B\x08")) return "gzip";
  if (IsBzip2(h)) return "bzip2";
  if (h.starts_with("\3757zXZ\0"sv)) return "xz";  // FD 37 7A 58 5A 00
  if (h.starts_with("\x28\xB5\x2F\xFD")) return "zstd";
  if (h.starts_with("7z\xBC\xAF\x27\x1C")) return "7z";
  if (h.starts_with("Rar!\x1A\x07\x00"sv) || h.starts_with("Rar!\x1A\x07\x01\x00"sv)) return "rar";
  if (h.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (h.starts_with("\xFF\xD8\xFF")) return "jpeg";
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "gif";
  if (std::string_view kind = RiffKind(h); !kind.empty()) return kind;
  if (h.size() >= 12 && h.starts_with("FORM") && (At(h, 8, "AIFF") || At(h, 8, "AIFC"))) {
    return "aiff";
  }
  if (IsBmp(h)) return "bmp";
  if (h.starts_with("II\x2A\x00"sv) || h.starts_with("MM\x00\x2A"sv)) return "tiff";
  // An ISO media file type box decides alone: no later test applies, whatever its answer.
  if (h.size() >= 8 && At(h, 4, "ftyp")) return IsoBmff(s);
  if (!looks_like_text && h.size() >= 8 &&
      (At(h, 4, "moov") || At(h, 4, "mdat") || At(h, 4, "wide"))) {
    return "mov";
  }
  if (h.starts_with("\x1A\x45\xDF\xA3")) return Matroska(s);
  if (h.starts_with("OggS")) return Ogg(s);
  if (h.starts_with("fLaC")) return "flac";
  if (IsId3Header(h)) return Id3(s);
  if (h.starts_with("MThd\0\0\0\x06"sv)) return "midi";
  if (h.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return CompoundFile(s);
  if (h.starts_with("!<arch>\ndebian-binary")) return "deb";
  if (h.starts_with("\xED\xAB\xEE\xDB")) return "rpm";
  if (h.starts_with("SQLite format 3\0"sv)) return "sqlite";
  if (h.starts_with("wOFF")) return "woff";
  if (h.starts_with("wOF2")) return "woff2";
  if (h.starts_with("OTTO\0"sv)) return "otf";
  if (h.starts_with("\0asm\x01\0\0\0"sv)) return "wasm";
  if (h.starts_with("%!PS")) return "ps";
  if (IsIso(h)) return "iso";
  if (!looks_like_text && IsMpegTs(h)) return "mpegts";
  if (IsPrefixedPdf(s)) return "pdf";
  return TextKind(s);
}

}  // namespace dovrik::organize::internal
