#include "core/json_tokenizer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sized_input.h"

namespace dovrik::core {
namespace {

using testsupport::Repeated;

std::string_view FaultName(JsonFault f) {
  switch (f) {
    case JsonFault::kSyntax:
      return "syntax";
    case JsonFault::kEndOfInput:
      return "eof";
    case JsonFault::kTooDeep:
      return "deep";
    case JsonFault::kTrailing:
      return "trailing";
    default:
      return "none";
  }
}

// Every token of text as one line: "{", "}", "[", "]", "k:<name>", "s:<value>", "n:<literal>",
// "true", "false", "null", then "end" or "error <fault>@<offset> <context>".
std::string Trace(std::string_view text, const JsonTokenizerOptions& options = {}) {
  JsonTokenizer t(text, options);
  std::string out;
  for (size_t guard = 0; guard <= text.size() + 2; ++guard) {
    JsonToken token = t.Next();
    if (!out.empty()) out += ' ';
    switch (token) {
      case JsonToken::kBeginObject:
        out += '{';
        break;
      case JsonToken::kEndObject:
        out += '}';
        break;
      case JsonToken::kBeginArray:
        out += '[';
        break;
      case JsonToken::kEndArray:
        out += ']';
        break;
      case JsonToken::kKey:
        out += "k:" + std::string(t.text());
        break;
      case JsonToken::kString:
        out += "s:" + std::string(t.text());
        break;
      case JsonToken::kNumber:
        out += "n:" + std::string(t.raw());
        break;
      case JsonToken::kTrue:
      case JsonToken::kFalse:
      case JsonToken::kNull:
        out += t.raw();
        break;
      case JsonToken::kEnd:
        return out + "end";
      case JsonToken::kError:
        return out + "error " + std::string(FaultName(t.fault())) + "@" +
               std::to_string(t.error_offset()) +
               (t.context().empty() ? "" : " " + std::string(t.context()));
    }
  }
  return out + "no end";  // more tokens than bytes: a loop
}

TEST(JsonTokenizer, TokensAndFaults) {
  const JsonTokenizerOptions lenient{.replace_bad_utf8 = true, .replace_lone_surrogates = true};
  struct Row {
    const char* name;
    std::string text;
    std::string want;
    JsonTokenizerOptions options = {};
  } rows[] = {
      {"members in order with repeats", R"({"b":1,"a":[true,null],"b":"x"})",
       "{ k:b n:1 k:a [ true null ] k:b s:x } end"},
      {"white space anywhere", " \t\n{ \"a\" :\r[ ] , \"b\":{ } }\n ", "{ k:a [ ] k:b { } } end"},
      {"a scalar document", " -0.5e+3 ", "n:-0.5e+3 end"},
      {"empty", "", "error eof@0"},
      {"only white space", " \n", "error eof@2"},
      // Numbers keep their literal; a number ends at the first byte that cannot continue it.
      {"number forms", "[0,-0,10,1.25,1E-2,1e+9,123456789012345678901234567890]",
       "[ n:0 n:-0 n:10 n:1.25 n:1E-2 n:1e+9 n:123456789012345678901234567890 ] end"},
      {"a leading zero", "01", "n:0 error trailing@1 after top-level value"},
      {"a lone minus", "[-]", "[ error syntax@2 in numeric literal"},
      {"a minus before a letter", "-a", "error syntax@1 in numeric literal"},
      {"no digit after the point", "[1.e5]",
       "[ error syntax@3 after decimal point in numeric literal"},
      {"no digit in the exponent", "[1e+]", "[ error syntax@4 in exponent of numeric literal"},
      {"a plus sign", "+1", "error syntax@0 looking for beginning of value"},
      // Literals: a word cut by the end is a cut; a wrong one is reported at its first byte.
      {"a wrong literal", "[trux]", "[ error syntax@1 in literal"},
      {"a cut literal", "[fal", "[ error eof@4"},
      {"a literal run on", "[nullx]", "[ null error syntax@5 after array element"},
      // Strings.
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00"])",
       "[ s:\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ] end"},
      {"a bad escape", R"(["ab\x"])", "[ error syntax@5 in string escape code"},
      {"a bad \\u escape", R"(["\u12G4"])", "[ error syntax@4 in \\u hexadecimal character escape"},
      {"a \\u escape cut", R"(["\u12)", "[ error eof@6"},
      {"a backslash at the end", "[\"\\", "[ error eof@3"},
      {"a control byte", "[\"a\tb\"]", "[ error syntax@3 in string literal"},
      {"a lone high surrogate", R"(["x\ud800y"])",
       "[ error syntax@3 in \\u escape of half a surrogate pair"},
      {"a lone low surrogate", R"(["\udc00"])",
       "[ error syntax@2 in \\u escape of half a surrogate pair"},
      {"surrogates replaced", R"(["\ud800x","\udc00","\ud800\ud83d\ude00","\ud800\u0041"])",
       "[ s:\xef\xbf\xbdx s:\xef\xbf\xbd s:\xef\xbf\xbd\xf0\x9f\x98\x80 s:\xef\xbf\xbd"
       "A ] end",
       lenient},
      {"bytes that are not UTF-8", "[\"caf\xe9\"]", "[ error syntax@5 in string literal"},
      {"bytes that are not UTF-8 replaced, one each", "[\"caf\xe9\xe2\x82\",\"\xed\xa0\x80\"]",
       "[ s:caf\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd s:\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd ] end",
       lenient},
      // Structure.
      {"a missing comma", "[1 2]", "[ n:1 error syntax@3 after array element"},
      {"a missing colon", R"({"a" 1})", "{ k:a error syntax@5 after object key"},
      {"a missing comma between members", R"({"a":1 "b":2})",
       "{ k:a n:1 error syntax@7 after object key:value pair"},
      {"a name that is no string", "{1:2}",
       "{ error syntax@1 looking for beginning of object key string"},
      {"a comma before the brace", R"({"a":1,})",
       "{ k:a n:1 error syntax@7 looking for beginning of object key string"},
      {"a comma before the bracket", "[1,]", "[ n:1 error syntax@3 looking for beginning of value"},
      {"a bracket closing a brace", R"({"a":1])",
       "{ k:a n:1 error syntax@6 after object key:value pair"},
      {"trailing data", "{} {}", "{ } error trailing@3 after top-level value"},
      {"a cut object", R"({"a":)", "{ k:a error eof@5"},
      // Depth: a value of any kind inside more containers than the bound is refused before it is
      // read.
      {"at the bound", "[[1],{\"a\":[]}]", "[ [ n:1 ] { k:a [ ] } ] end", {.max_depth = 2}},
      {"a number past the bound", "[[[1]]]", "[ [ [ error deep@3", {.max_depth = 2}},
      {"an array past the bound", "[[[[]]]]", "[ [ [ error deep@3", {.max_depth = 2}},
      {"a bad byte past the bound", "[[[x", "[ [ [ error deep@3", {.max_depth = 2}},
      {"one value", "[1] [2]", "[ n:1 ] end", {.one_value = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Trace(row.text, row.options), row.want);
  }
}

TEST(JsonTokenizer, OffsetsAndRawText) {
  const std::string text = R"( {"k\u0041":[12.50,"a\"b"],"n":null} )";
  JsonTokenizer t(text);
  struct Want {
    JsonToken token;
    size_t offset;
    std::string raw;
    size_t depth;
  } want[] = {
      {JsonToken::kBeginObject, 1, "{", 1},     {JsonToken::kKey, 2, R"("k\u0041")", 1},
      {JsonToken::kBeginArray, 12, "[", 2},     {JsonToken::kNumber, 13, "12.50", 2},
      {JsonToken::kString, 19, R"("a\"b")", 2}, {JsonToken::kEndArray, 25, "]", 1},
      {JsonToken::kKey, 27, R"("n")", 1},       {JsonToken::kNull, 31, "null", 1},
      {JsonToken::kEndObject, 35, "}", 0},      {JsonToken::kEnd, 36, "", 0},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.raw);
    ASSERT_EQ(t.Next(), w.token);
    EXPECT_EQ(t.offset(), w.offset);
    if (w.token != JsonToken::kEnd) {
      EXPECT_EQ(t.raw(), w.raw);
    }
    EXPECT_EQ(t.depth(), w.depth);
  }
  EXPECT_EQ(t.Next(), JsonToken::kEnd);  // and again
  // A string without escapes is a view of the text itself; one with escapes is decoded.
  const std::string two = R"(["abc","a\nb"])";
  JsonTokenizer plain(two);
  plain.Next();
  ASSERT_EQ(plain.Next(), JsonToken::kString);
  EXPECT_TRUE(plain.verbatim());
  EXPECT_EQ(plain.text().data(), two.data() + 2);
  ASSERT_EQ(plain.Next(), JsonToken::kString);
  EXPECT_FALSE(plain.verbatim());
  EXPECT_EQ(plain.text(), "a\nb");
}

// A text cut at any byte is a cut, never a syntax error, a crash or a whole value.
TEST(JsonTokenizer, EveryTruncationIsEndOfInput) {
  const std::string doc =
      R"({"a":[1,-0.5e+3,"x\u00e9\ud83d\ude00\n",true,false,null],"b":{"c":{}},"d":[]})";
  ASSERT_EQ(Trace(doc).substr(Trace(doc).size() - 3), "end");
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(doc.substr(0, n));
    std::string got = Trace(doc.substr(0, n));
    EXPECT_TRUE(got.ends_with("error eof@" + std::to_string(n))) << got;
  }
}

// Reading on from a given byte, one value at a time, and passing over whole values.
TEST(JsonTokenizer, OneValueAtATimeAndSkip) {
  const std::string text = R"(x [1,{"a":[2,{}]},3] y)";
  JsonTokenizer t(text, {.one_value = true}, 1);
  ASSERT_EQ(t.Next(), JsonToken::kBeginArray);
  ASSERT_EQ(t.Next(), JsonToken::kNumber);
  JsonToken first = t.Next();
  ASSERT_EQ(first, JsonToken::kBeginObject);
  size_t from = t.offset();
  ASSERT_TRUE(t.Skip(first));
  EXPECT_EQ(text.substr(from, t.end() - from), R"({"a":[2,{}]})");
  ASSERT_EQ(t.Next(), JsonToken::kNumber);
  EXPECT_EQ(t.raw(), "3");
  ASSERT_EQ(t.Next(), JsonToken::kEndArray);
  ASSERT_EQ(t.Next(), JsonToken::kEnd);
  EXPECT_EQ(t.end(), text.size() - 2);  // nothing after the value was read

  JsonTokenizer bad(R"([{"a":[1 2]}])");
  bad.Next();
  EXPECT_FALSE(bad.Skip(bad.Next()));
  EXPECT_EQ(bad.error_offset(), 9u);
}

// Nesting far past the bound stops at the bound; far within none it is read in one pass.
TEST(JsonTokenizer, DeepAndWideTexts) {
  std::string deep = Repeated("[", 100'000) + Repeated("]", 100'000);
  EXPECT_EQ(Trace(deep, {.max_depth = 512}).substr(513 * 2), "error deep@513");
  EXPECT_TRUE(Trace(deep).ends_with("] end"));
  std::string wide = "{";
  for (int i = 0; i < 100'000; ++i) wide += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
  wide += "}";
  JsonTokenizer t(wide);
  size_t keys = 0;
  for (JsonToken token = t.Next(); token != JsonToken::kEnd; token = t.Next()) {
    ASSERT_NE(token, JsonToken::kError);
    keys += token == JsonToken::kKey;
  }
  EXPECT_EQ(keys, 100'000u);
}

TEST(ReadJsonNumber, AsTheLibraryReadsThem) {
  struct Row {
    const char* literal;
    bool ok;
    JsonNumber::Kind kind;
    double value;  // of any kind, as a double
  } rows[] = {
      {"0", true, JsonNumber::kUnsigned, 0},
      {"-0", true, JsonNumber::kSigned, 0},
      {"18446744073709551615", true, JsonNumber::kUnsigned, 18446744073709551615.0},
      {"18446744073709551616", true, JsonNumber::kFloat, 18446744073709551616.0},
      {"-9223372036854775808", true, JsonNumber::kSigned, -9223372036854775808.0},
      {"-9223372036854775809", true, JsonNumber::kFloat, -9223372036854775809.0},
      {"1.5e3", true, JsonNumber::kFloat, 1500},
      {"1e-400", true, JsonNumber::kFloat, 0},
      {"1e999", false, JsonNumber::kFloat, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.literal);
    JsonNumber n;
    ASSERT_EQ(ReadJsonNumber(row.literal, n), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(n.kind, row.kind);
    double got = n.kind == JsonNumber::kFloat      ? n.d
                 : n.kind == JsonNumber::kUnsigned ? static_cast<double>(n.u)
                                                   : static_cast<double>(n.i);
    EXPECT_EQ(got, row.value);
  }
}

}  // namespace
}  // namespace dovrik::core
