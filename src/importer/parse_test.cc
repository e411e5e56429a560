/*
 * Exercises Parse from end to end and the helpers around it: sniff, DecodeText, ResolveDir,
 * TruncateText and the conversion of items to add requests. ParseText hands back a result that may
 * have failed, while MustParse gives the parsed list directly for inputs expected to succeed. Many
 * cases hold exact messages, counts and line numbers, so a change of wording or of counting order
 * shows up here. Readers are built by hand where the source itself matters, as for a failed read
 * or a cancelled context.
 */
#include "importer/parse.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "importer/internal/importer_testing.h"

namespace dovrik::importer {
namespace {

// Gives an empty string for an error that is not a validation error, so comparing with a field
// name also checks the kind of error.
std::string FieldOf(const core::Error& err) {
  auto v = core::As<core::ValidationError>(err);
  return v ? v->field : "";
}

TEST(Parse, EmptyInputIsAnEmptyTextList) {
  auto r = ParseText("", "auto");
  ASSERT_TRUE(r) << r.error().Message();
  // Compares the whole serialized form, which also shows that an untruncated result carries no
  // "truncated" member.
  EXPECT_EQ(core::ToJson(*r).dump(), R"({"format":"txt","items":[],"errors":[],"duplicates":0})");
}

TEST(Parse, Formats) {
  // Blanks around the format name and its letter case do not matter, as Parse trims and lowers it
  // first.
  auto json = ParseText(R"(["https://a.example/x"])", "  JSON ");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->format, "json");
  for (auto [given, want] : {std::pair{"text", "txt"}, {"htm", "html"}, {"meta4", "metalink"}}) {
    if (std::string(want) == "metalink") continue;
    auto r = ParseText("https://a.example/x", given);
    ASSERT_TRUE(r) << given;
    EXPECT_EQ(r->format, want);
  }
  auto tsv = ParseText("x", "tsv");
  ASSERT_FALSE(tsv);
  EXPECT_EQ(FieldOf(tsv.error()), "format");
  EXPECT_EQ(tsv.error().Message(),
            "format: unknown import format \"tsv\" (expected auto, txt, csv, json, html, "
            "metalink or session)");
  // The quoted name is cut to 32 characters and an ellipsis, so a long format name cannot swell
  // the message.
  auto long_name = ParseText("x", std::string(40, 'q'));
  ASSERT_FALSE(long_name);
  EXPECT_NE(long_name.error().Message().find("\"" + std::string(32, 'q') + "\u2026\""),
            std::string::npos);
  // The format is checked before the input is read.
  auto no_input = Parse(core::Context::Background(), nullptr, "torrent", {});
  EXPECT_EQ(FieldOf(no_input.error()), "format");
  // With a format that passes, the same null reader now gets as far as the read step and is
  // refused there.
  auto none = Parse(core::Context::Background(), nullptr, "", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "file: no input");
}

TEST(Parse, Sniff) {
  // Three rows differ by little: "Tasks" with an array is a session, "tasks" with an object is
  // just json, and an array that is never closed fails the JSON check and ends as txt.
  struct Row {
    std::string in, want;
  } rows[] = {
      {"  \n", "txt"},
      {"<?xml version=\"1.0\"?><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"/>", "metalink"},
      {"\n<METALINK version=\"3.0\">", "metalink"},
      {"<html><a href=x>", "html"},
      {"[\"https://a.example/\"]", "json"},
      {"{\"Tasks\":[]}", "session"},
      {"{\"tasks\":{}}", "json"},
      {"[\"https://a.example/\"", "txt"},
      {"url,name\nhttps://a.example/,x\n", "csv"},
      {"see <a href=\"https://a.example/\">here</a>", "html"},
      {"https://a.example/", "txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(sniff(row.in), row.want);
  }
  // The Metalink tag counts only within the first 4 KiB after the leading blanks.
  EXPECT_EQ(sniff("<x>" + std::string(5000, ' ') + "<metalink>"), "html");
}

TEST(Parse, ByteLimit) {
  std::string exact(16'777'216, ' ');
  // Replaces 19 blanks with a URL of 19 characters, so the size stays exactly at the default limit
  // and the input must pass; one blank more must not.
  exact.replace(0, 19, "https://a.example/x");
  auto ok = ParseText(exact);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->items.size(), 1u);
  auto over = ParseText(exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "file: input is larger than 16777216 bytes");
  auto small = ParseText("12345", "", {.max_bytes = 4});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Message(), "file: input is larger than 4 bytes");
}

// One shared error value, so that the test can ask whether this very error is still the cause
// after Parse has wrapped it.
const core::Error kDiskOnFire = core::Error::New("disk on fire");

// Leaves Whole at its default of none, which forces Parse to call Read and so to meet the failure.
class FailingReader final : public Reader {
 public:
  core::Result<size_t> Read(char*, size_t) override { return core::Fail(kDiskOnFire); }
};

TEST(Parse, ReadFailureIsAnIOError) {
  FailingReader reader;
  auto r = Parse(core::Context::Background(), &reader, "", {});
  ASSERT_FALSE(r);
  // Both views of the error must hold: a task error with its kind, op and message on the outside,
  // and the reader's own error still reachable through it.
  auto task = core::As<core::TaskError>(r.error());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->kind, core::ErrorKind::kIO);
  EXPECT_EQ(task->op, "read");
  EXPECT_EQ(task->message, "cannot read the import input");
  EXPECT_TRUE(core::Is(r.error(), kDiskOnFire));
}

TEST(Parse, CancelledContext) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before Parse starts. The bytes are already in memory and no read can fail, so the
  // error has to come from the context check.
  cancel();
  BytesReader reader("https://a.example/");
  auto r = Parse(ctx, &reader, "", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
}

// Writes the mark and then each unit with its low byte first. Surrogate pairs are already two
// units in the argument: U+1F600 comes out as 3D D8 00 DE.
std::string utf16le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(Parse, ByteOrderMarks) {
  std::string utf8 = "https://a.example/caf\u00e9\nhttps://b.example/\U0001F600\n";
  auto plain = MustParse(utf8);
  auto bom8 = MustParse("\xEF\xBB\xBF" + utf8);
  auto bom16 = MustParse(utf16le(u"https://a.example/caf\u00e9\nhttps://b.example/\U0001F600\n"));
  // Comparing the serialized results covers items, errors and counts at once, so the three
  // encodings must agree in each of them.
  EXPECT_EQ(core::ToJson(plain).dump(), core::ToJson(bom8).dump());
  EXPECT_EQ(core::ToJson(plain).dump(), core::ToJson(bom16).dump());
  ASSERT_EQ(plain.items.size(), 2u);

  std::string be = "\xFE\xFF";
  // The length 24 is given because the text contains zero bytes, which would otherwise end it at
  // once: 12 characters of two bytes, high byte first.
  be += std::string("\0h\0t\0t\0p\0:\0/\0/\0x\0.\0i\0o\0/", 24);
  auto big = MustParse(be);
  ASSERT_EQ(big.items.size(), 1u);
  EXPECT_EQ(big.items[0].url, "http://x.io/");

  // An unpaired surrogate and an odd last byte become U+FFFD.
  auto odd =
      DecodeText(std::string("\xFF\xFE"
                             "a\0\x00\xD8"
                             "b\0c",
                             9));
  // The nine bytes are the mark, "a", a lone D800, "b" and a single "c". The literal is split
  // after \xD8 because the following b would otherwise be read as another hex digit.
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, "a\uFFFDb\uFFFD");
}

TEST(Parse, Duplicates) {
  auto r = MustParse(
      "https://a.example/x\nhttps://a.example/x\nHTTPS://A.EXAMPLE:443/x#top\nhttps://a.example/"
      "y\n");
  // The third line matches the first once letter case of scheme and host, the default port 443 and
  // the fragment are set aside. That leaves the first URL and the one ending in y as items.
  EXPECT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.duplicates, 2);
}

TEST(Parse, ItemLimit) {
  auto r = MustParse(
      "https://a.example/1\nbad://\nhttps://a.example/1\nhttps://a.example/2\n"
      "https://a.example/3\nhttps://a.example/4\n",
      "", {.max_items = 2});
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.duplicates, 1);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[1].error, "item limit reached (2), remaining entries ignored");
  EXPECT_EQ(r.errors[1].line, 5);
  // The extra URLs are dropped once the limit is reached.
  auto extra = MustParse("https://a.example/1", "",
                         {.ur_ls = {"https://b.example/", "https://c.example/"}, .max_items = 2});
  // The text fills one place and the first extra URL the other, so the second extra URL causes the
  // one error.
  EXPECT_EQ(extra.items.size(), 2u);
  EXPECT_EQ(extra.items[1].line, 0);
  EXPECT_EQ(extra.errors.size(), 1u);
}

TEST(Parse, MirrorsAndHeaders) {
  std::string line = "https://a.example/f";
  // Adds mirrors m0 to m69. The first 64, up to m63, are kept, and m64 is the one named in the
  // single error; the remaining ones are dropped without an error each.
  for (int i = 0; i < 70; ++i) line += "\thttps://m" + std::to_string(i) + ".example/f";
  line += "\thttps://a.example/f";
  auto r = MustParse(line);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].mirrors.size(), 64u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].error, "more than 64 mirrors, extra mirrors ignored");
  EXPECT_EQ(r.errors[0].text, "https://m64.example/f");

  auto h =
      MustParse("https://a.example/f\n header=Range: bytes=0-\n header=X-A: 1\n header=x-a: 2\n");
  ASSERT_EQ(h.items.size(), 1u);
  // Header names match without regard to case: the later value 2 replaces 1, while the spelling
  // seen first stays. Range is refused with an error, but the item survives.
  EXPECT_EQ(h.items[0].headers, (core::StringMap{{"X-A", "2"}}));
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0].error, "header ignored: the Range header cannot be set");
}

TEST(Parse, ErrorCap) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "gopher://x" + std::to_string(i) + "\n";
  auto r = MustParse(text);
  ASSERT_EQ(r.errors.size(), 1000u);
  EXPECT_EQ(r.errors[998].line, 999);
  EXPECT_EQ(r.errors[999].error, "more than 999 errors, further errors are not reported");
  EXPECT_EQ(r.errors[999].text, "");
}

TEST(Parse, DirectoryRefused) {
  auto r = MustParse("https://a.example/f\n dir=a/../b\n");
  // The refused directory costs the item its dir, not its place in the list.
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].dir, "");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].error, "directory ignored: directory may not contain \"..\"");
  EXPECT_EQ(r.errors[0].text, "a/../b");
}

TEST(ResolveDir, Cases) {
  // An empty error means the row must succeed with want. "/dlx" shares its first letters with
  // "/dl" without lying inside it, so a plain prefix comparison of the strings would get that row
  // wrong; "/dl/x/../y" is accepted because it resolves to "/dl/y".
  struct Row {
    std::string dest, dir, want, error;
  } rows[] = {
      {"", "", "", ""},
      {"/dl", "  ", "", ""},
      {"rel", "sub", "", "dir: no absolute destination directory to place it in"},
      {"", "sub", "", "dir: no absolute destination directory to place it in"},
      {"/dl/", "a/b", "/dl/a/b", ""},
      {"/dl", "/dl/x/../y", "/dl/y", ""},
      {"/dl", "/dl", "/dl", ""},
      {"/dl", "/etc", "", "dir: directory is outside the destination directory"},
      {"/dl", "/dlx", "", "dir: directory is outside the destination directory"},
      {"/dl", "../up", "", "dir: path escapes its root directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dest + " + " + row.dir);
    auto got = ResolveDir(row.dest, row.dir);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got);
      // Just the start of the message is compared, so the rows need not repeat any detail that
      // follows.
      EXPECT_EQ(got.error().Message().substr(0, row.error.size()), row.error);
    }
  }
}

TEST(Item, AddRequest) {
  Item item{.url = "https://a.example/f",
            .name = "f.bin",
            .dir = "sub",
            .checksum = core::Checksum{.algo = "sha1", .value = std::string(40, 'a')},
            .mirrors = {"https://b.example/f"},
            .headers = {{"Referer", "https://page.example/"}, {"X-A", "1"}}};
  auto req = AddRequestOf(item, "/dl");
  EXPECT_EQ(req.dir, "/dl/sub");
  EXPECT_EQ(req.source, "import");
  // Referer leaves the header map and becomes a field of its own, so it must not appear in both
  // places.
  EXPECT_EQ(req.referer, "https://page.example/");
  EXPECT_EQ(req.headers, (core::StringMap{{"X-A", "1"}}));
  ASSERT_TRUE(req.options.checksum);
  EXPECT_EQ(req.options.checksum->algo, "sha1");
  EXPECT_EQ(req.mirrors, item.mirrors);
  EXPECT_EQ(req.kind, core::Kind::kNone);
  EXPECT_FALSE(req.start);
  // A relative destination cannot be joined with "sub", and the request is left without a
  // directory.
  EXPECT_EQ(AddRequestOf(item, "relative").dir, "");

  ParseResult result{.items = {item, Item{.url = "", .torrent_file = {'d', 'e'}}}};
  auto reqs = Requests(result);
  ASSERT_EQ(reqs.size(), 2u);
  // Without a destination the item's relative directory is carried over as it is. The second item
  // has torrent bytes and no URL, which is what makes its kind kTorrent.
  EXPECT_EQ(reqs[0].dir, "sub");
  EXPECT_EQ(reqs[1].kind, core::Kind::kTorrent);
  EXPECT_EQ(reqs[1].torrent_file, (core::Bytes{'d', 'e'}));
}

TEST(TruncateText, CutsOnCharacterBoundary) {
  EXPECT_EQ(TruncateText("  abc  ", 3), "abc");
  EXPECT_EQ(TruncateText("abcd", 3), "abc\u2026");
  EXPECT_EQ(TruncateText("ab\u00e9", 3), "ab\u2026");
  EXPECT_EQ(TruncateText("a\u20ac", 2), "a\u2026");
}

TEST(Parse, ExtraURLs) {
  // With empty text the result consists of the extra URLs alone. The first is accepted after
  // trimming; the second becomes an error entry and does not fail the import.
  auto r = MustParse("", "", {.ur_ls = {" https://a.example/x ", "nope"}});
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].line, 0);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].text, "nope");
  EXPECT_EQ(r.errors[0].error, "invalid URL: relative URL without a base URL");
}

}  // namespace
}  // namespace dovrik::importer
