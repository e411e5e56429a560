// The json and session formats: a bare array of links, an array of link objects, or an object
// holding such an array under a list member. The outer array or object is walked leniently by hand;
// every element and member is read whole by core's tokenizer, which knows its byte range, so it is
// decoded on its own and reported with its line, and memory holds one element at a time besides
// the input.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_nesting.h"
#include "core/json_tokenizer.h"
#include "core/text.h"
#include "importer/internal/formats.h"

namespace dovrik::importer {
namespace {

using nlohmann::json;

constexpr size_t kMaxSideMembers = 64;
// The nesting a value may have; deeper input is refused rather than walked (the decoded values
// are later dumped and converted recursively).
constexpr int kMaxDepth = 512;
// The members one object of a whole document may have: each member of the ordered tree costs a
// look-up among those before it.
constexpr size_t kMaxObjectMembers = 4096;

struct ScanError {
  std::string message;
  bool syntax = false;  // false: the input ended inside the value
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string CharText(char c) {
  std::string quoted = core::Quote(std::string_view(&c, 1));
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

class LineCounter {
 public:
  explicit LineCounter(std::string_view bytes) : bytes_(bytes) {}

  int64_t at(size_t offset) {
    while (offset < bytes_.size() &&
           std::string_view(" \t\r\n,:").find(bytes_[offset]) != std::string_view::npos) {
      ++offset;
    }
    if (offset < pos_) return line_;
    line_ += std::count(bytes_.begin() + static_cast<ptrdiff_t>(pos_),
                        bytes_.begin() + static_cast<ptrdiff_t>(offset), '\n');
    pos_ = offset;
    return line_;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  int64_t line_ = 1;
};

// One value read whole: its bytes and what they mean.
struct Scanned {
  std::string_view raw;
  json value;
};

ScanError TokenError(const core::JsonTokenizer& t, std::string_view bytes) {
  switch (t.fault()) {
    case core::JsonFault::kEndOfInput:
      return {"unexpected EOF", false};
    case core::JsonFault::kTooDeep:
      return {"exceeded max depth", true};
    default:
      return {
          "invalid character " + CharText(bytes[t.error_offset()]) + " " + std::string(t.context()),
          true};
  }
}

// Builds the value whose first token is first from the tokens that follow it; members of an
// object are by name, a repeated name keeping the later value, as the library's parser does. An
// error without a message is the tokenizer's (TokenError words it).
std::expected<json, ScanError> build(core::JsonTokenizer& t, core::JsonToken first) {
  using core::JsonToken;
  switch (first) {
    case JsonToken::kString:
      return json(std::string(t.text()));
    case JsonToken::kNumber: {
      core::JsonNumber n;
      if (!core::ReadJsonNumber(t.raw(), n)) {
        return std::unexpected(ScanError{"number " + std::string(t.raw()) + " out of range", true});
      }
      if (n.kind == core::JsonNumber::kSigned) return json(n.i);
      if (n.kind == core::JsonNumber::kUnsigned) return json(n.u);
      return json(n.d);
    }
    case JsonToken::kTrue:
    case JsonToken::kFalse:
      return json(first == JsonToken::kTrue);
    case JsonToken::kNull:
      return json(nullptr);
    case JsonToken::kBeginArray: {
      json out = json::array();
      for (JsonToken k = t.Next(); k != JsonToken::kEndArray; k = t.Next()) {
        auto item = build(t, k);
        if (!item) return item;
        out.push_back(*std::move(item));
      }
      return out;
    }
    case JsonToken::kBeginObject: {
      json out = json::object();
      for (JsonToken k = t.Next(); k != JsonToken::kEndObject; k = t.Next()) {
        if (k != JsonToken::kKey) return std::unexpected(ScanError{});
        std::string name(t.text());
        auto item = build(t, t.Next());
        if (!item) return item;
        out[std::move(name)] = *std::move(item);
      }
      return out;
    }
    default:
      return std::unexpected(ScanError{});  // the tokenizer's fault, worded by the caller
  }
}

// A cursor over the input that reads whole values.
class Tokens {
 public:
  explicit Tokens(std::string_view bytes) : bytes_(bytes) {}

  size_t offset() const { return pos_; }
  // The next significant character, or 0 at the end.
  char peek() {
    while (pos_ < bytes_.size() && IsSpace(bytes_[pos_])) ++pos_;
    return pos_ < bytes_.size() ? bytes_[pos_] : '\0';
  }
  bool AtEnd() { return peek() == '\0' && pos_ >= bytes_.size(); }
  void take() { ++pos_; }
  // The value that starts here (after white space), read past. A byte that is not UTF-8 is read
  // as U+FFFD, so it spoils only the value that holds it.
  std::expected<Scanned, ScanError> value();

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

std::expected<Scanned, ScanError> Tokens::value() {
  core::JsonTokenizer t(
      bytes_, {.max_depth = kMaxDepth, .one_value = true, .replace_bad_utf8 = true}, pos_);
  core::JsonToken first = t.Next();
  const size_t start = t.offset();
  auto value = build(t, first);
  if (!value) {
    return std::unexpected(value.error().message.empty() ? TokenError(t, bytes_) : value.error());
  }
  pos_ = t.end();
  Scanned out{.raw = bytes_.substr(start, pos_ - start), .value = *std::move(value)};
  if (!core::ValidUtf8(out.raw)) {
    // Replaced as the link lists replace such bytes (JsonText), so that the text shown for the
    // value is the text it was read from.
    std::string text = JsonText(out.raw);
    core::JsonTokenizer again(text);
    auto replaced = build(again, again.Next());
    if (replaced) out.value = *std::move(replaced);
  }
  return out;
}

std::string FirstNonEmpty(std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts) {
    std::string_view t = core::TrimSpace(*text);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

struct JsonItem {
  std::string url, link, href, uri, name, filename, out, dir, folder, referer;
  std::string sha256, sha512, sha1, md5;
  const json* checksum = nullptr;
  std::vector<std::string> mirrors;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<core::Checksum> options_checksum;
  std::optional<std::vector<std::pair<std::string, std::string>>> options_headers;
};

// Member lookups ignore letter case, as link objects from other tools spell them freely.
std::string LowerKey(const std::string& key) { return core::AsciiLower(key); }

std::expected<void, std::string> ReadText(const json& v, const std::string& name,
                                          std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected("member \"" + name + "\" must be a string");
  out = v.get<std::string>();
  return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> ReadHeaders(
    const json& v, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  if (v.is_null()) return out;
  if (!v.is_object())
    return std::unexpected("member \"" + name + "\" must be an object of strings");
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) {
      return std::unexpected("member \"" + name + "\" must be an object of strings");
    }
    out.emplace_back(key, value.get<std::string>());
  }
  return out;
}

std::optional<core::Checksum> ReadChecksumObject(const json& v) {
  if (!v.is_object()) return std::nullopt;
  core::Checksum sum;
  for (const auto& [key, value] : v.items()) {
    std::string k = LowerKey(key);
    if (k != "algo" && k != "value") continue;
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    (k == "algo" ? sum.algo : sum.value) = value.get<std::string>();
  }
  return sum;
}

std::expected<JsonItem, std::string> ReadItem(const json& obj) {
  JsonItem item;
  const std::map<std::string, std::string JsonItem::*> texts = {
      {"url", &JsonItem::url},       {"link", &JsonItem::link},
      {"href", &JsonItem::href},     {"uri", &JsonItem::uri},
      {"name", &JsonItem::name},     {"filename", &JsonItem::filename},
      {"out", &JsonItem::out},       {"dir", &JsonItem::dir},
      {"folder", &JsonItem::folder}, {"referer", &JsonItem::referer},
      {"sha256", &JsonItem::sha256}, {"sha512", &JsonItem::sha512},
      {"sha1", &JsonItem::sha1},     {"md5", &JsonItem::md5}};
  for (const auto& [key, value] : obj.items()) {
    std::string k = LowerKey(key);
    if (auto it = texts.find(k); it != texts.end()) {
      if (auto ok = ReadText(value, key, item.*(it->second)); !ok)
        return std::unexpected(ok.error());
    } else if (k == "checksum") {
      item.checksum = &value;
    } else if (k == "mirrors") {
      if (value.is_null()) continue;
      if (!value.is_array())
        return std::unexpected("member \"" + key + "\" must be a list of strings");
      item.mirrors.clear();
      for (const auto& m : value) {
        if (!m.is_string()) {
          return std::unexpected("member \"" + key + "\" must be a list of strings");
        }
        item.mirrors.push_back(m.get<std::string>());
      }
    } else if (k == "headers") {
      auto headers = ReadHeaders(value, key);
      if (!headers) return std::unexpected(headers.error());
      if (!value.is_null()) item.headers = *std::move(headers);
    } else if (k == "options") {
      if (value.is_null()) continue;
      if (!value.is_object()) return std::unexpected("member \"" + key + "\" must be an object");
      for (const auto& [okey, ovalue] : value.items()) {
        std::string ok = LowerKey(okey);
        if (ok == "checksum") {
          if (ovalue.is_null()) continue;
          auto sum = ReadChecksumObject(ovalue);
          if (!sum) return std::unexpected("member \"options." + okey + "\" must be an object");
          item.options_checksum = *sum;
        } else if (ok == "headers") {
          auto headers = ReadHeaders(ovalue, "options." + okey);
          if (!headers) return std::unexpected(headers.error());
          if (!ovalue.is_null()) item.options_headers = *std::move(headers);
        }
      }
    }
  }
  return item;
}

void AddJSONElement(Builder& b, std::string_view raw_element, const json& value, int64_t line) {
  std::string_view raw = core::TrimSpace(raw_element);
  if (raw.empty()) return;
  if (value.is_string()) {
    const auto& url = value.get_ref<const std::string&>();
    if (core::TrimSpace(url).empty()) return;
    b.add({.line = line, .text = std::string(raw), .url = url});
    return;
  }
  if (!value.is_object()) {
    b.fail(line, raw, "unsupported element (expected a URL string or an object)");
    return;
  }
  auto decoded = ReadItem(value);
  if (!decoded) {
    b.fail(line, raw, "invalid object: " + decoded.error());
    return;
  }
  JsonItem& it = *decoded;
  std::string url = FirstNonEmpty({&it.url, &it.link, &it.href, &it.uri});
  if (url.empty()) {
    b.fail(line, raw, "object has no url");
    return;
  }
  RawItem item{.line = line,
               .text = url,
               .url = url,
               .mirrors = std::move(it.mirrors),
               .name = FirstNonEmpty({&it.name, &it.filename, &it.out}),
               .dir = FirstNonEmpty({&it.dir, &it.folder})};
  const json* sum = it.checksum;
  if (sum == nullptr || sum->is_null() ||
      (sum->is_string() && sum->get_ref<const std::string&>().empty())) {
    item.sum = it.options_checksum;
  } else if (sum->is_string()) {
    item.checksum = sum->get<std::string>();
  } else if (auto structured = ReadChecksumObject(*sum)) {
    item.sum = structured;
  } else {
    b.fail(line, url, "checksum ignored: unsupported value");
  }
  if (item.checksum.empty() && !item.sum) {
    for (auto [algo, digest] : {std::pair{"sha512", &it.sha512},
                                {"sha256", &it.sha256},
                                {"sha1", &it.sha1},
                                {"md5", &it.md5}}) {
      if (core::TrimSpace(*digest).empty()) continue;
      item.checksum = *digest;
      item.algo = algo;
      break;
    }
  }
  if (it.headers) {
    item.headers = std::move(*it.headers);
  } else if (it.options_headers) {
    item.headers = std::move(*it.options_headers);
  }
  if (std::string_view referer = core::TrimSpace(it.referer); !referer.empty()) {
    item.headers.emplace_back("Referer", std::string(referer));
  }
  b.add(item);
}

// An element whose bytes are not UTF-8 is read (so the list goes on) but never imported: the
// replaced bytes would make another URL or name than the one meant.
void FailNotUTF8(Builder& b, std::string_view raw, const json& value, int64_t line) {
  std::string text = JsonText(core::TrimSpace(raw));
  if (value.is_string()) {
    b.fail(line, text, "invalid string");
  } else {
    b.fail(line, text, "invalid object: text is not valid UTF-8");
  }
}

core::Error InvalidJSONError(std::string_view message) {
  return core::InvalidError("file", "invalid JSON: {}", message);
}

core::Result<void> ParseJSONArray(Builder& b, Tokens& tok, LineCounter& lines) {
  bool first = true;
  while (true) {
    char c = tok.peek();
    if (c == ']' && first) {
      tok.take();
      return {};
    }
    if (!first) {
      if (c == ']') {
        tok.take();
        return {};
      }
      if (c == '\0' && tok.AtEnd()) return core::Fail(InvalidJSONError("unexpected EOF"));
      if (c != ',') {
        return core::Fail(
            InvalidJSONError("invalid character " + CharText(c) + " after array element"));
      }
      tok.take();
    } else if (c == '\0' && tok.AtEnd()) {
      return core::Fail(InvalidJSONError("unexpected EOF"));
    }
    first = false;
    if (auto r = b.tick(); !r) return core::Fail(r.error());
    int64_t line = lines.at(tok.offset());
    auto raw = tok.value();
    if (!raw) {
      if (!raw.error().syntax) return core::Fail(InvalidJSONError(raw.error().message));
      return core::Fail(
          core::InvalidError("file", "invalid JSON at line {}: {}", line, raw.error().message));
    }
    if (b.full()) continue;
    if (!core::ValidUtf8(raw->raw)) {
      FailNotUTF8(b, raw->raw, raw->value, line);
      continue;
    }
    AddJSONElement(b, raw->raw, raw->value, line);
  }
}

}  // namespace

std::string JsonText(std::string_view bytes) {
  return core::KeepRunes(bytes, [](char32_t) { return true; });
}

std::expected<core::Json, std::string> FirstJSONValue(std::string_view text) {
  auto shape = core::JsonShapeOf(text, kMaxDepth, kMaxObjectMembers);
  if (shape.depth > static_cast<size_t>(kMaxDepth)) return std::unexpected("exceeded max depth");
  if (shape.members > kMaxObjectMembers) {
    return std::unexpected(fmt::format("an object has more than {} members", kMaxObjectMembers));
  }
  core::Json root;
  try {
    nlohmann::detail::json_sax_dom_parser<core::Json> sax(root, true);
    core::Json::sax_parse(text.begin(), text.end(), &sax, core::Json::input_format_t::json, false);
  } catch (const core::Json::exception& e) {
    return std::unexpected(core::JsonLibraryMessage(e.what()));
  }
  return root;
}

core::Result<void> ParseJSON(Builder& b, std::string_view bytes) {
  Tokens tok(bytes);
  LineCounter lines(bytes);
  char c = tok.peek();
  if (c == '\0' && tok.AtEnd()) return {};
  if (c == '[') {
    tok.take();
    return ParseJSONArray(b, tok, lines);
  }
  if (c != '{') {
    if (auto raw = tok.value(); !raw) return core::Fail(InvalidJSONError(raw.error().message));
    return core::Fail(core::InvalidError("file", "JSON input must be an array or an object"));
  }
  tok.take();
  bool listed = false;
  bool bad_text = false;       // a kept member is not UTF-8
  json side = json::object();  // std::map order: members by name
  while (true) {
    c = tok.peek();
    if (c == ',') {
      tok.take();
      c = tok.peek();
    }
    if (c == '}' || c == ']' || (c == '\0' && tok.AtEnd())) break;
    if (c != '"') {
      return core::Fail(InvalidJSONError("invalid character " + CharText(c) +
                                         " looking for beginning of object key string"));
    }
    auto name = tok.value();
    if (!name) return core::Fail(InvalidJSONError(name.error().message));
    if (tok.peek() != ':') {
      return core::Fail(InvalidJSONError(tok.AtEnd() ? std::string("unexpected EOF")
                                                     : "invalid character " + CharText(tok.peek()) +
                                                           " after object key"));
    }
    tok.take();
    std::string key = core::AsciiLower(name->value.get_ref<const std::string&>());
    static const std::vector<std::string> kListMembers = {"items",     "urls",  "links",
                                                          "downloads", "files", "tasks"};
    bool list_member =
        std::find(kListMembers.begin(), kListMembers.end(), key) != kListMembers.end();
    if (list_member && !listed && tok.peek() == '[') {
      tok.take();
      listed = true;
      if (key == "tasks") b.result().format = "session";
      if (auto r = ParseJSONArray(b, tok, lines); !r) return core::Fail(r.error());
      continue;
    }
    auto raw = tok.value();
    if (!raw) return core::Fail(InvalidJSONError(raw.error().message));
    if (list_member && !listed) continue;  // an object or scalar under a list name is no list
    if (listed) continue;
    const auto& member = name->value.get_ref<const std::string&>();
    if (side.size() < kMaxSideMembers || side.contains(member)) {
      side[member] = std::move(raw->value);
      bad_text = bad_text || !core::ValidUtf8(name->raw) || !core::ValidUtf8(raw->raw);
    }
  }
  if (listed) return {};
  std::string raw = side.dump();
  if (bad_text) {
    FailNotUTF8(b, raw, side, 1);
    return {};
  }
  AddJSONElement(b, raw, side, 1);
  return {};
}

}  // namespace dovrik::importer
