/*
 * Runs a Vault against a keychain held in memory, a temporary data folder, a hand-moved clock and
 * a captured log. The fixture's Open gives each vault it builds the same four, so opening a second
 * one in a test stands for a restart or for another process on the same files. The tests cover the
 * choice between keychain and file, the overflow of large values, the master key, damaged files,
 * and a keychain that hangs. The last two tests leave the fixture out: one works on the process
 * environment, the other on the real OS keychain.
 */
#include "security/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/chars.h"
#include "core/errors.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "security/cipher.h"
#include "support/wait.h"

namespace dovrik::security {
namespace {

using namespace std::chrono_literals;

// A keychain in memory that can refuse every call, refuse sizes, or hang until released.
class FakeKeychain final : public platform::Keychain {
 public:
  core::Result<std::string> Get(const std::string& service, const std::string& key) override {
    // Enter takes and drops the lock itself, so it has to run before the guard below; called with
    // the mutex held it would deadlock, as std::mutex is not recursive.
    if (auto r = Enter(); !r) return core::Fail(r.error());
    std::lock_guard lock(mu_);
    auto it = entries_.find(service + "/" + key);
    if (it == entries_.end()) return core::Fail(platform::ErrKeychainNotFound);
    return it->second;
  }
  core::Result<void> Set(const std::string& service, const std::string& key,
                         const std::string& value) override {
    if (auto r = Enter(); !r) return r;
    std::lock_guard lock(mu_);
    // Compares the value as the vault hands it over, so a "b64:" prefix and the base64 growth
    // count towards the limit; the key's length does not.
    if (value.size() > max_size) return core::Fail(platform::ErrKeychainTooBig);
    entries_[service + "/" + key] = value;
    return {};
  }
  core::Result<void> Delete(const std::string& service, const std::string& key) override {
    if (auto r = Enter(); !r) return r;
    std::lock_guard lock(mu_);
    if (entries_.erase(service + "/" + key) == 0) return core::Fail(platform::ErrKeychainNotFound);
    return {};
  }

  // Stops calls that reach Enter from now on; a call already past Enter runs to its end.
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void Release() {
    {
      // The flag changes under the mutex, so a waiter cannot miss it between testing its condition
      // and going to sleep.
      std::lock_guard lock(mu_);
      hang_ = false;
    }
    cv_.notify_all();
  }
  std::map<std::string, std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Writes past the vault and uncounted, which lets a test plant values the vault would not have
  // written itself.
  void Put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    entries_["Dovrik/" + key] = value;
  }
  // Counts refused and hung calls too, since Enter adds one before it waits; an unchanged count
  // therefore proves that the keychain was not touched at all.
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::atomic<bool> refuse{false};
  size_t max_size = SIZE_MAX;

 private:
  core::Result<void> Enter() {
    std::unique_lock lock(mu_);
    ++calls_;
    // The wait gives up the mutex while it sleeps, so Release, Calls and Entries keep working
    // beside a hung call. The refusal is tested after it, so a call that hung still honours a
    // refuse set in the meantime.
    cv_.wait(lock, [&] { return !hang_; });
    if (refuse) return core::Fail(core::Error::New("no keyring"));
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
  int calls_ = 0;
  std::map<std::string, std::string> entries_;
};

class VaultTest : public ::testing::Test {
 protected:
  // Lets a call still parked in Enter finish, also when a failed assertion left the test before
  // its own Release. Without a hang it changes nothing.
  void TearDown() override { kr->Release(); }

  // Reads limit at the time of the call, so a test that wants a shorter timeout sets it before
  // opening. The log is shared as well: a search of its contents also finds lines of vaults opened
  // earlier in the test.
  core::Result<std::unique_ptr<Vault>> Open(bool force_file = false) {
    VaultOptions options;
    options.force_file = force_file;
    options.keychain = kr;
    options.probe_timeout = limit;
    options.op_timeout = limit;
    options.clock = &clock;
    options.logger = core::Logger(core::NewJSONHandler(log));
    return Vault::New("Dovrik", dir, options);
  }
  // A missing file reads as an empty string, so comparing with the expected text also checks that
  // the file exists.
  std::string Read(std::string_view name) {
    std::ifstream in(dir + "/" + std::string(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An empty name gives the mode of the data folder itself. The struct starts zeroed, so a missing
  // file yields 0 and fails any comparison with real permission bits; the mask strips the file
  // type.
  mode_t Mode(std::string_view name) {
    struct stat st {};
    ::stat((dir + "/" + std::string(name)).c_str(), &st);
    return st.st_mode & 07777;
  }
  bool Exists(std::string_view name) {
    return std::filesystem::exists(dir + "/" + std::string(name));
  }
  // Looks at the data folder alone, not below it, and in no particular order, so a test should
  // check the count before it relies on an index.
  std::vector<std::string> CorruptCopies() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }

  platform::ScopedTempDir tmp;
  // Built from tmp, so it must stay declared after it. The folder does not exist yet: opening the
  // vault has to create it, which is what makes the check of its mode meaningful.
  std::string dir = tmp / "data/dovrik";
  // Shared, so that a call which outlives its vault still has a keychain to return to.
  std::shared_ptr<FakeKeychain> kr = std::make_shared<FakeKeychain>();
  std::shared_ptr<core::MemoryWriter> log = std::make_shared<core::MemoryWriter>();
  core::FakeClock clock;
  // Generous unless a test waits on a hung keychain, so a loaded machine does not time out.
  core::Duration limit = std::chrono::seconds(5);
};

TEST_F(VaultTest, FirstStartWithoutKeychainUsesTheFileAndSticks) {
  kr->refuse = true;
  auto vault = Open();
  ASSERT_TRUE(vault) << ErrorText(vault);
  EXPECT_EQ((*vault)->Backend(), "file");
  EXPECT_EQ(Read("vault.backend"), "file\n");
  EXPECT_EQ(Mode(""), 0700u);
  EXPECT_EQ(Mode("vault.backend"), 0600u);
  EXPECT_EQ(Mode("vault.key"), 0600u);
  EXPECT_NE(log->Contents().find("vault: no usable OS keychain"), std::string::npos);
  ASSERT_TRUE((*vault)->Set("credential:a", "s3cret"));
  EXPECT_EQ(Mode("vault.enc"), 0600u);
  // The secret must not show up in the sealed file as plain text.
  EXPECT_EQ(Read("vault.enc").find("s3cret"), std::string::npos);
  vault->reset();

  kr->refuse = false;
  // The keychain would now pass a probe, so if the vault still picks the file, that follows from
  // what the first start left on disk; the equal call count confirms that nobody asked.
  int calls = kr->Calls();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Backend(), "file");
  EXPECT_EQ(kr->Calls(), calls);  // no probe
  EXPECT_EQ((*again)->Get("credential:a").value(), "s3cret");
}

TEST_F(VaultTest, WorkingKeychainIsChosenAndTheProbeLeavesNothing) {
  auto vault = Open();
  ASSERT_TRUE(vault) << ErrorText(vault);
  EXPECT_EQ((*vault)->Backend(), "keychain");
  EXPECT_EQ(Read("vault.backend"), "keychain\n");
  // Whatever the probe stored while Open ran has to be gone again.
  EXPECT_TRUE(kr->Entries().empty());
  // A value with a NUL inside shows that the encoding carries bytes a plain string interface might
  // cut short.
  ASSERT_TRUE((*vault)->Set("credential:x", std::string("a\0b", 3)));
  EXPECT_EQ(kr->Entries().at("Dovrik/credential:x"),
            "b64:" + core::Base64Encode(std::string("a\0b", 3)));
  EXPECT_EQ((*vault)->Get("credential:x").value(), std::string("a\0b", 3));
  // A value without the "b64:" prefix comes back as it stands, while one that has the prefix but
  // does not decode is an error, not raw text.
  kr->Put("raw", "plain value");
  EXPECT_EQ((*vault)->Get("raw").value(), "plain value");
  kr->Put("bad", "b64:***");
  EXPECT_EQ(ErrorText((*vault)->Get("bad")), "security: keychain value for \"bad\" is malformed");
  ASSERT_TRUE((*vault)->Delete("credential:x"));
  // The fake answers the second removal with not-found, and the vault has to turn that into
  // success.
  ASSERT_TRUE((*vault)->Delete("credential:x"));
  auto gone = (*vault)->Get("credential:x");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), core::ErrNotFound));
  EXPECT_EQ(gone.error().Message(), "secret not found");
}

TEST_F(VaultTest, MarkerAndExistingFileDecideWithoutProbing) {
  {
    auto vault = Open(/*force_file=*/true);
    ASSERT_TRUE(vault);
    EXPECT_EQ((*vault)->Backend(), "file");
    ASSERT_TRUE((*vault)->Set("k", "v"));
  }
  EXPECT_EQ(Read("vault.backend"), "file\n");
  // With the marker gone, the store file written above is the evidence left. The keychain works
  // here, so a probe would have chosen it and hidden the secrets already in the file.
  std::filesystem::remove(dir + "/vault.backend");
  int calls = kr->Calls();
  auto unmarked = Open();
  ASSERT_TRUE(unmarked);
  EXPECT_EQ((*unmarked)->Backend(), "file");
  EXPECT_EQ(kr->Calls(), calls);
  EXPECT_EQ(Read("vault.backend"), "file\n");

  // A forced file back end leaves a keychain marker alone.
  tmp.Write("data/dovrik/vault.backend", "  keychain \n");
  // The odd spacing in the marker is deliberate: if the vault rewrote the file, even with the same
  // word, the comparison below would fail.
  auto forced = Open(true);
  ASSERT_TRUE(forced);
  EXPECT_EQ((*forced)->Backend(), "file");
  EXPECT_EQ(Read("vault.backend"), "  keychain \n");
}

TEST_F(VaultTest, OverflowAtExactlyTheLimitAndBack) {
  auto vault = Open();
  ASSERT_TRUE(vault);
  const std::string key = "credential:" + std::string(20, 'i');
  // In the "b64:" form, 1503 bytes are exactly 501 groups of three, or 2004 characters. One byte
  // more opens another group and adds four characters, which is enough to cross the limit with
  // this 31-byte key.
  ASSERT_TRUE((*vault)->Set(key, std::string(1503, 'a')));
  EXPECT_TRUE(kr->Entries().contains("Dovrik/" + key));
  EXPECT_FALSE(Exists("vault-overflow.enc"));

  ASSERT_TRUE((*vault)->Set(key, std::string(1504, 'b')));
  // The earlier keychain copy must go when the value moves to the overflow file, or two values
  // would exist for one key.
  EXPECT_FALSE(kr->Entries().contains("Dovrik/" + key));
  EXPECT_TRUE(Exists("vault-overflow.enc"));
  EXPECT_EQ(Mode("vault-overflow.enc"), 0600u);
  EXPECT_EQ((*vault)->Get(key).value(), std::string(1504, 'b'));

  ASSERT_TRUE((*vault)->Set(key, "short"));
  EXPECT_TRUE(kr->Entries().contains("Dovrik/" + key));
  vault->reset();
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  // After a reopen, an overflow copy left behind could win over the keychain; reading "short"
  // shows that the 1504-byte value no longer counts.
  EXPECT_EQ((*reopened)->Get(key).value(), "short");
  ASSERT_TRUE((*reopened)->Set(key, std::string(3000, 'c')));
  // The value lies in the overflow file at this point, so Delete has to reach that store too.
  ASSERT_TRUE((*reopened)->Delete(key));
  EXPECT_FALSE((*reopened)->Get(key));
}

TEST_F(VaultTest, SizeRefusalOverflowsButNeverTheMasterKey) {
  auto vault = Open();
  ASSERT_TRUE(vault);
  auto master = (*vault)->MasterKey();
  ASSERT_TRUE(master);
  EXPECT_EQ(master->size(), 32u);
  // Now the keychain itself refuses, at a size far below the vault's own limit, and an ordinary
  // secret still finds its way to the overflow file.
  kr->max_size = 10;
  ASSERT_TRUE((*vault)->Set("credential:y", "more than ten bytes"));
  EXPECT_EQ((*vault)->Get("credential:y").value(), "more than ten bytes");
  EXPECT_TRUE(Exists("vault-overflow.enc"));
  EXPECT_FALSE((*vault)->Set("master-key", std::string(64, 'a')));
  // Removes the key made above; otherwise MasterKey would return the stored one and never try the
  // write that has to fail.
  ASSERT_TRUE((*vault)->Delete("master-key"));
  auto made = (*vault)->MasterKey();
  ASSERT_FALSE(made);
  EXPECT_TRUE(
      made.error().Message().starts_with("security: store master key: security: keychain write: "))
      << made.error().Message();
}

TEST_F(VaultTest, MasterKeyIsStableAndChecked) {
  auto vault = Open(true);
  ASSERT_TRUE(vault);
  auto key = (*vault)->MasterKey().value();
  EXPECT_EQ((*vault)->MasterKey().value(), key);
  // The stored form is lower-case hex, so the 32 bytes take 64 characters.
  EXPECT_EQ((*vault)->Get("master-key").value(), core::HexLower(key));
  vault->reset();
  auto reopened = Open(true);
  EXPECT_EQ((*reopened)->MasterKey().value(), key);
  // An ordinary Set accepts this text, so the check has to happen on reading. The answer is an
  // error instead of a new key, and the cipher built from the vault fails with it.
  ASSERT_TRUE((*reopened)->Set("master-key", "not hex"));
  EXPECT_EQ(ErrorText((*reopened)->MasterKey()), "security: the stored master key is invalid");
  auto cipher = NewCipherFromVault(**reopened);
  EXPECT_FALSE(cipher);
}

TEST_F(VaultTest, KeysAndValuesAreBounded) {
  auto vault = Open(true);
  ASSERT_TRUE(vault);
  struct Row {
    std::string name, key;
    bool ok;
  } rows[] = {{"256 bytes", std::string(256, 'k'), true},
              {"257 bytes", std::string(257, 'k'), false},
              {"empty", "", false},
              {"line feed", "a\nb", false},
              {"carriage return", "a\rb", false},
              {"NUL", std::string("a\0b", 3), false}};
  // The length limit counts bytes and includes 256. Get has to refuse the same names as Set, with
  // the same message.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto set = (*vault)->Set(row.key, "v");
    EXPECT_EQ(set.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(set.error().Message(), "key: invalid vault key");
      EXPECT_EQ(ErrorText((*vault)->Get(row.key)), "key: invalid vault key");
    }
  }
  EXPECT_TRUE((*vault)->Set("big", std::string(kMaxSecretSize, 'x')));
  EXPECT_EQ(ErrorText((*vault)->Set("big", std::string(kMaxSecretSize + 1, 'x'))),
            "value: secret larger than 1048576 bytes");
  // The size is still the limit itself, so the refused Set left the earlier value in place.
  EXPECT_EQ((*vault)->Get("big").value().size(), kMaxSecretSize);
}

TEST_F(VaultTest, MalformedKeyFileSetsTheOldStoreAside) {
  {
    auto vault = Open(true);
    ASSERT_TRUE((*vault)->Set("k", "v"));
  }
  // The store was sealed with the key that this overwrites, so it can no longer be opened. The
  // vault has to start empty and keep the old file under a new name.
  tmp.Write("data/dovrik/vault.key", "short\n");
  auto vault = Open(true);
  ASSERT_TRUE(vault) << ErrorText(vault);
  EXPECT_FALSE((*vault)->Get("k"));
  auto copies = CorruptCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].starts_with("vault.enc.corrupt-"));
  // Compares lengths, 34 characters in both, so the test does not depend on the time in the stamp.
  EXPECT_EQ(copies[0].size(), std::string("vault.enc.corrupt-20260101T000000Z").size());
  EXPECT_TRUE(copies[0].ends_with("Z"));
  EXPECT_NE(log->Contents().find("vault key file is malformed"), std::string::npos);
  EXPECT_NE(log->Contents().find("it was set aside"), std::string::npos);
  EXPECT_EQ(Read("vault.key").size(), 65u);
}

TEST_F(VaultTest, FollowsTheFileOnDisk) {
  auto vault = Open(true);
  ASSERT_TRUE((*vault)->Set("a", "1"));
  ASSERT_TRUE((*vault)->Set("b", "2"));
  auto other = Open(true);  // another process with the same files
  ASSERT_TRUE((*other)->Set("c", "3"));
  // The first vault wrote nothing since the other one saved, so it can know "c" only by reading
  // the file again.
  EXPECT_EQ((*vault)->Get("c").value(), "3");

  std::filesystem::remove(dir + "/vault.enc");
  // A file that is gone means an empty store, not a reason to answer from memory. The next Set
  // then saves "d" alone, which is why the fresh vault has no "b".
  EXPECT_FALSE((*vault)->Get("a"));
  ASSERT_TRUE((*vault)->Set("d", "4"));
  auto fresh = Open(true);
  EXPECT_FALSE((*fresh)->Get("b"));
  EXPECT_EQ((*fresh)->Get("d").value(), "4");

  // A replaced file that no longer opens: writes refuse, reads answer from memory.
  tmp.Write("data/dovrik/vault.enc", "garbage that is not a sealed blob");
  EXPECT_TRUE(ErrorText((*vault)->Set("e", "5"))
                  .starts_with("security: vault file changed and cannot be read"));
  EXPECT_EQ((*vault)->Get("d").value(), "4");
  EXPECT_NE(log->Contents().find("vault: cannot reload vault file"), std::string::npos);
}

TEST_F(VaultTest, UnansweringKeychainUnderMarkerIsUnavailableUntilReprobe) {
  limit = 1s;  // long enough for a loaded machine to answer once released
  std::filesystem::create_directories(dir);
  tmp.Write("data/dovrik/vault.backend", "keychain\n");
  kr->Hang();
  auto vault = Open();
  // Opening succeeds although nothing answers: the marker says the secrets are in the keychain,
  // and falling back to a file would start a second, empty store.
  ASSERT_TRUE(vault) << ErrorText(vault);
  EXPECT_EQ((*vault)->Backend(), "keychain");
  EXPECT_NE(log->Contents().find("is not reachable"), std::string::npos);
  EXPECT_NE(log->Contents().find("keychain did not answer within 1s"), std::string::npos);
  for (auto result :
       {(*vault)->Get("k").error(), (*vault)->Set("k", "v").error(), (*vault)->Delete("k").error(),
        (*vault)->MasterKey().error(), (*vault)->Available().error()}) {
    EXPECT_TRUE(core::Is(result, ErrKeychainUnavailable)) << result.Message();
  }
  auto cipher = NewCipherFromVault(**vault);
  ASSERT_FALSE(cipher);
  EXPECT_TRUE(core::Is(cipher.error(), ErrKeychainUnavailable));

  kr->Release();
  clock.Advance(29s);
  // The keychain already answers again, so this failure comes from the waiting time alone: 29
  // seconds have passed, and the one added below makes the 30 at which a probe is due.
  EXPECT_FALSE((*vault)->Available());  // no re-probe yet
  clock.Advance(1s);
  // Set itself brings about the new probe; no call to Available has to succeed first.
  ASSERT_TRUE((*vault)->Set("k", "v"));
  EXPECT_EQ((*vault)->Get("k").value(), "v");
  EXPECT_NE(log->Contents().find("vault: the OS keychain is reachable again"), std::string::npos);
}

TEST_F(VaultTest, KeychainThatStopsAnsweringTimesOutAndHoldsTheSlot) {
  limit = 1s;
  auto vault = Open();
  ASSERT_TRUE(vault);
  ASSERT_TRUE((*vault)->Set("k", "v"));
  kr->Hang();
  auto read = (*vault)->Get("k");
  // The caller gets its answer after the timeout, while the call to the fake is still waiting
  // inside Enter.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(),
            "security: keychain read timed out: security: the OS keychain holding the Dovrik "
            "secrets is not available");
  EXPECT_TRUE(core::Is(read.error(), ErrKeychainUnavailable));
  EXPECT_NE(log->Contents().find("stopped answering"), std::string::npos);

  // The hung call keeps the keychain: a due re-probe times out waiting for it.
  clock.Advance(30s);
  EXPECT_TRUE(core::Is((*vault)->Available().error(), ErrKeychainUnavailable));
  kr->Release();
  // Time has to move on again after the re-probe that failed above, before the vault tries once
  // more.
  clock.Advance(30s);
  EXPECT_TRUE((*vault)->Available());
  EXPECT_EQ((*vault)->Get("k").value(), "v");
}

// A Secret Service stuck on an unlock prompt never answers: the daemon's shutdown must not wait
// for it.
TEST_F(VaultTest, ClosingLetsGoOfACallThatNeverReturns) {
  limit = 1s;
  auto vault = Open();
  ASSERT_TRUE(vault);
  ASSERT_TRUE((*vault)->Set("k", "v"));
  kr->Hang();
  ASSERT_FALSE((*vault)->Get("k"));
  std::atomic<bool> closed{false};
  // Closes on a thread of its own, so a destructor that blocks shows up as a failed expectation
  // and does not hang the test. That check must not be an ASSERT: returning early would destroy a
  // joinable thread and end the process.
  std::thread closer([&] {
    vault->reset();
    closed = true;
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return closed.load(); }));
  // Needed before the join even when the expectation failed, since a closer stuck on the hung call
  // could not end otherwise.
  kr->Release();  // the call ends now, into nothing
  closer.join();
}

TEST_F(VaultTest, RefusesEmptyNames) {
  EXPECT_EQ(ErrorText(Vault::New("", dir)),
            "security: vault needs a service name and a data directory");
  EXPECT_EQ(ErrorText(Vault::New("Dovrik", "")),
            "security: vault needs a service name and a data directory");
}

TEST(VaultOptionsFor, ARelocatedHomeKeepsItsSecretsInAFileUnlessMarked) {
  platform::ScopedTempDir dir("dovrik-vault-opts");
  ::unsetenv("DOVRIK_HOME");
  // The variable is cleared first because the machine running the test may have it set. With it
  // pointing at the folder, the file is forced unless the marker there names the keychain,
  // surrounding blanks ignored.
  EXPECT_FALSE(VaultOptionsFor(dir.Path()).force_file);
  ::setenv("DOVRIK_HOME", dir.Path().c_str(), 1);
  EXPECT_TRUE(VaultOptionsFor(dir.Path()).force_file);
  ASSERT_TRUE(platform::WriteFileAtomic(dir.Path() + "/vault.backend", " keychain\n", 0600));
  EXPECT_FALSE(VaultOptionsFor(dir.Path()).force_file);
  ASSERT_TRUE(platform::WriteFileAtomic(dir.Path() + "/vault.backend", "file", 0600));
  EXPECT_TRUE(VaultOptionsFor(dir.Path()).force_file);
  ::unsetenv("DOVRIK_HOME");
}

TEST(SecretService, RoundTripWhenASessionBusAnswers) {
  if (!platform::HasSessionBus()) GTEST_SKIP() << "no session bus";
  auto kr = platform::NewOSKeychain();
  // The process id keeps test runs going on at the same time from sharing an entry in the real
  // keyring.
  const std::string key = "dovrik-test-" + std::to_string(::getpid());
  auto set = kr->Set("DovrikTest", key, "value");
  // A bus without a usable keyring is a matter of the machine, so the test is skipped, not failed.
  if (!set) GTEST_SKIP() << "no keyring answers: " << set.error().Message();
  EXPECT_EQ(kr->Get("DovrikTest", key).value(), "value");
  EXPECT_TRUE(kr->Delete("DovrikTest", key));
  EXPECT_TRUE(core::Is(kr->Get("DovrikTest", key).error(), platform::ErrKeychainNotFound));
  EXPECT_TRUE(core::Is(kr->Delete("DovrikTest", key).error(), platform::ErrKeychainNotFound));
}

}  // namespace
}  // namespace dovrik::security
