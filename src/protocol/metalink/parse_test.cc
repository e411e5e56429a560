/*
 * Checks Parse from the outside: documents go in as fixtures or inline text, and the tests compare
 * the records, the error kind and the warnings. Most tables run under SCOPED_TRACE, so a failure
 * names its row. Warnings are often compared as a complete list, which makes their wording, number
 * and order part of the expected behaviour. Limits are tested at the last accepted value and one
 * step beyond it where that matters.
 */
#include "protocol/metalink/metalink.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "protocol/metalink/internal/metalink_testing.h"
#include "support/sized_input.h"

namespace dovrik::metalink {
namespace {

using testing::Doc4;
using testing::FileElem;
using testing::Fixture;

// A failed parse is recorded without ending the test, and an empty record comes back. Callers
// therefore assert the number of files before they index into them.
Metalink MustParse(std::string_view data) {
  auto r = Parse(data);
  EXPECT_TRUE(r) << core::ErrorText(r);
  return r ? std::move(*r) : Metalink{};
}

// Keeps the stored order, so comparing this list also checks the sorting by priority.
std::vector<std::string> URLsOf(const File& f) {
  std::vector<std::string> out;
  for (const auto& u : f.urls) out.push_back(u.url);
  return out;
}

TEST(MetalinkParse, Metalink4Fixture) {
  Metalink m = MustParse(Fixture("basic4.meta4"));
  EXPECT_EQ(m.version, 4);
  EXPECT_EQ(m.generator, "Builder/1.0");
  EXPECT_EQ(m.origin, "https://example.com/set.meta4");
  EXPECT_EQ(core::FormatRFC3339(m.published), "2010-05-01T12:15:02Z");
  // ASSERT leaves the test here if the count is wrong, before the indexing below could go out of
  // range.
  ASSERT_EQ(m.files.size(), 2u);
  const File& f = m.files[0];
  EXPECT_EQ(f.name, "iso/disk.iso");
  EXPECT_EQ(f.size, 14471447);
  ASSERT_EQ(f.hashes.size(), 2u);
  EXPECT_EQ(f.hashes[0].algo, "sha256");  // strongest first
  EXPECT_EQ(f.hashes[0].value, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(f.hashes[1].algo, "md5");
  // The hashes of pieces raise this count and do not show up among the two hashes above.
  EXPECT_EQ(f.piece_hashes, 2);
  EXPECT_EQ(URLsOf(f), (std::vector<std::string>{"https://us.example.com/disk.iso",
                                                 "ftp://ftp.example.com/disk.iso",
                                                 "http://de.example.com/disk.iso"}));
  EXPECT_EQ(f.urls[2].location, "de");
  EXPECT_EQ(f.urls[2].max_connections, 4);
  EXPECT_EQ(f.urls[0].location, "");  // "usa" is no two-letter code
  // Order 2 in first place shows that priority, not position in the document, decides the sorting.
  EXPECT_EQ(f.urls[0].order, 2);
  ASSERT_EQ(f.meta_urls.size(), 1u);
  EXPECT_EQ(f.meta_urls[0].media_type, "torrent");
  EXPECT_EQ(f.meta_urls[0].name, "disk.torrent");
  // The signature's URL is skipped; the second file's repeated URL is stored once, silently.
  EXPECT_EQ(URLsOf(m.files[1]), (std::vector<std::string>{"https://example.com/notes.txt"}));
  // The streamed front() is evaluated only if the expectation fails, that is, when the list has an
  // element.
  EXPECT_TRUE(m.warnings.empty()) << m.warnings.front();
}

TEST(MetalinkParse, Metalink3Fixture) {
  Metalink m = MustParse(Fixture("basic3.metalink"));
  EXPECT_EQ(m.version, 3);
  EXPECT_EQ(m.generator, "Old Generator 0.1");
  EXPECT_EQ(m.origin, "http://example.com/old.metalink");
  EXPECT_EQ(core::FormatRFC3339(m.published), "1994-11-06T08:49:37Z");
  ASSERT_EQ(m.files.size(), 1u);
  const File& f = m.files[0];
  EXPECT_EQ(f.name, "pkg/tool.tar.gz");
  EXPECT_EQ(f.size, 2048);
  ASSERT_EQ(f.hashes.size(), 1u);
  EXPECT_EQ(f.hashes[0].algo, "sha1");
  EXPECT_EQ(f.piece_hashes, 2);
  // Preference 100 is priority 1, 90 is 11, none sorts last.
  EXPECT_EQ(URLsOf(f), (std::vector<std::string>{"http://mirror-a.example.com/tool.tar.gz",
                                                 "http://mirror-b.example.com/tool.tar.gz",
                                                 "http://mirror-c.example.com/tool.tar.gz"}));
  // A preference p becomes the priority 101 - p, so the highest preference gets the lowest and
  // best number.
  EXPECT_EQ(f.urls[0].priority, 1);
  EXPECT_EQ(f.urls[1].priority, 11);
  EXPECT_EQ(f.urls[2].priority, kNoPriority);
  // The torrent link is expected here and is missing from the URL list above.
  ASSERT_EQ(f.meta_urls.size(), 1u);
  EXPECT_EQ(f.meta_urls[0].url, "http://example.com/tool.torrent");
  EXPECT_EQ(f.meta_urls[0].media_type, "torrent");
}

TEST(MetalinkParse, DocumentFailures) {
  // The root and 63 nested elements make 64 open at once, the deepest nesting that still parses.
  const std::string deep_ok = [] {
    std::string s = "<metalink>";
    for (int i = 1; i < 64; ++i) s += "<a>";
    for (int i = 1; i < 64; ++i) s += "</a>";
    return s + "</metalink>";
  }();
  // One more than above: the root and 64 nested elements, so the innermost start tag is the 65th.
  const std::string too_deep = [] {
    std::string s = "<metalink>";
    for (int i = 1; i < 65; ++i) s += "<a>";
    for (int i = 1; i < 65; ++i) s += "</a>";
    return s + "</metalink>";
  }();
  // A row without a sentinel must parse. Otherwise the error must match the sentinel and its
  // message must contain the text.
  struct Row {
    std::string name;
    std::string data;
    core::Error sentinel;  // none: parses
    std::string text;      // a part of the message
  };
  // For the skipped element, substr cuts off the 10 bytes of the opening root tag and the 11 of
  // the closing one, leaving 64 nested elements. Under metalink and signature they reach the 65th
  // level, which shows that skipped elements count too. The byte-order mark row passes the length
  // 6 because its data contains zero bytes, at which a plain literal would end. The label KOI8-R
  // appears in the message with its blanks, although blanks are trimmed before the comparison.
  const Row rows[] = {
      {"empty", "", ErrNotMetalink, "metalink: not a metalink document"},
      {"declaration and comments", "<?xml version=\"1.0\"?><!-- a --><!-- b -->", ErrNotMetalink,
       "not a metalink document"},
      {"other root", "<feed/>", ErrNotMetalink, "not a metalink document"},
      {"doctype before root", Fixture("doctype.meta4"), ErrDeclarations,
       "metalink: DTD and entity declarations are not allowed"},
      {"entity inside", Doc4("<!ENTITY x \"y\">"), ErrDeclarations, "DTD and entity"},
      {"doctype after root", Doc4("") + "<!DOCTYPE x>", ErrDeclarations, "DTD and entity"},
      {"64 levels", deep_ok, {}, ""},
      {"65 levels", too_deep, ErrInvalidXML, "metalink: invalid XML: elements nested too deeply"},
      {"65 levels inside a skipped element",
       "<metalink><signature>" + too_deep.substr(10, too_deep.size() - 21) +
           "</signature></metalink>",
       ErrInvalidXML, "elements nested too deeply"},
      {"second root", Doc4("") + "<metalink/>", ErrInvalidXML,
       "metalink: invalid XML: several root elements"},
      {"not well-formed", "<metalink><file></metalink>", ErrInvalidXML,
       "metalink: invalid XML: line 1"},
      {"undefined entity", Doc4("<file name=\"&x;\"/>"), ErrInvalidXML, "invalid XML"},
      {"UTF-16 label", Fixture("utf16_label.meta4"), ErrInvalidXML,
       "metalink: invalid XML: unsupported XML encoding \"UTF-16\""},
      {"UTF-16 byte-order mark", std::string("\xFF\xFE<\0m\0", 6), ErrInvalidXML,
       "unsupported XML encoding"},
      {"unknown label", "<?xml version=\"1.0\" encoding=\" KOI8-R \"?><metalink/>", ErrInvalidXML,
       "unsupported XML encoding \" KOI8-R \""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Parse(row.data);
    if (!row.sentinel) {
      EXPECT_TRUE(r) << core::ErrorText(r);
      continue;
    }
    // Must be an ASSERT, since the lines below read r.error().
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), row.sentinel)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(row.text), std::string::npos) << r.error().Message();
  }
}

// Deep and wide documents of a few megabytes: nesting 200,000 deep is refused at the depth bound,
// 20,000 files and 100,000 mirrors of one file are cut at their limits with a warning, and every
// one of them is read in one pass.
TEST(MetalinkParse, DeepAndWideDocuments) {
  using testsupport::Repeated;
  // The document has 1,400,021 bytes, well below the size limit, so the refusal comes from the
  // depth. Reading stops at the 65th start tag.
  auto deep = Parse("<metalink>" + Repeated("<a>", 200'000) + Repeated("</a>", 200'000) +
                    "</metalink>");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("elements nested too deeply"), std::string::npos);

  std::string files;
  for (int i = 0; i < 20'000; ++i) {
    files += FileElem("f" + std::to_string(i), {"http://a.example/f"});
  }
  auto many_files = Parse(Doc4(files));
  ASSERT_TRUE(many_files) << core::ErrorText(many_files);
  // The surplus files do not fail the document; the first 10,000 are kept.
  EXPECT_EQ(many_files->files.size(), kMaxFiles);
  EXPECT_FALSE(many_files->warnings.empty());

  // An entry takes at most 33 bytes, so the whole stays below 8 MiB and the URL limit is what
  // takes effect. The other 99,000 URLs are refused one at a time.
  std::string urls;
  for (int i = 0; i < 100'000; ++i) urls += fmt::format("<url>http://a.example/{}</url>", i);
  auto many_urls = Parse(Doc4("<file name=\"f\">" + urls + "</file>"));
  ASSERT_TRUE(many_urls) << core::ErrorText(many_urls);
  ASSERT_EQ(many_urls->files.size(), 1u);
  EXPECT_EQ(many_urls->files[0].urls.size(), kMaxURLsPerFile);
}

TEST(MetalinkParse, SizeLimitAtTheExactBoundary) {
  // The third argument is the wanted size in bytes, and the assertion below makes sure that the
  // document really sits on the limit.
  std::string exact = testing::GeneratedDoc(3, 2, kMaxDocumentSize);
  ASSERT_EQ(exact.size(), kMaxDocumentSize);
  Metalink m = MustParse(exact);
  EXPECT_EQ(m.files.size(), 3u);
  std::string over = exact;
  // One byte more than the limit. The error must come from the size alone, before any XML is read.
  over.insert(over.size() - 1, " ");
  auto r = Parse(over);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrDocumentTooLarge));
  // The message gives the actual size, 8,388,608 + 1, next to the limit.
  EXPECT_EQ(r.error().Message(), "metalink: document too large (8388609 bytes, limit 8388608)");
}

TEST(MetalinkParse, Versions) {
  struct Row {
    std::string root;
    std::string body;
    int version;
  };
  // The first four rows have no namespace, so the version attribute decides, and 4 is the default.
  // In the next two the namespace overrules a contradicting attribute, also when it is bound to a
  // prefix. In the last row a files element turns a version 4 namespace into version 3.
  const Row rows[] = {
      {"<metalink version=\"3.0\">", "", 3},
      {"<metalink version=\" 3\">", "", 3},
      {"<metalink version=\"4.0\">", "", 4},
      {"<metalink>", "", 4},
      {"<metalink xmlns=\"http://www.metalinker.org/\" version=\"4.0\">", "", 3},
      {"<m:metalink xmlns:m=\"urn:ietf:params:xml:ns:metalink\" version=\"3.0\">", "", 4},
      {"<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">", "<files/>", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root + row.body);
    // The end tag needs the same prefix as the start tag, otherwise the document would not be
    // well-formed and the version never checked.
    std::string close = row.root.starts_with("<m:") ? "</m:metalink>" : "</metalink>";
    EXPECT_EQ(MustParse(row.root + row.body + close).version, row.version);
  }
}

TEST(MetalinkParse, CapturedTextLimit) {
  // The prefix has 17 bytes, so 65,519 letters bring the URL to exactly 65,536 bytes.
  std::string exact(kMaxText - std::string("http://h.example/").size(), 'a');
  Metalink m = MustParse(Doc4(FileElem("f", {"http://h.example/" + exact})));
  ASSERT_EQ(m.files.size(), 1u);
  // A URL is at most 16384 bytes: the 65536-byte text is captured whole, then refused as a URL.
  ASSERT_EQ(m.warnings.size(), 1u);
  EXPECT_TRUE(m.warnings[0].starts_with("invalid URL ignored: http://h.example/aaa"));
  // A refused URL may be huge, so the warning quotes at most 128 bytes of it.
  EXPECT_LE(m.warnings[0].size(), std::string("invalid URL ignored: ").size() + 128);

  // Text of exactly the limit is captured and then cut to 256 bytes without a warning. With one
  // byte more the element is dropped altogether, and the generator stays empty instead of being
  // cut.
  std::string generator(kMaxText, 'g');
  m = MustParse(Doc4("<generator>" + generator + "</generator>"));
  EXPECT_EQ(m.generator, std::string(256, 'g'));
  EXPECT_TRUE(m.warnings.empty());
  m = MustParse(Doc4("<generator>" + generator + "g</generator>"));
  EXPECT_EQ(m.generator, "");
  EXPECT_EQ(m.warnings, (std::vector<std::string>{"<generator> element too long: ignored"}));
}

TEST(MetalinkParse, FileLimit) {
  std::string body;
  // The names run from f0 to f10000, so the 10,000th file is f9999 and one file is left over.
  for (int i = 0; i < 10'001; ++i) body += FileElem(fmt::format("f{}", i), {"http://h.example/x"});
  Metalink m = MustParse(Doc4(body));
  ASSERT_EQ(m.files.size(), kMaxFiles);
  EXPECT_EQ(m.files.back().name, "f9999");
  // The surplus is reported as a total in one text, not once per file.
  EXPECT_EQ(m.warnings,
            (std::vector<std::string>{"1 files beyond the limit of 10000 were ignored"}));
}

TEST(MetalinkParse, FileNames) {
  // With f.bin the path has 41 segments. The expected name starts at d9 and so keeps the last 32:
  // 31 directories and the file.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += fmt::format("d{}/", i);
  std::string kept;
  for (int i = 9; i < 40; ++i) kept += fmt::format("d{}/", i);
  struct Row {
    std::string name;
    std::string want;
    std::string warning;  // "" for none
  };
  // A path that climbs, is absolute or has a drive letter is reduced to its last segment, so
  // "../../etc/passwd" gives "passwd" and not "etc/passwd". One that is merely untidy, such as
  // "a/./b//c", keeps its directories. Blanks around the name are trimmed before cleaning and
  // therefore cause no warning. The last name has 155 bytes and the warning quotes at most 128 of
  // them, so just the beginning of the text is compared.
  const Row rows[] = {
      {"../../etc/passwd", "passwd", "unsafe file name \"../../etc/passwd\" saved as \"passwd\""},
      {"a\\b\\c.iso", "a/b/c.iso", "unsafe file name \"a\\\\b\\\\c.iso\" saved as \"a/b/c.iso\""},
      {"  spaced.iso  ", "spaced.iso", ""},
      {"C:\\data\\x.iso", "x.iso", "unsafe file name \"C:\\\\data\\\\x.iso\" saved as \"x.iso\""},
      {"/abs/y.bin", "y.bin", "unsafe file name \"/abs/y.bin\" saved as \"y.bin\""},
      {"a/./b//c", "a/b/c", "unsafe file name \"a/./b//c\" saved as \"a/b/c\""},
      {"x/. ../z", "z", "unsafe file name \"x/. ../z\" saved as \"z\""},
      {"bad|name?.txt", "bad_name_.txt",
       "unsafe file name \"bad|name?.txt\" saved as \"bad_name_.txt\""},
      {forty + "f.bin", kept + "f.bin", "unsafe file name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Metalink m = MustParse(Doc4(FileElem(row.name, {"http://h.example/x"})));
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].name, row.want);
    if (row.warning.empty()) {
      EXPECT_TRUE(m.warnings.empty()) << m.warnings.front();
    } else {
      ASSERT_EQ(m.warnings.size(), 1u);
      // The expected text is a prefix, which lets the last row leave out the long names.
      EXPECT_TRUE(m.warnings[0].starts_with(row.warning)) << m.warnings[0];
    }
  }
}

TEST(MetalinkParse, NamesFromURLs) {
  struct Row {
    std::string name;
    std::vector<std::string_view> urls;
    std::string want;
  };
  // A trailing slash is dropped, so "dir/" already gives a name and the second URL is not looked
  // at. The bare root has no segment, so the search goes on to f.bin. A magnet link offers no path
  // segment, and the fallback is "download", as for a file without any URL.
  const Row rows[] = {
      {"dir then file", {"http://h.example/dir/", "http://h.example/f.bin"}, "dir"},
      {"root then file", {"http://h.example/", "http://h.example/f.bin"}, "f.bin"},
      {"escaped twice", {"http://h.example/a%2520b.iso"}, "a b.iso"},
      {"magnet only", {"magnet:?xt=urn:btih:abc"}, "download"},
      {"no URL", {}, "download"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The element has no name attribute, which is what sends the parser to the URLs.
    std::string f = "<file>";
    for (auto u : row.urls) f += fmt::format("<url>{}</url>", u);
    Metalink m = MustParse(Doc4(f + "</file>"));
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].name, row.want);
    // A name made up this way is always reported, and that is the only warning.
    EXPECT_EQ(m.warnings,
              (std::vector<std::string>{"file without name: saved as \"" + row.want + "\""}));
  }
}

TEST(MetalinkParse, URLRules) {
  // Seven of these URLs are accepted and numbered 1 to 7 in document order. The torrent link goes
  // to meta_urls, and the URL without a host and the one with a blank are refused; none of the
  // three takes a number.
  Metalink m = MustParse(Doc4(
      "<file name=\"a\">"
      "<url priority=\"5\">http://h.example/p5</url>"
      "<url>http://h.example/none</url>"
      "<url priority=\"5\">http://h.example/p5b</url>"
      "<url priority=\"0\">http://h.example/zero</url>"
      "<url priority=\"1000000\" preference=\"50\">http://h.example/pref50</url>"
      "<url type=\"BitTorrent\">http://h.example/a.torrent</url>"
      "<url>magnet:?xt=urn:btih:abc</url>"
      "<url>http:///nohost</url>"
      "<url>http://h.example/with space</url>"
      "<url maxconnections=\"-3\" type=\"VeryLongTypeNameBeyondSixteen\">http://h.example/t</url>"
      "</file>" +
      FileElem("b", {"http://h.example/p5"})));
  ASSERT_EQ(m.files.size(), 2u);
  const File& a = m.files[0];
  // The two URLs of priority 5 come first in document order, then the one with 51. Priority 0 and
  // a missing one both count as no priority, so the remaining four keep their document order at
  // the end.
  EXPECT_EQ(URLsOf(a), (std::vector<std::string>{"http://h.example/p5", "http://h.example/p5b",
                                                 "http://h.example/pref50", "http://h.example/none",
                                                 "http://h.example/zero", "magnet:?xt=urn:btih:abc",
                                                 "http://h.example/t"}));
  // 1000000 is out of range as a priority, so preference 50 is used instead: 101 - 50 = 51.
  EXPECT_EQ(a.urls[2].priority, 51);
  EXPECT_EQ(a.urls.back().max_connections, 0);
  // The type is put in lower case and cut after 16 bytes.
  EXPECT_EQ(a.urls.back().type, "verylongtypename");
  ASSERT_EQ(a.meta_urls.size(), 1u);
  EXPECT_EQ(a.meta_urls[0].media_type, "torrent");
  // The blank appears as %20 because the warning quotes the URL as RedactURL returns it.
  EXPECT_EQ(m.warnings,
            (std::vector<std::string>{"invalid URL ignored: http:///nohost",
                                      "invalid URL ignored: http://h.example/with%20space"}));
  // The same URL in another file is that file's own.
  EXPECT_EQ(URLsOf(m.files[1]), (std::vector<std::string>{"http://h.example/p5"}));
  // The numbering continues from the first file, whose last accepted URL was number 7.
  EXPECT_EQ(m.files[1].urls[0].order, 8);
}

TEST(MetalinkParse, URLLimitAndWarningLimit) {
  std::string f = "<file name=\"a\">";
  // All 1,150 URLs differ, so 150 of them meet the limit and each asks for a warning.
  for (int i = 0; i < 1'150; ++i) f += fmt::format("<url>http://h.example/{}</url>", i);
  Metalink m = MustParse(Doc4(f + "</file>"));
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].urls.size(), kMaxURLsPerFile);
  // Of the 150 warnings the first 100 are stored, the next one becomes the closing text and the
  // remaining 49 leave no trace.
  ASSERT_EQ(m.warnings.size(), kMaxWarnings + 1);
  EXPECT_EQ(m.warnings[0], "more than 1000 URLs for one file: the others are ignored");
  EXPECT_EQ(m.warnings.back(), "more warnings were not reported");
}

TEST(MetalinkParse, HashesAndSizes) {
  // Three spellings name the same algorithm. The second value differs from the first only in
  // letter case and is dropped silently; the third is a real conflict. The unknown algorithm also
  // goes without a warning, while a known one with unreadable text is reported.
  Metalink m = MustParse(Doc4(
      "<file name=\"a\"><url>http://h.example/a</url>"
      "<hash "
      "type=\"SHA-256\">e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855</hash>"
      "<hash "
      "type=\"sha256\">E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855</hash>"
      "<hash "
      "type=\"sha-256\">0000000000000000000000000000000000000000000000000000000000000000</hash>"
      "<hash type=\"crc32\">cbf43926</hash>"
      "<hash type=\"sha-1\">not hex</hash>"
      "<hash type=\"whirlpool\">abcd</hash>"
      "<size>-1</size><size>12x</size><size>+77</size>"
      "</file>"));
  ASSERT_EQ(m.files.size(), 1u);
  const File& f = m.files[0];
  ASSERT_EQ(f.hashes.size(), 2u);
  EXPECT_EQ(f.hashes[0].algo, "sha256");
  EXPECT_EQ(f.hashes[1].algo, "crc32");
  // The two bad sizes are refused and the later valid one is taken, with its plus sign.
  EXPECT_EQ(f.size, 77);
  // The warnings follow the order of the elements in the document.
  EXPECT_EQ(m.warnings,
            (std::vector<std::string>{"conflicting sha256 hashes: the first one is kept",
                                      "invalid sha1 hash ignored", "invalid size \"-1\" ignored",
                                      "invalid size \"12x\" ignored"}));
}

TEST(MetalinkParse, Encodings) {
  Metalink m = MustParse(Fixture("cp1252.meta4"));
  ASSERT_EQ(m.files.size(), 1u);
  // Byte 0x80 is the euro sign in Windows-1252 but a control character in Latin-1, so this name
  // shows that the parser's own table is used.
  EXPECT_EQ(m.files[0].name, "price-\u20ac-\u00e9.txt");
  m = MustParse(Fixture("latin1.meta4"));
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].name, "caf\u00e9.txt");
  // A declared ASCII document is read as UTF-8.
  m = MustParse(
      "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><metalink><file name=\"\xc3\xa9\">"
      "<url>http://h.example/x</url></file></metalink>");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].name, "\u00e9");
}

TEST(MetalinkParse, Dates) {
  struct Row {
    std::string text;
    std::string want;  // "" for the zero time
  };
  // Times with an offset are converted to UTC: 12:15:02.5 at +02:00 is 10:15:02.5, and 08:49 at
  // -0030 is 09:19. Two-digit years fall in both centuries, 94 in 1994 and 12 in 2012. A day that
  // does not exist, such as 31 February, and the last second of the year 9999 give the zero time.
  const Row rows[] = {
      {"2010-05-01T12:15:02Z", "2010-05-01T12:15:02Z"},
      {"2010-05-01T12:15:02.5+02:00", "2010-05-01T10:15:02.5Z"},
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sun, 06 Nov 1994 08:49:37 +0100", "1994-11-06T07:49:37Z"},
      {"06 Nov 94 08:49 GMT", "1994-11-06T08:49:00Z"},
      {"06 Nov 12 08:49 -0030", "2012-11-06T09:19:00Z"},
      {"yesterday", ""},
      {"Sun, 31 Feb 1994 08:49:37 GMT", ""},
      {"Fri, 31 Dec 9999 23:59:59 GMT", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Metalink m = MustParse(Doc4("<published>" + row.text + "</published>"));
    if (row.want.empty()) {
      EXPECT_EQ(m.published, core::Time{});
    } else {
      EXPECT_EQ(core::FormatRFC3339(m.published), row.want);
    }
    // An unreadable date passes without a warning, unlike a bad size or hash.
    EXPECT_TRUE(m.warnings.empty());
  }
}

TEST(MetalinkParse, MetaURLs) {
  // The second metaurl has text that is no URL. It is dropped with a warning, and the first one
  // stays with its priority.
  Metalink m = MustParse(Doc4(
      "<file name=\"a\"><metaurl mediatype=\"torrent\" priority=\"3\">http://h.example/a.torrent"
      "</metaurl><metaurl mediatype=\"torrent\">no url</metaurl></file>"));
  ASSERT_EQ(m.files.size(), 1u);
  ASSERT_EQ(m.files[0].meta_urls.size(), 1u);
  EXPECT_EQ(m.files[0].meta_urls[0].priority, 3);
  EXPECT_EQ(m.warnings, (std::vector<std::string>{"invalid metaurl ignored"}));
}

}  // namespace
}  // namespace dovrik::metalink
