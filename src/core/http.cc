/*
 * Implements the header rules and the redirect loop of the HTTP client. Do sends a request through
 * the transport, and for each redirect builds the next request from the current one, asks the
 * policy, and goes round again. A time limit is set once, before the first hop, and ends either
 * when the call fails or when the body of the returned response is closed. Header stores names in
 * canonical form, so lookups ignore the case of token names.
 */
#include "core/http.h"

#include <fmt/format.h>

#include <algorithm>

namespace dovrik::core {

const Error ErrUseLastResponse = Error::New("use last response");

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view excludes the literal's terminator, so NUL is not a token character.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, so they
    // would be refused without this cast.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

namespace {

// Other 3xx statuses, such as 300 and 304, go back to the caller as ordinary responses.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Closes the body and releases the client's time limit with it.
class TimedBody final : public HTTPBody {
 public:
  TimedBody(std::unique_ptr<HTTPBody> inner, CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~TimedBody() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  void Close() override {
    inner_->Close();
    // The exchange empties cancel_ before calling it, so a second Close, such as the destructor's
    // after an explicit one, does not cancel again.
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::unique_ptr<HTTPBody> inner_;
  CancelFunc cancel_;
};

// A short redirect body is read to its end so its connection can serve the next hop.
void Discard(HTTPResponse& resp) {
  // An unknown length (-1) or a longer body is closed unread. Four reads at most bound the work
  // when the body arrives in small pieces; the end is seen only when a read returns 0, so even a
  // body that fits one read takes two.
  if (resp.content_length >= 0 && resp.content_length <= 4096) {
    char buf[4096];
    for (int i = 0; i < 4; ++i) {
      auto n = resp.body->Read(buf);
      if (!n || *n == 0) break;
    }
  }
  resp.body->Close();
}

std::string RefererFor(const URL& previous, const URL& next) {
  // An empty result tells Do to send no Referer at all.
  if (previous.scheme == "https" && next.scheme == "http") return "";
  URL ref = previous;
  ref.user.reset();
  ref.fragment.clear();
  ref.raw_fragment.clear();
  return ref.String();
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(static_cast<char>(c))) return std::string(name);
  }
  std::string out(name);
  // upper is true at the start and after each "-", so "X-AMZ-date" becomes "X-Amz-Date".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

// The pointer leads into the map and must not be used after the name is deleted or the Header is
// gone. Null means absent.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view name) const { return Values(name) != nullptr; }

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

Result<std::string> HTTPResponse::ReadAll(size_t limit) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = body->Read(buf);
    if (!n) {
      body->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    // Checked before appending, so out never exceeds limit; a body of exactly limit bytes is
    // accepted.
    if (out.size() + *n > limit) {
      body->Close();
      return Fail(Errorf("response body larger than {} bytes", limit));
    }
    out.append(buf, *n);
  }
  body->Close();
  return out;
}

Result<void> DefaultRedirectPolicy(HTTPRequest&, std::span<const HTTPRequest> via) {
  // via already holds the request just answered, so its size is 1 at the first redirect and 11 at
  // the eleventh.
  if (via.size() > 10) return Fail(Error::New("stopped after 10 redirects"));
  return {};
}

HTTPClient::HTTPClient(std::shared_ptr<HTTPTransport> transport, Duration timeout,
                       RedirectPolicy policy)
    : transport_(std::move(transport)), timeout_(timeout), policy_(std::move(policy)) {}

HTTPClient HTTPClient::WithTimeout(Duration timeout) const {
  HTTPClient c = *this;
  c.timeout_ = timeout;
  return c;
}

HTTPClient HTTPClient::WithPolicy(RedirectPolicy policy) const {
  HTTPClient c = *this;
  c.policy_ = std::move(policy);
  return c;
}

void HTTPClient::CloseIdleConnections() const {
  if (transport_) transport_->CloseIdleConnections();
}

Result<HTTPResponse> HTTPClient::Do(HTTPRequest request) const {
  if (!transport_) return Fail(Error::New("http: no transport"));
  CancelFunc cancel;
  if (timeout_ > Duration{0}) {
    // Qualified because the member WithTimeout hides the free function inside this class. The new
    // context replaces the request's own and is copied to each hop, so all hops share one
    // deadline.
    auto [ctx, c] = core::WithTimeout(request.ctx, timeout_);
    request.ctx = ctx;
    cancel = std::move(c);
  }
  // Success hands cancel to the body, which keeps the limit running while the caller reads;
  // failure cancels at once through the lambda below.
  auto finish = [&](HTTPResponse resp) {
    if (cancel) resp.body = std::make_unique<TimedBody>(std::move(resp.body), std::move(cancel));
    return resp;
  };
  auto fail = [&](Error err) {
    if (cancel) cancel();
    return Fail(std::move(err));
  };

  std::vector<HTTPRequest> via;
  HTTPRequest current = std::move(request);
  for (;;) {
    auto rt = transport_->RoundTrip(current);
    if (!rt) return fail(rt.error());
    HTTPResponse resp = std::move(*rt);
    resp.request = current;
    if (!IsRedirect(resp.status)) return finish(std::move(resp));
    std::string location = resp.header.Get("Location");
    if (location.empty()) return finish(std::move(resp));
    auto ref = ParseURL(location);
    if (!ref) {
      resp.body->Close();
      return fail(Wrap(ref.error(), fmt::format("{} {}: failed to parse Location header {}",
                                                current.method, current.url.Redacted(), location)));
    }

    HTTPRequest next;
    next.url = current.url.ResolveReference(*ref);
    next.ctx = current.ctx;
    next.tag = current.tag;
    next.header = current.header;
    bool keep_body = resp.status == 307 || resp.status == 308;
    // A POST answered with 302 becomes GET, a PUT answered with 302 stays PUT, and a HEAD answered
    // with 303 stays HEAD.
    bool to_get = (resp.status == 303 && current.method != "HEAD") ||
                  ((resp.status == 301 || resp.status == 302) && current.method == "POST");
    next.method = to_get ? "GET" : current.method;
    if (keep_body) {
      next.body = current.body;
    } else {
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    std::string referer = RefererFor(current.url, next.url);
    if (referer.empty()) {
      // The headers were copied from the previous hop, so a Referer it carried has to be removed
      // explicitly.
      next.header.Del("Referer");
    } else {
      next.header.Set("Referer", std::move(referer));
    }

    // current is moved from here, so everything next needs from it must be taken before this line.
    // The push comes before the policy call so that the policy sees the full chain.
    via.push_back(std::move(current));
    auto go_on = policy_ ? policy_(next, via) : DefaultRedirectPolicy(next, via);
    if (!go_on) {
      if (Is(go_on.error(), ErrUseLastResponse)) return finish(std::move(resp));
      resp.body->Close();
      return fail(std::move(go_on).error());
    }
    // The body is drained only once the policy has agreed, because a redirect handed back to the
    // caller must still have its body unread.
    Discard(resp);
    current = std::move(next);
  }
}

}  // namespace dovrik::core
