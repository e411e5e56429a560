/*
 * Runs the credential store against a vault and a configuration folder in a temporary directory.
 * The fixture opens both, and the tests then look at the store's answers, the raw file and the
 * vault entries, sometimes changing the latter two directly to bring about damage or failed saves.
 * Reopening the store over the same folder and vault shows what was really persisted.
 */
#include "security/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "core/json.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::security {
namespace {

using core::Credential;
using core::CredentialType;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VaultOptions options;
    options.force_file = true;
    vault = std::shared_ptr<Vault>(Vault::New("Dovrik", tmp / "data", options).value());
    // The folder must exist before the first save puts credentials.json into it.
    std::filesystem::create_directories(config);
    Reopen();
  }
  // Builds a new store over the same folder, vault and log. The old one is replaced once the new
  // one has loaded, so what is found afterwards came from the file and the vault.
  void Reopen() {
    auto opened =
        CredentialStore::New(config, vault, {.logger = core::Logger(core::NewJSONHandler(log))});
    ASSERT_TRUE(opened) << ErrorText(opened);
    store = std::move(*opened);
  }
  // The user name is fixed to "user", so a URL naming another account would pass these credentials
  // over; tests that need other names set them on the result.
  Credential Make(std::string name, CredentialType type, std::string pattern,
                  core::StringMap extra = {}) {
    Credential c;
    c.name = std::move(name);
    c.type = type;
    c.host_pattern = std::move(pattern);
    c.username = "user";
    c.extra = std::move(extra);
    return c;
  }
  // On failure it records the error and returns an empty credential, so the calling test runs on
  // to its own checks.
  Credential Add(std::string name, std::string pattern,
                 CredentialType type = CredentialType::kBasic, std::string secret = "pw") {
    auto made =
        store->Create(ctx, Make(std::move(name), type, std::move(pattern)), std::move(secret));
    EXPECT_TRUE(made) << ErrorText(made);
    return made.value_or(Credential{});
  }
  std::string File() {
    std::ifstream in(config + "/credentials.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Both a failed lookup and no match give nullopt, but a failure is also recorded as a test
  // error, so expecting nullopt means that nothing matched.
  std::optional<std::string> FoundName(std::string_view url,
                                       std::vector<CredentialType> types = {}) {
    auto found = store->FindForURL(ctx, url, types);
    EXPECT_TRUE(found) << ErrorText(found);
    if (!found || !*found) return std::nullopt;
    return (*found)->name;
  }

  // Declared first because config is initialized from it, and members are destroyed in reverse
  // order: the store and the vault go before the folder they use.
  platform::ScopedTempDir tmp;
  std::string config = tmp / "config";
  core::Context ctx = core::Context::Background();
  std::shared_ptr<core::MemoryWriter> log = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<Vault> vault;
  std::unique_ptr<CredentialStore> store;
};

TEST_F(CredentialsTest, SplitsSecretsFromTheFile) {
  // The input has padding, capitals and a trailing dot to be normalized, and one harmless and one
  // sensitive extra value to be separated.
  auto made = store->Create(ctx,
                            Make("  Mirror  ", CredentialType::kBasic, "Files.Example.COM.",
                                 {{"region", "eu"}, {"api_token", "tok"}}),
                            "hunter2");
  ASSERT_TRUE(made) << ErrorText(made);
  EXPECT_EQ(made->name, "Mirror");
  EXPECT_EQ(made->host_pattern, "files.example.com");
  EXPECT_TRUE(made->secret.empty());
  EXPECT_EQ(made->extra, (core::StringMap{{"region", "eu"}}));

  std::string file = File();
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  // "tok" is also part of "api_token", so this shows that neither the value nor its key reached
  // the file.
  EXPECT_EQ(file.find("tok"), std::string::npos);
  EXPECT_NE(file.find("\"region\""), std::string::npos);
  EXPECT_TRUE(file.ends_with("}\n"));
  struct stat st {};
  ::stat((config + "/credentials.json").c_str(), &st);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto full = store->Get(ctx, made->id);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->secret, "hunter2");
  // The extra values are joined again from file and vault.
  EXPECT_EQ(full->extra, (core::StringMap{{"api_token", "tok"}, {"region", "eu"}}));
  auto listed = store->List(ctx).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].secret.empty());
  EXPECT_FALSE(listed[0].extra.contains("api_token"));

  // The secret must survive without the first store's memory.
  Reopen();
  EXPECT_EQ(store->Get(ctx, made->id).value().secret, "hunter2");
}

// Each row goes through Create. The accepted rows sit right at a limit, 200 bytes of name or
// 524288 of secret, and their neighbours go one byte over.
TEST_F(CredentialsTest, ValidationInOrder) {
  struct Row {
    std::string name;
    Credential c;
    std::string secret;
    std::string want;  // empty: accepted
  } rows[] = {
      {"blank name", Make("   ", CredentialType::kBasic, ""), "", "name: must not be empty"},
      {"200 bytes", Make(std::string(200, 'n'), CredentialType::kBasic, ""), "", ""},
      {"201 bytes", Make(std::string(201, 'n'), CredentialType::kBasic, ""), "",
       "name: must be at most 200 characters"},
      {"no type", Make("n", CredentialType::kNone, ""), "", "type: unknown credential type \"\""},
      {"secret at limit", Make("n", CredentialType::kBearer, ""), std::string(524288, 's'), ""},
      {"secret too large", Make("n", CredentialType::kBearer, ""), std::string(524289, 's'),
       "secret: secret is too large"},
      {"port", Make("n", CredentialType::kBasic, "example.com:8080"), "", "hostPattern:"},
      {"path", Make("n", CredentialType::kBasic, "example.com/x"), "", "hostPattern:"},
      {"at", Make("n", CredentialType::kBasic, "u@example.com"), "", "hostPattern:"},
      {"inner star", Make("n", CredentialType::kBasic, "a.*.com"), "", "hostPattern:"},
      {"bare star dot", Make("n", CredentialType::kBasic, "*."), "", "hostPattern:"},
      {"empty extra key", Make("n", CredentialType::kBasic, "", {{" ", "v"}}), "",
       "extra: keys must not be empty"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = store->Create(ctx, row.c, row.secret);
    if (row.want.empty()) {
      EXPECT_TRUE(made) << ErrorText(made);
    } else {
      ASSERT_FALSE(made);
      // Compared as a prefix, because the hostPattern rows give just the field name.
      EXPECT_TRUE(made.error().Message().starts_with(row.want)) << made.error().Message();
      EXPECT_TRUE(core::As<core::ValidationError>(made.error()));
    }
  }
  // Checked apart from the table because Make sets the user name itself.
  Credential bad_user = Make("n", CredentialType::kBasic, "");
  bad_user.username = "a\nb";
  EXPECT_EQ(ErrorText(store->Create(ctx, bad_user, "")),
            "username: must not contain control characters");
  EXPECT_EQ(ErrorText(store->Create(ctx, Make("n", CredentialType::kBasic, "a b"), "")),
            "hostPattern: must be a host such as example.com or *.example.com");
}

TEST_F(CredentialsTest, HostPatternsNormalize) {
  // Trimming comes before the final dot is removed; with the space still behind it, the dot would
  // not be at the end.
  EXPECT_EQ(NormalizeHostPattern(" *.EXAMPLE.org. ").value(), "*.example.org");
  EXPECT_EQ(NormalizeHostPattern("*").value(), "*");
  // An internationalized name is stored in its ASCII form, the form hosts are compared in.
  EXPECT_EQ(NormalizeHostPattern("bücher.de").value(), "xn--bcher-kva.de");
  EXPECT_EQ(NormalizeHostPattern("10.0.0.1").value(), "10.0.0.1");
}

// Adds patterns from the weakest to the strongest and checks after each stage which one wins.
TEST_F(CredentialsTest, FindForURLScoresPatterns) {
  Add("any", "*");
  Add("parent", "example.com");
  Add("below", "*.example.com");
  // "below" wins by length: doubled, its score is 2 * (13 + 1024) = 2074 against 2070 for "parent"
  // and 0 for "any".
  EXPECT_EQ(FoundName("https://dl.example.com/file"), "below");
  auto own = Add("own", "dl.example.com");
  // Capitals and the trailing dot are gone before the comparison, so this counts as an exact host
  // with a score of 2 * (14 + 1048576) = 2097180.
  EXPECT_EQ(FoundName("https://DL.example.com./file"), "own");
  // For the parent host itself "example.com" is the exact match and overtakes the wildcard.
  EXPECT_EQ(FoundName("https://example.com/"), "parent");
  // "*" comes last: it serves where nothing else matches, IPv6 literals included (a pattern
  // cannot hold a colon).
  EXPECT_EQ(FoundName("https://other.org/"), "any");
  EXPECT_EQ(FoundName("http://[::1]:8080/"), "any");
  EXPECT_EQ(FoundName("http://[FE80::1]/"), "any");
  EXPECT_EQ(FoundName(""), std::nullopt);

  // The type filter comes before the scoring: the credentials so far are of type kBasic, so not
  // even "*" can serve.
  EXPECT_EQ(FoundName("https://dl.example.com/", {CredentialType::kProxy}), std::nullopt);
  Add("proxy", "dl.example.com", CredentialType::kProxy);
  // "proxy" has the same pattern and score as "own" but is not among the requested types.
  EXPECT_EQ(FoundName("https://dl.example.com/", {CredentialType::kBasic, CredentialType::kBearer}),
            "own");
  auto found = store->FindForURL(ctx, "https://dl.example.com/", {}).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, own.id);  // equal scores: the one created first
  EXPECT_EQ(found->secret, "pw");

  // Without a pattern the credential takes no part in lookups by URL, yet Get still finds it by
  // id.
  auto unpatterned = Add("by id only", "");
  EXPECT_EQ(store->Get(ctx, unpatterned.id).value().name, "by id only");
}

TEST_F(CredentialsTest, FindForURLHonoursTheUserTheLinkNames) {
  auto account = [&](std::string name, std::string pattern, std::string user) {
    Credential c = Make(std::move(name), CredentialType::kSSHPassword, std::move(pattern));
    c.username = std::move(user);
    ASSERT_TRUE(store->Create(ctx, c, "pw"));
  };
  // The order of creation matters: for a link without a user the three exact patterns tie, and the
  // lowest id wins.
  account("anyone", "sftp.example.com", "");
  account("first", "sftp.example.com", "first");
  account("second", "sftp.example.com", "second");
  account("second everywhere", "*", "second");
  const struct {
    const char* url;
    std::optional<std::string> want;
  } rows[] = {
      // The account's own beats the older one that names no account.
      {"sftp://second@sftp.example.com/f", "second"},
      {"sftp://first@sftp.example.com/f", "first"},
      // No credential of that account: the one that names no account serves.
      {"sftp://third@sftp.example.com/f", "anyone"},
      // No user in the link: the one created first, as before.
      {"sftp://sftp.example.com/f", "anyone"},
      // Elsewhere only "*" matches, and only for its account.
      {"sftp://second@other.example.com/f", "second everywhere"},
      {"sftp://first@other.example.com/f", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(FoundName(row.url), row.want);
  }
}

TEST_F(CredentialsTest, UpdateMergesExtrasAndKeepsTheSecret) {
  auto made = store->Create(
      ctx,
      Make("n", CredentialType::kS3, "s3.example.com",
           {{"region", "eu"}, {"bucket", "b"}, {"secret_key", "sk"}, {"session_token", "st"}}),
      "access");
  ASSERT_TRUE(made);
  CredentialPatch patch;
  // A present but empty map differs from an absent one: it clears region and bucket. The two
  // sensitive values stay, since the patch does not name them.
  patch.extra = core::StringMap{};
  auto updated = store->Update(ctx, made->id, patch, std::nullopt);
  ASSERT_TRUE(updated) << ErrorText(updated);
  EXPECT_TRUE(updated->extra.empty());
  auto full = store->Get(ctx, made->id).value();
  EXPECT_EQ(full.secret, "access");
  EXPECT_EQ(full.extra, (core::StringMap{{"secret_key", "sk"}, {"session_token", "st"}}));

  // The empty value removes secret_key, region is set anew, and session_token is kept because it
  // is not mentioned.
  patch.extra = core::StringMap{{"secret_key", ""}, {"region", "us"}};
  patch.name = "renamed";
  // An empty string is a given secret and replaces "access", whereas nullopt above kept it.
  ASSERT_TRUE(store->Update(ctx, made->id, patch, std::string()));
  full = store->Get(ctx, made->id).value();
  EXPECT_EQ(full.name, "renamed");
  EXPECT_EQ(full.secret, "");
  EXPECT_EQ(full.extra, (core::StringMap{{"region", "us"}, {"session_token", "st"}}));
  EXPECT_EQ(full.created_at, made->created_at);

  CredentialPatch bad;
  // The colon makes the pattern invalid. Validation comes before the vault write, so the "new"
  // secret passed along must not be stored either.
  bad.host_pattern = "x:1";
  EXPECT_FALSE(store->Update(ctx, made->id, bad, std::string("new")));
  EXPECT_EQ(store->Get(ctx, made->id).value().secret, "");  // nothing changed

  auto missing = store->Update(ctx, "nope", patch, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "credential \"nope\": not found");
  EXPECT_TRUE(core::Is(missing.error(), core::ErrNotFound));
}

TEST_F(CredentialsTest, MissingVaultEntry) {
  auto made = Add("lost", "example.com");
  // Removes the entry behind the store's back. The description is still listed, because List does
  // not read the vault.
  ASSERT_TRUE(vault->Delete("credential:" + made.id));
  EXPECT_EQ(store->List(ctx).value().size(), 1u);
  auto got = store->Get(ctx, made.id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "security: credential \"lost\" secret: secret not found");
  // An empty patch is enough to repair the credential: the missing payload counts as empty and is
  // written again.
  ASSERT_TRUE(store->Update(ctx, made.id, {}, std::nullopt));
  EXPECT_EQ(store->Get(ctx, made.id).value().secret, "");
  // The entry now exists but cannot be decoded, which must give a different error from a missing
  // one.
  ASSERT_TRUE(vault->Set("credential:" + made.id, "not json"));
  EXPECT_TRUE(
      ErrorText(store->Get(ctx, made.id))
          .starts_with(
              "security: credential \"lost\" secret: security: malformed credential secret"));
  // Deleting works all the same, as the payload is not decoded on the way.
  ASSERT_TRUE(store->Delete(ctx, made.id));
  EXPECT_TRUE(store->List(ctx).value().empty());
  EXPECT_TRUE(core::Is(store->Delete(ctx, made.id).error(), core::ErrNotFound));
}

TEST_F(CredentialsTest, FailedSavesRollBackAndKeepSecrets) {
  auto made = Add("keep", "example.com", CredentialType::kBasic, "precious");
  // A folder in the file's place makes every save fail.
  std::filesystem::remove(config + "/credentials.json");
  std::filesystem::create_directory(config + "/credentials.json");
  // The inner folder keeps the outer one from being empty.
  std::filesystem::create_directory(config + "/credentials.json/x");

  auto del = store->Delete(ctx, made.id);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Message().starts_with("security: save credentials: "))
      << del.error().Message();
  // Get needs both the map entry and the vault entry, so this shows that the failed deletion put
  // both back.
  EXPECT_EQ(store->Get(ctx, made.id).value().secret, "precious");

  // The vault already held "changed" when the save failed, so the old payload must have been
  // written back over it.
  EXPECT_FALSE(store->Update(ctx, made.id, {}, std::string("changed")));
  EXPECT_EQ(store->Get(ctx, made.id).value().secret, "precious");

  auto created = store->Create(ctx, Make("new", CredentialType::kBasic, ""), "s");
  ASSERT_FALSE(created);
  // The refused credential has left the map again, and "keep" alone remains.
  EXPECT_EQ(store->List(ctx).value().size(), 1u);
}

TEST_F(CredentialsTest, CorruptFileIsSetAside) {
  Add("old", "example.com");
  tmp.Write("config/credentials.json", "{not json");
  // Reopen expects success: a corrupted file must not keep the store from opening.
  Reopen();
  EXPECT_TRUE(store->List(ctx).value().empty());
  bool found = false;
  for (auto& e : std::filesystem::directory_iterator(config)) {
    // The name ends in a stamp, so the search goes by prefix.
    found |= e.path().filename().string().starts_with("credentials.json.corrupt-");
  }
  EXPECT_TRUE(found);
  EXPECT_NE(log->Contents().find("credentials: metadata file is corrupted, starting empty"),
            std::string::npos);

  // Adding and then deleting forces a save of an empty store: the list is written as [] rather
  // than left out, and "old" does not come back.
  auto empty = Add("x", "");
  ASSERT_TRUE(store->Delete(ctx, empty.id));
  auto doc = core::ParseJson(File()).value();
  EXPECT_EQ(core::DumpJson(doc), R"({"version":1,"credentials":[]})");
}

TEST_F(CredentialsTest, ListOrdersByNameThenId) {
  auto b1 = Add("beta", "");
  Add("Alpha", "");
  auto b2 = Add("Beta", "");
  auto listed = store->List(ctx).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "Alpha");
  // "beta" and "Beta" are equal once lower-cased. Taking the smaller id avoids assuming that ids
  // grow with the order of creation.
  EXPECT_EQ(listed[1].id, std::min(b1.id, b2.id));
  // A canceled context is refused before the list is read.
  auto [canceled, cancel] = core::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(store->List(canceled));
}

TEST(CredentialStoreNew, NeedsAVault) {
  // The vault is checked before the path is used, so nothing is read from this folder.
  EXPECT_EQ(ErrorText(CredentialStore::New("/tmp", nullptr)),
            "security: credential store needs a vault");
}

}  // namespace
}  // namespace dovrik::security
