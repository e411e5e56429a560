/*
 * Turns the body and query values of a request into typed values or validation errors. A JSON body
 * flows from the BodyReader through BodyBuffer, which caps and watches it, into the SAX parser,
 * whose events JsonTreeBuilder turns into a tree. ReadJSONBody then picks the failure to report
 * from what the buffer and the parser saw. The views that LanguageRanges returns point into its
 * argument, which must outlive them.
 */
#include "apiutil/request.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <istream>
#include <streambuf>

#include "core/errors.h"
#include "core/json_builder.h"
#include "core/text.h"

namespace dovrik::apiutil {
namespace {

// Deeper documents are refused: copying or walking one recurses once per level.
constexpr int kMaxDepth = 1000;

// Feeds the parser from the body, at most limit bytes, remembering whether anything but white space
// came and why reading stopped.
class BodyBuffer : public std::streambuf {
 public:
  BodyBuffer(BodyReader& body, size_t limit) : body_(body), remaining_(limit) {}

  const core::Error& read_error() const { return read_error_; }
  bool saw_content() const { return saw_content_; }

 protected:
  // Fetches the next chunk once the current one is used up. The limit, the end of the body and a
  // failed read all look like end of file to the parser; just the last leaves an error behind.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (remaining_ == 0 || done_) return traits_type::eof();
    size_t want = std::min(chunk_.size(), remaining_);
    auto n = body_.Read(std::span<char>(chunk_.data(), want));
    if (!n) {
      read_error_ = n.error();
      done_ = true;
      return traits_type::eof();
    }
    // done_ keeps the reader from being called again if the stream asks once more after the end.
    if (*n == 0) {
      done_ = true;
      return traits_type::eof();
    }
    // Without this cap, a reader reporting more than was asked for could wrap the unsigned
    // remaining_ round to a huge limit.
    size_t got = std::min(*n, want);
    remaining_ -= got;
    if (!saw_content_) {
      saw_content_ = std::any_of(chunk_.begin(), chunk_.begin() + got, [](char c) {
        return c != ' ' && c != '\t' && c != '\n' && c != '\r';
      });
    }
    setg(chunk_.data(), chunk_.data(), chunk_.data() + got);
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  BodyReader& body_;
  size_t remaining_;
  bool done_ = false;
  bool saw_content_ = false;
  core::Error read_error_;
  std::array<char, 64 * 1024> chunk_;
};

}  // namespace

namespace request_internal {

core::Result<core::Json> ReadJSONBody(Request& request) {
  BodyReader* body = request.Body();
  if (body == nullptr) return core::Fail(core::InvalidError("body", "missing request body"));
  BodyBuffer buffer(*body, kMaxJSONBody);
  std::istream in(&buffer);
  core::Json out;
  core::JsonTreeBuilder builder(out, kMaxDepth);
  bool parsed = false;
  try {
    // Strict mode would demand the end of input after the value, so trailing data would become a
    // syntax error.
    parsed = core::Json::sax_parse(in, &builder, core::Json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception& e) {
    return core::Fail(core::InvalidError("body", "invalid JSON: {}", e.what()));
  }
  // The order of these checks matters. A failed read also looks like a cut or empty body, so its
  // own error goes first; even a complete "12" is refused if the read after it fails. An empty
  // body also fails to parse, so it is told apart before the parser's message is used.
  if (buffer.read_error())
    return core::Fail(core::Wrap(buffer.read_error(), "read the request body"));
  if (!buffer.saw_content()) return core::Fail(core::InvalidError("body", "empty request body"));
  if (!parsed) return core::Fail(core::InvalidError("body", "invalid JSON: {}", builder.message()));
  return out;
}

core::Error BodyError(const core::Error& decode_error) {
  if (!decode_error) return {};
  auto invalid = core::As<core::ValidationError>(decode_error);
  // An error already filed under "body" gives just its message; others keep the member's path, as
  // in "a: unknown field".
  if (invalid && invalid->field == "body") {
    return core::InvalidError("body", "invalid JSON: {}", invalid->message);
  }
  return core::InvalidError("body", "invalid JSON: {}", decode_error.Message());
}

}  // namespace request_internal

namespace {
std::string FirstValue(const Request& request, std::string_view name) {
  std::vector<std::string> values = request.QueryValues(name);
  return values.empty() ? std::string() : std::move(values.front());
}
}  // namespace

core::Result<int64_t> QueryInt(const Request& request, std::string_view name, int64_t fallback) {
  std::string text = FirstValue(request, name);
  if (text.empty()) return fallback;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Checked apart from from_chars because "+-1" loses its plus sign and leaves "-1", which
  // from_chars would accept. For "-3" the digits are "3", while the number parsed is still "-3".
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text.front() == '+' ? digits : std::string_view(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // ec catches values outside int64_t, such as 9223372036854775808, which consist of digits alone.
  if (!all_digits || ec != std::errc() || end != number.data() + number.size()) {
    return core::Fail(core::InvalidError(std::string(name), "must be an integer"));
  }
  return value;
}

QueryFlag QueryBool(const Request& request, std::string_view name) {
  std::string text = core::AsciiLower(FirstValue(request, name));
  if (text.empty()) return {};
  return {text == "1" || text == "true" || text == "yes", true};
}

std::vector<std::string> QueryList(const Request& request, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& value : request.QueryValues(name)) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      // Without a comma, find gives npos and substr takes the whole remainder. ",c," yields "",
      // "c" and "", of which "c" is kept.
      std::string_view piece = core::TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::vector<std::string_view> LanguageRanges(std::string_view accept_language) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = accept_language.find(',');
    std::string_view range = accept_language.substr(0, comma);
    // The cut comes before the trim, so " fr-CA ; q=1 " becomes "fr-CA", and ";q=0.5" becomes
    // empty and is dropped.
    range = core::TrimSpace(range.substr(0, range.find(';')));
    if (!range.empty()) out.push_back(range);
    if (comma == std::string_view::npos) break;
    accept_language.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace dovrik::apiutil
