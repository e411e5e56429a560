#include "client/client.h"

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

namespace dovrik::client {

namespace {

constexpr std::string_view kUserAgent = "dovrik-client/1";
constexpr size_t kMaxErrorBodyRead = 65'536;
constexpr size_t kMaxDrain = 65'536;

const core::Error ErrResponseTooLarge = core::Error::New("response too large");

std::string StripTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool UnreservedInID(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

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
  bool saw_content() const { return saw_content_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (remaining_ <= 0) {
      // One byte more than the cap is what tells a full-sized answer from a larger one.
      char probe;
      auto got = body_.Read(std::span<char>(&probe, 1));
      if (got && *got > 0) too_large_ = true;
      return traits_type::eof();
    }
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
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  ResponseBody& body_;
  int64_t remaining_;
  std::array<char, 65'536> buffer_{};
  bool too_large_ = false;
  bool saw_content_ = false;
  core::Error read_err_;
};

void Drain(ResponseBody& body, size_t limit) {
  std::array<char, 16'384> sink;
  size_t total = 0;
  while (total < limit) {
    auto got = body.Read(std::span<char>(sink.data(), std::min(sink.size(), limit - total)));
    if (!got || *got == 0) break;
    total += *got;
  }
}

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

Option WithClientName(std::string name) {
  return [name = std::move(name)](Client& client) { client.name_ = name; };
}

RequestValue RequestValue::Raw(std::string text) {
  RequestValue value;
  value.form_ = Form::kRaw;
  value.raw_ = std::move(text);
  return value;
}

RequestValue RequestValue::Of(core::Json json) {
  RequestValue value;
  value.form_ = Form::kValue;
  value.value_ = std::make_shared<const core::Json>(std::move(json));
  return value;
}

core::Result<std::string> NormalizeBase(std::string_view base) {
  const std::string_view trimmed = core::TrimSpace(base);
  auto invalid = [&] {
    return core::Fail(core::Errorf("client: invalid base URL {}", core::Quote(trimmed)));
  };
  auto url = core::ParseURL(trimmed);
  if (!url) return invalid();
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty() || url->user ||
      !url->opaque.empty() || !url->raw_query.empty() || url->force_query ||
      !url->fragment.empty() || trimmed.find('#') != std::string_view::npos) {
    return invalid();
  }
  std::string path = StripTrailingSlashes(url->EscapedPath());
  if (path.ends_with(kAPIPrefix)) path.resize(path.size() - kAPIPrefix.size());
  path = StripTrailingSlashes(std::move(path));
  const std::string host = url->raw_host.empty() ? url->host : url->raw_host;
  return url->scheme + "://" + host + path;
}

core::Result<std::string> EscapeID(std::string_view field, std::string_view id) {
  if (core::TrimSpace(id).empty())
    return core::Fail(core::InvalidError(std::string(field), "required"));
  if (id.size() > kMaxIDLength)
    return core::Fail(core::InvalidError(std::string(field), "too long"));
  if (id == "." || id == "..") {
    return core::Fail(core::InvalidError(std::string(field), "invalid identifier"));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (UnreservedInID(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::shared_ptr<Client> New(std::string_view base, std::string_view token,
                            const std::vector<Option>& options) {
  auto normalized = NormalizeBase(base);
  auto client = std::make_shared<Client>(
      Client::PassKey(), normalized ? *normalized : std::string(),
      normalized ? core::Error() : normalized.error(), std::string(core::TrimSpace(token)));
  for (const auto& option : options) {
    if (option) option(*client);
  }
  return client;
}

Client::Client(PassKey, std::string base, core::Error base_err, std::string token)
    : base_(std::move(base)),
      base_err_(std::move(base_err)),
      token_(std::move(token)),
      transport_(std::make_unique<internal::Transport>()) {}

Client::~Client() = default;

void Client::CloseIdleConnections() { transport_->CloseIdle(); }

core::Result<void> Client::Close() {
  CloseIdleConnections();
  return {};
}

core::Result<std::string> Client::APIURL(std::string_view path, const Query& query) const {
  if (base_err_) return core::Fail(base_err_);
  std::string url = base_ + std::string(kAPIPrefix) + std::string(path);
  if (!query.empty()) url += "?" + EncodeQuery(query);
  return url;
}

core::Result<std::string> Client::EventsURL() const {
  auto url = APIURL("/events");
  if (!url) return url;
  return "ws" + url->substr(4);
}

core::Result<Client::Response> Client::Send(const core::Context& ctx, const CallArgs& args) {
  static const Query kNoQuery;
  auto url_text = APIURL(args.path, args.query ? *args.query : kNoQuery);
  if (!url_text) return core::Fail(url_text.error());
  auto url = core::ParseURL(*url_text);
  if (!url) return core::Fail(core::Wrap(url.error(), "client: build request"));
  if (url->scheme != "http") {
    return core::Fail(core::Errorf("client: build request: the {} scheme is not supported",
                                   url->scheme));
  }

  internal::HTTPRequest request;
  request.method = std::string(args.method);
  request.hostname = url->Hostname();
  request.port = url->Port().empty() ? "80" : url->Port();
  request.host_header = url->host;
  request.target = url->RequestURI();
  request.headers.emplace_back("Accept",
                               args.accept.empty() ? "application/json" : std::string(args.accept));
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  if (args.body) {
    request.headers.emplace_back("Content-Type", args.content_type.empty()
                                                     ? "application/json; charset=utf-8"
                                                     : std::string(args.content_type));
    request.body = args.body;
  }
  if (!name_.empty()) request.headers.emplace_back("X-Dovrik-Client", name_);
  if (!args.no_auth) request.headers.emplace_back("Authorization", "Bearer " + token_);

  const std::string label = Label(args.method, args.path);
  auto response = transport_->RoundTrip(ctx, request);
  if (!response) {
    if (auto err = ctx.Err()) return core::Fail(core::Wrap(err, "dovrik api: " + label));
    return core::Fail(MakeTransportError(label, response.error()));
  }
  if (response->status >= 200 && response->status <= 299) {
    return Response{.status = response->status, .body = std::move(response->body)};
  }
  std::string body = ReadUpTo(*response->body, kMaxErrorBodyRead + 1);
  response->body->Close();
  return core::Fail(MakeAPIError(DecodeAPIError(response->status, body, std::string(args.method),
                                                std::string(kAPIPrefix) + std::string(args.path))));
}

core::Result<void> Client::Call(const core::Context& ctx, core::Json* out, const CallArgs& args) {
  auto response = Send(ctx, args);
  if (!response) return core::Fail(response.error());
  ResponseBody& body = *response->body;
  struct Closer {
    ResponseBody& body;
    ~Closer() { body.Close(); }
  } closer{body};

  if (!out || response->status == 204) {
    Drain(body, kMaxDrain);
    return {};
  }
  const std::string label = Label(args.method, args.path);
  CappedBodyBuf buffer(body, max_resp_);
  std::istream stream(&buffer);
  core::Json value;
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
  if (buffer.too_large()) {
    return core::Fail(core::WithMessage(
        ErrResponseTooLarge,
        fmt::format("dovrik api: {}: response larger than {} bytes", label, max_resp_)));
  }
  if (auto err = ctx.Err()) return core::Fail(core::Wrap(err, "dovrik api: " + label));
  if (buffer.read_error()) return core::Fail(MakeTransportError(label, buffer.read_error()));
  if (buffer.saw_content() && stream.eof()) {
    return core::Fail(MakeTransportError(label, core::Error::New("unexpected EOF")));
  }
  return core::Fail(core::Errorf("dovrik api: {}: invalid JSON response: {}", label, parse_error));
}

core::Result<void> Client::CallJSON(const core::Context& ctx, std::string_view method,
                                    std::string_view path, const Query* query,
                                    const RequestValue& in, core::Json* out) {
  std::string body;
  switch (in.form_) {
    case RequestValue::Form::kNone:
      break;
    case RequestValue::Form::kRaw:
      if (!nlohmann::json::accept(in.raw_))
        return core::Fail(core::InvalidError("body", "invalid JSON"));
      body = in.raw_;
      break;
    case RequestValue::Form::kValue:
      try {
        body = in.value_->dump();
      } catch (const nlohmann::json::exception& e) {
        return core::Fail(core::Errorf("client: encode request: {}", e.what()));
      }
      break;
  }
  return Call(ctx, out,
              CallArgs{.method = method,
                       .path = path,
                       .query = query,
                       .body = in.form_ == RequestValue::Form::kNone ? nullptr : &body});
}

core::Result<void> Client::Do(const core::Context& ctx, std::string_view method,
                              std::string_view path, const RequestValue& in, core::Json* out) {
  static constexpr std::array<std::string_view, 6> kMethods = {"GET",   "HEAD",  "POST",
                                                               "PUT",   "PATCH", "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return core::Fail(core::InvalidError("method", "unsupported method {}", core::Quote(method)));
  }
  if (path.empty() || !path.starts_with('/') || path.starts_with("//")) {
    return core::Fail(core::InvalidError("path", "must be an absolute API path"));
  }
  auto url = core::ParseURL(path);
  if (!url || !url->scheme.empty() || !url->host.empty() || !url->fragment.empty() ||
      path.find('#') != std::string_view::npos) {
    return core::Fail(
        core::InvalidError("path", "must be an API path without scheme, host or fragment"));
  }
  std::string escaped = url->EscapedPath();
  if (escaped == kAPIPrefix || escaped.starts_with(std::string(kAPIPrefix) + "/")) {
    escaped.erase(0, kAPIPrefix.size());
  }
  for (size_t start = 0; start <= escaped.size();) {
    size_t end = escaped.find('/', start);
    if (end == std::string::npos) end = escaped.size();
    std::string_view segment = std::string_view(escaped).substr(start, end - start);
    if (segment == "." || segment == "..") {
      return core::Fail(core::InvalidError("path", "must not contain dot segments"));
    }
    start = end + 1;
  }
  std::optional<Query> query;
  if (!url->raw_query.empty() || url->force_query) {
    auto values = core::ParseQuery(url->raw_query);
    if (!values) return core::Fail(core::InvalidError("path", "invalid query string"));
    query.emplace();
    for (const auto& [name, value] : values->Pairs()) (*query)[name].push_back(value);
  }
  return CallJSON(ctx, method, escaped, query ? &*query : nullptr, in, out);
}

}  // namespace dovrik::client
