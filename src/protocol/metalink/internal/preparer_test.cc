#include "protocol/metalink/internal/preparer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/text.h"
#include "netx/peers_testing.h"
#include "protocol/metalink/internal/metalink_testing.h"
#include "protocol/metalink/internal/preparer_testing.h"
#include "support/http_test_server.h"

namespace dovrik::metalink {
namespace {

using testing::Doc4;
using testing::FieldOf;
using testing::FileElem;
using testing::PreparerEnv;
using testsupport::HTTPTestServer;

const core::Context kBg = core::Context::Background();

std::unique_ptr<HTTPTestServer> Serve(testsupport::HTTPTestServerOptions o = {}) {
  auto s = HTTPTestServer::Start(std::move(o));
  EXPECT_TRUE(s) << core::ErrorText(s);
  return s ? std::move(*s) : nullptr;
}

std::string Hash(char c) { return std::string(64, c); }

TEST(MetalinkPreparer, LifecycleAndMissingParts) {
  PreparerEnv pe;
  auto p = pe.Make();
  EXPECT_EQ(p->Name(), "metalink");
  EXPECT_EQ(p->Order(), 150);
  core::Task http = pe.Task("http://127.0.0.1:1/x.bin");
  http.kind = core::Kind::kHTTP;
  const std::string before = http.url;
  ASSERT_TRUE(p->Prepare(kBg, http, nullptr));
  EXPECT_EQ(http.url, before);

  core::Task none = pe.Task("");
  auto r = p->Prepare(kBg, none, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(FieldOf(r.error()),
            (std::pair<std::string, std::string>{"url", "a metalink URL or document is required"}));

  ASSERT_TRUE(p->Close());
  ASSERT_TRUE(p->Close());
  ASSERT_TRUE(p->Prepare(kBg, http, nullptr));
  core::Task ml = pe.Task("http://127.0.0.1:1/x.meta4");
  r = p->Prepare(kBg, ml, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrClosed));
  EXPECT_EQ(r.error().Message(), "metalink: engine closed");

  Preparer bare(PreparerOptions{});
  r = bare.Prepare(kBg, ml, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(r.error().Message(), "metalink: feature not available: no environment");
  EXPECT_EQ(ml.url, "http://127.0.0.1:1/x.meta4");
}

TEST(MetalinkPreparer, StoredDocuments) {
  PreparerEnv pe;
  auto p = pe.Make();
  const std::string good = Doc4(FileElem("a.bin", {"http://files.example/a.bin"}));
  std::filesystem::create_directories(pe.tmp.Path("data/metalink/dir.meta4"));
  std::ofstream(pe.tmp.Path("outside.meta4")) << good;
  ::mkfifo(pe.tmp.Path("data/metalink/fifo.meta4").c_str(), 0600);
  std::filesystem::create_symlink(pe.tmp.Path("outside.meta4"),
                                  pe.tmp.Path("data/metalink/link.meta4"));
  struct Row {
    std::string name;
    std::string path;  // "" for a stored copy of document
    std::string document;
    core::ErrorKind kind;  // kNone: a validation error or success
    std::string field, message;
  };
  const Row rows[] = {
      {"inside", "", good, core::ErrorKind::kNone, "", ""},
      {"outside", pe.tmp.Path("outside.meta4"), "", core::ErrorKind::kUnsafePath, "",
       "the metalink document path is not inside the data directory"},
      {"relative", "metalink/x.meta4", "", core::ErrorKind::kUnsafePath, "",
       "the metalink document path is not inside the data directory"},
      {"climbing", pe.tmp.Path("data/metalink/../../outside.meta4"), "",
       core::ErrorKind::kUnsafePath, "", "the metalink document path is not inside"},
      {"a link out", pe.tmp.Path("data/metalink/link.meta4"), "", core::ErrorKind::kUnsafePath, "",
       ""},
      {"missing", pe.tmp.Path("data/metalink/none.meta4"), "", core::ErrorKind::kIO, "",
       "cannot open the metalink document"},
      {"a directory", pe.tmp.Path("data/metalink/dir.meta4"), "", core::ErrorKind::kIO, "",
       "the metalink document is not a regular file"},
      {"a FIFO", pe.tmp.Path("data/metalink/fifo.meta4"), "", core::ErrorKind::kIO, "",
       "the metalink document is not a regular file"},
      {"too large", "", std::string(kMaxDocumentSize + 1, ' '), core::ErrorKind::kNone,
       "metalinkFile", "metalink: document too large"},
      {"DOCTYPE", "", testing::Fixture("doctype.meta4"), core::ErrorKind::kNone, "metalinkFile",
       "metalink: DTD and entity declarations are not allowed"},
      {"no usable URL", "", Doc4(FileElem("m", {"magnet:?xt=urn:btih:abc"})),
       core::ErrorKind::kNone, "metalinkFile",
       "the metalink document has no file with a usable URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Task t = pe.StoredTask(row.document);
    if (!row.path.empty()) t.meta["metalinkFile"] = row.path;
    core::Task before = t.Clone();
    auto r = p->Prepare(kBg, t, nullptr);
    if (row.kind == core::ErrorKind::kNone && row.field.empty()) {
      ASSERT_TRUE(r) << core::ErrorText(r);
      EXPECT_EQ(t.url, "http://files.example/a.bin");
      EXPECT_EQ(t.meta.at("metalinkFile"), before.meta.at("metalinkFile"));
      EXPECT_FALSE(t.meta.contains("metalinkUrl"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(t.url, before.url);
    EXPECT_EQ(t.kind, core::Kind::kMetalink);
    if (!row.field.empty()) {
      EXPECT_EQ(FieldOf(r.error()), (std::pair{row.field, row.message}));
      continue;
    }
    auto te = core::As<core::TaskError>(r.error());
    ASSERT_TRUE(te) << r.error().Message();
    EXPECT_EQ(te->kind, row.kind) << r.error().Message();
    EXPECT_NE(te->message.find(row.message), std::string::npos) << te->message;
  }
}

TEST(MetalinkPreparer, FetchFailures) {
  auto s = Serve();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetRoute({{"path", "/missing.meta4"}, {"status", 404}}));
  ASSERT_TRUE(
      s->SetRoute({{"path", "/huge.meta4"}, {"generate", {{"seed", 1}, {"size", 9'000'000}}}}));
  ASSERT_TRUE(
      s->SetRoute({{"path", "/doctype.meta4"}, {"body", testing::Fixture("doctype.meta4")}}));
  PreparerEnv pe;
  auto p = pe.Make();

  core::Task t = pe.Task(s->Url("/missing.meta4"));
  auto r = p->Prepare(kBg, t, nullptr);
  ASSERT_FALSE(r);
  auto te = core::As<core::TaskError>(r.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kNotFound);
  EXPECT_EQ(te->code, 404);
  EXPECT_EQ(te->op, "probe");

  struct Row {
    std::string url;
    std::string message;
  };
  const Row rows[] = {
      {s->Url("/huge.meta4"), "metalink: document too large"},
      {s->Url("/doctype.meta4"), "metalink: DTD and entity declarations are not allowed"},
      {"ftp://127.0.0.1/x.meta4", "metalink documents are fetched over http(s) only"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    core::Task t2 = pe.Task(row.url);
    r = p->Prepare(kBg, t2, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(FieldOf(r.error()), (std::pair<std::string, std::string>{"url", row.message}));
  }
  // The declared length alone refuses the document: the body is not read to its end.
  auto log = s->Log("/huge.meta4");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_LT(log[0].bytes_sent, 9'000'000);
}

TEST(MetalinkPreparer, FetchHeadersAndCredentials) {
  auto s = Serve();
  ASSERT_TRUE(s);
  const std::string doc = Doc4(FileElem("a.bin", {"http://127.0.0.1/a.bin"}));
  EXPECT_TRUE(s->SetRoute({{"path", "/set.meta4"}, {"body", doc}}));
  PreparerEnv pe;
  pe.creds->Put(core::Credential{
      .id = "c1", .type = core::CredentialType::kBasic, .username = "u", .secret = "pw"});
  pe.Change([](core::Settings& st) { st.downloads.user_agent = "Agent/1"; });
  auto p = pe.Make();

  auto fetch = [&](std::string url, const std::function<void(core::Task&)>& shape) {
    EXPECT_TRUE(s->ClearLog());
    core::Task t = pe.Task(std::move(url));
    shape(t);
    auto r = p->Prepare(kBg, t, nullptr);
    EXPECT_TRUE(r) << core::ErrorText(r);
    auto log = s->Log("/set.meta4");
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? testsupport::LoggedRequest{} : log[0];
  };
  auto secrets = [](core::Task& t) {
    t.referer = "http://page.example/";
    t.options.headers = {{"x-plain", "1"}};
    t.secrets = std::make_shared<core::TaskSecrets>();
    t.secrets->cookies = "sid=1";
    t.secrets->headers = {{"Authorization", "Bearer secret-token"}, {"X-Secret", "s"}};
    t.has_secrets = true;
  };

  // Plain HTTP with credentials held back: the cookie goes, no Authorization of any origin.
  auto got = fetch("http://user:pass@127.0.0.1:" + std::to_string(s->Port()) + "/set.meta4",
                   [&](core::Task& t) {
                     secrets(t);
                     t.options.credential_id = "c1";
                   });
  EXPECT_EQ(got.Header("Accept"),
            "application/metalink4+xml, application/metalink+xml;q=0.9, "
            "application/xml;q=0.5, */*;q=0.1");
  EXPECT_EQ(got.Header("User-Agent"), "Agent/1");
  EXPECT_EQ(got.Header("Referer"), "http://page.example/");
  EXPECT_EQ(got.Header("X-Plain"), "1");
  EXPECT_EQ(got.Header("X-Secret"), "s");
  EXPECT_EQ(got.Header("Cookie"), "sid=1");
  EXPECT_FALSE(got.HasHeader("Authorization"));
  EXPECT_EQ(pe.LogCount("credentials of the document URL not sent over plain HTTP"), 1u);

  // Allowed: the task's credential replaces the secret header.
  pe.Change([](core::Settings& st) { st.security.require_https_for_credentials = false; });
  got = fetch(s->Url("/set.meta4"), [&](core::Task& t) {
    secrets(t);
    t.options.credential_id = "c1";
    t.options.user_agent = "Task/2";
  });
  EXPECT_EQ(got.Header("Authorization"), "Basic " + core::Base64Encode("u:pw"));
  EXPECT_EQ(got.Header("User-Agent"), "Task/2");
  // The URL's user information, without any other authorization.
  got = fetch("http://user:pass@127.0.0.1:" + std::to_string(s->Port()) + "/set.meta4",
              [](core::Task&) {});
  EXPECT_EQ(got.Header("Authorization"), "Basic " + core::Base64Encode("user:pass"));
  EXPECT_FALSE(got.HasHeader("Referer"));
  got = fetch(s->Url("/set.meta4"), [](core::Task& t) { t.options.credential_id = "gone"; });
  EXPECT_FALSE(got.HasHeader("Authorization"));
  EXPECT_EQ(pe.LogCount("metalink: task credential not found"), 1u);
  pe.Change([](core::Settings& st) { st.downloads.user_agent.clear(); });
  got = fetch(s->Url("/set.meta4"), [](core::Task&) {});
  EXPECT_EQ(got.Header("User-Agent"), "Dovrik/9.9");
}

// What each host's server got: the cookie and Authorization stay on the document's host and
// its path changes, never reach another host, and no Referer appears on the way.
TEST(MetalinkPreparer, RedirectsKeepSecretsOnTheDocumentsHost) {
  auto a = Serve();
  auto b = Serve({.host = "127.0.0.2"});
  ASSERT_TRUE(a && b);
  const std::string doc = Doc4(FileElem("a.bin", {"http://127.0.0.1/a.bin"}));
  ASSERT_TRUE(a->SetRoute({{"path", "/doc.meta4"}, {"body", doc}}));
  ASSERT_TRUE(a->SetRoute({{"path", "/moved"}, {"redirect", a->Url("/doc.meta4")}}));
  ASSERT_TRUE(a->SetRoute({{"path", "/away"}, {"redirect", b->Url("/doc.meta4")}}));
  ASSERT_TRUE(b->SetRoute({{"path", "/doc.meta4"}, {"body", doc}}));
  PreparerEnv pe;
  pe.Change([](core::Settings& st) { st.security.require_https_for_credentials = false; });
  auto p = pe.Make();
  struct Row {
    std::string path;
    HTTPTestServer* target;
    bool secrets;
  };
  const Row rows[] = {{"/moved", a.get(), true}, {"/away", b.get(), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(a->ClearLog());
    ASSERT_TRUE(b->ClearLog());
    core::Task t = pe.Task("http://user:pw@127.0.0.1:" + std::to_string(a->Port()) + row.path);
    t.secrets = std::make_shared<core::TaskSecrets>();
    t.secrets->cookies = "sid=1";
    t.secrets->headers = {{"Authorization", "Bearer tok"}};
    auto r = p->Prepare(kBg, t, nullptr);
    ASSERT_TRUE(r) << core::ErrorText(r);
    auto log = row.target->Log("/doc.meta4");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].HasHeader("Cookie"), row.secrets);
    EXPECT_EQ(log[0].Header("Authorization").value_or(""), row.secrets ? "Bearer tok" : "");
    EXPECT_FALSE(log[0].HasHeader("Referer"));
    EXPECT_EQ(a->Log(row.path).at(0).Header("Cookie"), "sid=1");
  }
}

// From https to http on the same host: the plain server sees neither cookie nor Authorization.
TEST(MetalinkPreparer, ADowngradeLosesTheSecrets) {
  auto plain = Serve();
  auto tls = Serve({.tls = true});
  ASSERT_TRUE(plain && tls);
  ASSERT_TRUE(plain->SetRoute(
      {{"path", "/doc.meta4"}, {"body", Doc4(FileElem("a.bin", {"http://127.0.0.1/a"}))}}));
  ASSERT_TRUE(tls->SetRoute({{"path", "/down"}, {"redirect", plain->Url("/doc.meta4")}}));
  PreparerEnv pe;
  pe.Change([&](core::Settings& st) { st.network.custom_ca_file = tls->CAFile(); });
  auto p = pe.Make();
  core::Task t = pe.Task(tls->Url("/down"));
  t.secrets = std::make_shared<core::TaskSecrets>();
  t.secrets->cookies = "sid=1";
  t.secrets->headers = {{"Authorization", "Bearer tok"}};
  auto r = p->Prepare(kBg, t, nullptr);
  ASSERT_TRUE(r) << core::ErrorText(r);
  auto first = tls->Log("/down");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(first[0].Header("Cookie"), "sid=1");
  auto log = plain->Log("/doc.meta4");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].HasHeader("Cookie"));
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
}

// Host names of two sites resolved to loopback by a dnsmasq of the test through the factory's
// custom DNS; the server's log tells the hosts apart by their Host lines.
TEST(MetalinkPreparer, AnotherSiteNeverSeesTheSecretsThroughCustomDNS) {
  const int dns_port = netx::testing::FreePort();
  netx::testing::Process dnsmasq({"dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                  "--address=/one.test/127.0.0.1", "--address=/two.test/127.0.0.1",
                                  "--port=" + std::to_string(dns_port),
                                  "--listen-address=127.0.0.1", "--bind-interfaces",
                                  "--keep-in-foreground", "--pid-file="});
  if (!dnsmasq.Started() || !dnsmasq.WaitTCP(dns_port)) GTEST_SKIP() << "dnsmasq did not start";
  auto s = Serve();
  ASSERT_TRUE(s);
  const std::string port = std::to_string(s->Port());
  const std::string doc_url = "http://docs.one.test:" + port;
  ASSERT_TRUE(s->SetRoute(
      {{"path", "/doc.meta4"},
       {"body", Doc4(FileElem("a.bin", {"http://files.two.test:" + port + "/a.bin"}))}}));
  ASSERT_TRUE(s->SetRoute(
      {{"path", "/away"}, {"redirect", "http://mirror.two.test:" + port + "/doc.meta4"}}));
  PreparerEnv pe;
  pe.Change([&](core::Settings& st) {
    st.network.dns = {.mode = "custom", .servers = {"127.0.0.1:" + std::to_string(dns_port)}};
    st.security.require_https_for_credentials = false;
  });
  auto p = pe.Make();
  for (std::string path : {"/doc.meta4", "/away"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(s->ClearLog());
    core::Task t = pe.Task(doc_url + path);
    t.secrets = std::make_shared<core::TaskSecrets>();
    t.secrets->cookies = "sid=1";
    t.secrets->headers = {{"Authorization", "Bearer tok"}};
    t.has_secrets = true;
    auto r = p->Prepare(kBg, t, nullptr);
    ASSERT_TRUE(r) << core::ErrorText(r);
    for (const auto& entry : s->Log()) {
      const std::string host = entry.Header("Host").value_or("");
      SCOPED_TRACE(host);
      const bool doc_host = host.starts_with("docs.one.test");
      EXPECT_EQ(entry.HasHeader("Cookie"), doc_host);
      EXPECT_EQ(entry.HasHeader("Authorization"), doc_host);
    }
    // The file lives on the other site: the task goes there without the document's secrets.
    EXPECT_EQ(t.url, "http://files.two.test:" + port + "/a.bin");
    EXPECT_FALSE(t.secrets);
    EXPECT_FALSE(t.has_secrets);
  }
}

TEST(MetalinkPreparer, RewriteOfTheFirstFile) {
  PreparerEnv pe;
  auto p = pe.Make();
  const std::string one = Doc4(
      "<file name=\"iso/disk.iso\"><size>4096</size>"
      "<hash type=\"md5\">" +
      std::string(32, 'b') +
      "</hash>"
      "<hash type=\"sha-256\">" +
      Hash('a') +
      "</hash>"
      "<url>https://files.example/disk.iso</url><url>http://files.example/disk.iso</url>"
      "<metaurl mediatype=\"torrent\">https://files.example/disk.torrent?token=abc</metaurl>"
      "</file>");
  const std::string two = Doc4(FileElem("first.bin", {"magnet:?xt=urn:btih:abc"}) +
                               FileElem("second.bin", {"http://files.example/second.bin"}) +
                               FileElem("third.bin", {"http://files.example/third.bin"}));

  core::AddRequest named;
  named.name = "mine.iso";
  core::Task t = pe.StoredTask(one);
  t.name = "mine.iso";
  ASSERT_TRUE(p->Prepare(kBg, t, &named));
  EXPECT_EQ(t.name, "mine.iso");
  EXPECT_FALSE(t.meta.contains("nameSource"));
  EXPECT_EQ(t.kind, core::Kind::kHTTP);
  EXPECT_EQ(t.url, "https://files.example/disk.iso");
  EXPECT_EQ(t.mirrors, (std::vector<std::string>{"http://files.example/disk.iso"}));
  EXPECT_EQ(t.dir, pe.tmp.Path("dl/iso"));
  EXPECT_EQ(t.meta.at("dirSource"), "metalink");
  EXPECT_EQ(t.size, 4096);
  ASSERT_TRUE(t.options.checksum);
  EXPECT_EQ(t.options.checksum->algo, "sha256");
  EXPECT_EQ(t.meta.at("metalink"), "1");
  EXPECT_EQ(t.meta.at("metalinkTorrent"), "https://files.example/disk.torrent?token=REDACTED");
  EXPECT_EQ(t.category, "diskimages");

  core::Task unnamed = pe.StoredTask(one);
  unnamed.meta["dirSource"] = "user";
  core::AddRequest with_sum;
  with_sum.options.checksum = core::Checksum{.algo = "md5", .value = std::string(32, 'c')};
  with_sum.category = "mine";
  unnamed.options.checksum = with_sum.options.checksum;
  ASSERT_TRUE(p->Prepare(kBg, unnamed, &with_sum));
  EXPECT_EQ(unnamed.name, "disk.iso");
  EXPECT_EQ(unnamed.meta.at("nameSource"), "document");
  EXPECT_EQ(unnamed.meta.at("dirSource"), "user");
  EXPECT_EQ(unnamed.options.checksum->value, std::string(32, 'c'));
  EXPECT_EQ(unnamed.category, "general");

  // Several usable files: the first usable one's name, whatever the request named; the file
  // without a usable URL is logged; the rest would go to the expansion, which needs a manager.
  core::Task several = pe.StoredTask(two);
  ASSERT_TRUE(p->Prepare(kBg, several, &named));
  EXPECT_EQ(several.name, "second.bin");
  EXPECT_EQ(several.url, "http://files.example/second.bin");
  EXPECT_EQ(pe.LogCount("metalink file without a usable URL ignored"), 1u);
  EXPECT_EQ(pe.LogCount("no task manager: only the first file of the metalink is downloaded"), 1u);
}

TEST(MetalinkPreparer, SecretsStayOnTheDocumentsHost) {
  auto s = Serve();
  ASSERT_TRUE(s);
  const std::string port = std::to_string(s->Port());
  ASSERT_TRUE(s->SetRoute(
      {{"path", "/here.meta4"}, {"body", Doc4(FileElem("a.bin", {"http://127.0.0.1:9/a.bin"}))}}));
  ASSERT_TRUE(s->SetRoute({{"path", "/there.meta4"},
                           {"body", Doc4(FileElem("a.bin", {"http://other.example/a.bin"}))}}));
  PreparerEnv pe;
  pe.Change([](core::Settings& st) { st.security.require_https_for_credentials = false; });
  pe.creds->Put(core::Credential{.id = "c1", .type = core::CredentialType::kBearer, .secret = "t"});
  auto p = pe.Make();
  for (bool same : {true, false}) {
    SCOPED_TRACE(same);
    core::Task t = pe.Task(s->Url(same ? "/here.meta4" : "/there.meta4"));
    t.options.credential_id = "c1";
    t.options.headers = {{"Authorization", "Basic eA=="}, {"Accept-Language", "de"}};
    t.secrets = std::make_shared<core::TaskSecrets>();
    t.secrets->cookies = "sid=1";
    t.secrets->headers = {{"referer", "http://page.example/"}, {"X-Token", "x"}};
    t.has_secrets = true;
    ASSERT_TRUE(p->Prepare(kBg, t, nullptr));
    EXPECT_EQ(t.meta.at("metalinkUrl"), s->Url(same ? "/here.meta4" : "/there.meta4"));
    ASSERT_TRUE(t.secrets);
    EXPECT_TRUE(t.has_secrets);
    if (same) {
      EXPECT_EQ(t.secrets->cookies, "sid=1");
      EXPECT_EQ(t.secrets->headers.size(), 2u);
      EXPECT_EQ(t.options.credential_id, "c1");
      EXPECT_EQ(t.options.headers.size(), 2u);
    } else {
      EXPECT_TRUE(t.secrets->cookies.empty());
      EXPECT_EQ(t.secrets->headers, (core::StringMap{{"Referer", "http://page.example/"}}));
      EXPECT_TRUE(t.options.credential_id.empty());
      EXPECT_EQ(t.options.headers, (core::StringMap{{"Accept-Language", "de"}}));
    }
  }
  EXPECT_EQ(pe.LogCount("task credential not applied to the metalink file host"), 1u);
}

}  // namespace
}  // namespace dovrik::metalink
