#include "config/json_tree.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json_string.h"
#include "core/text.h"

namespace dovrik::config {

namespace {

class Parser {
 public:
  Parser(std::string_view s, const JsonTreeOptions& options) : s_(s), options_(options) {}

  core::Result<JsonValue> Document() {
    SkipSpace();
    JsonValue v;
    if (core::Error e = Value(v, 0)) return core::Fail(e);
    SkipSpace();
    if (pos_ != s_.size()) {
      return core::Fail(
          Fault(JsonTreeFault::kTrailingData, "unexpected data after the JSON value"));
    }
    return v;
  }

 private:
  core::Error Fault(JsonTreeFault fault, std::string_view detail) const {
    if (options_.word) return options_.word(fault, detail);
    if (fault == JsonTreeFault::kDuplicate)
      return core::Error::New("duplicate member " + core::Quote(detail));
    return core::Error::New(std::string(detail));
  }
  core::Error EndOfInput() const {
    return Fault(JsonTreeFault::kEndOfInput, "unexpected end of JSON input");
  }
  core::Error Bad(std::string_view context) const {
    if (pos_ >= s_.size()) return EndOfInput();
    return Fault(JsonTreeFault::kSyntax,
                 fmt::format("invalid character {} {} (offset {})",
                             core::Quote(std::string_view(&s_[pos_], 1)), context, pos_));
  }
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Whether the text ends part-way through word.
  bool CutLiteral(std::string_view word) const {
    std::string_view rest = s_.substr(pos_);
    return rest.size() < word.size() && word.starts_with(rest);
  }

  core::Error Value(JsonValue& out, int depth) {
    if (depth > options_.max_depth) return Fault(JsonTreeFault::kTooDeep, "exceeded max depth");
    if (pos_ >= s_.size()) return Bad("");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return ObjectValue(out, depth);
      case '[':
        return ArrayValue(out, depth);
      case '"':
        out.kind = JsonValue::Kind::kString;
        return StringValue(out.text);
      case 't':
      case 'f':
      case 'n':
        if (Literal("true")) {
          out = JsonValue::Bool(true);
        } else if (Literal("false")) {
          out = JsonValue::Bool(false);
        } else if (Literal("null")) {
          out = JsonValue::Null();
        } else if (CutLiteral("true") || CutLiteral("false") || CutLiteral("null")) {
          return EndOfInput();
        } else {
          return Bad("in literal");
        }
        return {};
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return NumberValue(out);
        return Bad("looking for beginning of value");
    }
  }

  core::Error NumberValue(JsonValue& out) {
    size_t start = pos_;
    auto digits = [&] {
      size_t n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_, ++n;
      return n;
    };
    if (s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Bad("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Bad("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Bad("in exponent of numeric literal");
    }
    out = JsonValue::Number(std::string(s_.substr(start, pos_ - start)));
    return {};
  }

  int Hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  core::Error StringValue(std::string& out) {
    ++pos_;  // opening quote
    size_t run = pos_;
    while (true) {
      if (pos_ >= s_.size()) return EndOfInput();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        AppendChecked(out, s_.substr(run, pos_ - run));
        ++pos_;
        return {};
      }
      if (c < 0x20) return Bad("in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      AppendChecked(out, s_.substr(run, pos_ - run));
      if (++pos_ >= s_.size()) return EndOfInput();
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int u = Hex4(pos_);
          if (u < 0 && CutHex(pos_)) return EndOfInput();
          if (u < 0) return Bad("in \\u hexadecimal character escape");
          pos_ += 4;
          char32_t cp = static_cast<char32_t>(u);
          if (cp >= 0xD800 && cp < 0xDC00) {
            int lo = s_.substr(pos_, 2) == "\\u" ? Hex4(pos_ + 2) : -1;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              pos_ += 6;
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          core::AppendRune(out, cp);
          break;
        }
        default:
          --pos_;
          return Bad("in string escape code");
      }
      run = pos_;
    }
  }

  // Appends raw string bytes, replacing what is not UTF-8 by U+FFFD.
  static void AppendChecked(std::string& out, std::string_view raw) {
    if (core::ValidUtf8(raw)) {
      out += raw;
      return;
    }
    for (size_t i = 0; i < raw.size();) {
      size_t n = 1;
      unsigned char c = static_cast<unsigned char>(raw[i]);
      if (c >= 0xC0) n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (c < 0x80 || (i + n <= raw.size() && core::ValidUtf8(raw.substr(i, n)))) {
        out += raw.substr(i, c < 0x80 ? 1 : n);
        i += c < 0x80 ? 1 : n;
      } else {
        out += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }

  core::Error ArrayValue(JsonValue& out, int depth) {
    out = JsonValue::MakeArray();
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipSpace();
      JsonValue item;
      if (core::Error e = Value(item, depth + 1)) return e;
      out.array.push_back(std::move(item));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Bad("after array element");
    }
  }

  core::Error ObjectValue(JsonValue& out, int depth) {
    out = JsonValue::MakeObject();
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"')
        return Bad("looking for beginning of object key string");
      std::string key;
      if (core::Error e = StringValue(key)) return e;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Bad("after object key");
      ++pos_;
      SkipSpace();
      JsonValue item;
      if (core::Error e = Value(item, depth + 1)) return e;
      if (options_.refuse_duplicates) {
        if (out.object.contains(key)) return Fault(JsonTreeFault::kDuplicate, key);
        out.object.emplace(std::move(key), std::move(item));
      } else {
        out.object.insert_or_assign(std::move(key), std::move(item));  // the later one wins
      }
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Bad("after object key:value pair");
    }
  }

  // Whether the text ends within the four hexadecimal digits of a \u escape at.
  bool CutHex(size_t at) const {
    for (size_t i = at; i < s_.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(s_[i]))) return false;
    }
    return at + 4 > s_.size();
  }

  std::string_view s_;
  const JsonTreeOptions& options_;
  size_t pos_ = 0;
};

void Dump(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      out += "null";
      break;
    case JsonValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case JsonValue::Kind::kNumber:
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
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

JsonValue* JsonValue::Find(std::string_view name) {
  return const_cast<JsonValue*>(std::as_const(*this).Find(name));
}

core::Result<JsonValue> ParseJsonTree(std::string_view text, const JsonTreeOptions& options) {
  return Parser(text, options).Document();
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
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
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
  if (a >= 1e-6 && a < 1e21) {
    // Shortest digits in fixed notation.
    std::string mant = s.substr(0, e);
    int exp = std::stoi(s.substr(e + 1));
    bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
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
