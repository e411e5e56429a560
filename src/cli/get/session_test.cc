/*
 * Exercises the private state of a `dovrik get` run against real files in temporary folders. The
 * first tests call the settings copy, the key file and the empty credential store directly; the
 * fixture tests open whole sessions under a temporary cache folder and then look at which files
 * remain, with what content and mode. A session is opened, closed and often opened again with the
 * same job, since the key derived from URL and folder is what leads the second run back to the
 * first one's files. No test adds a task, so the job's URL serves just to form that key.
 */
#include "cli/get/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/manager.h"
#include "core/errors.h"
#include "engine/engine.h"
#include "platform/file_testing.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "security/cipher.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace dovrik::get {
namespace {

namespace fs = std::filesystem;
using platform::testing::FileMode;
using platform::testing::ReadFileText;

// The temporary stream is closed at the end of the statement, so the content is on file when this
// returns. An existing file is replaced. The folder must exist already, and a failed write is not
// reported.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CopyUserSettings, CopiesWithoutTheRemoteSecretsOrNotAtAll) {
  platform::ScopedTempDir tmp("get-copy");
  const std::string src = tmp.Path() + "/settings.json", dst = tmp.Path() + "/copy.json";

  // Missing, too large, or not a JSON object: nothing is copied and nothing fails.
  ASSERT_TRUE(CopyUserSettings(src, dst));
  EXPECT_FALSE(fs::exists(dst));
  // Valid JSON, so size alone rejects it: 4194304 letters plus 9 characters of framing make
  // 4194313 bytes, 9 over the limit.
  WriteText(src, "{\"x\": \"" + std::string(4 << 20, 'a') + "\"}");
  ASSERT_TRUE(CopyUserSettings(src, dst));
  EXPECT_FALSE(fs::exists(dst));
  // A cut-off array, small enough to be read, which fails at the parse instead.
  WriteText(src, "[1, 2");
  ASSERT_TRUE(CopyUserSettings(src, dst));
  EXPECT_FALSE(fs::exists(dst));

  WriteText(src, R"({"downloads": {"maxConnectionsPerTask": 8},
                     "api": {"port": 9900, "remote": {"enabled": true, "passwordHash": "$argon2id$x",
                                                      "certFingerprint": "ab:cd"}}})");
  ASSERT_TRUE(CopyUserSettings(src, dst));
  auto copy = nlohmann::json::parse(ReadFileText(dst));
  EXPECT_EQ(copy["downloads"]["maxConnectionsPerTask"], 8);
  EXPECT_EQ(copy["api"]["port"], 9900);
  EXPECT_FALSE(copy["api"].contains("remote"));
  // Searched as raw text, so the hash would be found under any key, not just under the one checked
  // above.
  EXPECT_EQ(ReadFileText(dst).find("argon2"), std::string::npos);
  EXPECT_EQ(FileMode(dst), 0600u);
}

TEST(GetCipher, KeepsAGoodKeyAndReplacesADamagedOne) {
  platform::ScopedTempDir tmp("get-key");
  const std::string path = tmp.Path() + "/state.key";
  auto first = GetCipher(path);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string key = ReadFileText(path);
  // 32 random bytes make 64 hex digits, and the newline makes 65.
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(FileMode(path), 0600u);
  // Sealed under the first key, this value shows later which key a cipher holds: it opens with the
  // same key and fails with a replaced one.
  auto sealed = (*first)->Seal(core::Bytes{'s', 'e', 'c'});
  ASSERT_TRUE(sealed);

  auto again = GetCipher(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadFileText(path), key);
  auto opened = (*again)->Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, (core::Bytes{'s', 'e', 'c'}));

  // 63 digits cannot spell 32 bytes, so GetCipher takes the key as damaged and writes a new one
  // over it.
  WriteText(path, key.substr(0, 63) + "\n");  // 63 hex characters
  auto fresh = GetCipher(path);
  ASSERT_TRUE(fresh);
  EXPECT_NE(ReadFileText(path), key);
  EXPECT_EQ(ReadFileText(path).size(), 65u);
  EXPECT_FALSE((*fresh)->Open(*sealed));
}

TEST(NoCredentials, FindsNothingAndGetsNothing) {
  NoCredentials none;
  auto found = none.FindForURL(core::Context::Background(), "https://example.com/", {});
  ASSERT_TRUE(found);
  // Two layers: the lookup itself succeeded, and the optional inside it is empty. Get, in
  // contrast, reports the absence as an error.
  EXPECT_FALSE(*found);
  auto got = none.Get(core::Context::Background(), "c1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "credential not found (dovrik get does not use stored credentials)");
  EXPECT_TRUE(core::Is(got.error(), core::ErrNotFound));
}

// Gives each test its own home folder and a job without a connection count. A test that wants the
// connection overrides sets job_.connections before opening, because the private settings are
// written during the open.
class GetSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = {home_.Path() + "/config", home_.Path() + "/data", home_.Path() + "/cache",
              home_.Path() + "/logs"};
    job_.url = "http://127.0.0.1:9/file.bin";
    job_.dir = home_.Path() + "/downloads";
    // Just the config folder is made here, for the tests that write a settings file into it;
    // OpenGetSession creates the folders under the cache itself.
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
  }
  std::string GetDir() const { return paths_.cache + "/get"; }

  platform::ScopedTempDir home_{"get-session"};
  config::Paths paths_;
  GetJob job_;
};

TEST_F(GetSessionTest, PrivateStateWithOverridesAndTheCloseThatRemovesIt) {
  const std::string user_file = paths_.config + "/settings.json";
  // With 16 connections asked for, the default goes from 4 to 16, and the limit per task becomes
  // max(8, 16) = 16. A limit left at 8 would be below the new default.
  WriteText(user_file, R"({"downloads": {"maxConnectionsPerTask": 8, "defaultConnections": 4}})");
  const std::string before = ReadFileText(user_file);
  job_.connections = 16;

  auto s = OpenGetSession(paths_, job_, core::Logger());
  ASSERT_TRUE(s) << s.error().Message();
  const std::string key = GetStateKey(job_.url, job_.dir);
  EXPECT_EQ((*s)->key, key);
  EXPECT_EQ((*s)->state_dir, GetDir() + "/" + key + ".d");
  EXPECT_EQ(FileMode((*s)->state_dir), 0700u);
  EXPECT_EQ(FileMode((*s)->state_dir + "/state.key"), 0600u);
  EXPECT_TRUE(fs::exists((*s)->db_path));
  EXPECT_TRUE(fs::exists((*s)->lock_path));

  auto priv = nlohmann::json::parse(ReadFileText((*s)->state_dir + "/settings.json"));
  EXPECT_EQ(priv["downloads"]["maxConnectionsPerTask"], 16);
  EXPECT_EQ(priv["downloads"]["defaultConnections"], 16);
  EXPECT_EQ(priv["downloads"]["maxActive"], 1);
  EXPECT_EQ(priv["downloads"]["duplicatePolicy"], "allow");
  EXPECT_EQ(priv["downloads"]["defaultDir"], job_.dir);
  EXPECT_EQ(priv["automation"]["resumeOnStartup"], true);
  EXPECT_EQ(priv["api"]["remote"]["enabled"], false);
  EXPECT_EQ(ReadFileText(user_file), before);  // the user's file is never written

  // After a failure everything stays for the next run; after completion nothing does.
  (*s)->Close(false);
  EXPECT_TRUE(fs::exists((*s)->db_path));
  EXPECT_TRUE(fs::exists((*s)->lock_path));
  // Opening the same job again in this process works because Close(false) released the lock,
  // although the lock file is still there.
  auto again = OpenGetSession(paths_, job_, core::Logger());
  ASSERT_TRUE(again) << again.error().Message();
  (*again)->Close(true);
  // The path strings outlive Close, which resets the engine and store but not these fields.
  EXPECT_FALSE(fs::exists((*again)->db_path));
  EXPECT_FALSE(fs::exists((*again)->state_dir));
  EXPECT_FALSE(fs::exists((*again)->lock_path));
  EXPECT_TRUE(fs::is_empty(GetDir()));
}

// Leave is the end of a completed run in a process that exits at once: the state and its lock
// go as with Close(true), while the engine still answers until the exit ends it.
TEST_F(GetSessionTest, LeaveRemovesTheStateButKeepsTheEngine) {
  auto s = OpenGetSession(paths_, job_, core::Logger());
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->Leave();
  EXPECT_FALSE(fs::exists((*s)->db_path));
  EXPECT_FALSE(fs::exists((*s)->state_dir));
  EXPECT_FALSE(fs::exists((*s)->lock_path));
  // Taking the lock creates its file anew, so it is removed again below; otherwise the final check
  // for an empty folder would fail.
  auto lock = config::AcquireLock((*s)->lock_path);
  ASSERT_TRUE(lock) << "the lock was not released: " << lock.error().Message();
  (*lock)();
  fs::remove((*s)->lock_path);
  EXPECT_TRUE((*s)->Engine().Tasks().ListTasks(core::TaskFilter{}));
  (*s)->Close(false);  // nothing more: the state stays gone
  EXPECT_TRUE(fs::is_empty(GetDir()));
}

// A new state's database is written from the image made at build time: it must be what opening a
// store at a new path makes now, or a download would run on another schema than the daemon's.
TEST_F(GetSessionTest, ANewStateBeginsWithTheSchemaOfANewStore) {
  auto s = OpenGetSession(paths_, job_, core::Logger());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(FileMode((*s)->db_path), 0600u);
  (*s)->Close(false);
  const std::string made = home_.Path() + "/made.db";
  {
    auto st = store::Store::Open(core::Context::Background(), made);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Close());
  }
  // Renders a database as sorted text, one line for each schema object, migration and queue, so
  // that two files can be compared whatever order their rows were made in. SQLite stores no SQL
  // text for automatic indexes; without coalesce their lines would be NULL and group_concat would
  // drop them. On failure it returns an empty string after recording the failure.
  auto describe = [](const std::string& path) {
    auto c = store::Conn::Open(path, true);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return std::string();
    auto text = c->QueryText(
        "SELECT group_concat(line, char(10)) FROM (SELECT type || ' ' || name || ': ' || "
        "coalesce(sql, '') AS line FROM sqlite_master UNION ALL SELECT 'version ' || version || "
        "': ' || name FROM schema_migrations UNION ALL SELECT 'queue ' || id || ': ' || name || "
        "' ' || ord FROM queues ORDER BY line)");
    EXPECT_TRUE(text) << text.error().Message();
    return text.value_or("");
  };
  const std::string want = describe(made);
  // Keeps the comparison below from passing on two empty descriptions. The closing colon makes the
  // number match whole: "version 1:" is not found in "version 12:".
  EXPECT_NE(want.find("version " + std::to_string(store::kSchemaVersion) + ":"), std::string::npos);
  EXPECT_EQ(describe((*s)->db_path), want);
}

// Only the image written by this very run skips the integrity scan: a kept state whose database
// was damaged since is refused, and left as it was for whoever looks at it.
TEST_F(GetSessionTest, AKeptStateIsCheckedForDamage) {
  auto s = OpenGetSession(paths_, job_, core::Logger());
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->Close(false);
  const std::string db = (*s)->db_path;
  const auto size = fs::file_size(db);
  // More than two pages of 4096 bytes, so the page overwritten below cannot be the first.
  ASSERT_GT(size, 8192u);
  {
    // The last page, a table or index of the schema, becomes garbage; the first, which says what
    // the tables are, stays whole.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing keeps the existing bytes, so the file stays the same
    // size and just its last 4096 bytes change.
    f.seekp(static_cast<std::streamoff>(size - 4096));
    const std::string junk(4096, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string damaged = ReadFileText(db);
  // The database file exists now, so no empty image is written and the store is not told that it
  // has a fresh one.
  auto again = OpenGetSession(paths_, job_, core::Logger());
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), store::ErrCorrupt)) << again.error().Message();
  EXPECT_EQ(ReadFileText(db), damaged);
}

TEST_F(GetSessionTest, ConnectionsAreNeverLoweredAndOtherFoldersGetOtherStates) {
  WriteText(paths_.config + "/settings.json", R"({"downloads": {"maxConnectionsPerTask": 32}})");
  // The limit stays at max(32, 4) = 32, while the default still follows the job down to 4.
  job_.connections = 4;
  auto s = OpenGetSession(paths_, job_, core::Logger());
  ASSERT_TRUE(s) << s.error().Message();
  auto priv = nlohmann::json::parse(ReadFileText((*s)->state_dir + "/settings.json"));
  EXPECT_EQ(priv["downloads"]["maxConnectionsPerTask"], 32);
  EXPECT_EQ(priv["downloads"]["defaultConnections"], 4);

  GetJob other = job_;
  // Another folder gives another key and so another lock, which lets this session open while the
  // first is still running.
  other.dir += "-2";
  auto t = OpenGetSession(paths_, other, core::Logger());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_NE((*t)->key, (*s)->key);
}

// A forked child takes the lock and reports through one pipe, then waits on the other, so it still
// holds the lock during the parent's attempt to open.
TEST_F(GetSessionTest, AnotherProcessHoldingTheStateIsRefusedAtOnce) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit: returning would run the rest of the tests in it, and the
  // fixture's cleanup would delete the parent's folder.
  if (pid == 0) {
    auto held = config::AcquireLock(GetDir() + "/" + GetStateKey(job_.url, job_.dir) + ".lock");
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto s = OpenGetSession(paths_, job_, core::Logger());
  (void)!::write(go[1], "x", 1);
  // The child is released and reaped before the assertions on the result, since a failing ASSERT
  // returns early and would leave it behind.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "another \"dovrik get\" is already downloading this URL into " + job_.dir);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(GetSessionTest, StaleStatesGoUnlessHeld) {
  ASSERT_TRUE(platform::MakeDirs(GetDir() + "/00000000000000aa.d"));
  WriteText(GetDir() + "/00000000000000aa.db", "x");
  WriteText(GetDir() + "/00000000000000aa.lock", "1\r\n");
  WriteText(GetDir() + "/00000000000000bb.db", "fresh");
  // Aged like the stale state below, so it is the name that spares it: "notes" is not 16 hex
  // digits.
  WriteText(GetDir() + "/notes.txt", "not a state");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
  // Ages are set after everything is written, because the newest time among a state's files
  // decides: one file left at today's date would keep the whole state.
  for (const char* name : {"00000000000000aa.d", "00000000000000aa.db", "00000000000000aa.lock"}) {
    fs::last_write_time(GetDir() + "/" + name, old);
  }
  fs::last_write_time(GetDir() + "/notes.txt", old);

  RemoveStaleStates(GetDir(), "", core::SystemClock().Now());
  EXPECT_FALSE(fs::exists(GetDir() + "/00000000000000aa.db"));
  EXPECT_FALSE(fs::exists(GetDir() + "/00000000000000aa.d"));
  EXPECT_FALSE(fs::exists(GetDir() + "/00000000000000aa.lock"));
  EXPECT_TRUE(fs::exists(GetDir() + "/00000000000000bb.db"));
  EXPECT_TRUE(fs::exists(GetDir() + "/notes.txt"));

  // Forty days on, the fresh one is stale too, but not while its own run holds it.
  auto later = core::SystemClock().Now() + std::chrono::hours(24 * 40);
  // What spares the state here is its key passed as the one to keep; its lock is free, and the
  // next call removes it.
  RemoveStaleStates(GetDir(), "00000000000000bb", later);
  EXPECT_TRUE(fs::exists(GetDir() + "/00000000000000bb.db"));
  RemoveStaleStates(GetDir(), "", later);
  EXPECT_FALSE(fs::exists(GetDir() + "/00000000000000bb.db"));
}

}  // namespace
}  // namespace dovrik::get
