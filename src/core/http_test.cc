/*
 * Tests header handling and the redirect loop of HTTPClient without a network. A scripted
 * transport answers each request from a lambda and keeps a copy of it, so the tests can check both
 * the final result and what each hop carried. Bodies are served from strings through the same pull
 * interface that real ones use.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace dovrik::core {
namespace {

// Read moves pos_ forward and returns 0 once the text is used up, which is the end mark that
// ReadAll and the client's redirect handling wait for.
class StringBody final : public HTTPBody {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string text_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Answers each request from a function of the request and records what it was sent.
class ScriptedTransport final : public HTTPTransport {
 public:
  using Answer = std::function<HTTPResponse(const HTTPRequest&)>;
  explicit ScriptedTransport(Answer answer) : answer_(std::move(answer)) {}
  Result<HTTPResponse> RoundTrip(const HTTPRequest& request) override {
    // Recorded before answering, so seen also holds the last request of a chain that fails. Entry
    // 0 is the original request and entry n the nth hop.
    seen.push_back(request);
    return answer_(request);
  }
  void CloseIdleConnections() override {}
  std::vector<HTTPRequest> seen;

 private:
  Answer answer_;
};

HTTPResponse Reply(int status, std::string location = "", std::string body = "") {
  HTTPResponse r;
  r.status = status;
  r.proto = "HTTP/1.1";
  if (!location.empty()) r.header.Set("Location", std::move(location));
  // The length is always known, 0 for an empty body, so followed redirects take the path that
  // reads the short body to its end.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_unique<StringBody>(std::move(body));
  return r;
}

HTTPRequest Get(std::string_view url, std::string method = "GET") {
  HTTPRequest r;
  r.method = std::move(method);
  // The result is dereferenced unchecked, so callers must pass a URL that parses.
  r.url = *ParseURL(url);
  return r;
}

TEST(CanonicalHeaderKey, Forms) {
  struct Row {
    // The last two names hold a space and a colon, which are not token characters, so they come
    // back unchanged.
    std::string_view in, want;
  } rows[] = {{"content-type", "Content-Type"}, {"X-AMZ-date", "X-Amz-Date"},
              {"etag", "Etag"},                 {"www-authenticate", "Www-Authenticate"},
              {"bad name", "bad name"},         {"a:b", "a:b"}};
  for (const auto& row : rows) EXPECT_EQ(CanonicalHeaderKey(row.in), row.want) << row.in;
  Header h;
  // Both spellings share one key, so the second Add appends a value instead of creating another
  // field; Set then replaces both.
  h.Add("cookie", "a=1");
  h.Add("COOKIE", "b=2");
  ASSERT_NE(h.Values("Cookie"), nullptr);
  EXPECT_EQ(h.Values("Cookie")->size(), 2u);
  h.Set("cookie", "c");
  EXPECT_EQ(h.Get("Cookie"), "c");
  h.Del("cookie");
  EXPECT_TRUE(h.empty());
}

TEST(HeaderChecks, NamesAndValues) {
  // Each text is judged both as a name and as a value, since the rules differ: a tab, a space or a
  // byte above 0x7F is refused in a name but allowed in a value. The NUL row gives its length, 4,
  // because the bare literal would end before the NUL.
  struct Row {
    std::string_view text;
    bool name, value;
  } rows[] = {
      {"X-Custom_1.a", true, true},
      {"!#$%&'*+-.^_`|~", true, true},
      {"", false, true},
      {"Bad Name", false, true},
      {"Colon:", false, true},
      {"caf\xC3\xA9", false, true},
      {"tab\there", false, true},
      {"line\r\nInjected: 1", false, false},
      {std::string_view("nul\0", 4), false, false},
      {"del\x7F", false, false},
      {"(paren)", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ValidHeaderName(row.text), row.name);
    EXPECT_EQ(ValidHeaderValue(row.text), row.value);
  }
}

TEST(HTTPClient, RedirectMethodsBodiesAndReferer) {
  // want_body is also the expectation for Content-Type: a hop that drops the body must drop the
  // header describing it, while X-Own survives either way.
  struct Row {
    int status;
    std::string method, want_method;
    bool want_body;
  } rows[] = {
      {301, "GET", "GET", false},   {301, "POST", "GET", false}, {302, "POST", "GET", false},
      {302, "PUT", "PUT", false},   {303, "POST", "GET", false}, {303, "HEAD", "HEAD", false},
      {307, "POST", "POST", true},  {308, "PUT", "PUT", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.status, row.method));
    auto t = std::make_shared<ScriptedTransport>([&](const HTTPRequest& r) {
      // Only the first path redirects, so each chain is exactly two requests. The relative "b?x=1"
      // resolves against "/dir/a" to "/dir/b?x=1".
      return r.url.path == "/dir/a" ? Reply(row.status, "b?x=1") : Reply(200, "", "done");
    });
    HTTPClient client(t);
    HTTPRequest req = Get("https://u:p@h.example/dir/a", row.method);
    req.body = "payload";
    req.header.Set("X-Own", "1");
    req.header.Set("Content-Type", "text/plain");
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    ASSERT_EQ(t->seen.size(), 2u);
    const HTTPRequest& hop = t->seen[1];
    EXPECT_EQ(hop.url.String(), "https://u:p@h.example/dir/b?x=1");
    EXPECT_EQ(hop.method, row.want_method);
    EXPECT_EQ(hop.body, row.want_body ? "payload" : "");
    EXPECT_EQ(hop.header.Has("Content-Type"), row.want_body);
    EXPECT_EQ(hop.header.Get("X-Own"), "1");
    EXPECT_EQ(hop.header.Get("Referer"), "https://h.example/dir/a");  // no user information
    // The response names the hop it answers, not the request the caller passed in.
    EXPECT_EQ(resp->request.url.path, "/dir/b");
    EXPECT_EQ(*resp->ReadAll(100), "done");
  }
}

TEST(HTTPClient, NoRefererFromHttpsToHttp) {
  auto t = std::make_shared<ScriptedTransport>([](const HTTPRequest& r) {
    return r.url.scheme == "https" ? Reply(302, "http://h.example/x") : Reply(200);
  });
  HTTPRequest req = Get("https://h.example/a");
  // The request starts with a Referer of its own, so the test fails if the client merely sets none
  // and lets the old one be carried over.
  req.header.Set("Referer", "https://elsewhere/");
  ASSERT_TRUE(HTTPClient(t).Do(std::move(req)));
  EXPECT_FALSE(t->seen.at(1).header.Has("Referer"));
}

TEST(HTTPClient, PolicySeesChainAndStops) {
  // Redirects without end, from "/0" to "/1" and so on, so only the policy can stop the chain.
  auto t = std::make_shared<ScriptedTransport>([](const HTTPRequest& r) {
    int n = std::stoi(r.url.path.substr(1));
    return Reply(302, fmt::format("/{}", n + 1));
  });
  // No policy: the default stops at the eleventh redirect.
  auto r = HTTPClient(t).Do(Get("http://h/0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stopped after 10 redirects");
  // The original request plus ten hops; the answer to the eleventh request is the redirect that is
  // refused.
  EXPECT_EQ(t->seen.size(), 11u);  // ten redirects followed

  // A policy can rewrite the next hop, hand back the redirect, or fail with its own error.
  t->seen.clear();
  std::vector<size_t> chain_sizes;
  HTTPClient client(t, Duration{0},
                    [&](HTTPRequest& next, std::span<const HTTPRequest> via) -> Result<void> {
                      chain_sizes.push_back(via.size());
                      EXPECT_EQ(via.front().url.path, "/0");
                      next.header.Set("X-Hop", std::to_string(via.size()));
                      // At this point "/0", "/1" and "/2" have been sent, and the answer to "/2",
                      // pointing at "/3", is what the caller receives.
                      if (via.size() == 3) return Fail(ErrUseLastResponse);
                      return {};
                    });
  auto last = client.Do(Get("http://h/0"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 302);
  EXPECT_EQ(last->header.Get("Location"), "/3");
  EXPECT_EQ(chain_sizes, (std::vector<size_t>{1, 2, 3}));
  // "/2" was prepared by the second policy call, when via held two requests.
  EXPECT_EQ(t->seen.at(2).header.Get("X-Hop"), "2");

  Error own = Error::New("refused by policy");
  // WithPolicy works on a copy, so client keeps the policy it was built with.
  auto refused = client
                     .WithPolicy([&](HTTPRequest&, std::span<const HTTPRequest>) {
                       return Result<void>(Fail(own));
                     })
                     .Do(Get("http://h/0"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), own));
}

TEST(HTTPClient, RedirectWithoutLocationIsTheAnswer) {
  auto t = std::make_shared<ScriptedTransport>([](const HTTPRequest&) { return Reply(301); });
  auto r = HTTPClient(t).Do(Get("http://h/a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  // Without a Location there is nowhere to go, so the policy is not asked and no second request is
  // sent.
  EXPECT_EQ(t->seen.size(), 1u);
}

TEST(HTTPClient, TimeoutCoversTheRequest) {
  auto t = std::make_shared<ScriptedTransport>([](const HTTPRequest&) { return Reply(200); });
  // An hour is long enough that the deadline cannot pass during the test; a context that is done
  // must have been cancelled.
  auto r = HTTPClient(t, std::chrono::hours(1)).Do(Get("http://h/a"));
  ASSERT_TRUE(r);
  const Context& ctx = t->seen.at(0).ctx;
  EXPECT_TRUE(ctx.Deadline().has_value());
  // Still running after Do returns, because the limit also covers reading the body.
  EXPECT_FALSE(ctx.IsDone());
  r->body->Close();
  EXPECT_TRUE(ctx.IsDone());  // closing the body releases the time limit
}

}  // namespace
}  // namespace dovrik::core
