/*
 * Runs ParseKey, KeyEncrypted and ResolveAuth against real key text and a fake credential store,
 * with no connection opened. The suite's setup makes three keys once and keeps their text in
 * static strings, which the tests only read. Two tests then walk tables of key and login cases and
 * a third a table of failures, where a failing login must be a TaskError with op "connect" and an
 * exact message. A cancelled context is checked apart, because it gives its own error instead.
 */
#include "protocol/sftpdl/auth.h"

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"
#include "protocol/sftpdl/sftp_testing.h"

namespace dovrik::sftpdl {
namespace {

using testing::FakeStore;
using testing::KeyCredential;
using testing::NewKey;

class AuthTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the cost of making keys is not paid per test. The two
  // protected keys share one passphrase but differ in format, because KeyEncrypted has a separate
  // rule for OpenSSH and for PEM text.
  static void SetUpTestSuite() {
    dir_ = new platform::ScopedTempDir("dovrik-sftp-auth");
    plain_ = NewKey(dir_->Path("plain"), "ed25519");
    encrypted_ = NewKey(dir_->Path("enc"), "ed25519", "open sesame");
    rsa_pem_ = NewKey(dir_->Path("rsa"), "rsa", "open sesame", /*pem=*/true);
  }
  // The suite owns dir_ through a raw pointer, so it has to be deleted here. The key texts are
  // strings of their own and do not depend on it.
  static void TearDownTestSuite() { delete dir_; }

  static inline platform::ScopedTempDir* dir_ = nullptr;
  static inline std::string plain_, encrypted_, rsa_pem_;
};

TEST_F(AuthTest, PrivateKeys) {
  const char* kEncrypted = "the SSH private key is encrypted: set its passphrase in the credential";
  const char* kInvalid = "invalid SSH private key or passphrase";
  struct Case {
    const char* name;
    std::string key, passphrase;
    const char* error = nullptr;  // null: parses
  };
  for (const Case& c : {
           // The first four cases parse, the other five fail. An empty passphrase and a wrong one
           // must stay apart: encrypted_ with "" asks for the passphrase, with "nope" it gives the
           // invalid-key message. A passphrase given for an unprotected key is no error.
           Case{.name = "plain", .key = plain_, .passphrase = ""},
           Case{.name = "plain with a needless passphrase", .key = plain_, .passphrase = "x"},
           Case{.name = "encrypted openssh", .key = encrypted_, .passphrase = "open sesame"},
           Case{.name = "encrypted pem rsa", .key = rsa_pem_, .passphrase = "open sesame"},
           Case{.name = "openssh without passphrase", .key = encrypted_, .passphrase = "",
                .error = kEncrypted},
           Case{.name = "pem without passphrase", .key = rsa_pem_, .passphrase = "",
                .error = kEncrypted},
           Case{.name = "wrong passphrase", .key = encrypted_, .passphrase = "nope",
                .error = kInvalid},
           Case{.name = "not a key", .key = "-----BEGIN NOTHING-----\nAAAA\n", .passphrase = "",
                .error = kInvalid},
           Case{.name = "truncated", .key = plain_.substr(0, plain_.size() / 2), .passphrase = "",
                .error = kInvalid},
       }) {
    SCOPED_TRACE(c.name);
    auto signer = ParseKey(KeyCredential(c.key, "", c.passphrase));
    if (!c.error) {
      // ASSERT ends the whole test here, since the next line dereferences the result.
      ASSERT_TRUE(signer) << signer.error().Message();
      EXPECT_NE((*signer)->key(), nullptr);
      continue;
    }
    ASSERT_FALSE(signer);
    // Kind, op and message exist only on the TaskError, so it is taken out of the general error
    // first.
    auto te = core::As<core::TaskError>(signer.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kAuthRequired);
    EXPECT_EQ(te->op, "connect");
    EXPECT_EQ(te->message, c.error);
    EXPECT_FALSE(te->err) << "no cause is attached";
  }
}

TEST_F(AuthTest, EncryptionIsRecognisedFromTheKeyText) {
  EXPECT_FALSE(KeyEncrypted(plain_));
  EXPECT_TRUE(KeyEncrypted(encrypted_));
  EXPECT_TRUE(KeyEncrypted(rsa_pem_));
  // Text in no key format counts as unencrypted. That fits the "not a key" case above, which must
  // be called invalid and not blamed on a missing passphrase.
  EXPECT_FALSE(KeyEncrypted("garbage"));
}

TEST_F(AuthTest, CredentialChoice) {
  // The same key twice: bound to mallory here, without a user below. Only the second may serve a
  // link that names alice.
  core::Credential other_user = KeyCredential(plain_, "mallory");
  core::Credential no_user = KeyCredential(plain_);
  core::Credential password{.id = "p1", .type = core::CredentialType::kSSHPassword,
                            .username = "carol", .secret = "pw",
                            .extra = {{"hostKeyFingerprint", "SHA256:abc"}}};
  core::Credential basic{.id = "b1", .type = core::CredentialType::kBasic, .secret = "x"};
  // by_host and by_id are what the fake store holds, id is what ResolveAuth is asked for, and the
  // fields from user on are the expected AuthInfo.
  struct Case {
    const char* name;
    const char* link;
    std::optional<core::Credential> by_host, by_id;
    std::string id;
    std::string user;
    bool key = false;
    std::string password;
    std::string source;
    std::string pinned;
  };
  for (const Case& c : {
           // The link's user decides first. For alice, mallory's key is left out and only "linkpw"
           // remains, while the key without a user is taken, and source says "key" although a
           // password is there too. With no user in the link, carol comes from the credential. For
           // carol with id p1, the stored "pw" replaces the link's "x".
           Case{.name = "credential of another user is ignored",
                .link = "sftp://alice:linkpw@h/f", .by_host = other_user, .user = "alice",
                .password = "linkpw", .source = "password"},
           Case{.name = "key and link password both offered", .link = "sftp://alice:linkpw@h/f",
                .by_host = no_user, .user = "alice", .key = true, .password = "linkpw",
                .source = "key"},
           Case{.name = "user from the credential", .link = "sftp://h/f", .by_host = password,
                .user = "carol", .password = "pw", .source = "password",
                .pinned = "SHA256:abc"},
           Case{.name = "stored password wins over the link's", .link = "sftp://carol:x@h/f",
                .by_id = password, .id = "p1", .user = "carol", .password = "pw",
                .source = "password", .pinned = "SHA256:abc"},
           Case{.name = "nothing stored", .link = "sftp://dave@h/f", .user = "dave",
                .source = "none"},
       }) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    store->by_host = c.by_host;
    store->by_id = c.by_id;
    // Only the credential store is set; resolving a login must get by without the network and
    // settings services.
    core::Env env{.credentials = store};
    auto t = ParseTarget(c.link);
    ASSERT_TRUE(t);
    auto auth = ResolveAuth(core::Context::Background(), env, *t, c.id);
    ASSERT_TRUE(auth) << auth.error().Message();
    EXPECT_EQ(auth->user, c.user);
    EXPECT_EQ(auth->signer != nullptr, c.key);
    EXPECT_EQ(auth->password, c.password);
    // Client::Login looks at has_pw and not at the text, so the flag has to agree with the
    // password.
    EXPECT_EQ(auth->has_pw, !c.password.empty());
    EXPECT_EQ(auth->source, c.source);
    EXPECT_EQ(auth->pinned, c.pinned);
  }
}

TEST_F(AuthTest, CredentialFailures) {
  core::Credential basic{.id = "b1", .type = core::CredentialType::kBasic, .secret = "x"};
  struct Case {
    const char* name;
    std::optional<core::Credential> by_id;
    std::string id;
    // An empty error lets the store answer normally.
    core::Error lookup_failure;
    core::ErrorKind kind;
    std::string message;
  };
  for (const Case& c : {
           // An id that finds nothing is an error, unlike "nothing stored" above, where no id was
           // given and the login goes on with source "none". A broken store also fails the call
           // even without an id, so it cannot pass for an empty one.
           Case{.name = "unknown id", .id = "nope", .kind = core::ErrorKind::kInvalidInput,
                .message = "credential not found"},
           Case{.name = "wrong type", .by_id = basic, .id = "b1",
                .kind = core::ErrorKind::kInvalidInput,
                .message = "credential type basic cannot be used for SFTP"},
           Case{.name = "store broken", .lookup_failure = core::Error::New("disk on fire"),
                .kind = core::ErrorKind::kInternal, .message = "credential lookup failed"},
           Case{.name = "encrypted key without passphrase",
                .by_id = KeyCredential(encrypted_, "u"), .id = "k1",
                .kind = core::ErrorKind::kAuthRequired,
                .message = "the SSH private key is encrypted: set its passphrase in the "
                           "credential"},
       }) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    store->by_id = c.by_id;
    store->fail = c.lookup_failure;
    auto t = ParseTarget("sftp://u@h/f");
    ASSERT_TRUE(t);
    auto auth = ResolveAuth(core::Context::Background(), {.credentials = store}, *t, c.id);
    ASSERT_FALSE(auth);
    auto te = core::As<core::TaskError>(auth.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->message, c.message);
    EXPECT_EQ(te->op, "connect");
  }

  // Cancelled before the call, so the outcome does not depend on timing. The link has a user and
  // no id is given, which without the cancellation would be a plain login with source "none".
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto t = ParseTarget("sftp://u@h/f");
  ASSERT_TRUE(t);
  auto auth = ResolveAuth(ctx, {.credentials = std::make_shared<FakeStore>()}, *t, "");
  ASSERT_FALSE(auth);
  EXPECT_TRUE(core::Is(auth.error(), core::ErrCanceled));
}


}  // namespace
}  // namespace dovrik::sftpdl
