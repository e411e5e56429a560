/*
 * Checks how URLs, hosts, file names and content types are classified, mostly through tables of
 * inputs with the expected answer beside each. The functions under test hold no state, so the
 * tests can run in any order. The rows concentrate on borders: a dot in a directory name, a host
 * that merely ends in the same letters, an empty text, upper case. The category tests also fix the
 * order of the built-in list and its exact JSON text, since lookup takes the first match and
 * settings are stored in that form.
 */
#include "core/kind.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace dovrik::core {
namespace {

// The path rows show that the last element alone counts: "/v1.2/download" has a dot, but in a
// directory, so it stays http. On a media host the extension is looked at first: "/watch" has none
// and becomes media, while "/videos/clip.mp4" is an ordinary file download.
TEST(DetectKind, SchemesExtensionsAndMediaHosts) {
  const struct {
    const char* url;
    Kind want;
  } rows[] = {
      {"MAGNET:?XT=urn:btih:ABC", Kind::kTorrent},
      {"  magnet:?xt=urn:btih:abc  ", Kind::kTorrent},
      {"s3://bucket/key", Kind::kS3},
      {"dav://h/x", Kind::kWebDAV},
      {"davs://h/x", Kind::kWebDAV},
      {"webdav://h/x", Kind::kWebDAV},
      {"WebDAVs://h/x", Kind::kWebDAV},
      {"ftp://h/a.zip", Kind::kFTP},
      {"ftps://h/a.zip", Kind::kFTP},
      {"sftp://h/a.zip", Kind::kSFTP},
      {"scp://h/a.zip", Kind::kSFTP},
      {"gopher://h/x", Kind::kPlugin},
      {"example.com/file.zip", Kind::kPlugin},
      {"http://exa mple.com/", Kind::kHTTP},  // does not parse
      {"http://e.com/%zz", Kind::kHTTP},
      {"https://cdn.example/live/INDEX.M3U8", Kind::kMedia},
      {"https://cdn.example/dash/manifest.mpd?token=1", Kind::kMedia},
      {"https://e.com/ubuntu.meta4", Kind::kMetalink},
      {"https://e.com/ubuntu.metalink", Kind::kMetalink},
      {"https://e.com/ubuntu.torrent", Kind::kTorrent},
      {"https://e.com/a.torrent/", Kind::kHTTP},  // the last element is empty
      {"https://www.youtube.com/watch?v=abc", Kind::kMedia},
      {"https://youtu.be/abc", Kind::kMedia},
      {"https://www.youtube.com:443/watch", Kind::kMedia},
      {"https://video.example.com/files/clip.mp4", Kind::kHTTP},
      {"https://vimeo.com/videos/clip.mp4", Kind::kHTTP},  // has an extension
      {"https://e.com/v1.2/download", Kind::kHTTP},
      {"https://e.com/download", Kind::kHTTP},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message; EXPECT rather than ASSERT lets the remaining rows run
    // after a mismatch.
    SCOPED_TRACE(row.url);
    EXPECT_EQ(DetectKind(row.url), row.want) << ToString(DetectKind(row.url));
  }
}

// An entry matches as a whole host or after a dot. "box.com" ends in the letters of "x.com" and
// "notyoutube.com" in those of "youtube.com", yet neither is a subdomain. The federated word has
// no such border: it also counts inside a label, as in "video.mypeertube.net".
TEST(IsMediaHost, EntriesSubdomainsAndTheFederatedWord) {
  const struct {
    const char* host;
    bool want;
  } rows[] = {
      {"youtube.com", true},
      {"www.youtube.com", true},
      {"WWW.YouTube.COM", true},
      {"m.youtube.com", true},
      {"music.youtube.com", true},
      {"notyoutube.com", false},
      {"youtube.com.evil", false},
      {"peertube.example.org", true},
      {"video.mypeertube.net", true},
      {"x.com", true},
      {"box.com", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(IsMediaHost(row.host), row.want);
  }
}

// A compound ending has to close the name: "x.tar.lzma" contains ".tar.lz" but yields "lzma". Just
// "/" separates path elements, so in "a\b.c\d" the backslash is an ordinary character and the text
// after the last dot is "c\d". A leading dot counts like any other, which makes "bashrc" an
// extension.
TEST(Ext, CompoundEndingsAndLastElementOnly) {
  const struct {
    const char* name;
    const char* want;
  } rows[] = {
      {"Backup.TAR.GZ", "tar.gz"},
      {"x.tar.bz2", "tar.bz2"},
      {"x.tar.xz", "tar.xz"},
      {"x.tar.zst", "tar.zst"},
      {"x.tar.lz", "tar.lz"},
      {"x.tar.lzma", "lzma"},
      {"video.MP4", "mp4"},
      {"archive.tar", "tar"},
      {"v1.2/readme", ""},
      {"dir.d/file", ""},
      {".bashrc", "bashrc"},
      {"name.", ""},
      {"noext", ""},
      {"", ""},
      {"a\\b.c\\d", "c\\d"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Ext(row.name), row.want);
  }
}

// The content type is a fallback: "data.bin" sent as application/pdf stays with programs, whereas
// "unknown.xyz" has an extension no category lists and is placed by its type. The " Video/MP4 "
// row needs CategoryFor to trim and lower-case the type itself, because MatchMime compares it as
// given.
TEST(CategoryFor, ExtensionThenContentTypeThenGeneral) {
  const auto categories = DefaultCategories();
  const struct {
    const char* name;
    const char* type;
    const char* want;
  } rows[] = {
      {"backup.TAR.GZ", "", "compressed"},
      {"report.PDF", "", "documents"},
      {"notes", "text/plain; charset=utf-8", "documents"},
      {"blob", "application/octet-stream", "general"},
      {"clip", "video/mp4", "video"},
      {"clip", " Video/MP4 ", "video"},
      {"song.mp3", "video/mp4", "music"},  // the extension wins
      {"data.bin", "application/pdf", "programs"},
      {"sheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "documents"},
      {"ubuntu.iso", "", "diskimages"},
      {"file.torrent", "", "torrents"},
      {"unknown.xyz", "", "general"},
      {"unknown.xyz", "application/x-bittorrent", "torrents"},
      {"", "", "general"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.type);
    EXPECT_EQ(CategoryFor(row.name, row.type, categories), row.want);
  }
  // Own categories come first in list order; "general" even when the list has none of that id.
  std::vector<Category> own = {{.id = "books", .extensions = {"EPUB"}}, categories[3]};
  // The configured "EPUB" has to match the lower-case extension that Ext returns, so case is
  // ignored on the list's side too.
  EXPECT_EQ(CategoryFor("novel.epub", "", own), "books");
  EXPECT_EQ(CategoryFor("x.zzz", "", {}), "general");
}

// Without a final "*" the whole type must be equal, so "application/pdf" refuses
// "application/pdfx". A lone "*" leaves an empty prefix, which every type starts with, even an
// empty one; an empty pattern has no star and equals just the empty type.
TEST(MatchMime, PrefixAndExact) {
  EXPECT_TRUE(MatchMime("*", "anything/at-all"));
  EXPECT_TRUE(MatchMime("*", ""));
  EXPECT_TRUE(MatchMime("VIDEO/*", "video/mp4"));
  EXPECT_FALSE(MatchMime("video/*", "audio/mp4"));
  EXPECT_TRUE(MatchMime("Application/PDF", "application/pdf"));
  EXPECT_FALSE(MatchMime("application/pdf", "Application/PDF"));  // callers lower-case the type
  EXPECT_FALSE(MatchMime("application/pdf", "application/pdfx"));
  EXPECT_TRUE(MatchMime("", ""));
  EXPECT_FALSE(MatchMime("", "text/plain"));
}

// The empty host separates two special patterns: "*" accepts it, "" refuses it although both texts
// are equal. Spaces around a pattern are ignored. With "example.com.." one dot goes and
// "example.com." remains, which is neither the domain nor a subdomain of it.
TEST(MatchHost, WildcardsDomainsAndCase) {
  const struct {
    const char* pattern;
    const char* host;
    bool want;
  } rows[] = {
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"example.com", "EXAMPLE.COM.", true},
      {"example.com", "www.example.com", true},
      {"example.com", "notexample.com", false},
      {"example.com", "example.com.evil", false},
      {" Example.COM ", "example.com", true},
      {"*", "anything.example", true},
      {"*", "", true},
      {"", "example.com", false},
      {"", "", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"example.com", "example.com..", false},  // only one final dot is dropped
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.host);
    EXPECT_EQ(MatchHost(row.pattern, row.host), row.want);
  }
}

TEST(DefaultCategories, NineBuiltInsAsFreshListsWithTheirJSONForm) {
  auto a = DefaultCategories();
  // ASSERT stops the test here on a wrong size, because the fixed indexes below reach up to 8.
  ASSERT_EQ(a.size(), 9u);
  std::vector<std::string> ids;
  for (const auto& c : a) {
    ids.push_back(c.id);
    EXPECT_TRUE(c.builtin);
  }
  // The order is part of the contract: CategoryFor returns the first match, and the indexes used
  // below rely on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"video", "music", "compressed", "documents", "programs",
                                           "images", "diskimages", "torrents", "general"}));
  EXPECT_EQ(a[6].name, "Disk images");
  EXPECT_EQ(a[6].dir, "Disk images");
  EXPECT_EQ(a[2].extensions.size(), 15u);
  EXPECT_EQ(a[3].mime_types.size(), 6u);
  // Emptying this copy must not show in the next call's result, which would happen if the lists
  // were shared.
  a[0].extensions.clear();
  EXPECT_EQ(DefaultCategories()[0].extensions.size(), 14u);

  EXPECT_EQ(DumpJson(ToJson(a[7])),
            R"({"id":"torrents","name":"Torrents","extensions":["torrent"],)"
            R"("mimeTypes":["application/x-bittorrent"],"dir":"Torrents","icon":"magnet",)"
            R"("builtin":true})");
  // The two empty lists are written differently: mimeTypes carries kOmitEmpty and disappears,
  // extensions does not and is written as []. That takes a present, empty list, as an absent one
  // stands for null.
  EXPECT_EQ(DumpJson(ToJson(a[8])),
            R"({"id":"general","name":"General","extensions":[],"dir":"","icon":"file",)"
            R"("builtin":true})");
  auto back = FromJson<Category>(ToJson(a[7]), {.strict = true});
  // Has to hold before back is dereferenced below.
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->mime_types, a[7].mime_types);
  EXPECT_EQ(back->icon, "magnet");
}

}  // namespace
}  // namespace dovrik::core
