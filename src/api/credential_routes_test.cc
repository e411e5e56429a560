/*
 * Tests the credential routes through real HTTP calls to a server, with a real store and network
 * factory behind it. The fixture shares one store and one factory with the server, so a test can
 * change something through the API and then look at the stored secret or the factory's generation
 * directly. The cases cover refused bodies, the full life of one credential, and a server that has
 * no store.
 */
#include <gtest/gtest.h>

#include "api/server_testing.h"
#include "core/json.h"
#include "netx/factory.h"
#include "security/credentials.h"
#include "security/vault.h"

namespace dovrik::api {
namespace {

// A server over a real credential store (file vault) and a network factory whose generations
// show each invalidation.
class CredentialRoutesHome {
 public:
  // The order matters: the store needs the vault, the factory needs the store, and the server is
  // given both.
  CredentialRoutesHome() {
    security::VaultOptions vault_options;
    vault_options.force_file = true;
    vault = std::shared_ptr<security::Vault>(
        security::Vault::New("Dovrik", tmp.Path("vault"), vault_options).value());
    store = std::shared_ptr<security::CredentialStore>(
        security::CredentialStore::New(tmp.Path(), vault).value());
    net = netx::NewFactory(
        {.credentials = store, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    server = std::make_unique<ServerHome>(Options{.credentials = store, .net = net});
  }

  // Sends the JSON content type with every call, even those without a body.
  FetchResult Call(const std::string& method, const std::string& path,
                   std::optional<std::string> body = std::nullopt) const {
    return server->Call(method, path, std::move(body), {"Content-Type: application/json"});
  }
  // The id of the factory's current generation. It rises when the routes invalidate the factory,
  // which is how the tests see that a change reached the network clients.
  uint64_t Generation() const { return net->Current().first->id; }

  // Members are destroyed in reverse order, so the server goes first and the temporary directory
  // outlives the store and the vault that work in it.
  platform::ScopedTempDir tmp{"dovrik-credentials"};
  std::shared_ptr<security::Vault> vault;
  std::shared_ptr<security::CredentialStore> store;
  std::shared_ptr<netx::Factory> net;
  std::unique_ptr<ServerHome> server;
};

// A body that is no JSON is recorded as a failure and yields a null value, so the caller's test
// carries on instead of reading an empty result.
core::Json CredentialAnswer(const FetchResult& r) {
  auto json = core::ParseJson(r.body);
  EXPECT_TRUE(json) << r.body;
  return json.value_or(core::Json());
}

TEST(CredentialRoutes, CreateRefusals) {
  CredentialRoutesHome h;
  struct Row {
    const char* name;
    std::string body;
    std::string field;
    std::string message;
  };
  // The rows fail at three successive places: the decoder refuses "password", the handler misses
  // the type, and the store turns down an empty name after the body passed both.
  const Row rows[] = {
      {"no type", R"({"name":"n","hostPattern":"example.com","secret":"pw"})", "type", "required"},
      {"unknown member", R"({"name":"n","type":"basic","password":"pw"})", "password",
       "unknown field"},
      {"store's own check", R"({"name":"","type":"basic"})", "name", "must not be empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FetchResult r = h.Call("POST", "/api/v1/credentials", row.body);
    EXPECT_EQ(r.status, 400) << r.body;
    core::Json e = CredentialAnswer(r);
    EXPECT_EQ(e.value("field", ""), row.field);
    EXPECT_EQ(e.value("message", ""), row.message);
  }
  // None of the refused bodies may have left an entry behind. The comparison is exact and includes
  // the newline that ends the answer.
  FetchResult list = h.Call("GET", "/api/v1/credentials");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]\n");
}

// Follows one credential from creation to deletion, so each step relies on the state the earlier
// ones left.
TEST(CredentialRoutes, ChangesKeepSecretsOutOfAnswersAndRenewTheClients) {
  CredentialRoutesHome h;
  const core::Context ctx = core::Context::Background();
  // The baseline is read again after each change; otherwise a later check would pass on the
  // strength of an earlier invalidation.
  uint64_t generation = h.Generation();

  FetchResult created = h.Call(
      "POST", "/api/v1/credentials",
      R"({"name":"Mirror","type":"basic","hostPattern":"example.com","username":"alice","secret":"hunter2-secret","extra":{"realm":"files"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Searches the raw text, so the secret would be found under whatever key it appeared.
  EXPECT_EQ(created.body.find("hunter2-secret"), std::string::npos);
  core::Json credential = CredentialAnswer(created);
  const std::string id = credential.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(credential.value("username", ""), "alice");
  EXPECT_EQ(credential["extra"].value("realm", ""), "files");
  EXPECT_GT(h.Generation(), generation);
  generation = h.Generation();

  FetchResult list = h.Call("GET", "/api/v1/credentials");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("hunter2-secret"), std::string::npos);
  ASSERT_EQ(CredentialAnswer(list).size(), 1u);
  EXPECT_EQ(CredentialAnswer(list)[0].value("id", ""), id);

  // Without a secret the stored one stays.
  FetchResult renamed =
      h.Call("PATCH", "/api/v1/credentials/" + id, R"({"username":"bob","name":"Mirror 2"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(CredentialAnswer(renamed).value("username", ""), "bob");
  // Answers leave the secret out, so the store itself is asked whether the rename kept it.
  EXPECT_EQ(h.store->Get(ctx, id).value().secret, "hunter2-secret");
  EXPECT_GT(h.Generation(), generation);
  generation = h.Generation();

  FetchResult rekeyed = h.Call("PATCH", "/api/v1/credentials/" + id, R"({"secret":"new-secret"})");
  ASSERT_EQ(rekeyed.status, 200) << rekeyed.body;
  EXPECT_EQ(rekeyed.body.find("new-secret"), std::string::npos);
  EXPECT_EQ(h.store->Get(ctx, id).value().secret, "new-secret");
  // The reverse of the step before: a body with only a secret must leave the other members as they
  // were.
  EXPECT_EQ(h.store->Get(ctx, id).value().username, "bob");
  generation = h.Generation();

  // "nosuchid" is a well-formed identifier, so it passes the path check and the 404 comes from the
  // store. The unknown member "hash" fails in decoding with a 400, before the store sees the valid
  // name beside it.
  for (auto [method, path, body, status] : {
           std::tuple<std::string, std::string, std::string, int>{
               "PATCH", "/api/v1/credentials/nosuchid", R"({"name":"x"})", 404},
           {"PATCH", "/api/v1/credentials/" + id, R"({"name":"x","hash":"y"})", 400},
           {"DELETE", "/api/v1/credentials/nosuchid", "", 404},
       }) {
    SCOPED_TRACE(method + " " + path + " " + body);
    // An empty string in the table stands for a call without a body.
    FetchResult r = body.empty() ? h.Call(method, path) : h.Call(method, path, body);
    EXPECT_EQ(r.status, status) << r.body;
  }
  // Proves that the refused change was dropped whole: its name "x" was not applied.
  EXPECT_EQ(h.store->Get(ctx, id).value().name, "Mirror 2");

  FetchResult deleted = h.Call("DELETE", "/api/v1/credentials/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_GT(h.Generation(), generation);
  EXPECT_FALSE(h.store->Get(ctx, id));
  EXPECT_EQ(h.Call("GET", "/api/v1/credentials").body, "[]\n");
}

// A server built without a credential store still has the routes, and they answer 501 rather than
// 404.
TEST(CredentialRoutes, WithoutAStoreEveryRouteIsUnavailable) {
  ServerHome h;
  struct Row {
    std::string method, path;
    std::optional<std::string> body;
  };
  // The "not json" row fixes the order of checks: it gets 501 and not 400, because the store is
  // looked up before the body is decoded.
  const Row rows[] = {
      {"GET", "/api/v1/credentials", std::nullopt},
      {"POST", "/api/v1/credentials", R"({"name":"n","type":"basic"})"},
      {"POST", "/api/v1/credentials", "not json"},
      {"PATCH", "/api/v1/credentials/c1", R"({"name":"n"})"},
      {"DELETE", "/api/v1/credentials/c1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    FetchResult r = h.Call(row.method, row.path, row.body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 501) << r.body;
    EXPECT_EQ(CredentialAnswer(r).value("message", ""),
              "feature not available: credential storage");
  }
}

}  // namespace
}  // namespace dovrik::api
