/*
 * Builds the default settings tree by filling the lists that member initializers leave empty, so a
 * bare Settings{} is not the default: its retry_on_http, for one, has no codes.
 */
#include "core/settings.h"

#include "core/json.h"

#include "core/kind.h"

namespace dovrik::core {

Settings DefaultSettings(std::string_view default_dir) {
  Settings s;  // every scalar default; lists absent
  s.downloads.default_dir = std::string(default_dir);
  // Of the 4xx codes only 408, 425 and 429 are listed; a 404 is not.
  s.downloads.retry.retry_on_http = {408, 425, 429, 500, 502, 503, 504};
  s.organize.categories = DefaultCategories();
  s.automation.off_peak.queue_ids = {"scheduled"};
  s.security.allowed_schemes = {"http",   "https",   "ftp", "ftps", "sftp", "magnet",
                                "webdav", "webdavs", "dav", "davs", "s3"};
  s.media.subtitle_languages = {"fr", "en"};
  s.browser.file_types = {
      "3gp", "7z",  "aac",     "ace", "aif",  "apk",  "arj", "asf",  "avi", "bin", "bz2",     "dmg",
      "deb", "exe", "flac",    "flv", "gz",   "img",  "iso", "jar",  "m4a", "m4v", "mkv",     "mov",
      "mp3", "mp4", "mpeg",    "mpg", "msi",  "msix", "ogg", "opus", "pdf", "pkg", "rar",     "rpm",
      "tar", "tgz", "torrent", "wav", "webm", "wma",  "wmv", "xz",   "zip", "zst", "appimage"};
  return s;
}

}  // namespace dovrik::core

// Covers the root record alone; the sections' codecs are instantiated in settings_general.cc,
// settings_organize.cc and settings_media.cc.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Settings);
