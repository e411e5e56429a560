/*
 * Checks and rewrites what callers pass in (base URL, identifiers, generic paths, bodies) and
 * hands the sending to one Caller, which the client owns and its route groups share. New never
 * fails on a bad base: it stores the error in the Caller. Do refuses a wrong method or path before
 * the Caller is reached, so nothing is sent for these.
 */
#include "client/client.h"

#include <array>

#include <nlohmann/json.hpp>

#include "client/internal/caller.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"

namespace dovrik::client {

namespace {

// "/x//" becomes "/x", and "/" becomes empty.
std::string StripTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Plain ASCII ranges keep the answer independent of the locale. Bytes from 0x80 up, "/", "?" and
// "%" are not in the set, so an identifier cannot end its own path segment.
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

}  // namespace

Option WithClientName(std::string name) {
  return [name = std::move(name)](ClientOptions& options) { options.name = name; };
}

// Takes the text unchecked; Body tests it.
RequestValue RequestValue::Raw(std::string text) {
  RequestValue value;
  value.form_ = Form::kRaw;
  value.raw_ = std::move(text);
  return value;
}

RequestValue RequestValue::Of(core::Json json) {
  RequestValue value;
  value.form_ = Form::kValue;
  // Shared and const, so copies of a request value share one JSON tree.
  value.value_ = std::make_shared<const core::Json>(std::move(json));
  return value;
}

core::Result<std::optional<std::string>> RequestValue::Body() const {
  switch (form_) {
    case Form::kNone:
      return std::nullopt;
    case Form::kRaw:
      if (!nlohmann::json::accept(raw_))
        return core::Fail(core::InvalidError("body", "invalid JSON"));
      return raw_;
    case Form::kValue:
      // dump throws on a string that is not valid UTF-8; the exception is turned into an error
      // here.
      try {
        return value_->dump();
      } catch (const nlohmann::json::exception& e) {
        return core::Fail(core::Errorf("client: encode request: {}", e.what()));
      }
  }
  return std::nullopt;
}

core::Result<std::string> NormalizeBase(std::string_view base) {
  const std::string_view trimmed = core::TrimSpace(base);
  auto invalid = [&] {
    return core::Fail(core::Errorf("client: invalid base URL {}", core::Quote(trimmed)));
  };
  auto url = core::ParseURL(trimmed);
  if (!url) return invalid();
  // A bare "#" at the end leaves the fragment empty, so the text itself is searched as well.
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty() || url->user ||
      !url->opaque.empty() || !url->raw_query.empty() || url->force_query ||
      !url->fragment.empty() || trimmed.find('#') != std::string_view::npos) {
    return invalid();
  }
  std::string path = StripTrailingSlashes(url->EscapedPath());
  if (path.ends_with(kAPIPrefix)) path.resize(path.size() - kAPIPrefix.size());
  // Removing the prefix can bare another slash: "/x//api/v1" leaves "/x/".
  path = StripTrailingSlashes(std::move(path));
  const std::string host = url->raw_host.empty() ? url->host : url->raw_host;
  return url->scheme + "://" + host + path;
}

core::Result<std::string> EscapeID(std::string_view field, std::string_view id) {
  // Trimming serves this test alone: " a" passes and is sent as "%20a".
  if (core::TrimSpace(id).empty())
    return core::Fail(core::InvalidError(std::string(field), "required"));
  // Counted before escaping, so the result can reach 768 bytes.
  if (id.size() > kMaxIDLength)
    return core::Fail(core::InvalidError(std::string(field), "too long"));
  // Escaping leaves dots as they are, so these two would act as dot segments in the URL.
  if (id == "." || id == "..") {
    return core::Fail(core::InvalidError(std::string(field), "invalid identifier"));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // Unsigned, because a negative char would index outside kHex. "/" is 0x2F, which gives digits 2
  // and 15, "%2F".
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
  ClientOptions set;
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so it is skipped.
    if (option) option(set);
  }
  auto normalized = NormalizeBase(base);
  return std::make_shared<Client>(std::make_unique<internal::Caller>(
      normalized ? *normalized : std::string(), normalized ? core::Error() : normalized.error(),
      std::string(core::TrimSpace(token)), std::move(set)));
}

// The groups are built from *caller_, so caller_ must stay declared before them: members are
// initialised in declaration order and destroyed in reverse.
Client::Client(std::unique_ptr<internal::Caller> caller)
    : caller_(std::move(caller)),
      tasks_(*caller_),
      queues_(*caller_),
      groups_(*caller_),
      settings_(*caller_),
      media_(*caller_),
      imports_(*caller_) {}

// Defined here because the header only declares internal::Caller, and unique_ptr needs the whole
// type to delete it.
Client::~Client() = default;

const std::string& Client::BaseURL() const { return caller_->BaseURL(); }

const std::string& Client::Token() const { return caller_->Token(); }

const std::string& Client::Name() const { return caller_->Name(); }

void Client::CloseIdleConnections() { caller_->CloseIdle(); }

core::Result<void> Client::Close() {
  CloseIdleConnections();
  return {};
}

core::Result<std::string> Client::APIURL(std::string_view path, const Query& query) const {
  return caller_->APIURL(path, query);
}

core::Result<std::string> Client::EventsURL() const {
  auto url = APIURL("/events");
  if (!url) return url;
  return "ws" + url->substr(4);
}

core::Result<void> Client::Do(const core::Context& ctx, std::string_view method,
                              std::string_view path, const RequestValue& in, core::Json* out) {
  static constexpr std::array<std::string_view, 6> kMethods = {"GET",   "HEAD",  "POST",
                                                               "PUT",   "PATCH", "DELETE"};
  // The match is exact, so "get" is refused.
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return core::Fail(core::InvalidError("method", "unsupported method {}", core::Quote(method)));
  }
  // "//h/x" would parse as host h with path "/x".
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
  // Both "/tasks" and "/api/v1/tasks" are accepted and mean the same route. "/api/v1x" keeps its
  // full path, since no "/" follows the prefix.
  if (escaped == kAPIPrefix || escaped.starts_with(std::string(kAPIPrefix) + "/")) {
    escaped.erase(0, kAPIPrefix.size());
  }
  // Walks the escaped path, so "%2F" does not split a segment. "/a/.." yields "", "a" and "..",
  // and the last is refused. Setting start to size + 1 after the last segment ends the loop.
  for (size_t start = 0; start <= escaped.size();) {
    size_t end = escaped.find('/', start);
    if (end == std::string::npos) end = escaped.size();
    std::string_view segment = std::string_view(escaped).substr(start, end - start);
    if (segment == "." || segment == "..") {
      return core::Fail(core::InvalidError("path", "must not contain dot segments"));
    }
    start = end + 1;
  }
  // Stays unset without a query, which passes a null pointer on. Repeated names gather their
  // values in order.
  std::optional<Query> query;
  if (!url->raw_query.empty() || url->force_query) {
    auto values = core::ParseQuery(url->raw_query);
    if (!values) return core::Fail(core::InvalidError("path", "invalid query string"));
    query.emplace();
    for (const auto& [name, value] : values->Pairs()) (*query)[name].push_back(value);
  }
  return caller_->CallJSON(ctx, method, escaped, query ? &*query : nullptr, in, out);
}

}  // namespace dovrik::client
