#include "core/kind.h"

#include "core/host.h"
#include "core/json.h"

#include <array>

#include "core/text.h"
#include "core/url.h"

namespace dovrik::core {

namespace {

// Well-known media sites; "peertube" names the software, whose instances run under many domains.
constexpr std::array<std::string_view, 22> kMediaHosts = {
    "youtube.com",  "youtu.be",       "vimeo.com",      "dailymotion.com", "twitch.tv",
    "tiktok.com",   "instagram.com",  "facebook.com",   "twitter.com",     "x.com",
    "reddit.com",   "soundcloud.com", "bandcamp.com",   "bilibili.com",    "nicovideo.jp",
    "rumble.com",   "odysee.com",     "streamable.com", "vk.com",          "mixcloud.com",
    "bitchute.com", "peertube",
};
constexpr std::string_view kPeerTube = "peertube";

bool HasSuffixDomain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The text after the last "." of the last "/"-separated element, "" when none.
std::string_view LastExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot + 1);
}

}  // namespace

Kind DetectKind(std::string_view url) {
  std::string_view trimmed = TrimSpace(url);
  if (AsciiLower(trimmed.substr(0, 7)) == "magnet:") return Kind::kTorrent;
  auto u = ParseURL(trimmed);
  if (!u) return Kind::kHTTP;
  const std::string& scheme = u->scheme;  // already lower-case
  if (scheme == "s3") return Kind::kS3;
  if (scheme == "dav" || scheme == "davs" || scheme == "webdav" || scheme == "webdavs") {
    return Kind::kWebDAV;
  }
  if (scheme == "ftp" || scheme == "ftps") return Kind::kFTP;
  if (scheme == "sftp" || scheme == "scp") return Kind::kSFTP;
  if (scheme == "magnet") return Kind::kTorrent;
  if (scheme != "http" && scheme != "https") return Kind::kPlugin;

  std::string ext = AsciiLower(LastExtension(u->path));
  if (ext == "mpd" || ext == "m3u8") return Kind::kMedia;
  if (ext == "meta4" || ext == "metalink") return Kind::kMetalink;
  if (ext == "torrent") return Kind::kTorrent;
  if (ext.empty() && IsMediaHost(u->Hostname())) return Kind::kMedia;
  return Kind::kHTTP;
}

bool IsMediaHost(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  std::string h = AsciiLower(host);
  for (std::string_view entry : kMediaHosts) {
    if (h == entry || HasSuffixDomain(h, entry)) return true;
    if (entry == kPeerTube && h.find(kPeerTube) != std::string::npos) return true;
  }
  return false;
}

std::string Ext(std::string_view name) {
  std::string lower = AsciiLower(name);
  for (std::string_view ending : {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz"}) {
    if (lower.ends_with(ending)) return std::string(ending.substr(1));
  }
  return std::string(LastExtension(lower));
}

std::string CategoryFor(std::string_view name, std::string_view content_type,
                        const std::vector<Category>& categories) {
  std::string ext = Ext(name);
  if (size_t dot = ext.rfind('.'); dot != std::string::npos) ext.erase(0, dot + 1);
  std::string type = AsciiLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (!ext.empty()) {
    for (const Category& c : categories) {
      for (const std::string& e : c.extensions) {
        if (EqualFoldAscii(e, ext)) return c.id;
      }
    }
  }
  if (!type.empty() && type != "application/octet-stream") {
    for (const Category& c : categories) {
      for (const std::string& pattern : c.mime_types) {
        if (MatchMime(pattern, type)) return c.id;
      }
    }
  }
  return "general";
}

bool MatchMime(std::string_view pattern, std::string_view mime) {
  std::string p = AsciiLower(pattern);
  if (p.ends_with('*')) return mime.starts_with(std::string_view(p).substr(0, p.size() - 1));
  return mime == p;
}

bool MatchHost(std::string_view pattern, std::string_view host) {
  std::string p = AsciiLower(TrimSpace(pattern));
  std::string h = NormalizeHost(host);
  if (p.empty()) return false;
  if (p == "*") return true;
  if (p.starts_with("*.")) return h.ends_with(std::string_view(p).substr(1));
  return h == p || HasSuffixDomain(h, p);
}

std::vector<Category> DefaultCategories() {
  auto category = [](std::string id, std::string name, std::string dir, std::string icon,
                     std::vector<std::string> extensions, std::vector<std::string> mime_types) {
    return Category{.id = std::move(id),
                    .name = std::move(name),
                    .extensions = std::move(extensions),
                    .mime_types = std::move(mime_types),
                    .dir = std::move(dir),
                    .icon = std::move(icon),
                    .builtin = true};
  };
  return {
      category("video", "Video", "Video", "film",
               {"mp4", "mkv", "webm", "avi", "mov", "wmv", "flv", "m4v", "mpg", "mpeg", "3gp", "ts",
                "m2ts", "ogv"},
               {"video/*"}),
      category(
          "music", "Music", "Music", "music",
          {"mp3", "m4a", "aac", "flac", "wav", "ogg", "oga", "opus", "wma", "alac", "aiff", "ape"},
          {"audio/*"}),
      category("compressed", "Compressed", "Compressed", "archive",
               {"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "tbz2", "xz", "txz", "zst", "lz",
                "lzma", "cab", "arj"},
               {"application/zip", "application/x-7z-compressed", "application/x-rar-compressed",
                "application/vnd.rar", "application/gzip", "application/x-tar", "application/x-xz",
                "application/zstd"}),
      category("documents", "Documents", "Documents", "file-text",
               {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "rtf",
                "txt", "md", "epub", "csv", "json", "xml"},
               {"application/pdf", "text/*", "application/msword",
                "application/vnd.openxmlformats-officedocument.*",
                "application/vnd.oasis.opendocument.*", "application/epub+zip"}),
      category("programs", "Programs", "Programs", "cpu",
               {"exe", "msi", "msix", "appx", "dmg", "pkg", "deb", "rpm", "appimage", "apk",
                "flatpak", "snap", "jar", "run", "bin", "sh"},
               {"application/x-msdownload", "application/x-msi",
                "application/vnd.debian.binary-package", "application/x-rpm",
                "application/x-apple-diskimage", "application/vnd.android.package-archive"}),
      category("images", "Images", "Images", "image",
               {"jpg", "jpeg", "png", "gif", "webp", "bmp", "tif", "tiff", "svg", "heic", "avif",
                "ico", "raw"},
               {"image/*"}),
      category("diskimages", "Disk images", "Disk images", "disc",
               {"iso", "img", "vhd", "vhdx", "vmdk", "qcow2"}, {"application/x-iso9660-image"}),
      category("torrents", "Torrents", "Torrents", "magnet", {"torrent"},
               {"application/x-bittorrent"}),
      category("general", "General", "", "file", {}, {}),
  };
}

}  // namespace dovrik::core

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Category);
