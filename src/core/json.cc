#include "core/json.h"

#include <charconv>
#include <cmath>

#include "core/json_builder.h"
#include "core/text.h"

namespace dovrik::core {

std::string DumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {
// Objects up to this size are searched member by member; larger ones get an index.
constexpr size_t kIndexFrom = 16;
}  // namespace

Json* JsonTreeBuilder::Put(Json value) {
  if (stack_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Container& top = stack_.back();
  if (top.value->is_array()) {
    auto& items = top.value->get_ref<Json::array_t&>();
    items.push_back(std::move(value));
    return &items.back();
  }
  // The ordered object is a list of pairs: appended to directly, not searched by its emplace.
  auto& members = top.value->get_ref<Json::object_t&>();
  auto& list = static_cast<std::vector<Json::object_t::value_type>&>(members);
  if (top.index.empty() && list.size() >= kIndexFrom) {
    for (size_t i = 0; i < list.size(); ++i) top.index.emplace(list[i].first, i);
  }
  if (top.index.empty()) {
    for (auto& member : list) {
      if (member.first == key_) {
        member.second = std::move(value);
        return &member.second;
      }
    }
  } else if (auto it = top.index.find(key_); it != top.index.end()) {
    list[it->second].second = std::move(value);
    return &list[it->second].second;
  } else {
    top.index.emplace(key_, list.size());
  }
  list.emplace_back(std::move(key_), std::move(value));
  return &list.back().second;
}

bool JsonTreeBuilder::Open(Json empty) {
  if (static_cast<int>(stack_.size()) >= max_depth_) {
    message_ = fmt::format("nesting deeper than {} levels", max_depth_);
    return false;
  }
  Json* at = Put(std::move(empty));
  // Nothing is added beside an open container, so the pointer stays valid until it closes.
  stack_.push_back(Container{.value = at, .index = {}});
  return true;
}

Result<Json> ParseJson(std::string_view text) {
  Json out;
  JsonTreeBuilder builder(out);
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) {
    return Fail(Error::New(builder.message().empty() ? std::string("invalid JSON")
                                                     : builder.message()));
  }
  return out;
}

std::string_view JsonTypeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "value";
}

std::string JoinPath(std::string_view parent, std::string_view member) {
  if (parent.empty()) return std::string(member);
  return fmt::format("{}.{}", parent, member);
}

namespace json_internal {

Error TypeError(const std::string& path, std::string_view want, const Json& got) {
  return Invalid(FieldOf(path), "expected {}, got {}", want, JsonTypeName(got));
}

Error IntegerKey(const std::string& path, const std::string& key, int64_t& out) {
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), out);
  if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
    return Invalid(path, "key must be an integer");
  }
  return {};
}

namespace {

// The length of the UTF-8 sequence that starts s, or 0 when it is broken; then skip is how many
// bytes the library's replacement drops for one U+FFFD: a bad lead byte, or the valid beginning
// of a sequence up to the byte that breaks it (which is read again), or all that is left.
size_t Utf8Sequence(const unsigned char* s, size_t n, size_t& skip) {
  unsigned char c = s[0];
  size_t more;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    skip = 1;
    return 0;
  }
  for (size_t k = 1; k <= more; ++k) {
    if (k >= n) {
      skip = n;
      return 0;
    }
    unsigned char b = s[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
      skip = k;
      return 0;
    }
  }
  return more + 1;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out += '"';
  size_t plain = 0;  // start of the bytes not yet appended
  size_t i = 0;
  auto flush = [&] { out.append(text.data() + plain, i - plain); };
  while (i < n) {
    unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t skip = 0;
      if (size_t len = Utf8Sequence(s + i, n - i, skip)) {
        i += len;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      i += skip;
      plain = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    plain = ++i;
  }
  flush();
  out += '"';
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendNumber(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendTime(std::string& out, Time t) {
  // The time's text holds nothing to escape.
  out += '"';
  out += FormatRFC3339(t);
  out += '"';
}

void AppendDumped(std::string& out, const Json& v) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(v, false, false, 0);
}

bool TextReader::Word(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) return false;
  i_ += word.size();
  return true;
}

bool TextReader::String(std::string& out) {
  out.clear();
  return Take('"') && Body(&out);
}

bool TextReader::StringView(std::string_view& out, std::string& scratch) {
  if (!Take('"')) return false;
  size_t from = i_;
  size_t end = s_.find_first_of("\"\\", from);
  if (end != std::string_view::npos && s_[end] == '"') {
    // Only plain printable ASCII is taken as it is; anything else is read in full.
    bool plain = true;
    for (size_t k = from; k < end && plain; ++k) {
      auto c = static_cast<unsigned char>(s_[k]);
      plain = c >= 0x20 && c < 0x80;
    }
    if (plain) {
      out = s_.substr(from, end - from);
      i_ = end + 1;
      return true;
    }
  }
  scratch.clear();
  if (!Body(&scratch)) return false;
  out = scratch;
  return true;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TextReader::Body(std::string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(s_.data());
  const size_t n = s_.size();
  size_t plain = i_;
  auto flush = [&] {
    if (out != nullptr) out->append(s_.data() + plain, i_ - plain);
  };
  auto hex4 = [&](size_t at, uint32_t& v) {
    if (at + 4 > n) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = HexDigit(s_[at + k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  };
  while (i_ < n) {
    unsigned char c = s[i_];
    if (c == '"') {
      flush();
      ++i_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      size_t skip = 0;
      size_t len = Utf8Sequence(s + i_, n - i_, skip);
      if (len == 0) return false;
      i_ += len;
      continue;
    }
    if (c != '\\') {
      ++i_;
      continue;
    }
    flush();
    if (i_ + 1 >= n) return false;
    char e = s_[i_ + 1];
    char plain_char = 0;
    switch (e) {
      case '"':
        plain_char = '"';
        break;
      case '\\':
        plain_char = '\\';
        break;
      case '/':
        plain_char = '/';
        break;
      case 'b':
        plain_char = '\b';
        break;
      case 'f':
        plain_char = '\f';
        break;
      case 'n':
        plain_char = '\n';
        break;
      case 'r':
        plain_char = '\r';
        break;
      case 't':
        plain_char = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (e != 'u') {
      if (out != nullptr) *out += plain_char;
      i_ += 2;
      plain = i_;
      continue;
    }
    uint32_t cp = 0;
    if (!hex4(i_ + 2, cp)) return false;
    i_ += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (i_ + 1 >= n || s_[i_] != '\\' || s_[i_ + 1] != 'u' || !hex4(i_ + 2, low) ||
          low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      i_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) AppendRune(*out, cp);
    plain = i_;
  }
  return false;  // no closing quote
}

bool TextReader::ReadNumber(Number& out) {
  Peek();
  const size_t from = i_;
  const size_t n = s_.size();
  auto digit = [&](size_t k) { return k < n && s_[k] >= '0' && s_[k] <= '9'; };
  size_t k = from;
  bool negative = k < n && s_[k] == '-';
  if (negative) ++k;
  if (!digit(k)) return false;
  if (s_[k] == '0') {
    ++k;
  } else {
    while (digit(k)) ++k;
  }
  bool integer = true;
  if (k < n && s_[k] == '.') {
    integer = false;
    ++k;
    if (!digit(k)) return false;
    while (digit(k)) ++k;
  }
  if (k < n && (s_[k] == 'e' || s_[k] == 'E')) {
    integer = false;
    ++k;
    if (k < n && (s_[k] == '+' || s_[k] == '-')) ++k;
    if (!digit(k)) return false;
    while (digit(k)) ++k;
  }
  const char* first = s_.data() + from;
  const char* last = s_.data() + k;
  i_ = k;
  if (integer) {
    if (negative) {
      auto [end, ec] = std::from_chars(first, last, out.i);
      if (ec == std::errc() && end == last) {
        out.kind = Number::kSigned;
        return true;
      }
    } else {
      auto [end, ec] = std::from_chars(first, last, out.u);
      if (ec == std::errc() && end == last) {
        out.kind = Number::kUnsigned;
        return true;
      }
    }
  }
  // Beyond 64 bits integers are read as floating point, as the library does; a value out of the
  // double's range is left to the library.
  auto [end, ec] = std::from_chars(first, last, out.d);
  if (ec != std::errc() || end != last) return false;
  out.kind = Number::kFloat;
  return true;
}

bool TextReader::Skip() { return SkipAt(0); }

bool TextReader::SkipAt(int depth) {
  // Deeper documents are left to the library's parser, which keeps its own stack.
  if (depth > 256) return false;
  switch (Peek()) {
    case '"':
      ++i_;
      return Body(nullptr);
    case 't':
      return Word("true");
    case 'f':
      return Word("false");
    case 'n':
      return Word("null");
    case '[':
      ++i_;
      if (Take(']')) return true;
      do {
        if (!SkipAt(depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    case '{':
      ++i_;
      if (Take('}')) return true;
      do {
        if (!Take('"') || !Body(nullptr) || !Take(':') || !SkipAt(depth + 1)) return false;
      } while (Take(','));
      return Take('}');
    default: {
      Number ignored;
      return ReadNumber(ignored);
    }
  }
}

Error Decoder::Finish() const {
  if (err_ || !options_.strict) return err_;
  for (const auto& [key, value] : in_.items()) {
    if (!known_.contains(key)) return Invalid(JoinPath(path_, key), "unknown field");
  }
  return {};
}

}  // namespace json_internal

}  // namespace dovrik::core
