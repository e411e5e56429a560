/*
 * Tests the JSON layer from both sides: records to trees and text, and text back to records. Small
 * records whose Fields lists their members, and a Task filled by TaskWithEveryMember, serve as
 * samples. The tree path (ToJson with DumpJson, ParseJson with FromJson) is checked against
 * literal texts and the library's own parser. It is then the reference for the direct path, where
 * JsonText must write the same bytes and FromJsonText must give the same values and the same error
 * messages.
 */
#include "core/json.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/chars.h"
#include "core/json_builder.h"
#include "core/requests.h"
#include "core/task.h"

namespace dovrik::core {
namespace {

// The nested sample: algo is written even when empty, n is left out at zero, so Inner{"sha256", 0}
// encodes as {"algo":"sha256"}.
struct Inner {
  std::string algo;
  int64_t n = 0;
  template <class V>
  void Fields(V& v) {
    v("algo", algo);
    v("n", n, kOmitEmpty);
  }
};

// The order of the v calls in Fields is the order of the members in the text. Only name and flag
// lack kOmitEmpty, so they alone remain when nothing is set.
struct Outer {
  std::string name;
  std::vector<std::string> tags;
  // Tells two states apart that a bare vector cannot: no value, from a missing or null member, and
  // a present list with no items, written as [].
  std::optional<std::vector<std::string>> patch_tags;
  std::map<std::string, Inner> by_name;
  // JSON member names are strings, so the integer keys are written as text and must parse back as
  // integers.
  std::map<int64_t, int> by_index;
  std::optional<Inner> inner;
  // Carried as base64 text: the bytes 'h' and 'i' become "aGk=".
  Bytes blob;
  bool flag = false;
  double ratio = 0;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("tags", tags, kOmitEmpty);
    v("patchTags", patch_tags, kOmitEmpty);
    v("byName", by_name, kOmitEmpty);
    v("byIndex", by_index, kOmitEmpty);
    v("inner", inner, kOmitEmpty);
    v("blob", blob, kOmitEmpty);
    v("flag", flag);
    v("ratio", ratio, kOmitEmpty);
  }
};

TEST(Json, EncodesInDeclaredOrderAndOmitsEmptyMembers) {
  Outer o;
  o.name = "x";
  EXPECT_EQ(DumpJson(ToJson(o)), R"({"name":"x","flag":false})");
  o.patch_tags = std::vector<std::string>{};  // present but empty is not "no value"
  // The map iterates 2 before 10, yet the expected text has "10" before "2": the members go out in
  // the order of their keys as text.
  o.by_index = {{10, 1}, {2, 2}};
  o.blob = {'h', 'i'};
  o.inner = Inner{"sha256", 0};
  EXPECT_EQ(DumpJson(ToJson(o)),
            R"({"name":"x","patchTags":[],"byIndex":{"10":1,"2":2},"inner":{"algo":"sha256"},)"
            R"("blob":"aGk=","flag":false})");
}

TEST(Json, RoundTripAndAbsentVersusEmpty) {
  auto parsed = ParseJson(
      R"({"name":"n","tags":["a","b"],"patchTags":[],"byName":{"k":{"algo":"md5","n":3}},)"
      R"("byIndex":{"7":4},"blob":"aGk=","flag":true,"ratio":1.5})");
  ASSERT_TRUE(parsed);
  auto o = FromJson<Outer>(*parsed);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(o->patch_tags.has_value());
  EXPECT_TRUE(o->patch_tags->empty());
  EXPECT_EQ(o->by_name["k"].n, 3);
  EXPECT_EQ(o->by_index.at(7), 4);
  EXPECT_EQ(o->blob, (Bytes{'h', 'i'}));
  // Encoding the record again must give the parsed tree, which catches a member that was read
  // wrongly or dropped without an expectation of its own above.
  EXPECT_EQ(ToJson(*o), *parsed);

  // A null counts as no value for an optional member; the [] above counts as an empty list.
  auto absent = FromJson<Outer>(*ParseJson(R"({"name":"n","patchTags":null})"));
  ASSERT_TRUE(absent.has_value()) << absent.error().Message();
  EXPECT_FALSE(absent->patch_tags.has_value());
}

// Members in another order than the fields, or missing between others, decode as in order.
TEST(Json, MembersInAnyOrderDecodeTheSame) {
  for (const char* text : {
           R"({"name":"n","tags":["a"],"flag":true,"ratio":1.5})",
           R"({"ratio":1.5,"flag":true,"tags":["a"],"name":"n"})",
           R"({"flag":true,"name":"n","ratio":1.5,"tags":["a"]})",
       }) {
    SCOPED_TRACE(text);
    auto o = FromJson<Outer>(*ParseJson(text));
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_EQ(o->name, "n");
    EXPECT_EQ(o->tags, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(o->flag);
    EXPECT_EQ(o->ratio, 1.5);
  }
}

// The path is built from the way down: a dot before a record's member, [1] for a list item, ["k"]
// for a map key, and "body" when the root itself is at fault. The expected messages are compared
// whole, so a change of wording shows here.
TEST(Json, DecodeErrorsNameTheMemberPath) {
  struct Row {
    std::string_view input;
    std::string_view message;
  } rows[] = {
      {R"({"name":5})", "name: expected string, got number"},
      {R"({"tags":["a",1]})", "tags[1]: expected string, got number"},
      {R"({"byName":{"k":{"algo":"a","n":"3"}}})",
       R"(byName["k"].n: expected integer, got string)"},
      {R"({"byName":{"k":{"algo":"a","n":1.5}}})",
       R"(byName["k"].n: expected integer, got number)"},
      {R"({"byIndex":{"x":1}})", R"(byIndex["x"]: key must be an integer)"},
      {R"({"blob":"***"})", "blob: illegal base64 data: length is not a multiple of 4"},
      {R"([1])", "body: expected object, got array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto o = FromJson<Outer>(*ParseJson(row.input));
    ASSERT_FALSE(o.has_value());
    // Callers can tell bad input from other failures by the error's type, so the type is checked
    // along with the message.
    EXPECT_NE(As<ValidationError>(o.error()), nullptr);
    EXPECT_EQ(o.error().Message(), row.message);
  }
}

TEST(Json, StrictDecodingRefusesUnknownMembersAtAnyDepth) {
  auto top = *ParseJson(R"({"name":"n","extra":1})");
  // Without strict, an unknown member is passed over; the same tree is refused once strict is set.
  EXPECT_TRUE(FromJson<Outer>(top).has_value());
  auto strict = FromJson<Outer>(top, {.strict = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), "extra: unknown field");
  auto nested =
      FromJson<Outer>(*ParseJson(R"({"inner":{"algo":"a","bogus":true}})"), {.strict = true});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), "inner.bogus: unknown field");
}

TEST(Json, ParseAndDumpEdges) {
  EXPECT_FALSE(ParseJson("{\"a\":1} trailing"));
  EXPECT_FALSE(ParseJson(""));
  // The largest int64_t has no exact double, so it comes through unchanged only if the parser
  // keeps it as an integer.
  auto big = ParseJson("9223372036854775807");
  ASSERT_TRUE(big);
  auto v = FromJson<int64_t>(*big);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, INT64_MAX);
  // A value too wide for the target type is an error, not a truncated number.
  auto small = FromJson<int32_t>(*big);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().Message(), "body: number 9223372036854775807 out of range");
  // Invalid UTF-8 never throws; <, > and & stay as they are.
  EXPECT_EQ(DumpJson(Json(std::string("a<b>&\xff"))), "\"a<b>&\xef\xbf\xbd\"");
}

TEST(Json, ADocumentCutAtAnyByteIsAnErrorNeverAPartialTree) {
  const std::string doc =
      R"({"name":"caf\u00e9 \"x\"","parts":[1,-2.5e3,{"ok":true,"n":null}],"u":"\ud83d\ude00"})";
  // The whole text has to parse first; otherwise the failures below would prove nothing about the
  // cuts.
  ASSERT_TRUE(ParseJson(doc));
  // The text is one object, so no shorter beginning of it is complete. A bare number would not
  // serve: 12 cut after one byte is still a valid 1. The cuts also fall inside escapes, a
  // surrogate pair, a number and the literals.
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    SCOPED_TRACE(doc.substr(0, cut));
    auto got = ParseJson(std::string_view(doc).substr(0, cut));
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Message().empty());
  }
}

// The tree is the one Json's own parser builds: member order, a repeated name keeping its first
// place and its last value, in small objects and in those large enough for the index.
TEST(Json, ParseJsonBuildsWhatTheLibraryBuilds) {
  std::string wide = "{";
  // The names repeat after 25, so m0 to m14 come twice: m0 is given 0 and later 25, and must stay
  // the first member with the value 25.
  for (int i = 0; i < 40; ++i) wide += fmt::format("\"m{}\":{},", i % 25, i);
  wide += "\"z\":[{\"b\":1,\"a\":2,\"b\":3},[],{}]}";
  const std::string docs[] = {
      R"({"b":1,"a":2,"b":3})",
      R"([1,"x",null,true,-2.5,18446744073709551615,{"k":{"k":[{}]}}])",
      R"("text")",
      wide,
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    auto got = ParseJson(doc);
    ASSERT_TRUE(got) << got.error().Message();
    Json want = Json::parse(doc);
    EXPECT_EQ(*got, want);
    // The dumped text is compared as well, since it shows the order of the members.
    EXPECT_EQ(got->dump(), want.dump());
  }
  // One level more than the limit given to the builder below. ParseJson takes the same text, so
  // the limit of 1000 is that builder's, not one ParseJson applies.
  std::string deep(1001, '[');
  deep += std::string(1001, ']');
  Json out;
  JsonTreeBuilder limited(out, 1000);
  // The builder stops the parse by its return value, so sax_parse gives false although the
  // brackets balance; the reason is then read from message().
  EXPECT_FALSE(Json::sax_parse(deep, &limited, Json::input_format_t::json, true));
  EXPECT_EQ(limited.message(), "nesting deeper than 1000 levels");
  EXPECT_TRUE(ParseJson(deep));
  auto bad = ParseJson(R"({"a":})");
  ASSERT_FALSE(bad);
  // The brace that stands where a value should is the sixth character. Only the start of the
  // message is compared, which leaves the rest of its wording free.
  EXPECT_TRUE(bad.error().Message().starts_with("parse error at line 1, column 6")) << bad.error().Message();
}

// Json's own parser searches an object for every member it adds: 160,000 members took tens of
// seconds. The bound is generous: it tells linear from quadratic, not one machine from another.
TEST(Json, AnObjectOfManyMembersParsesInLinearTime) {
  std::string doc = "{";
  for (int i = 0; i < 160'000; ++i) doc += fmt::format("\"k{}\":{},", i, i);
  // Names the first member again, so that a duplicate has to be found among 160,000: the size must
  // not grow, k0 must stay first, and its value must become -1.
  doc += "\"k0\":-1}";
  // Measures the processor time of this thread, not time on the clock, so other work on the
  // machine counts for little.
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto parsed = ParseJson(doc);
  ::getrusage(RUSAGE_THREAD, &after);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 160'000u);
  EXPECT_EQ(parsed->begin().key(), "k0");
  EXPECT_EQ((*parsed)["k0"], -1);
  auto cpu = [](const rusage& r) {
    // User time only, in seconds; tv_usec holds millionths.
    return static_cast<double>(r.ru_utime.tv_sec) + r.ru_utime.tv_usec / 1e6;
  };
  EXPECT_LT(cpu(after) - cpu(before), 2.0);
}

// Every kind of member the text writer has its own branch for.
struct EveryKind {
  Json value;
  RawJson raw;
  // absent_list is left as default-built in both tests that use this record, while present_list is
  // given a value, so List is written in both of its states.
  List<std::string> absent_list;
  List<int> present_list;
  std::optional<Inner> none;
  std::shared_ptr<const Inner> shared;
  std::map<int64_t, std::string> by_number;
  std::map<std::string, std::vector<int>> by_text;
  std::map<std::string, int> no_members;
  Status status = Status::kQueued;
  Kind kind = Kind::kNone;
  Time at{};
  std::optional<Time> maybe_at;
  Bytes blob;
  double ratio = 0;
  float single = 0;
  // The 8-bit integers are character types to C++; they must be written as numbers such as 255 and
  // -128, not as characters.
  uint8_t small = 0;
  int8_t negative = 0;
  uint64_t huge = 0;
  std::vector<Inner> records;
  // std::vector<bool> hands out proxy objects instead of bool references, so code that takes list
  // items by reference does not fit it.
  std::vector<bool> flags;
  template <class V>
  void Fields(V& v) {
    v("value", value);
    v("raw", raw);
    v("absentList", absent_list);
    v("presentList", present_list);
    v("none", none);
    v("shared", shared);
    v("byNumber", by_number);
    v("byText", by_text);
    v("noMembers", no_members);
    v("status", status);
    v("kind", kind);
    // The same field under a second name, so that one record takes it both with and without
    // kOmitEmpty.
    v("kindOmitted", kind, kOmitEmpty);
    v("at", at);
    v("maybeAt", maybe_at);
    v("blob", blob);
    v("ratio", ratio);
    v("single", single);
    v("small", small);
    v("negative", negative);
    v("huge", huge);
    v("records", records);
    v("flags", flags);
  }
};

// The smallest record: the braces must still be written though Fields visits nothing.
struct NoMembers {
  template <class V>
  void Fields(V&) {}
};

TEST(JsonText, WritesWhatDumpJsonWritesForEveryKindOfMember) {
  EveryKind e;
  // The default-built record comes first, for the branches of null, empty and zero values; the
  // assignments below then fill the members.
  EXPECT_EQ(JsonText(e), DumpJson(ToJson(e)));
  e.value = Json::parse(R"({"b":[1,2.5,null,"x\u0001"],"a":{}})");
  e.raw.text = R"({"z":1,"y":[true,false]})";
  e.present_list = List<int>::Empty();
  e.shared = std::make_shared<const Inner>(Inner{"md5", 3});
  e.by_number = {{10, "ten"}, {2, "two"}, {-1, "minus"}};
  // The keys need care as well as the values: one holds a quote to be escaped, one a character
  // beyond ASCII, and one has an empty list.
  e.by_text = {{"b", {}}, {"a\"", {1, 2}}, {"\xc3\xa9", {3}}};
  e.status = Status::kFailed;
  e.kind = Kind::kTorrent;
  e.at = *ParseRFC3339("2031-02-03T04:05:06.789Z");
  e.maybe_at = *ParseRFC3339("1999-12-31T23:59:59Z");
  e.blob = {0, 1, 2, 0xff};
  e.small = 255;
  e.negative = -128;
  e.huge = std::numeric_limits<uint64_t>::max();
  e.records = {Inner{"a", 0}, Inner{"", -5}};
  e.flags = {true, false};
  // Both zeros, values on either side of the switch to exponents, and the smallest and largest
  // doubles. JSON has no number for NaN or infinity; here it is only required that both writers
  // treat them alike.
  for (double ratio :
       {0.0, -0.0, 0.1, 1.5, -2.25, 1e21, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308,
        std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(ratio);
    e.ratio = ratio;
    e.single = static_cast<float>(ratio);
    EXPECT_EQ(JsonText(e), DumpJson(ToJson(e)));
  }
  EXPECT_EQ(JsonText(NoMembers{}), "{}");
  EXPECT_EQ(JsonText(std::vector<NoMembers>(2)), DumpJson(ToJson(std::vector<NoMembers>(2))));
  // This value has no positive counterpart in int64_t, so a writer that negated it before writing
  // the digits would overflow.
  EXPECT_EQ(JsonText(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

// Texts that must be escaped, kept or replaced, the broken UTF-8 as the library replaces it: every
// text of up to four bytes drawn from bytes at the edges of UTF-8's ranges, and every byte pair.
TEST(JsonText, EscapesAndReplacesTextsExactlyAsTheLibrary) {
  // Returns whether the texts agree, because EXPECT_EQ lets the test run on: the loops below stop
  // at the first mismatch instead of reporting thousands.
  auto same = [](const std::string& text) {
    EXPECT_EQ(JsonText(text), DumpJson(Json(text))) << HexLower(text);
    return JsonText(text) == DumpJson(Json(text));
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      if (!same(std::string{static_cast<char>(a), static_cast<char>(b)})) return;
    }
  }
  // The length is given because the first byte is NUL. The second byte after E0 must be at least
  // A0, after ED at most 9F, after F0 at least 90 and after F4 at most 8F, so 8F, 90, 9F and A0
  // lie on both sides of each limit. The four loops make 28^4 = 614,656 texts.
  const std::string edges(
      "\x00\x1f\x20\"\\\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1"
      "\xec\xed\xee\xef\xf0\xf1\xf3\xf4\xf5\xff",
      28);
  for (char a : edges) {
    for (char b : edges) {
      for (char c : edges) {
        for (char d : edges) {
          if (!same(std::string{a, b, c, d})) return;
        }
      }
    }
  }
  // Longer texts, where runs of plain bytes stand between the special ones. The NUL is added as a
  // character, since it would end the literal.
  for (const std::string& text : {std::string(), std::string("plain ascii / with slash <>&"),
                                  std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
                                  std::string("tab\tnl\ncr\rbs\bff\fnul") + '\0',
                                  std::string("\xe2\x80\xa8\xef\xbb\xbf")}) {
    same(text);
  }
}

// The sample for both the writer and the decoder tests. A member of Task that is not set here is
// compared only at its default value, so a new member should be given a value here too. Several
// strings hold quotes, control characters or bytes beyond ASCII on purpose.
Task TaskWithEveryMember() {
  Task t;
  t.id = "t-1";
  t.kind = Kind::kTorrent;
  t.url = "https://h\xc3\xa9llo.example/a b?\"q\"=\\1";
  t.mirrors = {"ftp://m/\x01", ""};
  // The byte FF is not valid UTF-8 and is written as U+FFFD, so this name does not survive a round
  // trip. The decoder tests therefore compare two decoded values with each other, never with this
  // Task.
  t.name = "na\xffme \xe2\x80\x8b";
  t.dir = "/d";
  t.path = "/d/p\n";
  t.files = {"a", "b"};
  t.size = 0;
  t.downloaded = 7;
  t.status = Status::kPaused;
  t.wait_reason = WaitReason::kRetry;
  t.phase = "verify";
  auto err = std::make_shared<TaskError>();
  err->kind = ErrorKind::kNetwork;
  err->code = 503;
  err->message = "bad \"gateway\"";
  err->op = "get";
  err->host = "h";
  err->retryable = true;
  err->retry_after_ms = 1500;
  err->at = *ParseRFC3339("2030-01-01T00:00:00.5Z");
  t.error = err;
  t.priority = 3;
  t.queue_id = "q";
  t.group_id = "g";
  t.depends_on = {"x", "y"};
  t.category = "Vid\xc3\xa9os";
  t.tags = {"confirm", "\t"};
  t.favorite = true;
  t.archived = true;
  t.source = "api";
  t.referer = "https://r/";
  t.page_url = "https://p/";
  t.options.connections = 4;
  t.options.max_connections = 8;
  t.options.speed_limit = 1000;
  t.options.headers = {{"X-B", "2"}, {"X-A", "1"}};
  t.options.user_agent = "ua";
  t.options.credential_id = "c";
  t.options.proxy = "socks5://p";
  t.options.checksum = Checksum{"sha256", "ab"};
  t.options.collision = CollisionPolicy::kSkip;
  t.options.rename_template = "{name}";
  t.options.post_actions = {PostAction{.type = PostActionType::kMove, .params = {{"to", "/x"}}},
                            PostAction{.type = PostActionType::kNotify}};
  t.options.no_segmentation = true;
  t.options.max_retries = 2;
  t.options.media = MediaOptions{
      .engine = "native", .max_height = 720, .subtitles = {"en"}, .embed_chapters = true};
  // The keys 10 and 2 sort differently as numbers and as text, which shows a writer that orders
  // them unlike the tree.
  t.options.torrent = TorrentOptions{.selected_files = {0, 2},
                                     .file_priorities = {{10, 1}, {2, 3}},
                                     .seed_ratio = 1.5,
                                     .sequential = true};
  t.options.plugin = "p";
  t.options.cookies_policy = "never";
  t.has_secrets = true;
  t.meta = {{"k", "v"}, {"", ""}};
  t.resumable = true;
  t.segments = {Segment{
      .index = 0, .start = 0, .end = 10, .done = 5, .active = true, .speed = 3, .source = "m"}};
  t.speed = 100;
  t.avg_speed = 90;
  t.eta = -1;
  t.connections = 2;
  auto torrent = std::make_shared<TorrentStatus>();
  torrent->info_hash = "ih";
  torrent->ratio = 0.333;
  torrent->files = {TaskFile{.index = 1, .path = "f", .size = 2, .selected = true}};
  t.torrent = torrent;
  t.sha256 = "00";
  t.warnings = {"w"};
  t.attempts = 1;
  t.active_seconds = 60;
  t.scheduled_at = *ParseRFC3339("2030-01-01T00:00:00Z");
  // Nine digits of fraction, so a writer that rounded the time more coarsely than the tree would
  // differ.
  t.created_at = *ParseRFC3339("2029-01-01T00:00:00.123456789Z");
  t.started_at = t.created_at;
  t.completed_at = std::nullopt;
  t.updated_at = *ParseRFC3339("2029-01-01T00:00:01Z");
  return t;
}

TEST(JsonText, ATaskWithEveryMemberAndAPageAsTheValueWouldBeDumped) {
  Task t = TaskWithEveryMember();
  Task bare;  // every omit-when-empty member left out, the empty options record kept
  // A bare task between two full ones shows that the commas are right and that nothing of one
  // record carries over into the next.
  TaskPage page{.tasks = {t, bare, t}, .total = 1234};
  EXPECT_EQ(JsonText(t), DumpJson(ToJson(t)));
  EXPECT_EQ(JsonText(bare), DumpJson(ToJson(bare)));
  EXPECT_EQ(JsonText(page), DumpJson(ToJson(page)));
  EXPECT_EQ(JsonText(TaskPage{}), R"({"tasks":[],"total":0})");
}

// The one-pass decoder must never take a text differently from the tree's: whatever it accepts
// decodes to the value the tree gives (what it refuses is decoded by the tree).
template <class T>
void ExpectSameDecoding(std::string_view text, bool fast_expected) {
  T fast{};
  JsonTokenizer r(text);
  // Drives the one-pass reader directly, without the fallback. The kEnd check is needed because
  // ReadText stops after the value and would accept "{}x".
  bool fast_ok = json_internal::ReadText(r, r.Next(), fast) && r.Next() == JsonToken::kEnd;
  auto j = ParseJson(text);
  // A parse error is wrapped as a failed Result<T>, so that syntax and decoding errors are
  // compared in the same way below.
  auto slow = j ? FromJson<T>(*j) : Result<T>(Fail(j.error()));
  // False claims nothing: the one pass may accept or refuse the text. True guards against a reader
  // that always falls back, which would give right results and go unnoticed.
  if (fast_expected) {
    EXPECT_TRUE(fast_ok) << text;
  }
  if (fast_ok) {
    ASSERT_TRUE(slow.has_value()) << "taken by the one pass only: " << text;
    // Values are compared through their text, so T needs no equality operator.
    EXPECT_EQ(JsonText(fast), JsonText(*slow)) << text;
  }
  // The public entry must match the tree in all three respects: whether it succeeds, the value,
  // and the message of the error.
  auto both = FromJsonText<T>(text);
  ASSERT_EQ(both.has_value(), slow.has_value()) << text;
  if (both) {
    EXPECT_EQ(JsonText(*both), JsonText(*slow)) << text;
  } else {
    EXPECT_EQ(both.error().Message(), slow.error().Message()) << text;
  }
}

// Every cut of the text and every byte of it replaced by one that changes its sense.
template <class T>
void ExpectSameDecodingOfBrokenCopies(const std::string& text) {
  for (size_t cut = 0; cut < text.size(); ++cut) ExpectSameDecoding<T>(text.substr(0, cut), false);
  for (size_t at = 0; at < text.size(); ++at) {
    // Twelve replacements: bytes that open, close or separate, parts of numbers, a space, a
    // control character that no string may hold as it is, and a UTF-8 continuation byte with no
    // lead.
    for (char c : std::string_view("\\\"0-e.,]} \x01\x80")) {
      std::string copy = text;
      copy[at] = c;
      ExpectSameDecoding<T>(copy, false);
      // One broken copy is enough to look into; without this a single fault could be reported for
      // thousands of copies.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(FromJsonText, DecodesEveryMemberOfATaskAsTheTreeDoes) {
  Task t = TaskWithEveryMember();
  std::string text = JsonText(t);
  ExpectSameDecoding<Task>(text, true);
  // With nearly nothing set, the text lacks the members left out when empty, and the one pass must
  // still take it without help from the tree.
  ExpectSameDecoding<Task>(JsonText(Task{}), true);
  ExpectSameDecoding<TaskPage>(JsonText(TaskPage{.tasks = {t, Task{}}, .total = 2}), true);
  ExpectSameDecodingOfBrokenCopies<Task>(text);
}

TEST(FromJsonText, TakesEveryFormTheTreeTakes) {
  EveryKind e;
  e.value = Json::parse(R"({"b":[1,2.5,null],"a":{}})");
  e.raw.text = R"({"z":1})";
  e.present_list = List<int>{1, 2};
  e.shared = std::make_shared<const Inner>(Inner{"md5", 3});
  e.by_number = {{10, "ten"}, {-1, "minus"}};
  e.by_text = {{"a", {1, 2}}};
  e.status = Status::kFailed;
  e.at = *ParseRFC3339("2031-02-03T04:05:06.789Z");
  e.blob = {0, 1, 2, 0xff};
  e.ratio = 0.1;
  e.single = 1.5;
  e.small = 255;
  e.negative = -128;
  e.huge = std::numeric_limits<uint64_t>::max();
  e.records = {Inner{"a", 0}, Inner{"", -5}};
  e.flags = {true, false};
  // The broken copies below are made from this text, so it first has to be one that the pass takes
  // by itself.
  ExpectSameDecoding<EveryKind>(JsonText(e), true);
  ExpectSameDecodingOfBrokenCopies<EveryKind>(JsonText(e));
  // Forms the writer never makes: white space, escapes, members out of order, unknown or given
  // twice, nulls, numbers at the edges of their types.
  const std::string_view texts[] = {
      " { \"ratio\" : 1 , \"small\" : 0 } ",
      R"({"records":[{"n":1,"algo":"\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\"}]})",
      R"({"records":[{"algo":"\ud83d"}]})",
      R"({"records":[{"algo":"\udc00"}]})",
      R"({"records":[{"algo":"\u00"}]})",
      R"({"records":[{"algo":"a\u0000b"}]})",
      R"({"unknown":{"deep":[1,{"x":"\u0041"},true,false,null,-1.5e-3]},"small":1})",
      R"({"unknown":01})",
      R"({"unknown":1.})",
      R"({"unknown":.5})",
      R"({"unknown":-})",
      R"({"unknown":+1})",
      R"({"unknown":1e})",
      R"({"unknown":tru})",
      R"({"small":1,"small":2})",
      R"({"records":[{"algo":"a","algo":"b"}]})",
      R"({"shared":null,"none":null,"maybeAt":null,"absentList":null,"value":null})",
      R"({"small":null,"status":null,"records":null})",
      R"({"small":256})",
      R"({"small":-1})",
      R"({"negative":-129})",
      R"({"negative":127})",
      R"({"huge":18446744073709551615})",
      R"({"huge":18446744073709551616})",
      R"({"ratio":18446744073709551616})",
      R"({"ratio":-9223372036854775809})",
      R"({"ratio":1e400})",
      R"({"ratio":1e-400})",
      R"({"ratio":-0})",
      R"({"ratio":-0.0})",
      R"({"ratio":2.2250738585072011e-308})",
      R"({"single":0.1})",
      R"({"small":1.0})",
      R"({"status":"nonsense"})",
      R"({"at":"2031-02-30T00:00:00Z"})",
      R"({"blob":"***"})",
      R"({"byNumber":{"x":"y"}})",
      R"({"byNumber":{"":"y"}})",
      R"({"byText":{"a":[1,"b"]}})",
      R"({"flags":[true,1]})",
      "{\"records\":[{\"algo\":\"\x7f\xc3\xa9\xed\x9f\xbf\xf4\x8f\xbf\xbf\"}]}",
      "{\"records\":[{\"algo\":\"\xed\xa0\x80\"}]}",
      "{\"records\":[{\"algo\":\"\t\"}]}",
      "\xef\xbb\xbf{}",
      "{}x",
      "[]",
      "",
  };
  // Some of these are valid and some are not, so only agreement with the tree is asked for. For
  // instance, 18446744073709551615 is the largest uint64_t and the value one above it no longer
  // fits, while 1e-400 is too small for a double and 1e400 too large.
  for (std::string_view text : texts) ExpectSameDecoding<EveryKind>(text, false);
  // Balanced and valid as JSON, but an array where the record needs an object, and nested 300
  // deep.
  ExpectSameDecoding<EveryKind>(std::string(300, '[') + std::string(300, ']'), false);
}

}  // namespace
}  // namespace dovrik::core
