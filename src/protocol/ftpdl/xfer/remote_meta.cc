/*
 * Supplies two independent helpers for describing a remote file: a content type looked up by the
 * name's extension, and a timestamp in HTTP's date form. Only the first keeps state, a table built
 * on its first use and then read without a lock.
 */
#include "protocol/ftpdl/xfer/remote_meta.h"

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"

namespace dovrik::xfer {
namespace {

// Hosts without /etc/mime.types (minimal containers) still name the common downloads.
constexpr std::pair<std::string_view, std::string_view> kBuiltinTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"apk", "application/vnd.android.package-archive"},
    {"avi", "video/x-msvideo"},
    {"bin", "application/octet-stream"},
    {"bz2", "application/x-bzip2"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdos-program"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"iso", "application/x-iso9660-image"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"msi", "application/x-msi"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-redhat-package-manager"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"txt", "text/plain"},
    {"wav", "audio/x-wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xml", "application/xml"},
    {"xz", "application/x-xz"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
};

// The static is initialised once, even with concurrent first callers, so later edits of
// /etc/mime.types go unseen until the process restarts.
const std::map<std::string, std::string>& TypeTable() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    std::ifstream in("/etc/mime.types");
    std::string line;
    // A missing file just yields no lines. Each line is read as a type followed by its extensions,
    // so a type with none adds nothing.
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      words >> type;
      while (words >> ext) out.emplace(core::AsciiLower(ext), type);
    }
    // emplace keeps an existing key, so the system's file wins over the built-in list.
    for (const auto& [ext, type] : kBuiltinTypes) out.emplace(ext, type);
    return out;
  }();
  return table;
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  size_t dot = name.rfind('.');
  // Only the part after the last dot counts: "a.tar.GZ" looks up "gz", while "file" and "file."
  // give an empty string, as does an unknown extension.
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return "";
  const auto& table = TypeTable();
  auto it = table.find(core::AsciiLower(name.substr(dot + 1)));
  return it == table.end() ? "" : it->second;
}

std::string HTTPDate(core::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Fixed names keep the text independent of the locale. At the Unix epoch tm_wday 4, tm_mon 0 and
  // tm_year 70 give "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace dovrik::xfer
