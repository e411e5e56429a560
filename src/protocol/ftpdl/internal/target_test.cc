#include "protocol/ftpdl/internal/target.h"

#include <gtest/gtest.h>

#include "core/settings.h"

namespace dovrik::ftpdl {
namespace {

TEST(Target, LinkForms) {
  struct Case {
    const char* name;
    const char* link;
    std::string host, port, path;
    bool is_dir = false;
    TLSMode tls = TLSMode::kNone;
  };
  for (const Case& c : {
           Case{.name = "file", .link = " ftp://example.test/pub/a.iso ", .host = "example.test",
                .port = "21", .path = "pub/a.iso"},
           Case{.name = "root", .link = "ftp://example.test", .host = "example.test",
                .port = "21", .path = "", .is_dir = true},
           Case{.name = "folder", .link = "ftp://example.test/pub/", .host = "example.test",
                .port = "21", .path = "pub", .is_dir = true},
           Case{.name = "type mark cut", .link = "ftp://h/a.bin;TYPE=i", .host = "h", .port = "21",
                .path = "a.bin"},
           Case{.name = "type mark inside the path", .link = "ftp://h/a;type=i/b", .host = "h",
                .port = "21", .path = "a;type=i/b"},
           Case{.name = "escaped slash", .link = "ftp://h/a%2Fb", .host = "h", .port = "21",
                .path = "a/b"},
           Case{.name = "ftps implicit", .link = "ftps://h/f", .host = "h", .port = "990",
                .path = "f", .tls = TLSMode::kImplicit},
           Case{.name = "ftps own port stays implicit", .link = "ftps://h:2990/f", .host = "h",
                .port = "2990", .path = "f", .tls = TLSMode::kImplicit},
           Case{.name = "explicit in any case", .link = "ftps://h/f?tls=EXPLICIT", .host = "h",
                .port = "21", .path = "f", .tls = TLSMode::kExplicit},
           Case{.name = "parameter name is exact", .link = "ftp://h/f?TLS=explicit", .host = "h",
                .port = "21", .path = "f"},
           Case{.name = "own port", .link = "ftp://h:2121/f", .host = "h", .port = "2121",
                .path = "f"},
           Case{.name = "ipv6", .link = "ftp://[::1]:2121/f", .host = "::1", .port = "2121",
                .path = "f"},
       }) {
    SCOPED_TRACE(c.name);
    auto t = ParseTarget(c.link);
    ASSERT_TRUE(t) << t.error().Message();
    t->Finalize("");
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->is_dir, c.is_dir);
    EXPECT_EQ(t->tls, c.tls);
  }
  auto v6 = ParseTarget("ftp://[::1]:2121/f");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Addr(), "[::1]:2121");
}

TEST(Target, RefusedLinks) {
  struct Case {
    const char* link;
    core::ErrorKind kind;
    const char* message;
  };
  for (const Case& c : {
           Case{"ftp://h/a b\x01", core::ErrorKind::kInvalidInput, "invalid FTP URL"},
           Case{"http://h/f", core::ErrorKind::kUnsupported, "not an ftp:// or ftps:// URL"},
           Case{"ftp:///f", core::ErrorKind::kInvalidInput, "missing host in FTP URL"},
           Case{"ftp://h:0/f", core::ErrorKind::kInvalidInput, "invalid port in FTP URL"},
           Case{"ftp://h:65536/f", core::ErrorKind::kInvalidInput, "invalid port in FTP URL"},
           Case{"ftp://h/a%0Db", core::ErrorKind::kInvalidInput, "invalid characters in FTP path"},
           Case{"ftp://h/a%0Ab", core::ErrorKind::kInvalidInput, "invalid characters in FTP path"},
           Case{"ftp://h/a%00b", core::ErrorKind::kInvalidInput, "invalid characters in FTP path"},
       }) {
    SCOPED_TRACE(c.link);
    auto t = ParseTarget(c.link);
    ASSERT_FALSE(t);
    auto te = core::As<core::TaskError>(t.error());
    ASSERT_TRUE(te) << t.error().Message();
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->message, c.message);
    EXPECT_EQ(te->op, "probe");
    EXPECT_FALSE(te->retryable);
  }
}

TEST(Target, ResourceAndEntryLinksNeverCarryThePassword) {
  auto t = ParseTarget("ftps://alice:secret@h/a/b.iso");
  ASSERT_TRUE(t);
  t->Finalize("");
  EXPECT_EQ(t->Resource(), "ftp://alice@h:990/a/b.iso");

  auto dir = ParseTarget("ftp://alice:secret@h/pub?tls=explicit#frag");
  ASSERT_TRUE(dir);
  EXPECT_EQ(EntryURL(*dir, "x y", true), "ftp://alice@h/pub/x%20y/?tls=explicit");
  EXPECT_EQ(EntryURL(*dir, "a/b%c", false), "ftp://alice@h/pub/a%2Fb%25c?tls=explicit");
  auto anon = ParseTarget("ftp://h");
  ASSERT_TRUE(anon);
  EXPECT_EQ(EntryURL(*anon, "f", false), "ftp://h/f");
}

class Store final : public core::CredentialStore {
 public:
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context&, std::string_view, const std::vector<core::CredentialType>&) override {
    if (fail) return core::Fail(fail);
    return by_host;
  }
  core::Result<core::Credential> Get(const core::Context&, std::string_view id) override {
    if (by_id && by_id->id == id) return *by_id;
    return core::Fail(core::ErrNotFound);
  }
  std::optional<core::Credential> by_host;
  std::optional<core::Credential> by_id;
  core::Error fail;
};

TEST(Target, Logins) {
  core::Credential stored{.id = "c1", .type = core::CredentialType::kBasic, .username = "bob",
                          .secret = "pw"};
  core::Credential explicit_tls = stored;
  explicit_tls.extra["tls"] = "Explicit";
  core::Credential no_user = stored;
  no_user.username = "";
  struct Case {
    const char* name;
    const char* link;
    std::optional<core::Credential> by_host;
    std::optional<core::Credential> by_id;
    const char* id = "";
    Auth want;
    TLSMode tls = TLSMode::kNone;
  };
  for (const Case& c : std::vector<Case>{
           {.name = "user and password", .link = "ftp://al:pw1@h/f",
            .want = {.user = "al", .pass = "pw1", .source = "url"}},
           {.name = "anonymous by name", .link = "ftp://FTP@h/f",
            .want = {.user = "FTP", .pass = "dovrik@", .anonymous = true, .source = "url"}},
           {.name = "nobody", .link = "ftp://h/f",
            .want = {.user = "anonymous", .pass = "dovrik@", .anonymous = true,
                     .source = "anonymous"}},
           {.name = "host credential withheld over plain ftp", .link = "ftp://h/f",
            .by_host = stored,
            .want = {.user = "anonymous", .pass = "dovrik@", .anonymous = true,
                     .source = "anonymous", .withheld = true}},
           {.name = "withheld from the link's user", .link = "ftp://bob@h/f", .by_host = stored,
            .want = {.user = "bob", .source = "url", .withheld = true}},
           {.name = "link password clears the hint", .link = "ftp://bob:@h/f", .by_host = stored,
            .want = {.user = "bob", .pass = "", .source = "url"}},
           {.name = "host credential over ftps", .link = "ftps://h/f", .by_host = stored,
            .want = {.user = "bob", .pass = "pw", .source = "credential"},
            .tls = TLSMode::kImplicit},
           {.name = "credential switches to explicit tls", .link = "ftp://h/f",
            .by_host = explicit_tls, .want = {.user = "bob", .pass = "pw", .source = "credential"},
            .tls = TLSMode::kExplicit},
           {.name = "named credential is always sent", .link = "ftp://h/f", .by_id = stored,
            .id = "c1", .want = {.user = "bob", .pass = "pw", .source = "credential"}},
           {.name = "credential without user gives the link user its secret",
            .link = "ftps://carl@h/f", .by_host = no_user,
            .want = {.user = "carl", .pass = "pw", .source = "credential"},
            .tls = TLSMode::kImplicit},
       }) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<Store>();
    store->by_host = c.by_host;
    store->by_id = c.by_id;
    core::Env env{.credentials = store};
    auto t = ParseTarget(c.link);
    ASSERT_TRUE(t);
    auto auth = ResolveAuth(core::Context::Background(), env, *t, c.id);
    ASSERT_TRUE(auth) << auth.error().Message();
    EXPECT_EQ(auth->user, c.want.user);
    EXPECT_EQ(auth->pass, c.want.pass);
    EXPECT_EQ(auth->anonymous, c.want.anonymous);
    EXPECT_EQ(auth->source, c.want.source);
    EXPECT_EQ(auth->withheld, c.want.withheld);
    EXPECT_EQ(t->tls, c.tls);
  }
}

TEST(Target, LoginFailures) {
  auto store = std::make_shared<Store>();
  store->by_id = core::Credential{.id = "k", .type = core::CredentialType::kSSHKey};
  core::Env env{.credentials = store};
  auto t = ParseTarget("ftp://h/f");
  ASSERT_TRUE(t);
  struct Case {
    const char* name;
    const char* id;
    core::Error fail;
    core::ErrorKind kind;
    const char* message;
  };
  for (const Case& c : {
           Case{"unknown id", "nope", core::Error(), core::ErrorKind::kInvalidInput,
                "credential not found"},
           Case{"wrong type", "k", core::Error(), core::ErrorKind::kInvalidInput,
                "credential type ssh_key cannot be used for FTP"},
           Case{"store failure", "", core::Error::New("disk on fire"), core::ErrorKind::kInternal,
                "credential lookup failed"},
       }) {
    SCOPED_TRACE(c.name);
    store->fail = c.fail;
    auto auth = ResolveAuth(core::Context::Background(), env, *t, c.id);
    ASSERT_FALSE(auth);
    auto te = core::As<core::TaskError>(auth.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->message, c.message);
    EXPECT_EQ(te->op, "connect");
  }
  store->fail = core::ErrNotFound;
  EXPECT_TRUE(ResolveAuth(core::Context::Background(), env, *t, ""));

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto ended = ResolveAuth(ctx, env, *t, "nope");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(core::Is(ended.error(), core::ErrCanceled));
}

TEST(Target, HintOnlyForWithheldRefusedLogins) {
  auto refused = core::Error(core::NewError(core::ErrorKind::kAuthRequired, "connect",
                                            "530 Login incorrect."));
  Auth withheld{.withheld = true};
  auto hinted = HintedError(refused, withheld);
  EXPECT_EQ(core::As<core::TaskError>(hinted)->message,
            "530 Login incorrect. (a stored credential for this host was not sent over "
            "unencrypted FTP (security.requireHttpsForCredentials): use ftps:// or "
            "?tls=explicit, or select the credential for the task)");
  EXPECT_TRUE(HintedError(refused, Auth{}) == refused);
  auto other = core::Error(core::NewError(core::ErrorKind::kNetwork, "connect", "reset"));
  EXPECT_TRUE(HintedError(other, withheld) == other);
}

}  // namespace
}  // namespace dovrik::ftpdl
