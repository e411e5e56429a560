/*
 * Builds the starting set of categories as plain values, matching downloads by file extension or
 * MIME pattern. A local helper fills one record per entry and marks it builtin, so the table below
 * holds only what differs between entries.
 */
#include "core/category.h"

namespace dovrik::core {

List<Category> DefaultCategories() {
  // Takes the short strings first and the two lists last, which keeps each entry readable but
  // differs from the member order of Category.
  auto make = [](std::string id, std::string name, std::string dir, std::string icon,
                 List<std::string> exts, List<std::string> mimes) {
    // Aggregate initialization follows the declaration order of Category, so the lists go before
    // dir and icon here. The two lists share a type, as do the strings, so swapping two of them
    // would still compile and silently mix up their meaning.
    return Category{std::move(id), std::move(name), std::move(exts), std::move(mimes),
                    std::move(dir), std::move(icon), true};
  };
  // No extension appears in two entries, so a match by extension does not depend on their order;
  // keep that when adding one. Extensions are written without the dot, and a MIME pattern ending
  // in * stands for a whole family.
  return List<Category>{
      make("video", "Video", "Video", "film",
           {"mp4", "mkv", "webm", "avi", "mov", "wmv", "flv", "m4v", "mpg", "mpeg", "3gp", "ts",
            "m2ts", "ogv"},
           {"video/*"}),
      make("music", "Music", "Music", "music",
           {"mp3", "m4a", "aac", "flac", "wav", "ogg", "oga", "opus", "wma", "alac", "aiff", "ape"},
           {"audio/*"}),
      make("compressed", "Compressed", "Compressed", "archive",
           {"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "tbz2", "xz", "txz", "zst", "lz", "lzma",
            "cab", "arj"},
           {"application/zip", "application/x-7z-compressed", "application/x-rar-compressed",
            "application/vnd.rar", "application/gzip", "application/x-tar", "application/x-xz",
            "application/zstd"}),
      make("documents", "Documents", "Documents", "file-text",
           {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "rtf", "txt",
            "md", "epub", "csv", "json", "xml"},
           {"application/pdf", "text/*", "application/msword",
            "application/vnd.openxmlformats-officedocument.*",
            "application/vnd.oasis.opendocument.*", "application/epub+zip"}),
      make("programs", "Programs", "Programs", "cpu",
           {"exe", "msi", "msix", "appx", "dmg", "pkg", "deb", "rpm", "appimage", "apk", "flatpak",
            "snap", "jar", "run", "bin", "sh"},
           {"application/x-msdownload", "application/x-msi", "application/vnd.debian.binary-package",
            "application/x-rpm", "application/x-apple-diskimage",
            "application/vnd.android.package-archive"}),
      make("images", "Images", "Images", "image",
           {"jpg", "jpeg", "png", "gif", "webp", "bmp", "tif", "tiff", "svg", "heic", "avif", "ico",
            "raw"},
           {"image/*"}),
      make("diskimages", "Disk images", "Disk images", "disc",
           {"iso", "img", "vhd", "vhdx", "vmdk", "qcow2"}, {"application/x-iso9660-image"}),
      make("torrents", "Torrents", "Torrents", "magnet", {"torrent"},
           {"application/x-bittorrent"}),
      // No extensions and no MIME patterns: the catch-all; its empty lists stay absent.
      make("general", "General", "", "file", {}, {}),
  };
}

}  // namespace dovrik::core
