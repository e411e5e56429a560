#include "protocol/xfer/remote_meta.h"

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/media_types.h"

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

const std::map<std::string, std::string>& TypeTable() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out = platform::SystemMediaTypes();
    for (const auto& [ext, type] : kBuiltinTypes) out.emplace(ext, type);
    return out;
  }();
  return table;
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return "";
  const auto& table = TypeTable();
  auto it = table.find(core::AsciiLower(name.substr(dot + 1)));
  return it == table.end() ? "" : it->second;
}

}  // namespace dovrik::xfer
