/*
 * Turns a request's body, query parameters and path id into checked values, with errors that name
 * the field at fault. For a body, ReadValue has ReadBody collect the bytes, bounds the nesting and
 * only then parses; RewordedError puts type errors from decoding into the API's own words. Query
 * parameters are read as text by small parsers that each settle what an absent value means, and
 * ParseTaskFilter combines these into one filter. Nothing is kept between calls.
 */
#include "api/decode.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "apiutil/request.h"
#include "core/errors.h"
#include "core/host.h"
#include "core/json_nesting.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::api {

namespace {

// Deeper documents are refused: copying or walking a value recurses once per level.
constexpr size_t kMaxJSONDepth = 1000;

// These four characters are the whitespace JSON allows. Empty text counts as blank too.
bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Accepts any value and keeps the parser's complaint, to tell a bad first value from data after a
// good one.
struct ValueProbe : nlohmann::json_sax<core::Json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false ends the parse at the first error, so message holds that one.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    message = core::JsonLibraryMessage(e.what());
    return false;
  }
  std::string message;
};

// When a parameter is repeated the first value counts. An absent parameter and an empty one look
// the same to callers.
std::string FirstQueryValue(const apiutil::Request& request, std::string_view name) {
  std::vector<std::string> values = request.QueryValues(name);
  return values.empty() ? std::string() : std::move(values.front());
}

}  // namespace

// Collects the whole body in memory, a chunk at a time. A read error is passed on unchanged, so
// the caller can tell it from a validation error.
core::Result<std::string> ReadBody(apiutil::Request& request) {
  apiutil::BodyReader* body = request.Body();
  if (body == nullptr) return core::Fail(core::InvalidError("body", "missing request body"));
  std::string out;
  std::array<char, 64 * 1024> chunk;
  while (true) {
    auto n = body->Read(chunk);
    if (!n) return core::Fail(n.error());
    // A read of zero bytes is the end of the body. The size is checked before the chunk is
    // appended, so out never grows past the limit; a body of exactly the limit passes.
    if (*n == 0) break;
    // The server bounds every body; this bounds one that reaches here some other way.
    if (out.size() + *n > kModuleBodyLimit) return core::Fail(ErrBodyTooLarge);
    out.append(chunk.data(), *n);
  }
  if (IsBlank(out)) return core::Fail(core::InvalidError("body", "empty request body"));
  return out;
}

namespace decode_internal {

// Sets absent so that a missing body can be told from a JSON null, since the returned value is
// null in both cases. Only an optional body may be missing or blank; malformed JSON is refused
// either way.
core::Result<core::Json> ReadValue(apiutil::Request& request, bool optional, bool* absent) {
  *absent = false;
  if (request.Body() == nullptr) {
    if (optional) {
      *absent = true;
      return core::Json();
    }
    return core::Fail(core::InvalidError("body", "missing request body"));
  }
  auto text = ReadBody(request);
  if (!text) {
    auto invalid = core::As<core::ValidationError>(text.error());
    // Recognises a blank body by the exact message ReadBody gives. If that text changes in one
    // place only, blank optional bodies are refused.
    if (!optional || !invalid || invalid->message != "empty request body") {
      return core::Fail(text.error());
    }
    *absent = true;
    return core::Json();
  }
  // Measured on the text, before any nested value exists that would have to be walked. A depth of
  // 1000 passes, 1001 is refused.
  if (core::JsonShapeOf(*text, kMaxJSONDepth, SIZE_MAX).depth > kMaxJSONDepth) {
    return core::Fail(
        core::InvalidError("body", "invalid JSON: nesting deeper than {} levels", kMaxJSONDepth));
  }
  if (auto value = core::ParseJson(*text)) return std::move(*value);
  ValueProbe probe;
  // Runs only once the normal parse has failed, to choose the message. Without strict the parser
  // stops after the first value: for {"a":1} x it succeeds, so the fault is the trailing data; for
  // {"a":} it fails, and the probe holds the reason.
  if (core::Json::sax_parse(*text, &probe, core::Json::input_format_t::json, /*strict=*/false)) {
    return core::Fail(core::InvalidError("body", "unexpected data after the JSON value"));
  }
  return core::Fail(core::InvalidError("body", "invalid JSON: {}", probe.message));
}

// Rewrites the decoder's type errors and leaves other validation errors, such as an unknown field,
// as they are. An error that is no validation error is reported as invalid JSON in the body.
core::Error RewordedError(const core::Error& decode_error) {
  auto invalid = core::As<core::ValidationError>(decode_error);
  if (!invalid) return core::InvalidError("body", "invalid JSON: {}", decode_error.Message());
  std::string_view message = invalid->message;
  if (!message.starts_with("expected ")) return decode_error;
  // The whole document of the wrong type is a malformed body, not a member.
  if (invalid->field == "body") return core::InvalidError("body", "invalid JSON: {}", message);
  // Skips the nine characters of "expected " and keeps what stands before the comma, if there is
  // one. "expected integer, got string" gives "integer", and the caller reads "expected a JSON
  // number".
  std::string_view want = message.substr(9);
  want = want.substr(0, want.find(','));
  // The default for wanted types not listed below, such as enum names or times, which are strings
  // in JSON.
  std::string_view word = "string";
  if (want == "integer" || want == "number") {
    word = "number";
  } else if (want == "boolean" || want == "array" || want == "object") {
    word = want;
  }
  return core::InvalidError(invalid->field, "expected a JSON {}", word);
}

}  // namespace decode_internal

// Ignores case and surrounding space, so " Yes " is true. Empty text is refused, so callers that
// allow an absent value must test for it first.
core::Result<bool> ParseBool(std::string_view field, std::string_view text) {
  std::string word = core::AsciiLower(core::TrimSpace(text));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return core::Fail(core::InvalidError(std::string(field), "must be true or false"));
}

core::Result<bool> QueryBool(const apiutil::Request& request, std::string_view name,
                             bool fallback) {
  std::string text = FirstQueryValue(request, name);
  // The text is not trimmed before this test: a value of spaces only is refused by ParseBool,
  // whereas QueryInt takes its fallback for one.
  if (text.empty()) return fallback;
  return ParseBool(name, text);
}

namespace {
// A decimal integer with an optional sign, and nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // from_chars takes a minus sign but no plus, so the plus is removed by hand. The second test
  // then stops "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses an empty text or a lone "+", trailing characters as in "12x", and numbers that do not
  // fit 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

// Clamping works at the upper end only. With a range of 1 to 100 and clamp set, 500 becomes 100
// but 0 is still refused. A number too large for 64 bits is refused as no integer, even with
// clamp. The fallback is returned without a range check.
core::Result<int64_t> QueryInt(const apiutil::Request& request, std::string_view name,
                               int64_t fallback, int64_t min, int64_t max, bool clamp) {
  std::string raw = FirstQueryValue(request, name);
  std::string_view text = core::TrimSpace(raw);
  if (text.empty()) return fallback;
  auto value = ParseDecimal(text);
  if (!value) return core::Fail(core::InvalidError(std::string(name), "must be an integer"));
  if (clamp && *value > max) return max;
  if (*value < min || *value > max) {
    return core::Fail(core::InvalidError(std::string(name), "must be between {} and {}", min, max));
  }
  return *value;
}

// Accepts 1 to 128 ASCII characters from a fixed set, which leaves out slashes, percent signs and
// spaces. The ranges are spelled out, so the result does not depend on the locale.
bool ValidID(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads the path parameter called "id", so a route that uses this must spell its pattern with
// {id}. Only the form is checked; whether the id exists is for the store to say.
core::Result<std::string> PathID(const apiutil::Request& request) {
  std::string id = request.PathValue("id");
  if (!ValidID(id)) return core::Fail(core::InvalidError("id", "invalid identifier"));
  return id;
}

core::Result<void> CheckURLSanity(std::string_view field, std::string_view url) {
  if (url.size() > kMaxURLBytes) {
    return core::Fail(
        core::InvalidError(std::string(field), "URL longer than {} bytes", kMaxURLBytes));
  }
  // The unsigned type matters: where char is signed, the bytes of non-ASCII UTF-8 text would be
  // negative and count as control characters.
  for (unsigned char c : url) {
    if (c < 32 || c == 127)
      return core::Fail(core::InvalidError(std::string(field), "URL contains control characters"));
  }
  return {};
}

namespace {

constexpr size_t kMaxFilterText = 1024;
// Compared exactly, so "createdat" is refused. The array's size must follow when a key is added.
constexpr std::array<std::string_view, 10> kSortKeys = {
    "createdAt", "completedAt", "updatedAt", "name",     "size",
    "progress",  "speed",       "status",    "priority", "eta"};

// The limit applies after trimming and counts bytes, not characters.
core::Result<std::string> FilterText(const apiutil::Request& request, std::string_view name) {
  std::string raw = FirstQueryValue(request, name);
  std::string_view text = core::TrimSpace(raw);
  if (text.size() > kMaxFilterText)
    return core::Fail(core::InvalidError(std::string(name), "too long"));
  return std::string(text);
}

// Has three outcomes: no value means the caller did not ask, while false is a filter in its own
// right.
core::Result<std::optional<bool>> OptBool(const apiutil::Request& request, std::string_view name) {
  std::string text = FirstQueryValue(request, name);
  if (text.empty()) return std::optional<bool>();
  auto value = ParseBool(name, text);
  if (!value) return core::Fail(value.error());
  return std::optional<bool>(*value);
}

// Zero stands for no bound, so "minSize=0" and a missing minSize mean the same.
core::Result<int64_t> OptSize(const apiutil::Request& request, std::string_view name) {
  std::string raw = FirstQueryValue(request, name);
  std::string_view text = core::TrimSpace(raw);
  if (text.empty()) return 0;
  auto value = ParseDecimal(text);
  if (!value || *value < 0) {
    return core::Fail(
        core::InvalidError(std::string(name), "must be a non-negative integer (bytes)"));
  }
  return *value;
}

core::Result<std::optional<core::Time>> OptTime(const apiutil::Request& request,
                                                std::string_view name) {
  std::string raw = FirstQueryValue(request, name);
  std::string_view text = core::TrimSpace(raw);
  if (text.empty()) return std::optional<core::Time>();
  auto t = core::ParseRFC3339(text);
  if (!t) return core::Fail(core::InvalidError(std::string(name), "must be an RFC 3339 time"));
  return std::optional<core::Time>(*t);
}

core::Result<int64_t> OptCount(const apiutil::Request& request, std::string_view name,
                               int64_t fallback) {
  std::string raw = FirstQueryValue(request, name);
  std::string_view text = core::TrimSpace(raw);
  if (text.empty()) return fallback;
  auto value = ParseDecimal(text);
  if (!value || *value < 0) {
    return core::Fail(core::InvalidError(std::string(name), "must be a non-negative integer"));
  }
  return *value;
}

// One unknown entry fails the whole list instead of being skipped, which would silently change the
// filter. Entries are matched in lower case, but the error quotes what the caller sent. Without
// entries the list is empty.
template <class E>
core::Result<std::vector<E>> EnumList(const apiutil::Request& request, std::string_view name,
                                      std::string_view noun) {
  std::vector<E> out;
  for (const std::string& entry : apiutil::QueryList(request, name)) {
    auto value = core::ParseEnum<E>(core::AsciiLower(entry));
    // The empty name of an unsettled kind is no filter value.
    if (!value || core::ToString(*value).empty()) {
      return core::Fail(
          core::InvalidError(std::string(name), "unknown {} {}", noun, core::Quote(entry)));
    }
    out.push_back(*value);
  }
  return out;
}

}  // namespace

// Reads the parameters in a fixed order and returns the first error, so a request with several
// faults reports one. history changes only the default for archived.
core::Result<core::TaskFilter> ParseTaskFilter(const apiutil::Request& request, bool history) {
  core::TaskFilter f;
  auto statuses = EnumList<core::Status>(request, "status", "status");
  if (!statuses) return core::Fail(statuses.error());
  f.statuses = std::move(*statuses);
  auto kinds = EnumList<core::Kind>(request, "kind", "kind");
  if (!kinds) return core::Fail(kinds.error());
  f.kinds = std::move(*kinds);

  struct TextMember {
    std::string_view name;
    std::string* target;
  };
  // Pairs each parameter with the member it fills, so all six share the same trimming and length
  // check. The pointers lead into the local f and are not used after the loop.
  for (const TextMember& m : {TextMember{"queue", &f.queue_id}, TextMember{"group", &f.group_id},
                              TextMember{"category", &f.category}, TextMember{"q", &f.query},
                              TextMember{"domain", &f.domain}, TextMember{"source", &f.source}}) {
    auto text = FilterText(request, m.name);
    if (!text) return core::Fail(text.error());
    *m.target = std::move(*text);
  }
  f.domain = core::NormalizeHost(f.domain);

  for (const std::string& entry : apiutil::QueryList(request, "ext")) {
    std::string_view ext = entry;
    // Drops one leading dot, so ".ZIP" and "zip" both end up as "zip". A lone "." becomes empty
    // and is refused; inner dots stay, as in "tar.gz".
    if (ext.starts_with('.')) ext.remove_prefix(1);
    if (ext.empty() || ext.size() > 32 || ext.find_first_of("/\\ ") != std::string_view::npos) {
      return core::Fail(core::InvalidError("ext", "invalid extension {}", core::Quote(entry)));
    }
    f.exts.push_back(core::AsciiLower(ext));
  }

  auto favorite = OptBool(request, "favorite");
  if (!favorite) return core::Fail(favorite.error());
  f.favorite = *favorite;
  auto has_error = OptBool(request, "hasError");
  if (!has_error) return core::Fail(has_error.error());
  f.has_error = *has_error;

  std::string archived_raw = FirstQueryValue(request, "archived");
  std::string archived = core::AsciiLower(core::TrimSpace(archived_raw));
  // With no value given, a history listing covers archived and unarchived tasks alike, while the
  // normal one leaves archived tasks out. "all" and "any" lift the restriction in both.
  if (archived.empty()) {
    f.archived = history ? std::nullopt : std::optional<bool>(false);
  } else if (archived == "all" || archived == "any") {
    f.archived.reset();
  } else {
    auto value = ParseBool("archived", archived);
    // Replaces ParseBool's own message, which would not mention that "all" is allowed here.
    if (!value) return core::Fail(core::InvalidError("archived", "must be true, false or all"));
    f.archived = *value;
  }

  auto min_size = OptSize(request, "minSize");
  if (!min_size) return core::Fail(min_size.error());
  auto max_size = OptSize(request, "maxSize");
  if (!max_size) return core::Fail(max_size.error());
  // The bounds are compared only when both are set, as zero means unbounded. Equal bounds are
  // allowed and select a single size.
  if (*min_size > 0 && *max_size > 0 && *max_size < *min_size) {
    return core::Fail(core::InvalidError("maxSize", "must not be smaller than minSize"));
  }
  f.min_size = *min_size;
  f.max_size = *max_size;

  auto since = OptTime(request, "since");
  if (!since) return core::Fail(since.error());
  auto until = OptTime(request, "until");
  if (!until) return core::Fail(until.error());
  // The outer result is known to be good here; the inner optional says whether a time was given.
  // Equal times are refused, unlike equal sizes.
  if (*since && *until && !(**since < **until)) {
    return core::Fail(core::InvalidError("until", "must be after since"));
  }
  f.since = *since;
  f.until = *until;

  std::string sort_raw = FirstQueryValue(request, "sort");
  std::string_view sort = core::TrimSpace(sort_raw);
  // An empty sort is let through and stays empty in the filter, as does an empty order below. The
  // view points into sort_raw, which has to live until the copy is made.
  if (!sort.empty() && std::find(kSortKeys.begin(), kSortKeys.end(), sort) == kSortKeys.end()) {
    return core::Fail(core::InvalidError("sort", "unknown sort {}", core::Quote(sort)));
  }
  f.sort = std::string(sort);
  std::string order_raw = FirstQueryValue(request, "order");
  f.order = core::AsciiLower(core::TrimSpace(order_raw));
  if (!f.order.empty() && f.order != "asc" && f.order != "desc") {
    return core::Fail(core::InvalidError("order", "must be asc or desc"));
  }

  auto offset = OptCount(request, "offset", 0);
  if (!offset) return core::Fail(offset.error());
  f.offset = *offset;
  auto limit = OptCount(request, "limit", 0);
  if (!limit) return core::Fail(limit.error());
  // A limit that is absent or 0 becomes 100, and 5000 is cut to 1000 without an error, so a caller
  // who wants more has to page with offset. Negative values were already refused by OptCount.
  f.limit = *limit == 0 ? 100 : std::min<int64_t>(*limit, 1000);
  return f;
}

}  // namespace dovrik::api
