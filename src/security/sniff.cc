#include "security/sniff.h"

#include <array>
#include <cstdint>

namespace dovrik::security {

namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

struct Sig {
  enum Kind { kExact, kMasked, kHTML } kind;
  std::string_view pat;
  std::string_view mask;  // kMasked only
  bool skip_ws;
  std::string_view type;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";

#define HTML(p) \
  Sig { Sig::kHTML, p, {}, true, kHTML }
#define EXACT(p, t) \
  Sig { Sig::kExact, std::string_view(p, sizeof(p) - 1), {}, false, t }
#define MASKED(m, p, ws, t)                                                                     \
  Sig {                                                                                         \
    Sig::kMasked, std::string_view(p, sizeof(p) - 1), std::string_view(m, sizeof(m) - 1), ws, t \
  }

const std::array kSigs = {
    HTML("<!DOCTYPE HTML"),
    HTML("<HTML"),
    HTML("<HEAD"),
    HTML("<SCRIPT"),
    HTML("<IFRAME"),
    HTML("<H1"),
    HTML("<DIV"),
    HTML("<FONT"),
    HTML("<TABLE"),
    HTML("<A"),
    HTML("<STYLE"),
    HTML("<TITLE"),
    HTML("<B"),
    HTML("<BODY"),
    HTML("<BR"),
    HTML("<P"),
    HTML("<!--"),
    MASKED("\xFF\xFF\xFF\xFF\xFF", "<?xml", true, "text/xml; charset=utf-8"),
    EXACT("%PDF-", "application/pdf"),
    EXACT("%!PS-Adobe-", "application/postscript"),
    MASKED("\xFF\xFF\x00\x00", "\xFE\xFF\x00\x00", false, "text/plain; charset=utf-16be"),
    MASKED("\xFF\xFF\x00\x00", "\xFF\xFE\x00\x00", false, "text/plain; charset=utf-16le"),
    MASKED("\xFF\xFF\xFF\x00", "\xEF\xBB\xBF\x00", false, "text/plain; charset=utf-8"),
    EXACT("\x00\x00\x01\x00", "image/x-icon"),
    EXACT("\x00\x00\x02\x00", "image/x-icon"),
    EXACT("BM", "image/bmp"),
    EXACT("GIF87a", "image/gif"),
    EXACT("GIF89a", "image/gif"),
    MASKED("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", "RIFF\x00\x00\x00\x00WEBPVP",
           false, "image/webp"),
    EXACT("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    EXACT("\xFF\xD8\xFF", "image/jpeg"),
    MASKED("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF",
           "FORM\x00\x00\x00\x00"
           "AIFF",
           false, "audio/aiff"),
    MASKED("\xFF\xFF\xFF", "ID3", false, "audio/mpeg"),
    MASKED("\xFF\xFF\xFF\xFF\xFF", "OggS\x00", false, "application/ogg"),
    MASKED("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "MThd\x00\x00\x00\x06", false, "audio/midi"),
    MASKED("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF",
           "RIFF\x00\x00\x00\x00"
           "AVI ",
           false, "video/avi"),
    MASKED("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", "RIFF\x00\x00\x00\x00WAVE", false,
           "audio/wave"),
};
// After the MP4 test.
const std::array kLateSigs = {
    EXACT("\x1A\x45\xDF\xA3", "video/webm"),
    MASKED("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF",
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP",
           false, "application/vnd.ms-fontobject"),
    EXACT("\x00\x01\x00\x00", "font/ttf"),
    EXACT("OTTO", "font/otf"),
    EXACT("ttcf", "font/collection"),
    EXACT("wOFF", "font/woff"),
    EXACT("wOF2", "font/woff2"),
    EXACT("\x1F\x8B\x08", "application/x-gzip"),
    EXACT("PK\x03\x04", "application/zip"),
    EXACT("Rar!\x1A\x07\x00", "application/x-rar-compressed"),
    EXACT("Rar!\x1A\x07\x01\x00", "application/x-rar-compressed"),
    EXACT("\x00\x61\x73\x6D", "application/wasm"),
};

#undef HTML
#undef EXACT
#undef MASKED

bool Matches(const Sig& sig, std::string_view data, size_t first_non_ws) {
  switch (sig.kind) {
    case Sig::kExact:
      return data.starts_with(sig.pat);
    case Sig::kMasked: {
      if (sig.skip_ws) data.remove_prefix(first_non_ws);
      if (data.size() < sig.pat.size()) return false;
      for (size_t i = 0; i < sig.pat.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
            static_cast<unsigned char>(sig.pat[i])) {
          return false;
        }
      }
      return true;
    }
    case Sig::kHTML: {
      data.remove_prefix(first_non_ws);
      if (data.size() < sig.pat.size() + 1) return false;
      for (size_t i = 0; i < sig.pat.size(); ++i) {
        unsigned char want = static_cast<unsigned char>(sig.pat[i]);
        unsigned char got = static_cast<unsigned char>(data[i]);
        if (want >= 'A' && want <= 'Z') got &= 0xDF;
        if (want != got) return false;
      }
      char next = data[sig.pat.size()];
      return next == ' ' || next == '>';
    }
  }
  return false;
}

uint32_t BigEndian32(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = BigEndian32(data);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view head) {
  std::string_view data = head.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  for (const Sig& sig : kSigs) {
    if (Matches(sig, data, first_non_ws)) return sig.type;
  }
  if (IsMP4(data)) return "video/mp4";
  for (const Sig& sig : kLateSigs) {
    if (Matches(sig, data, first_non_ws)) return sig.type;
  }
  if (!HasBinaryControlByte(data.substr(first_non_ws))) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool HasBinaryControlByte(std::string_view bytes) {
  for (unsigned char b : bytes) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

}  // namespace dovrik::security
