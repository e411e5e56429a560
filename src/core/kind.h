// Classifying what the system handles: which kind of transfer a URL needs, a file's extension and
// category, and the one way host patterns and MIME patterns are matched (credentials, proxy bypass,
// per-host limits, browser exclusions, rules). Pure functions without state: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/list.h"
#include "core/task.h"

namespace dovrik::core {

// A file category of the settings: the task's category is its id.
struct Category {
  std::string id;
  std::string name;
  List<std::string> extensions;  // without the dot, compared ignoring case
  List<std::string> mime_types;  // MIME patterns (MatchMime)
  std::string dir;                      // absolute, or relative to the default download folder
  std::string icon;
  bool builtin = false;

  friend bool operator==(const Category&, const Category&) = default;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("extensions", extensions);
    v("mimeTypes", mime_types, kOmitEmpty);
    v("dir", dir);
    v("icon", icon, kOmitEmpty);
    v("builtin", builtin);
  }
};

// The kind of transfer a URL needs: magnet links are torrents; the scheme decides (s3, webdav, ftp,
// sftp, torrent; unknown schemes and texts without one go to plugins); for http(s) the extension of
// the path's last element picks media, metalink or torrent, and a media site without one is media.
// A text that does not parse is http.
Kind DetectKind(std::string_view url);

// Whether host (any case, with or without "www.") is a known media site or one of its subdomains,
// or names the federated video software anywhere.
bool IsMediaHost(std::string_view host);

// The lower-case extension of a file name without its dot ("tar.gz" for the compound archive
// endings), "" when the last path element has none.
std::string Ext(std::string_view name);

// The id of the first category whose extensions hold the name's extension, else of the first whose
// MIME patterns match the content type (not application/octet-stream), else "general".
std::string CategoryFor(std::string_view name, std::string_view content_type,
                        const std::vector<Category>& categories);

// pattern ending in "*" matches by prefix, any other exactly; the pattern is lower-cased, mime is
// compared as given.
bool MatchMime(std::string_view pattern, std::string_view mime);

// "*" matches every host; "*.example.com" its subdomains only; "example.com" the domain and its
// subdomains. Case and one final dot of host are ignored; an empty pattern matches nothing.
bool MatchHost(std::string_view pattern, std::string_view host);

// The nine built-in categories, a fresh list on every call.
std::vector<Category> DefaultCategories();

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::Category);
