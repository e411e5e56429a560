/*
 * Tests the multistatus reader and the path matching on documents held in memory. Response and Doc
 * build the XML, TextBody serves it as an HTTP body, and Read reduces a parse to one string,
 * either the hrefs handed over or the error, so that a table row can state its result in a single
 * value. Most tests walk over such tables and name the row with SCOPED_TRACE. The ToResource test
 * runs the parser as well, so its rows cover the path from XML text to Resource.
 */
#include "protocol/webdav/internal/multistatus.h"

#include <gtest/gtest.h>

namespace dovrik::webdav {
namespace {

// An HTTP body over a string. Read fills the buffer as far as the text reaches and returns 0 at
// its end, which ParseMultistatus takes as the end of the document; Close has nothing to release.
class TextBody final : public core::HTTPBody {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string text_;
  size_t pos_ = 0;
};

// One response with a single propstat. The status belongs to the propstat and not to the response,
// so rows about a response's own status write their XML by hand.
std::string Response(std::string_view href, std::string_view props = "",
                     std::string_view status = "HTTP/1.1 200 OK") {
  return fmt::format(
      "<D:response><D:href>{}</D:href><D:propstat><D:prop>{}</D:prop><D:status>{}</D:status>"
      "</D:propstat></D:response>",
      href, props, status);
}

// decl goes in front of the root element, where an XML declaration has to stand.
std::string Doc(std::string_view responses, std::string_view decl = "") {
  return fmt::format("{}<D:multistatus xmlns:D=\"DAV:\">{}</D:multistatus>", decl, responses);
}

// The hrefs a document hands over, or the reading error.
std::string Read(std::string text, int64_t cap = kStatLimit) {
  TextBody body(std::move(text));
  std::string hrefs;
  auto parsed = ParseMultistatus(body, cap, [&](const DavResponse& r) {
    // "-" stands for a response without href, so that it still shows up in the result.
    hrefs += (r.hrefs.empty() ? "-" : r.hrefs[0]) + ";";
    return true;
  });
  return parsed ? hrefs : "error: " + parsed.error().Message();
}

TEST(ParseMultistatus, DocumentsAndRefusals) {
  struct Row {
    std::string name;
    std::string text;
    std::string want;
  };
  // The first row hides a response inside a foreign element, and /x must not appear. The HTML page
  // fails at its root element, and the cut document hands over nothing because its response is
  // never closed.
  const Row rows[] = {
      {.name = "two responses, other elements skipped",
       .text = Doc(Response("/a") + "<D:other><D:response><D:href>/x</D:href></D:response>"
                   "</D:other>" + Response("/b")),
       .want = "/a;/b;"},
      {.name = "US-ASCII declared", .text = Doc(Response("/a"), "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>"), .want = "/a;"},
      {.name = "UTF8 declared", .text = Doc(Response("/a"), "<?xml version=\"1.0\" encoding=\"UTF8\"?>"), .want = "/a;"},
      {.name = "ISO-8859-1 refused",
       .text = Doc(Response("/a"), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
       .want = "error: unsupported XML encoding \"ISO-8859-1\""},
      {.name = "DOCTYPE",
       .text = "<!DOCTYPE m [<!ENTITY x \"y\">]>" + Doc(Response("/a")),
       .want = "error: DTD declarations are not allowed in multistatus answers"},
      {.name = "HTML page",
       .text = "<html><body>207</body></html>",
       .want = "error: not a multistatus document"},
      {.name = "empty body", .text = "", .want = "error: no element found"},
      {.name = "cut document", .text = "<D:multistatus xmlns:D=\"DAV:\"><D:response>", .want = "error: no element found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Read(row.text), row.want);
  }
}

TEST(ParseMultistatus, CapHoldsAtItsExactSize) {
  // Padding in a skipped element brings the document to an exact length.
  auto sized = [](size_t total, std::string_view first) {
    // The padding is total minus head and tail, so total must be at least their sum or the
    // unsigned subtraction wraps around.
    std::string head = "<D:multistatus xmlns:D=\"DAV:\">" + std::string(first) + "<D:pad>";
    std::string tail = "</D:pad></D:multistatus>";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  // 1 << 20 bytes are 16 full reads of 64 KiB. They use up the cap, and the next pass reports the
  // limit although the document was complete.
  EXPECT_EQ(Read(sized(kStatLimit, "")), "error: multistatus answer exceeds the size limit");
  // One byte less leaves 1 of the cap, so the next read can return 0 and show the real end. The
  // result is empty, as the document has no response.
  EXPECT_EQ(Read(sized(kStatLimit - 1, "")), "");
  EXPECT_EQ(Read(sized(kStatLimit + 5000, "")), "error: multistatus answer exceeds the size limit");

  // A callback that stops at the first response never reads to the cap.
  TextBody body(sized(2 * kStatLimit, Response("/first")));
  // Counts the calls, to show that no response is handed over after the callback has answered
  // false.
  int seen = 0;
  EXPECT_TRUE(ParseMultistatus(body, kStatLimit, [&](const DavResponse&) {
    ++seen;
    return false;
  }));
  EXPECT_EQ(seen, 1);
}

TEST(ToResource, PropstatsAndSizes) {
  struct Row {
    std::string name;
    std::string response;
    bool found;
    Resource want;
  };
  // The row with two propstats must keep size 7 and an empty etag: the values 99 and "x" belong to
  // the 404 one. Lengths that are no plain number leave the size at -1 without rejecting the
  // resource. Rows with found false need no want.
  const Row rows[] = {
      {.name = "file with all properties",
       .response = Response(" /f ", "<D:getcontentlength> 42 </D:getcontentlength><D:getetag>\"e\"</D:getetag>"
                            "<D:getlastmodified>Wed, 01 May 2024 12:00:00 GMT</D:getlastmodified>"
                            "<D:getcontenttype>text/plain</D:getcontenttype><D:resourcetype/>"),
       .found = true,
       .want = {.href = "/f", .size = 42, .etag = "\"e\"",
                .last_modified = "Wed, 01 May 2024 12:00:00 GMT", .content_type = "text/plain"}},
      {.name = "404 propstat beside a 200 one",
       .response = "<D:response><D:href>/f</D:href><D:propstat><D:prop><D:getcontentlength>7"
                   "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                   "<D:propstat><D:prop><D:getcontentlength>99</D:getcontentlength><D:getetag>x"
                   "</D:getetag></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
                   "</D:response>",
       .found = true,
       .want = {.href = "/f", .size = 7}},
      {.name = "only a failed propstat",
       .response = Response("/f", "<D:getetag>x</D:getetag>", "HTTP/1.1 404 Not Found"),
       .found = false},
      {.name = "negative length", .response = Response("/f", "<D:getcontentlength>-5</D:getcontentlength>"), .found = true, .want = {.href = "/f"}},
      {.name = "length with a unit", .response = Response("/f", "<D:getcontentlength>12 MB</D:getcontentlength>"), .found = true, .want = {.href = "/f"}},
      {.name = "empty length", .response = Response("/f", "<D:getcontentlength></D:getcontentlength>"), .found = true, .want = {.href = "/f"}},
      {.name = "collection has no size",
       .response = Response("/d/", "<D:resourcetype><D:collection/></D:resourcetype><D:getcontentlength>4096</D:getcontentlength>"),
       .found = true,
       .want = {.href = "/d/", .is_dir = true}},
      {.name = "no href", .response = "<D:response><D:status>HTTP/1.1 200 OK</D:status></D:response>", .found = false},
      {.name = "own success status without propstat",
       .response = "<D:response><D:href>/f</D:href><D:status>HTTP/1.1 200 OK</D:status></D:response>",
       .found = true,
       .want = {.href = "/f"}},
      {.name = "own failure status without propstat",
       .response = "<D:response><D:href>/f</D:href><D:status>HTTP/1.1 403 Forbidden</D:status></D:response>",
       .found = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TextBody body(Doc(row.response));
    Resource got;
    bool found = false;
    ASSERT_TRUE(ParseMultistatus(body, kStatLimit, [&](const DavResponse& r) {
      found = ToResource(r, got);
      return true;
    }));
    // An assertion and not an expectation, since comparing the fields makes no sense once found is
    // wrong.
    ASSERT_EQ(found, row.found);
    if (!found) continue;
    EXPECT_EQ(got.href, row.want.href);
    EXPECT_EQ(got.is_dir, row.want.is_dir);
    EXPECT_EQ(got.size, row.want.size);
    EXPECT_EQ(got.etag, row.want.etag);
    EXPECT_EQ(got.last_modified, row.want.last_modified);
    EXPECT_EQ(got.content_type, row.want.content_type);
  }
  // A missing status counts as success, spaces around it are ignored, and the code must be the
  // second word, so a lone "200" fails.
  EXPECT_TRUE(StatusOK(""));
  EXPECT_TRUE(StatusOK(" HTTP/1.1 204 No Content "));
  EXPECT_FALSE(StatusOK("HTTP/1.1 301 Moved"));
  EXPECT_FALSE(StatusOK("200"));
}

TEST(SamePath, HrefMatching) {
  // The last segment decodes to "Été.txt". The escapes and the port let the rows vary case,
  // encoding and origin separately.
  const core::URL base = *core::ParseURL("http://h.example:8080/dav/Ordner/%C3%89t%C3%A9.txt");
  struct Row {
    std::string href;
    bool resolves;
    bool same;
  };
  // The second row differs in letter case, in the case of the escapes and by a trailing slash, and
  // still matches. A doubled slash inside the path gives an empty segment and does not match. The
  // ".." row matches because resolving the reference removes the dot segments before Segments sees
  // them. same has no meaning where resolves is false.
  const Row rows[] = {
      {.href = "/dav/Ordner/%C3%89t%C3%A9.txt", .resolves = true, .same = true},
      {.href = "/dav/ordner/%c3%a9t%c3%a9.txt/", .resolves = true, .same = true},
      {.href = "http://H.EXAMPLE:8080/dav/Ordner/\xc3\x89t\xc3\xa9.txt", .resolves = true, .same = true},
      {.href = "/dav//Ordner/%C3%89t%C3%A9.txt", .resolves = true, .same = false},
      {.href = "/dav/Ordner/other file.txt", .resolves = true, .same = false},
      {.href = "https://h.example:8080/dav/Ordner/%C3%89t%C3%A9.txt", .resolves = false},
      {.href = "http://h.example/dav/Ordner/%C3%89t%C3%A9.txt", .resolves = false},
      {.href = "/dav/Ordner/../Ordner/%C3%89t%C3%A9.txt", .resolves = true, .same = true},
      {.href = "/dav/Ordner/a%2Fb", .resolves = true, .same = false},
      {.href = "  ", .resolves = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.href);
    core::URL got;
    ASSERT_EQ(ResolveHref(base, row.href, got), row.resolves);
    if (row.resolves) {
      EXPECT_EQ(SamePath(got, base), row.same);
    }
  }
  std::vector<std::string> segs;
  // "%zz" is no valid escape, and "%2e%2e" turns into ".." only when decoded, which is why the
  // check follows the decoding.
  EXPECT_FALSE(Segments("/a/%zz", segs));
  EXPECT_FALSE(Segments("/a/%2e%2e/b", segs));
  // segs still holds "a" from the failed call above, so finding it empty also proves that Segments
  // clears its output first.
  EXPECT_TRUE(Segments("//", segs));
  EXPECT_TRUE(segs.empty());
  EXPECT_TRUE(SegEqual({"\xcf\x83"}, {"\xcf\x82"}));  // sigma and final sigma fold alike
  // The two names have one byte and three bytes, so the comparison has to go by code points and
  // not by byte length.
  EXPECT_TRUE(SegEqual({"K"}, {"\xe2\x84\xaa"}));     // Kelvin sign
  // Dotted capital I and dotless i fold only in Turkic text; "ß" and "ss" only under full folding.
  struct FoldRow {
    std::string a, b;
    bool equal;
  };
  // Each pair is one name on either side, and the expected values are those of simple folding,
  // which maps one code point to one code point. "ß" therefore cannot equal the two letters "ss",
  // while the capital "ẞ" does equal "ß".
  const FoldRow folds[] = {
      {"\xc4\xb0", "i", false},          // İ
      {"\xc4\xb0", "I", false},
      {"\xc4\xb1", "i", false},          // ı
      {"\xc4\xb1", "I", false},
      {"\xc4\xb0", "\xc4\xb0", true},
      {"\xc3\x9f", "ss", false},         // ß
      {"\xe1\xba\x9e", "\xc3\x9f", true},  // ẞ
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // Été, éTÉ
  };
  for (const auto& f : folds) {
    SCOPED_TRACE(f.a + " " + f.b);
    EXPECT_EQ(SegEqual({f.a}, {f.b}), f.equal);
  }
  // Without the comparison of the counts, a collection would match everything below it.
  EXPECT_FALSE(SegEqual({"a"}, {"a", "b"}));
}

}  // namespace
}  // namespace dovrik::webdav
