// The sending of a Client's calls: the request built from a route's arguments, the answer's status
// turned into an error or its body decoded under the size cap.
#include "client/internal/caller.h"

#include <array>
#include <istream>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "client/errors.h"
#include "client/internal/transport.h"
#include "core/chars.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"

namespace dovrik::client::internal {

namespace {

constexpr std::string_view kUserAgent = "dovrik-client/1";
constexpr size_t kMaxErrorBodyRead = 65'536;
constexpr size_t kMaxDrain = 65'536;

const core::Error ErrResponseTooLarge = core::Error::New("response too large");

// A name is repeated for each of its values: a with values 1 and 2 becomes "a=1&a=2". Names and
// values are both escaped, so an '&' inside a value cannot split it.
std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += core::QueryEscape(name) + "=" + core::QueryEscape(value);
    }
  }
  return out;
}

// The answer body seen through the size cap, as a stream for the JSON reader. It remembers why the
// data ended, so that the caller can tell a cap, a broken connection and an early end apart.
class CappedBodyBuf final : public std::streambuf {
 public:
  CappedBodyBuf(ResponseBody& body, int64_t cap) : body_(body), remaining_(cap) {}

  bool too_large() const { return too_large_; }
  const core::Error& read_error() const { return read_err_; }
  // False for an empty answer and for one of white space only, which separates "nothing came" from
  // "something came and was cut".
  bool saw_content() const { return saw_content_; }

 protected:
  // Refills the buffer once the reader has used it up. A streambuf can report only end of data, so
  // each cause of an end is kept in a member for Call to look at after the parse.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (remaining_ <= 0) {
      // One byte more than the cap is what tells a full-sized answer from a larger one.
      char probe;
      // With the cap used up, a body of exactly that size reads 0 here and is fine; one more byte
      // sets too_large_. The byte itself is dropped, as the parse is over in both cases.
      auto got = body_.Read(std::span<char>(&probe, 1));
      if (got && *got > 0) too_large_ = true;
      return traits_type::eof();
    }
    // Never asks for more than the cap has left, so remaining_ cannot fall below zero.
    const size_t want = std::min<int64_t>(buffer_.size(), remaining_);
    auto got = body_.Read(std::span<char>(buffer_.data(), want));
    if (!got) {
      read_err_ = got.error();
      return traits_type::eof();
    }
    if (*got == 0) return traits_type::eof();
    remaining_ -= static_cast<int64_t>(*got);
    if (!saw_content_) {
      for (size_t i = 0; i < *got && !saw_content_; ++i) {
        saw_content_ = !core::IsAsciiSpace(buffer_[i]);
      }
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + *got);
    // Converted with to_int_type because a plain char 0xFF could otherwise be taken for the
    // end-of-file value.
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  // Borrowed: the body has to outlive this buffer and any stream over it.
  ResponseBody& body_;
  int64_t remaining_;
  std::array<char, 65'536> buffer_{};
  bool too_large_ = false;
  bool saw_content_ = false;
  core::Error read_err_;
};

// Reads and discards up to limit bytes. A read error only stops it, since the call's outcome does
// not depend on these bytes.
void Drain(ResponseBody& body, size_t limit) {
  std::array<char, 16'384> sink;
  size_t total = 0;
  while (total < limit) {
    auto got = body.Read(std::span<char>(sink.data(), std::min(sink.size(), limit - total)));
    if (!got || *got == 0) break;
    total += *got;
  }
}

// Keeps what arrived before a read error and does not report the error, so a refusal whose body
// broke off is still reported with its status.
std::string ReadUpTo(ResponseBody& body, size_t limit) {
  std::string out;
  std::array<char, 16'384> chunk;
  while (out.size() < limit) {
    auto got = body.Read(std::span<char>(chunk.data(), std::min(chunk.size(), limit - out.size())));
    if (!got || *got == 0) break;
    out.append(chunk.data(), *got);
  }
  return out;
}

std::string Label(std::string_view method, std::string_view path) {
  return fmt::format("{} {}{}", method, kAPIPrefix, path);
}

}  // namespace

// Takes the Result of the URL builder as it is, so a base error passes through unchanged and
// callers need a single check. Parse and scheme errors get the "client: build request" prefix.
core::Result<core::URL> RequestURL(const core::Result<std::string>& url, std::string_view scheme) {
  if (!url) return core::Fail(url.error());
  auto parsed = core::ParseURL(*url);
  if (!parsed) return core::Fail(core::Wrap(parsed.error(), "client: build request"));
  if (parsed->scheme != scheme) {
    return core::Fail(
        core::Errorf("client: build request: the {} scheme is not supported", parsed->scheme));
  }
  return parsed;
}

Caller::Caller(std::string base, core::Error base_err, std::string token, ClientOptions options)
    : base_(std::move(base)),
      base_err_(std::move(base_err)),
      token_(std::move(token)),
      options_(std::move(options)),
      transport_(std::make_unique<Transport>()) {}

// Defined here because the header only declares Transport, and destroying the unique_ptr needs the
// complete type.
Caller::~Caller() = default;

void Caller::CloseIdle() { transport_->CloseIdle(); }

// The path is appended as given, so whatever is variable in it must already be escaped; only the
// query is escaped here.
core::Result<std::string> Caller::APIURL(std::string_view path, const Query& query) const {
  if (base_err_) return core::Fail(base_err_);
  std::string url = base_ + std::string(kAPIPrefix) + std::string(path);
  if (!query.empty()) url += "?" + EncodeQuery(query);
  return url;
}

// Every failure comes back as an error value: a bad URL before anything is sent, the context's
// error, a TransportError without an answer, or an APIError for a status outside 200 to 299. On
// success the body is still open and closing it falls to the caller.
core::Result<Response> Caller::Send(const core::Context& ctx, const CallArgs& args) {
  static const Query kNoQuery;
  auto url = RequestURL(APIURL(args.path, args.query ? *args.query : kNoQuery), "http");
  if (!url) return core::Fail(url.error());

  internal::HTTPRequest request;
  request.method = std::string(args.method);
  request.hostname = url->Hostname();
  request.port = url->Port().empty() ? "80" : url->Port();
  request.host_header = url->host;
  request.target = url->RequestURI();
  request.headers.emplace_back("Accept",
                               args.accept.empty() ? "application/json" : std::string(args.accept));
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  // The test is for a null pointer, not for emptiness: an empty string still counts as a body and
  // gets a Content-Type. Only the pointer is passed on, so the string must live until RoundTrip
  // returns.
  if (args.body) {
    request.headers.emplace_back("Content-Type", args.content_type.empty()
                                                     ? "application/json; charset=utf-8"
                                                     : std::string(args.content_type));
    request.body = args.body;
  }
  if (!options_.name.empty()) request.headers.emplace_back("X-Dovrik-Client", options_.name);
  if (!args.no_auth) request.headers.emplace_back("Authorization", "Bearer " + token_);

  const std::string label = Label(args.method, args.path);
  auto response = transport_->RoundTrip(ctx, request);
  if (!response) {
    // A request ended by its own context also fails in the transport, so the context is asked
    // first; otherwise a cancelled call would match ErrDaemonUnreachable.
    if (auto err = ctx.Err()) return core::Fail(core::Wrap(err, "dovrik api: " + label));
    return core::Fail(MakeTransportError(label, response.error()));
  }
  if (response->status >= 200 && response->status <= 299) {
    return Response{.status = response->status, .body = std::move(response->body)};
  }
  // Bounds what a refusal can make the client hold: at most 65,537 bytes, however long the body
  // is.
  std::string body = ReadUpTo(*response->body, kMaxErrorBodyRead + 1);
  response->body->Close();
  return core::Fail(MakeAPIError(DecodeAPIError(response->status, body, std::string(args.method),
                                                std::string(kAPIPrefix) + std::string(args.path))));
}

core::Result<void> Caller::Call(const core::Context& ctx, core::Json* out, const CallArgs& args) {
  auto response = Send(ctx, args);
  if (!response) return core::Fail(response.error());
  ResponseBody& body = *response->body;
  // Closes the body on every way out of Call. Declared before the buffer and the stream, it is
  // destroyed after them, so neither outlives an open body.
  struct Closer {
    ResponseBody& body;
    ~Closer() { body.Close(); }
  } closer{body};

  if (!out || response->status == 204) {
    Drain(body, kMaxDrain);
    return {};
  }
  const std::string label = Label(args.method, args.path);
  CappedBodyBuf buffer(body, kMaxResponse);
  std::istream stream(&buffer);
  core::Json value;
  // Doubles as the success flag: empty means that a value was parsed. The caller's out is assigned
  // only then and keeps its old content on any failure.
  std::string parse_error;
  try {
    stream >> value;
  } catch (const nlohmann::json::exception& e) {
    parse_error = e.what();
  }
  if (parse_error.empty()) {
    *out = std::move(value);
    return {};
  }
  // The order of these checks matters. The cap looks like an early end to the parser, so it is
  // ruled out first; a cancelled context shows up as a read error, so it comes before that one.
  if (buffer.too_large()) {
    return core::Fail(core::WithMessage(
        ErrResponseTooLarge,
        fmt::format("dovrik api: {}: response larger than {} bytes", label, kMaxResponse)));
  }
  if (auto err = ctx.Err()) return core::Fail(core::Wrap(err, "dovrik api: " + label));
  if (buffer.read_error()) return core::Fail(MakeTransportError(label, buffer.read_error()));
  // A body cut at {"a": has content and hit the end, so it counts as a broken transfer. A body
  // such as {"a" x} fails before the end and an empty one has no content; both are reported as
  // invalid JSON.
  if (buffer.saw_content() && stream.eof()) {
    return core::Fail(MakeTransportError(label, core::Error::New("unexpected EOF")));
  }
  return core::Fail(core::Errorf("dovrik api: {}: invalid JSON response: {}", label, parse_error));
}

// A value that cannot be turned into a body fails before anything is sent. When there is no body,
// the null pointer makes Send leave out the Content-Type too. The local body outlives the call
// that borrows it.
core::Result<void> Caller::CallJSON(const core::Context& ctx, std::string_view method,
                                    std::string_view path, const Query* query,
                                    const RequestValue& in, core::Json* out) {
  auto body = in.Body();
  if (!body) return core::Fail(body.error());
  return Call(
      ctx, out,
      CallArgs{.method = method, .path = path, .query = query, .body = *body ? &**body : nullptr});
}

core::Result<void> Caller::IDAction(const core::Context& ctx, std::string_view prefix,
                                    std::string_view id, std::string_view action) {
  // An id that EscapeID refuses stops here without a request. Otherwise prefix "/tasks", id "abc"
  // and action "start" give POST /tasks/abc/start below the API prefix.
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  return CallJSON(ctx, "POST", fmt::format("{}{}/{}", prefix, *escaped, action), nullptr, {},
                  nullptr);
}

}  // namespace dovrik::client::internal
