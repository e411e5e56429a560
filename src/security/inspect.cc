/*
 * Judges a download in two stages: first by its name and declared media type, then, when a path is
 * given, by the leading bytes of the file itself. Inspect drives both stages. It splits the name
 * with LastExts, looks the parts up in the extension tables, reads a head from the descriptor and
 * compares the family DetectFamily finds with the one the extension promises. Findings are
 * gathered in one warnings list, so a return after a failed open or read still carries what the
 * name and type revealed. The tables are built on first use and not changed afterwards.
 */
#include "security/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "core/text.h"
#include "platform/unique_fd.h"
#include "security/internal/chars.h"
#include "security/internal/media_type.h"
#include "security/sniff.h"

namespace dovrik::security {

namespace {

// Upper bound on what content detection sees. A signature or script line that starts beyond it
// goes unnoticed, and a shorter file simply yields a shorter head.
constexpr size_t kHeadSize = 4096;

using Set = std::set<std::string, std::less<>>;

// Entries must be lower case and without a dot, because they are compared with LastExts output as
// it stands; "EXE" here would never match. The table both raises the executable warning and
// exempts its extensions from the mismatch check on unmapped extensions.
const Set& ExecutableExts() {
  static const Set s = {"exe",
                        "msi",
                        "msix",
                        "msp",
                        "bat",
                        "cmd",
                        "com",
                        "scr",
                        "pif",
                        "ps1",
                        "psm1",
                        "vbs",
                        "vbe",
                        "js",
                        "jse",
                        "wsf",
                        "wsh",
                        "hta",
                        "cpl",
                        "lnk",
                        "reg",
                        "jar",
                        "app",
                        "dmg",
                        "pkg",
                        "command",
                        "sh",
                        "run",
                        "appimage",
                        "deb",
                        "rpm",
                        "apk",
                        "dll",
                        "sys",
                        "scf",
                        "url",
                        "inf",
                        "gadget",
                        "application",
                        "appref-ms",
                        "xll",
                        "iqy",
                        "chm",
                        "py",
                        "pyw",
                        "pyz",
                        "pyzw",
                        "pyc",
                        "tool",
                        "terminal",
                        "mpkg",
                        "prefpane",
                        "desktop",
                        "msc",
                        "jnlp",
                        "wsc",
                        "sct",
                        "ws",
                        "appx",
                        "appxbundle",
                        "msixbundle",
                        "appinstaller",
                        "xbap",
                        "settingcontent-ms",
                        "library-ms",
                        "search-ms",
                        "searchconnector-ms",
                        "website",
                        "webloc",
                        "fileloc",
                        "inetloc",
                        "diagcab"};
  return s;
}

// Consulted for the inner extension only, and only once the last one is executable:
// "report.pdf.exe" is flagged, "report.pdf.txt" is not.
const Set& DecoyExts() {
  static const Set s = {"pdf",  "doc", "docx", "xls",  "xlsx", "ppt", "pptx", "odt", "ods",
                        "rtf",  "txt", "csv",  "jpg",  "jpeg", "png", "gif",  "bmp", "webp",
                        "mp3",  "mp4", "avi",  "mkv",  "mov",  "wav", "zip",  "rar", "7z",
                        "html", "htm", "xml",  "json", "iso",  "epub"};
  return s;
}

// An allowlist: an extension missing here is not openable. IsOpenableName does not consult
// ExecutableExts, so an entry added here becomes openable even if it is listed there too.
const Set& OpenableExts() {
  static const Set s = {
      "pdf", "txt",  "text", "md",   "markdown", "csv",  "tsv",  "log",  "json",   "xml",  "rtf",
      "doc", "docx", "xls",  "xlsx", "ppt",      "pptx", "pps",  "ppsx", "odt",    "ods",  "odp",
      "odg", "epub", "mobi", "azw",  "azw3",     "fb2",  "djvu", "xps",  "oxps",   "cbz",  "cbr",
      "cb7", "srt",  "vtt",  "ass",  "ssa",      "html", "htm",  "jpg",  "jpeg",   "jfif", "png",
      "gif", "bmp",  "webp", "tif",  "tiff",     "svg",  "heic", "heif", "avif",   "ico",  "jxl",
      "psd", "raw",  "dng",  "cr2",  "nef",      "arw",  "mp3",  "m4a",  "aac",    "flac", "wav",
      "ogg", "oga",  "opus", "wma",  "alac",     "aiff", "aif",  "ape",  "mid",    "midi", "mka",
      "wv",  "mp4",  "mkv",  "webm", "avi",      "mov",  "wmv",  "flv",  "m4v",    "mpg",  "mpeg",
      "3gp", "ts",   "m2ts", "mts",  "ogv",      "vob",  "zip",  "rar",  "7z",     "tar",  "gz",
      "tgz", "bz2",  "tbz2", "xz",   "txz",      "zst",  "lz",   "lzma", "torrent"};
  return s;
}

// Extensions under which program content is no surprise. They suppress the type mismatch but not
// the executable warning, so an ELF file named "firmware.bin" reports executable alone.
const Set& ProgramContainerExts() {
  static const Set s = {"bin", "out", "elf"};
  return s;
}

// Bare lower-case types without parameters. The declared type is parsed before the lookup, which
// is how "Application/X-MSDownload; charset=binary" still matches.
const Set& ExecutableMimeTypes() {
  static const Set s = {"application/x-msdownload",
                        "application/x-dosexec",
                        "application/x-executable",
                        "application/x-msdos-program",
                        "application/vnd.microsoft.portable-executable",
                        "application/x-mach-binary",
                        "application/x-elf",
                        "application/x-sharedlib",
                        "application/x-sh",
                        "application/x-shellscript",
                        "application/x-msi",
                        "application/x-ms-installer",
                        "application/hta",
                        "application/x-bat",
                        "application/java-archive",
                        "application/vnd.android.package-archive",
                        "application/x-apple-diskimage",
                        "application/vnd.debian.binary-package",
                        "application/x-rpm"};
  return s;
}

using Families = std::vector<std::string_view>;

// Maps an extension to the families its content may have. The family names must be spelled exactly
// as DetectFamily returns them, or a correct file would be reported as a mismatch. An extension
// missing from the map carries no expectation. The views point at string literals, so they stay
// valid for the life of the program.
const std::map<std::string, Families, std::less<>>& ExtFamilies() {
  static const auto m = [] {
    std::map<std::string, Families, std::less<>> out;
    auto add = [&](Families fams, std::initializer_list<const char*> exts) {
      // emplace keeps the first entry for a key, so listing an extension in a second add call
      // would have no effect; one with several families needs them all in one call.
      for (const char* e : exts) out.emplace(e, fams);
    };
    add({"pdf"}, {"pdf"});
    add({"zip"}, {"zip", "docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "jar", "apk", "xpi"});
    add({"cfb"}, {"doc", "xls", "ppt", "msi"});
    add({"gzip"}, {"gz", "tgz"});
    add({"bzip2"}, {"bz2", "tbz2"});
    add({"xz"}, {"xz", "txz"});
    add({"zstd"}, {"zst"});
    add({"7z"}, {"7z"});
    add({"rar"}, {"rar"});
    add({"png"}, {"png"});
    add({"jpeg"}, {"jpg", "jpeg"});
    add({"gif"}, {"gif"});
    add({"bmp"}, {"bmp"});
    add({"webp"}, {"webp"});
    add({"wav"}, {"wav"});
    add({"avi"}, {"avi"});
    add({"isobmff"}, {"mp4", "m4a", "m4v", "mov", "3gp", "heic", "avif"});
    add({"matroska"}, {"mkv", "webm"});
    add({"ogg"}, {"ogg", "oga", "ogv", "opus"});
    add({"flac"}, {"flac"});
    add({"mp3"}, {"mp3"});
    add({"pe"}, {"exe", "dll", "scr", "sys", "cpl"});
    add({"text"}, {"txt", "csv", "json", "md"});
    // DetectFamily reports content sniffed as text/xml as "html", so a file with an XML
    // declaration needs that family here besides "text".
    add({"text", "html"}, {"xml"});
    // A page without recognisable markup sniffs as plain text and must still be accepted.
    add({"html", "text"}, {"html", "htm"});
    return out;
  }();
  return m;
}

bool IsExecutableFamily(std::string_view f) {
  return f == "pe" || f == "elf" || f == "macho" || f == "script";
}

void TrimDotsSpacesRight(std::string_view& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
}

// Keeps codes unique and in order of discovery. The name, the declared type and the content can
// each report an executable, yet "a.exe" with a matching type gets the code once.
void Add(std::vector<std::string>& warnings, std::string_view code) {
  if (std::find(warnings.begin(), warnings.end(), code) == warnings.end()) {
    warnings.emplace_back(code);
  }
}

// A literal passed as magic converts up to its first NUL, so a signature containing NUL must come
// as a string_view with an explicit length.
bool Starts(std::string_view head, std::string_view magic) { return head.starts_with(magic); }

// Does no bounds check: the caller must ensure that at + 4 does not exceed the size. The cast
// through unsigned char keeps bytes of 0x80 and above from being sign-extended into the higher
// bits.
uint32_t LittleEndian32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// Skips byte-order marks and blank characters before a "#!" line.
bool BeginsWithShebang(std::string_view head) {
  // Marks and blanks may come repeatedly and in either order. Each round removes at least one
  // byte, so the loop ends, at the latest with an empty view.
  while (true) {
    if (head.starts_with("\xEF\xBB\xBF")) {
      head.remove_prefix(3);
    } else if (!head.empty() &&
               std::string_view(" \t\r\n").find(head[0]) != std::string_view::npos) {
      head.remove_prefix(1);
    } else {
      break;
    }
  }
  return head.starts_with("#!");
}

// Reads up to count bytes from fd; short files are no error.
core::Result<std::string> ReadHead(int fd, size_t count) {
  std::string buf(count, '\0');
  size_t got = 0;
  // read may deliver less than asked, so reading goes on until the buffer is full or the file
  // ends. An interrupted call is repeated with got unchanged.
  while (got < count) {
    ssize_t n = ::read(fd, buf.data() + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Errorf("read: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

bool HasBidiControl(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    size_t n = internal::DecodeRune(name, i, c);
    // An undecodable byte is stepped over singly instead of ending the scan, so a control
    // character after broken UTF-8 is still found.
    if (n == 0) {
      ++i;
      continue;
    }
    if (internal::IsBidiControl(c)) return true;
    i += n;
  }
  return false;
}

// The name is trimmed and lowered before it is split from the right. For "Invoice.PDF .exe" the
// last dot gives "exe", the rest "invoice.pdf " is trimmed, and its last dot gives "pdf". A name
// without a dot leaves both fields empty.
Extensions LastExts(std::string_view raw) {
  TrimDotsSpacesRight(raw);
  std::string lower = core::AsciiLower(raw);
  std::string_view name = lower;
  Extensions out;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return out;
  out.last = core::TrimSpace(name.substr(dot + 1));
  std::string_view before = name.substr(0, dot);
  // Trimming again lets padding before the last extension not hide the inner one:
  // "report.pdf..exe" leaves "report.pdf.", whose trailing dot would otherwise yield an empty
  // inner extension.
  TrimDotsSpacesRight(before);
  size_t inner = before.rfind('.');
  if (inner != std::string_view::npos) out.inner = core::TrimSpace(before.substr(inner + 1));
  return out;
}

bool IsOpenableName(std::string_view name) {
  std::string last = LastExts(name).last;
  return !last.empty() && OpenableExts().contains(last);
}

bool IsPlainText(std::string_view head) { return SniffContentType(head).starts_with("text/plain"); }

// Tests run in order and the first hit wins: fixed signatures come before the text sniffing, which
// serves as the fallback. The results are literals, so they outlive the bytes passed in.
std::string_view DetectFamily(std::string_view h) {
  const size_t n = h.size();
  // Two letters are weak evidence, since ordinary text can begin with them. Text falls through to
  // the sniffing at the end and becomes "text".
  if (Starts(h, "MZ") && !IsPlainText(h)) return "pe";
  // The literal is split because E is a hex digit and would otherwise be taken into the \x7F
  // escape.
  if (Starts(h,
             "\x7F"
             "ELF"))
    return "elf";
  if (n >= 4) {
    static constexpr std::array<std::string_view, 7> kMachO = {
        "\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE",
        "\xCA\xFE\xBA\xBE", "\xCA\xFE\xBA\xBF", "\xBE\xBA\xFE\xCA"};
    for (std::string_view m : kMachO) {
      if (Starts(h, m)) return "macho";
    }
  }
  if (Starts(h, "#!")) return "script";
  if (Starts(h, "%PDF-")) return "pdf";
  // Office documents, EPUB books and Java archives are ZIP files as well and are not told apart
  // here; ExtFamilies therefore lists their extensions under "zip".
  if (Starts(h, "PK\x03\x04") || Starts(h, "PK\x05\x06") || Starts(h, "PK\x07\x08")) return "zip";
  if (Starts(h, "\x1F\x8B")) return "gzip";
  if (Starts(h, "BZh")) return "bzip2";
  // The length of 6 keeps the trailing NUL as part of the signature.
  if (Starts(h, std::string_view("\xFD"
                                 "7zXZ\x00",
                                 6)))
    return "xz";
  if (Starts(h, "\x28\xB5\x2F\xFD")) return "zstd";
  if (Starts(h, "7z\xBC\xAF\x27\x1C")) return "7z";
  if (Starts(h, "Rar!\x1A\x07")) return "rar";
  if (Starts(h, "\x89PNG\r\n\x1A\n")) return "png";
  if (Starts(h, "\xFF\xD8\xFF")) return "jpeg";
  if (Starts(h, "GIF87a") || Starts(h, "GIF89a")) return "gif";
  // "BM" alone could begin a text, so the header must also be complete, have zero bytes at 6 and
  // 7, and hold a data offset below 65536. Offset bytes 36 00 00 00 give 54 and pass; 36 00 01 00
  // give 65590 and fail. The size test also covers the read of bytes 10 to 13.
  if (n >= 14 && Starts(h, "BM") && h[6] == 0 && h[7] == 0 && LittleEndian32(h, 10) < 65536) {
    return "bmp";
  }
  // The container type stands after the four-byte size. An unlisted form falls through to the
  // later tests.
  if (n >= 12 && Starts(h, "RIFF")) {
    std::string_view form = h.substr(8, 4);
    if (form == "WEBP") return "webp";
    if (form == "WAVE") return "wav";
    if (form == "AVI ") return "avi";
  }
  if (n >= 8 && h.substr(4, 4) == "ftyp") return "isobmff";
  if (Starts(h, "\x1A\x45\xDF\xA3")) return "matroska";
  if (Starts(h, "OggS")) return "ogg";
  if (Starts(h, "fLaC")) return "flac";
  if (Starts(h, "ID3")) return "mp3";
  // An MP3 without a tag starts with eleven set sync bits, followed by layer bits that must not
  // both be zero. FF FB passes, as FB & 06 is 02; FF E1 has the sync bits but E1 & 06 is 0.
  if (n >= 2 && static_cast<unsigned char>(h[0]) == 0xFF &&
      (static_cast<unsigned char>(h[1]) & 0xE0) == 0xE0 &&
      (static_cast<unsigned char>(h[1]) & 0x06)) {
    return "mp3";
  }
  if (Starts(h, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return "cfb";
  std::string_view type = SniffContentType(h);
  if (type.starts_with("text/html") || type.starts_with("text/xml")) return "html";
  // Catches scripts whose "#!" follows a byte-order mark or blank lines, which the exact test
  // above misses.
  if (type.starts_with("text/plain")) return BeginsWithShebang(h) ? "script" : "text";
  return "";
}

Inspection Inspect(std::string_view path, std::string_view name, std::string_view mime_type) {
  Inspection out;
  // Owns the derived name, since name is only a view; it must live until the last use of name.
  std::string fallback;
  if (name.empty()) {
    // Trailing slashes are dropped first, so "/a/b/" gives "b" and not an empty name; a lone "/"
    // is kept and yields an empty name.
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    fallback = slash == std::string_view::npos ? p : p.substr(slash + 1);
    name = fallback;
  }
  Extensions ext = LastExts(name);
  if (ExecutableExts().contains(ext.last)) {
    Add(out.warnings, kWarnExecutable);
    if (DecoyExts().contains(ext.inner)) Add(out.warnings, kWarnDoubleExtension);
  }
  if (HasBidiControl(name)) Add(out.warnings, kWarnRTLOverride);
  if (!mime_type.empty()) {
    // A type that cannot be parsed is ignored: it raises neither a warning nor an error.
    auto media = internal::ParseMediaType(mime_type);
    if (media && ExecutableMimeTypes().contains(media->type)) Add(out.warnings, kWarnExecutable);
  }
  if (path.empty()) return out;

  // Opened once without following a link at the end and without blocking on a FIFO; everything
  // after is asked of the descriptor, so the file judged is the file read.
  std::string p(path);
  platform::UniqueFd file(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // Saved at once, because building the message may overwrite errno. With O_NOFOLLOW, ELOOP is
    // what open reports for a link at the end of the path.
    int e = errno;
    out.err = core::Errorf("inspect: open {}: {}", p,
                           e == ELOOP ? "is a symbolic link" : std::strerror(e));
    return out;
  }
  struct stat st;
  if (::fstat(file.Get(), &st) != 0) {
    out.err = core::Errorf("inspect: stat {}: {}", p, std::strerror(errno));
    return out;
  }
  if (!S_ISREG(st.st_mode)) return out;
  auto head = ReadHead(file.Get(), kHeadSize);
  if (!head) {
    out.err = core::Wrap(core::Wrapf(head.error(), "{}", p), "inspect");
    return out;
  }
  // No content means nothing can contradict the name, so "empty.pdf" gets no warning.
  if (head->empty()) return out;
  std::string_view family = DetectFamily(*head);
  bool executable = IsExecutableFamily(family);
  if (executable) Add(out.warnings, kWarnExecutable);
  auto fams = ExtFamilies().find(ext.last);
  // A mapped extension must list the detected family; "letter.doc" holding ZIP data does not.
  // Unknown content is never a mismatch. As an executable family is never empty, the second branch
  // is reached only for unmapped extensions, where just program content counts, and only if the
  // name has an extension that does not already suggest a program.
  if (fams != ExtFamilies().end() && !family.empty()) {
    if (std::find(fams->second.begin(), fams->second.end(), family) == fams->second.end()) {
      Add(out.warnings, kWarnTypeMismatch);
    }
  } else if (executable && !ext.last.empty() && !ExecutableExts().contains(ext.last) &&
             !ProgramContainerExts().contains(ext.last)) {
    Add(out.warnings, kWarnTypeMismatch);
  }
  return out;
}

}  // namespace dovrik::security
