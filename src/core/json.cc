#include "core/json.h"

#include <charconv>
#include <cmath>

namespace dovrik::core {

std::string DumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) {
  Json out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    // Parse again with exceptions only to learn where and why; the first pass keeps the fast path
    // free of them.
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::exception& e) {
      std::string what = e.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "parse error".
      if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return Fail(Error::New(std::move(what)));
    }
    return Fail(Error::New("invalid JSON"));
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

Error Decoder::Finish() const {
  if (err_ || !options_.strict) return err_;
  for (const auto& [key, value] : in_.items()) {
    if (!known_.contains(key)) return Invalid(JoinPath(path_, key), "unknown field");
  }
  return {};
}

}  // namespace json_internal

}  // namespace dovrik::core
