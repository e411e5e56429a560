/*
 * Drives the JSON side of the importer with literal documents and compares the items, error
 * entries, line numbers and format that come back. Problems inside one element are looked up in
 * the result's errors, while a refusal of the whole input is read from the failed result of
 * ParseText. Cases that pass no format also run the guessing step, so they depend on sniff
 * choosing between json and session. The later cases build very large or cut-off documents to hold
 * the bounds on depth, members and items.
 */
#include <gtest/gtest.h>

#include "importer/internal/formats.h"
#include "importer/internal/importer_testing.h"

namespace dovrik::importer {
namespace {

const std::string kSha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string kMd5 = "d41d8cd98f00b204e9800998ecf8427e";

TEST(JSONList, ArrayOfStrings) {
  auto r = MustParse("[\"https://a.example/1\",\n \"https://a.example/2\"\n]", "json");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].line, 1);
  EXPECT_EQ(r.items[1].line, 2);
}

// No format is passed, so the guess must come out as json: the object has no "tasks" array. The
// list is still found under "Links", and "HREF" and "Out" serve as well as "href" and "filename".
TEST(JSONList, ListMemberOfAnyCase) {
  auto r = MustParse(R"({"title": "x", "Links": [
    {"href": "https://a.example/1", "filename": "one.bin"},
    {"HREF": "https://a.example/2", "Out": "two.bin"}
  ]})");
  EXPECT_EQ(r.format, "json");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "one.bin");
  EXPECT_EQ(r.items[1].name, "two.bin");
  EXPECT_EQ(r.items[1].line, 3);
}

// The "tasks" array makes the guess session instead of json, though Parse hands both formats to
// the same ParseJSON.
TEST(JSONList, Tasks) {
  auto r = MustParse(R"({"version": 1, "tasks": [
    {"url": "https://a.example/f", "name": "f.iso", "dir": "isos", "referer": "https://page.example/",
     "mirrors": ["https://b.example/f"],
     "options": {"checksum": {"algo": "sha1", "value": ")" +
                     kSha1 + R"("},
                 "headers": {"X-Token": "t", "Referer": "https://other.example/"}}}
  ]})");
  EXPECT_EQ(r.format, "session");
  // On a wrong count the message shows the first error, or the format when there is none, because
  // indexing an empty errors list would be undefined.
  ASSERT_EQ(r.items.size(), 1u) << (r.errors.empty() ? r.format : r.errors[0].error);
  const Item& item = r.items[0];
  EXPECT_EQ(item.name, "f.iso");
  EXPECT_EQ(item.dir, "isos");
  EXPECT_EQ(item.mirrors, (std::vector<std::string>{"https://b.example/f"}));
  ASSERT_TRUE(item.checksum);
  EXPECT_EQ(item.checksum->value, kSha1);
  // Two referers compete here: the task's own "referer" member wins over the Referer inside
  // options.headers, and it ends up as an ordinary header of the item.
  EXPECT_EQ(item.headers,
            (core::StringMap{{"Referer", "https://page.example/"}, {"X-Token", "t"}}));
}

TEST(JSONList, LoneObject) {
  auto r = MustParse("\n\n{\"url\": \"https://a.example/f\", \"sha1\": \"" + kSha1 +
                     "\", \"md5\": \"" + kMd5 + "\"}");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].line, 1);
  ASSERT_TRUE(r.items[0].checksum);
  EXPECT_EQ(r.items[0].checksum->algo, "sha1");
}

// Six elements give two items and four errors. The first yields both, since a bad checksum costs
// the sum but not the link; the blank string yields neither.
TEST(JSONList, ElementErrors) {
  auto r = MustParse(R"([
    {"url": "https://a.example/1", "checksum": 12},
    {"url": "https://a.example/2", "mirrors": "https://b.example/2"},
    42,
    {"name": "x"},
    "  ",
    {"url": "https://a.example/3", "checksum": "sha1:)" +
                         kSha1 + R"("}
  ])",
                     "json");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].checksum->value, kSha1);
  ASSERT_EQ(r.errors.size(), 4u);
  EXPECT_EQ(r.errors[0].error, "checksum ignored: unsupported value");
  EXPECT_EQ(r.errors[0].text, "https://a.example/1");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the message free.
  EXPECT_EQ(r.errors[1].error.rfind("invalid object: ", 0), 0u);
  EXPECT_EQ(r.errors[1].line, 3);
  EXPECT_EQ(r.errors[2].error, "unsupported element (expected a URL string or an object)");
  EXPECT_EQ(r.errors[2].text, "42");
  EXPECT_EQ(r.errors[3].error, "object has no url");
}

// A Latin-1 byte in one item (written by a tool that is not UTF-8 clean) spoils that item only,
// and the input is still seen as JSON when no format is given.
TEST(JSONList, AByteThatIsNotUTF8SpoilsOnlyItsItem) {
  struct Row {
    std::string name, error, input;
  } rows[] = {
      {"strings", "invalid string", "[\"https://a.example/1\",\n\"https://a.example/caf\xE9\",\n\"https://a.example/3\"]"},
      {"objects", "invalid object: text is not valid UTF-8",
       "{\"items\": [{\"url\": \"https://a.example/1\"},\n{\"url\": \"https://a.example/caf\xE9\"},\n"
       "{\"url\": \"https://a.example/3\"}]}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The empty format goes through sniff, which has to repair the text before it can accept it as
    // JSON; "json" skips that step. The outcome must be the same.
    for (std::string format : {"", "json"}) {
      SCOPED_TRACE("format " + format);
      auto r = MustParse(row.input, format);
      EXPECT_EQ(r.format, "json");
      ASSERT_EQ(r.items.size(), 2u) << r.format;
      EXPECT_EQ(r.items[0].url, "https://a.example/1");
      EXPECT_EQ(r.items[1].url, "https://a.example/3");
      EXPECT_EQ(r.items[1].line, 3);
      ASSERT_EQ(r.errors.size(), 1u);
      EXPECT_EQ(r.errors[0].line, 2);
      EXPECT_EQ(r.errors[0].error, row.error);
      // The reported text must itself be valid UTF-8 even though it quotes an entry that was not.
      EXPECT_TRUE(core::ValidUtf8(r.errors[0].text)) << r.errors[0].text;
    }
  }
  // Here the spoiled element is the whole document, and the result is still a success with no
  // items and one error, not a refusal.
  auto lone = MustParse("{\"url\": \"https://a.example/caf\xE9\"}");
  EXPECT_EQ(lone.format, "json");
  EXPECT_TRUE(lone.items.empty());
  ASSERT_EQ(lone.errors.size(), 1u);
  EXPECT_EQ(lone.errors[0].error, "invalid object: text is not valid UTF-8");
}

TEST(JSONList, WholeInputRefusals) {
  struct Row {
    std::string in, prefix;
  } rows[] = {
      {"[\"https://a.example/1\", \"https://a.example/2\"", "file: invalid JSON: "},
      {"[\"https://a.example/1\",", "file: invalid JSON: "},
      {"[1,2,3,4,\n\n tru]", "file: invalid JSON at line 3: "},
      {"[1 2]", "file: invalid JSON: "},
      {"\"https://a.example/\"", "file: JSON input must be an array or an object"},
      {"nope", "file: invalid JSON: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto r = ParseText(row.in, "json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, row.prefix.size()), row.prefix) << r.error().Message();
  }
  // Blank input is an empty list even when JSON was asked for by name, whereas "nope" above is
  // refused.
  auto blank = ParseText(" \n\t ", "json");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->items.empty());
}

// Builds an object of n distinct members: 2 gives {"m0":1,"m1":1} and 0 gives {}.
std::string Members(size_t n) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
  return out + "}";
}

// Deep and wide documents: nesting past the bound is refused, in a list element and in the
// document itself; long lists and wide side objects are read in one pass.
TEST(JSONList, DeepAndWideDocuments) {
  // One link is reused throughout. At the bound, the outer array and 511 inner ones make 512
  // levels and are still read. For the wide link object, substr(1) drops the opening brace of
  // Members so that its members and closing brace complete the object begun with "url".
  const std::string link = "\"https://a.example/f\"";
  struct Case {
    const char* name;
    std::string in;
    std::string refusal;  // empty: read, with items links
    size_t items = 0;
  } cases[] = {
      {"an element nested 100,000 deep", "[" + Repeated("[", 100'000) + Repeated("]", 100'000) + "]",
       "exceeded max depth"},
      {"a side member nested 100,000 deep",
       "{\"x\":" + Repeated("{\"a\":", 100'000) + "1" + Repeated("}", 100'000) + "}",
       "exceeded max depth"},
      {"an element at the bound", "[" + link + "," + Repeated("[", 511) + Repeated("]", 511) + "]", "",
       1},
      {"200,000 links", "[" + Repeated(link + ",", 199'999) + link + "]", "", 200'000},
      {"a side object of 100,000 members", "{\"links\":[" + link + "],\"side\":" + Members(100'000) + "}",
       "", 1},
      {"a link object of 100,000 members",
       "[{\"url\":" + link + "," + Members(100'000).substr(1) + "]", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The item limit is raised well above 200,000 so that it cannot be what ends the long list.
    auto r = ParseText(c.in, "json", {.max_items = 1'000'000});
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.refusal), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // The long list repeats one URL, so it shows up as one item and 199,999 duplicates; the sum
    // proves that each link was read.
    EXPECT_EQ(r->items.size() + static_cast<size_t>(r->duplicates), c.items);
  }
  // A whole document read as one tree (an import request's body, a session) is bounded in both
  // depth and members of an object.
  EXPECT_EQ(FirstJSONValue(Repeated("[", 100'000)).error(), "exceeded max depth");
  EXPECT_EQ(FirstJSONValue(Members(100'000)).error(), "an object has more than 4096 members");
  // The member bound is inclusive: exactly 4096 members still parse.
  ASSERT_TRUE(FirstJSONValue(Members(4096)));
  EXPECT_EQ(FirstJSONValue(Members(4096))->size(), 4096u);
}

TEST(JSONList, LimitReachedStillReadsToTheEnd) {
  auto r = MustParse(R"(["https://a.example/1", "https://a.example/2", "https://a.example/3"])",
                     "json", {.max_items = 1});
  EXPECT_EQ(r.items.size(), 1u);
  EXPECT_TRUE(r.truncated);
  // The limit of 1 is already passed at the second string, yet the broken "tru" behind it must
  // still fail the input.
  auto bad =
      ParseText(R"(["https://a.example/1", "https://a.example/2", tru])", "json", {.max_items = 1});
  ASSERT_FALSE(bad);
}

// A cut array fails whole; a cut never crashes or imports part of the list silently.
TEST(JSONList, EveryTruncation) {
  std::string doc = R"({"note": "a, [b] {c}", "items": [
  "https://a.example/1",
  {"url": "https://a.example/2", "headers": {"X-A": "\"q\""}},
  ["nested"]
], "after": 1})";
  // Every prefix is parsed, so a crash at any cut shows up here even where nothing is asserted.
  // The brackets and braces inside "note" and the escaped quotes in the header check that string
  // content is not taken for structure.
  for (size_t n = 0; n < doc.size(); ++n) {
    std::string cut = doc.substr(0, n);
    auto r = ParseText(cut, "json");
    size_t closed = doc.find("\n]");
    // The opening bracket is 9 characters into the searched text, so the condition starts once the
    // cut includes it and holds until the newline before the closing bracket. Outside that range
    // either outcome is allowed.
    if (n > doc.find("\"items\": [") + 9 && n <= closed) {
      EXPECT_FALSE(r) << cut;
    }
  }
  auto full = MustParse(doc, "json");
  // The complete document is the counterpart: two links, and one error for the nested array.
  EXPECT_EQ(full.items.size(), 2u);
  EXPECT_EQ(full.errors.size(), 1u);
}

}  // namespace
}  // namespace dovrik::importer
