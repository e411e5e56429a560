/*
 * Turns JSON text into a JsonValue tree and back into compact text. ParseJsonTree runs a
 * TreeReader, which pulls one token at a time and recurses through Value; its failures go through
 * FaultError, where the caller's word function may phrase them. DumpJsonTree walks the finished
 * tree with Dump. Numbers stay literal text in both directions, and IntegerLiteral and
 * FormatJsonNumber convert between such text and machine numbers.
 */
#include "config/json_tree.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json_string.h"
#include "core/json_tokenizer.h"
#include "core/text.h"

namespace dovrik::config {

namespace {

// Builds the tree from the tokenizer's tokens; the recursion is as deep as the tokenizer lets a
// value nest.
class TreeReader {
 public:
  // A negative max_depth is raised to 0 before the cast, since -1 as a size_t would be a huge
  // limit. The options are kept by reference, so they must outlive the reader.
  TreeReader(std::string_view text, const JsonTreeOptions& options)
      : tokens_(text, {.max_depth = static_cast<size_t>(std::max(options.max_depth, 0)),
                       .replace_bad_utf8 = true,
                       .replace_lone_surrogates = true}),
        text_(text),
        options_(options) {}

  core::Result<JsonValue> Document() {
    // With a negative limit even the root at depth 0 is too deep, so the text is refused before a
    // token is read.
    if (options_.max_depth < 0)
      return core::Fail(FaultError(JsonTreeFault::kTooDeep, "exceeded max depth"));
    JsonValue v;
    if (auto r = Value(tokens_.Next(), v); !r) return core::Fail(r.error());
    // The value must be followed by kEnd. This extra Next is what finds the second value in "{}
    // {}".
    if (tokens_.Next() != core::JsonToken::kEnd) return core::Fail(TokenFaultError());
    return v;
  }

 private:
  // A duplicate's detail is the bare name, so the default wording adds the sentence around it; the
  // other details are already whole messages.
  core::Error FaultError(JsonTreeFault fault, std::string_view detail) const {
    if (options_.word) return options_.word(fault, detail);
    if (fault == JsonTreeFault::kDuplicate)
      return core::Error::New("duplicate member " + core::Quote(detail));
    return core::Error::New(std::string(detail));
  }
  // The tokenizer's refusal in the words of Go's decoder, whose messages the settings always gave.
  core::Error TokenFaultError() const {
    switch (tokens_.fault()) {
      case core::JsonFault::kEndOfInput:
        return FaultError(JsonTreeFault::kEndOfInput, "unexpected end of JSON input");
      case core::JsonFault::kTooDeep:
        return FaultError(JsonTreeFault::kTooDeep, "exceeded max depth");
      case core::JsonFault::kTrailing:
        return FaultError(JsonTreeFault::kTrailingData, "unexpected data after the JSON value");
      default: {
        // The offset can point at the start of a token: for [trux] it is 1, so the message quotes
        // "t" and not the "x".
        size_t at = tokens_.error_offset();
        return FaultError(JsonTreeFault::kSyntax,
                          fmt::format("invalid character {} {} (offset {})",
                                      core::Quote(text_.substr(at, 1)), tokens_.context(), at));
      }
    }
  }

  // The caller has already read the value's first token. On success the tokenizer stands just
  // after the value; on failure out may be half filled, and Document drops it.
  core::Result<void> Value(core::JsonToken token, JsonValue& out) {
    using core::JsonToken;
    switch (token) {
      case JsonToken::kString:
        out = JsonValue::String(std::string(tokens_.text()));
        return {};
      case JsonToken::kNumber:
        // The raw literal is stored, not a converted number, so 2.50 does not become 2.5.
        out = JsonValue::Number(std::string(tokens_.raw()));
        return {};
      case JsonToken::kTrue:
      case JsonToken::kFalse:
        out = JsonValue::Bool(token == JsonToken::kTrue);
        return {};
      case JsonToken::kNull:
        out = JsonValue::Null();
        return {};
      case JsonToken::kBeginArray:
        out = JsonValue::MakeArray();
        // A token other than kEndArray goes to Value, whose default case refuses kEnd and faults,
        // so cut input ends the loop with an error.
        for (token = tokens_.Next(); token != JsonToken::kEndArray; token = tokens_.Next()) {
          // The element is filled in place. The reference holds because the recursion grows the
          // element's own array, and this one grows again only after it returns.
          if (auto r = Value(token, out.array.emplace_back()); !r) return core::Fail(r.error());
        }
        return {};
      case JsonToken::kBeginObject:
        out = JsonValue::MakeObject();
        for (token = tokens_.Next(); token != JsonToken::kEndObject; token = tokens_.Next()) {
          if (token != JsonToken::kKey) return core::Fail(TokenFaultError());
          // The name is copied before Next moves the tokenizer on to the member's value.
          std::string key(tokens_.text());
          JsonValue item;
          if (auto r = Value(tokens_.Next(), item); !r) return core::Fail(r.error());
          // The value has been read by now, so a syntax error inside a repeated member is reported
          // ahead of the duplicate.
          if (options_.refuse_duplicates) {
            if (out.object.contains(key))
              return core::Fail(FaultError(JsonTreeFault::kDuplicate, key));
            out.object.emplace(std::move(key), std::move(item));
          } else {
            out.object.insert_or_assign(std::move(key), std::move(item));  // the later one wins
          }
        }
        return {};
      default:
        return core::Fail(TokenFaultError());
    }
  }

  core::JsonTokenizer tokens_;
  std::string_view text_;
  const JsonTreeOptions& options_;
};

// Appends to one shared string. The recursion is as deep as the tree, and max_depth bounds that
// for parsed trees, not for ones built by hand.
void Dump(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      out += "null";
      break;
    case JsonValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case JsonValue::Kind::kNumber:
      // Written without a check, so whoever builds a Number must give it a valid JSON literal.
      out += v.text;
      break;
    case JsonValue::Kind::kString:
      core::AppendJsonString(out, v.text, core::JsonEscape::kHTMLSafe);
      break;
    case JsonValue::Kind::kArray: {
      out += '[';
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ',';
        Dump(out, v.array[i]);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.object) {
        if (!first) out += ',';
        first = false;
        core::AppendJsonString(out, k, core::JsonEscape::kHTMLSafe);
        out += ':';
        Dump(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

const JsonValue* JsonValue::Find(std::string_view name) const {
  if (kind != Kind::kObject) return nullptr;
  // The map's transparent comparison takes the string_view without building a string. The pointer
  // returned stays valid while that member remains in the object.
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

JsonValue* JsonValue::Find(std::string_view name) {
  return const_cast<JsonValue*>(std::as_const(*this).Find(name));
}

core::Result<JsonValue> ParseJsonTree(std::string_view text, const JsonTreeOptions& options) {
  return TreeReader(text, options).Document();
}

std::string_view KindName(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::kBool:
      return "bool";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
    default:
      return "null";
  }
}

bool IntegerLiteral(std::string_view text, int64_t& out) {
  // Without this test "1.5" would still fail below, but only after from_chars had stored 1 in out.
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  // A number beyond int64_t, such as 9223372036854775808, sets ec, and so does empty text.
  // Leftover characters fail the end test, yet out may have been written, so use it only after
  // true.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string DumpJsonTree(const JsonValue& value) {
  std::string out;
  Dump(out, value);
  return out;
}

core::Result<std::string> FormatJsonNumber(double d) {
  if (!std::isfinite(d)) return core::Fail(core::Errorf("unsupported value: {}", d));
  std::string s = fmt::format("{}", d);
  double a = std::fabs(d);
  size_t e = s.find('e');
  if (e == std::string::npos) return s;
  // fmt switches to an exponent below 1e-4 and from 1e16, so values between those points and the
  // limits here are rewritten in fixed notation.
  if (a >= 1e-6 && a < 1e21) {
    // Shortest digits in fixed notation.
    std::string mant = s.substr(0, e);
    int exp = std::stoi(s.substr(e + 1));
    bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    // Counts the digits left of the decimal point. For 1.5e+16 the digits are "15" and point is 1,
    // then 17 once the exponent is added, so 15 zeros follow.
    int point = 0;
    for (char c : mant) {
      if (c == '.') {
        point = static_cast<int>(digits.size());
        continue;
      }
      digits += c;
    }
    if (mant.find('.') == std::string::npos) point = static_cast<int>(digits.size());
    point += exp;
    std::string out = neg ? "-" : "";
    // The number starts right of the decimal point: 1.5e-05 gives point 1 - 5 = -4, hence "0."
    // with four zeros and "15", which is 0.000015.
    if (point <= 0) {
      out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(point)) + "." +
             digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  // "1e-07" is written "1e-7".
  if (s.compare(e, 3, "e-0") == 0) s.erase(e + 2, 1);
  return s;
}

}  // namespace dovrik::config
