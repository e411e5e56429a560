// The commands that talk to the daemon, as a user runs them: the real executable in a home of its
// own, which starts its daemon itself on the first command and stops it with `dovrik shutdown`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/torrent_testing.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/other_user.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/tmux.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::DovrikProcess;
using testsupport::Tmux;
using testsupport::WaitUntil;

// An upper limit, not a delay: Run gives it to each command, and the longer polls below use it
// too. A command with no exit status inside it is reported as code -1.
constexpr auto kCommandBound = std::chrono::seconds(120);

// What one finished command left behind. The code starts at -1, which no exit status can be (they
// run from 0 to 255), so a command that never ended fails each comparison with 0, 1, 2, 3 or 130.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file, its last newline included, which is why the token comparisons below add
// "\n". A file that cannot be opened reads as "", so a poll may call this before the file is
// there.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at newlines and drops them. A closing newline adds no empty entry: "a\nb\n" gives two
// lines and "" gives none, so size() is the number of lines printed. An empty line in the middle
// is kept as "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test has a fresh home, and what carries over from one Run to the next is the daemon and the
// files of that home. The steps of a test therefore depend on the ones before them. Most tests
// stop the daemon with a command of their own, and TearDown is there for those that fail earlier.
class ClientCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A width from the environment would fit the piped tables the tests read whole.
    ::unsetenv("COLUMNS");
    // These must be the folders the executable derives from the same home, because the tests read
    // files through paths_ that the child processes wrote. The logs lie inside the data folder.
    paths_ = {.config = home_.Path() + "/config",
              .data = home_.Path() + "/data",
              .cache = home_.Path() + "/cache",
              .logs = home_.Path() + "/data/logs"};
    // Just the config folder is made here, since the settings must be in place before the first
    // command starts a daemon that reads them. The API port is picked at run time so that homes in
    // use together do not all ask for one fixed port.
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    // Duplicates are refused rather than asked about; nothing reaches beyond loopback.
    ASSERT_TRUE(platform::WriteFileAtomic(paths_.SettingsFile(),
                                          fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                         "connectivityCheckUrl": "http://127.0.0.1:1/probe"}},
                        "downloads": {{"duplicatePolicy": "skip"}},
                        "api": {{"port": {}}}}})",
                                                      testsupport::FreeLoopbackPort()),
                                          0600));
  }
  void TearDown() override {
    // Empty unless PointAtStub ran, hence the test before the call.
    if (stub_lock_) stub_lock_();
    // A daemon a failed test left behind.
    if (auto info = config::ReadDaemonInfo(paths_); info && config::ProcessAlive(info->pid)) {
      ::kill(static_cast<pid_t>(info->pid), SIGTERM);
      // The signal merely asks the daemon to stop. home_ is destroyed after TearDown returns, so
      // the wait keeps the folder in place until the process that works in it has gone, for 30
      // seconds at the most.
      WaitUntil([&] { return !config::ProcessAlive(info->pid); }, std::chrono::seconds(30));
    }
  }
  // daemon.json and the token name the stub as this home's daemon, and this process holds the
  // daemon's lock for it.
  void PointAtStub(int port) {
    // A failed ASSERT returns from this helper alone, not from the test that called it. Callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE so that they stop as well.
    ASSERT_TRUE(platform::MakeDirs(paths_.data));
    // The lock is what makes the recorded daemon count as running: with it free, the same
    // daemon.json reads as left by a crash and a command starts a daemon of its own. A real daemon
    // of this home must have been shut down first, or the lock cannot be had.
    auto lock = config::AcquireLock(paths_.LockFile());
    ASSERT_TRUE(lock) << lock.error().Message();
    stub_lock_ = std::move(*lock);
    // The recorded pid is the test program's own, a live process. TearDown sends SIGTERM to
    // whatever live pid it finds here, so a test that calls this removes daemon.json before it
    // ends.
    ASSERT_TRUE(
        config::WriteDaemonInfo(paths_, {.pid = ::getpid(), .port = port, .version = "test"}));
    // The same shape as a real token, 64 hex digits and a newline, so the command can read it and
    // go on to the stub.
    ASSERT_TRUE(platform::WriteFileAtomic(paths_.TokenFile(), std::string(64, 'a') + "\n", 0600));
  }
  // Runs one command to its end and collects both streams. The arguments go over as a list, with
  // no shell in between, so blanks and quotes reach the command as written. Input is /dev/null,
  // which ends at once, unless a test names a file for a command that reads it.
  Ran Run(std::vector<std::string> args, const std::string& stdin_path = "/dev/null") {
    DovrikProcess p(testsupport::DovrikExe(), home_.Path(), std::move(args), stdin_path);
    // Waiting comes before Out and Err are read, so that they hold all the command printed.
    auto code = p.WaitFor(kCommandBound);
    return {code.value_or(-1), p.Out(), p.Err()};
  }

  platform::ScopedTempDir home_{"dovrik-cli-e2e"};
  config::Paths paths_;
  config::ReleaseFunc stub_lock_;  // released with the fixture
};

// Follows two tasks through their whole life with one daemon: added, listed, found by prefix,
// resumed, paused and removed, then the daemon itself is stopped. The last part checks the
// commands that must not bring it back.
TEST_F(ClientCommands, AddListResolveActAndShutDown) {
  // Nothing is expected to answer at port 1, so no download can finish. The query of the second
  // link stands for something private that must not be shown.
  const std::string a = "http://127.0.0.1:1/alpha.bin";
  const std::string b = "http://127.0.0.1:1/beta.bin?token=s3cret";
  // The first link is given twice and the duplicate policy is "skip", so two tasks are made and
  // the third argument is refused. That one refusal makes the status 1, though the two others went
  // in.
  Ran add = Run({"add", "--paused", a, b, a});
  ASSERT_EQ(add.code, 1) << add.err;
  auto added = Lines(add.out);
  // Two lines and not three: the skipped link is reported on the error stream.
  ASSERT_EQ(added.size(), 2u) << add.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(added[0], m, std::regex("Added (\\S+)  alpha\\.bin  \\(paused\\)")))
      << added[0];
  // Copied out at once, because the next regex_match overwrites m.
  const std::string alpha = m[1];
  ASSERT_TRUE(std::regex_match(added[1], m, std::regex("Added (\\S+)  beta\\.bin  \\(paused\\)")));
  const std::string beta = m[1];
  EXPECT_EQ(add.err, "Skipped " + a + ": already in the list as " + alpha + "\n");
  // The name beta.bin comes from the path of the link, without its query.
  EXPECT_THAT(add.err + add.out, ::testing::Not(HasSubstr("s3cret")));

  Ran ls = Run({"ls"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  auto rows = Lines(ls.out);
  ASSERT_EQ(rows.size(), 3u) << ls.out;
  EXPECT_THAT(rows[0], MatchesRegex("ID +NAME +STATUS +PROGRESS +SIZE +SPEED +ETA"));
  // Aligned: every column starts where its header does.
  size_t status_at = rows[0].find("STATUS");
  // find gives an offset in the row, so equality means the word begins right under its header. A
  // row without "paused" gives npos and fails too.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].find("paused"), status_at) << ls.out;
  // Each row shows its id as the shortest prefix that tells it apart; --json the whole id.
  std::set<std::string> shown;
  for (size_t i = 1; i < rows.size(); ++i) {
    std::string id = rows[i].substr(0, rows[i].find(' '));
    EXPECT_GE(id.size(), 4u);
    // Between two bools, != means exactly one holds: the printed id must be the start of one
    // task's id and not of the other's.
    EXPECT_TRUE(alpha.starts_with(id) != beta.starts_with(id)) << ls.out;
    shown.insert(alpha.starts_with(id) ? alpha : beta);
  }
  // The set catches what the loop cannot: two rows that both show the same task would leave a
  // single id in it.
  EXPECT_EQ(shown, (std::set<std::string>{alpha, beta})) << ls.out;
  Ran ls_json = Run({"--json", "ls"});
  EXPECT_THAT(ls_json.out, HasSubstr("\"id\": \"" + alpha + "\""));

  // A unique prefix names its task; a shorter or ambiguous one does not.
  std::string prefix = beta.substr(0, 10);
  // The steps below need ten characters to be enough to tell the two ids apart. If they were not,
  // the test ends here instead of failing later with a misleading message.
  ASSERT_NE(alpha.substr(0, 10), prefix);
  Ran info = Run({"info", prefix});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("ID:          " + beta + "\n"));
  EXPECT_THAT(info.out, HasSubstr("Status:      paused\n"));
  EXPECT_THAT(info.out, ::testing::Not(HasSubstr("s3cret")));
  Ran json_info = Run({"--json", "info", beta});
  ASSERT_EQ(json_info.code, 0);
  EXPECT_EQ((*core::ParseJson(json_info.out))["id"], beta);

  // Four characters are too few: both ids, made by one command, are expected to begin with the
  // same four, and the message counts the two matches.
  Ran ambiguous = Run({"info", alpha.substr(0, 4)});
  EXPECT_EQ(ambiguous.code, 1);
  EXPECT_EQ(ambiguous.err, fmt::format("dovrik: {}: ambiguous task id prefix (2 tasks match)\n",
                                       alpha.substr(0, 4)));

  // Per-argument failures do not stop the others; the exit status tells of them.
  Ran pause = Run({"resume", prefix, "nosuchtask", "  ", alpha});
  // Two of the four arguments fail, so the status is 1. The tasks after a failed argument are
  // still resumed, in the order given, and are reported by their full ids even where a prefix was
  // typed. The argument of blanks is trimmed and counts as empty.
  EXPECT_EQ(pause.code, 1);
  EXPECT_EQ(pause.out, "Resumed " + beta + "\nResumed " + alpha + "\n");
  EXPECT_EQ(pause.err, "dovrik: nosuchtask: task not found\ndovrik: empty task id\n");
  Ran paused = Run({"--json", "pause", beta, "xyz"});
  EXPECT_EQ(paused.code, 1);
  auto results = core::ParseJson(paused.out);
  ASSERT_TRUE(results) << paused.out;
  // With --json the failure is an entry beside the success, in the order of the arguments, so a
  // script finds both on standard output.
  ASSERT_EQ(results->size(), 2u);
  // Compares the whole object, so an additional field in a success would fail here.
  EXPECT_EQ((*results)[0], (core::Json{{"id", beta}, {"ok", true}}));
  EXPECT_EQ((*results)[1]["id"], "xyz");
  EXPECT_EQ((*results)[1]["ok"], false);

  Ran removed = Run({"rm", "--keep-history", beta});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed " + beta + " (files kept)\n");
  // The removed task still counts, because it was removed with --keep-history: beta and alpha make
  // 2, of which the limit shows 1. This has to run before alpha is deleted below.
  Ran history = Run({"history", "--limit", "1"});
  EXPECT_EQ(history.code, 0) << history.err;
  EXPECT_THAT(history.out, HasSubstr("1 of 2 tasks (use --limit to see more).\n"));
  // Status 2 is for a command line that is wrong in itself, and 1 for a request that was
  // understood and failed.
  EXPECT_EQ(Run({"history", "extra"}).code, 2);
  Ran deleted = Run({"rm", "--delete-files", alpha});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Removed " + alpha + " (files deleted)\n");

  Ran stats = Run({"stats", "--days", "3"});
  ASSERT_EQ(stats.code, 0) << stats.err;
  // Nothing was downloaded, so the speed is a dash and the total is zero. The upload line is left
  // out altogether.
  EXPECT_THAT(stats.out, HasSubstr("Download speed:       -\n"));
  EXPECT_THAT(stats.out, HasSubstr("Downloaded in total:  0 B\n"));
  EXPECT_THAT(stats.out, ::testing::Not(HasSubstr("Upload speed")));
  Ran stats_json = Run({"--json", "stats"});
  ASSERT_EQ(stats_json.code, 0);
  auto doc = core::ParseJson(stats_json.out);
  ASSERT_TRUE(doc);
  // Without --days the report has no daily part, neither the figures nor the number of days.
  EXPECT_FALSE(doc->contains("history"));
  EXPECT_FALSE(doc->contains("days"));
  EXPECT_EQ(Run({"stats", "--days", "-1"}).code, 2);

  // Read while the daemon runs, because daemon.json is gone after the shutdown, and the pid and
  // port are needed for the checks that follow.
  auto info_file = config::ReadDaemonInfo(paths_);
  ASSERT_TRUE(info_file);
  Ran status = Run({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_THAT(status.out,
              HasSubstr(fmt::format("Dovrik daemon:  running (pid {})\n", info_file->pid)));
  EXPECT_THAT(status.out,
              HasSubstr(fmt::format("URL:            http://127.0.0.1:{}\n", info_file->port)));

  Ran shutdown = Run({"shutdown"});
  EXPECT_EQ(shutdown.code, 0) << shutdown.err;
  EXPECT_EQ(shutdown.out, fmt::format("Dovrik daemon stopped (pid {}).\n", info_file->pid));
  // The command must not return before the process has ended, otherwise this check would race with
  // it.
  EXPECT_FALSE(config::ProcessAlive(info_file->pid));

  // Status 3 says that no daemon runs. It is an answer and not a failure here, so the error stream
  // stays empty.
  Ran no_daemon = Run({"status", "--no-start"});
  EXPECT_EQ(no_daemon.code, 3);
  EXPECT_EQ(no_daemon.out, "Dovrik daemon is not running.\n");
  EXPECT_EQ(no_daemon.err, "");
  // Asking for the status starts no daemon even without --no-start. The shutdown that follows
  // confirms it by reporting that none was running, and still succeeds.
  Ran json_status = Run({"--json", "status"});
  EXPECT_EQ(json_status.code, 3);
  EXPECT_EQ(*core::ParseJson(json_status.out),
            (core::Json{{"running", false}, {"active", 0}, {"queued", 0}}));
  Ran again = Run({"--json", "shutdown"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(*core::ParseJson(again.out), (core::Json{{"stopped", true}, {"wasRunning", false}}));
  Ran no_start = Run({"--no-start", "ls"});
  EXPECT_EQ(no_start.code, 3);
  // None of the commands since the shutdown may have started a daemon, and a daemon would have
  // written this file.
  EXPECT_FALSE(fs::exists(paths_.DaemonFile()));
}

// A second add of a link the duplicate policy lets in says that it is a copy.
TEST_F(ClientCommands, ASecondCopyOfALinkIsCalledOne) {
  // The bare word is not JSON and is taken as text. This command also starts the daemon, so the
  // policy is in force before the first add.
  ASSERT_EQ(Run({"settings", "set", "downloads.duplicatePolicy", "allow"}).code, 0);
  const std::string a = "http://127.0.0.1:1/alpha.bin";
  Ran first = Run({"add", "--paused", a});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  Ran second = Run({"add", "--paused", a});
  // A copy that the policy lets in is a success with a warning: status 0, in contrast to the
  // skipped links of the other tests.
  ASSERT_EQ(second.code, 0) << second.err;
  std::smatch m;
  const std::string line = second.out;
  // The pattern ends in "\n" because it must match the whole output, which also shows that one
  // line was printed. m points into line, so line has to outlive it.
  ASSERT_TRUE(std::regex_match(line, m, std::regex("Added (\\S+)  alpha\\.bin  \\(paused\\)\n")))
      << line;
  // The id in the warning is that of the new task, the one captured above, not that of the first.
  EXPECT_EQ(second.err,
            "Warning: " + a + " was already in the list: " + std::string(m[1]) + " is a copy\n");
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// Another user's program took the port daemon.json records, and a process of that user carries
// the recorded pid: whether the daemon crashed (its lock free) or seems to run (its lock held),
// `dovrik list` sends that program no token.
TEST_F(ClientCommands, ListSendsNoTokenToAnotherUsersProgramOnTheDaemonsPort) {
  // The test needs a listener and a process that belong to another user. Where that cannot be
  // arranged it is skipped, with the reason.
  if (auto why = testsupport::CannotActAsOtherUser()) GTEST_SKIP() << *why;
  auto stranger = testsupport::OtherUserListener::Start();
  ASSERT_TRUE(stranger);
  testsupport::OtherUserProcess stranger_process;
  ASSERT_GT(stranger_process.Pid(), 0);
  // The daemon is configured on the very port the stranger holds.
  ASSERT_TRUE(platform::WriteFileAtomic(
      paths_.SettingsFile(),
      fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                       "connectivityCheckUrl": "http://127.0.0.1:1/probe"}},
                      "api": {{"port": {}}}}})",
                  stranger->Port()),
      0600));
  ASSERT_TRUE(platform::MakeDirs(paths_.data));
  // The recorded pid is alive and the port answers, so neither fact shows that this is not our
  // daemon. The lock is left free, which is the crashed case.
  ASSERT_TRUE(config::WriteDaemonInfo(
      paths_, {.pid = stranger_process.Pid(), .port = stranger->Port(), .version = "0"}));

  // Crashed: our own daemon starts, on another port.
  Ran crashed = Run({"list"});
  EXPECT_EQ(crashed.code, 0) << crashed.err;
  auto ours = config::DiscoverDaemon(paths_);
  ASSERT_TRUE(ours) << "no daemon of ours started";
  // The configured port is taken by the stranger, so the new daemon has to settle on another one
  // and record that.
  EXPECT_NE(ours->port, stranger->Port());
  EXPECT_NE(ours->pid, stranger_process.Pid());
  // In this case the stranger must not even have been connected to.
  EXPECT_EQ(stranger->Received(), std::vector<std::string>{});
  // Frees the daemon's lock, which PointAtStub takes next.
  EXPECT_EQ(Run({"shutdown"}).code, 0);

  // Seemingly running: refused, saying why.
  ASSERT_NO_FATAL_FAILURE(PointAtStub(stranger->Port()));
  Ran running = Run({"list"});
  EXPECT_EQ(running.code, 1);
  EXPECT_THAT(running.err,
              HasSubstr(fmt::format("the Dovrik daemon's port is held by another user's program: "
                                    "127.0.0.1:{} belongs to uid 65534; the API token was not sent",
                                    stranger->Port())));
  // Unlike above, connections are allowed here, as long as not one byte was sent over them.
  for (const std::string& sent : stranger->Received()) EXPECT_EQ(sent, "");
  // TearDown would take the test itself for a daemon left behind.
  ASSERT_TRUE(config::RemoveDaemonInfo(paths_));
}

TEST_F(ClientCommands, SettingsQueuesAndToken) {
  // The default is read, not written down here, so the test does not depend on its value. The
  // check below makes sure it is not 7, since setting 7 would then prove nothing.
  const std::string default_retries = Run({"settings", "get", "downloads.retry.maxRetries"}).out;
  ASSERT_NE(default_retries, "7\n");
  Ran set = Run({"settings", "set", "downloads.retry.maxRetries", "7"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "downloads.retry.maxRetries = 7\n");
  Ran get = Run({"settings", "get", "downloads.retry.maxRetries"});
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(get.out, "7\n");
  // The change must be in the file by the time the command returns, and as the number 7, not as
  // text.
  auto file = core::ParseJson(FileText(paths_.SettingsFile()));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["downloads"]["retry"]["maxRetries"], 7);

  EXPECT_EQ(Run({"settings", "get", "general.language"}).out, "auto\n");
  // "-1" is the value, not a flag: the daemon itself refuses a number for a text setting.
  Ran negative = Run({"settings", "set", "general.language", "-1"});
  EXPECT_EQ(negative.code, 1) << negative.err;
  EXPECT_EQ(negative.err, "dovrik: general.language: expected a JSON string, got number\n");
  Ran unknown = Run({"settings", "get", "downloads.nosuch"});
  // A well-formed name that does not exist is found out by the lookup and gives 1. The malformed
  // path "a..b" below is refused as a wrong command line and gives 2.
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "dovrik: unknown setting \"downloads.nosuch\"\n");
  Ran bad_path = Run({"settings", "set", "a..b", "1"});
  EXPECT_EQ(bad_path.code, 2);
  Ran trailing_flag = Run({"settings", "set", "downloads.maxActive", "3", "--json"});
  EXPECT_EQ(trailing_flag.code, 2);
  // After the setting's name a word that looks like a flag is still an argument, as "-1" was
  // above, so --json counts as the third one.
  EXPECT_THAT(trailing_flag.err, HasSubstr("expects 2 argument(s), got 3"));
  // The inner quotes belong to the value: it is a JSON string for a setting that takes a number.
  Ran refused = Run({"settings", "set", "downloads.maxActive", "\"many\""});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("downloads.maxActive"));
  Ran reset = Run({"settings", "reset", "downloads"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.out, "Default settings restored (section downloads).\n");
  // Resetting the section reaches the settings nested in it, and retry.maxRetries is back at the
  // value read at the start.
  EXPECT_EQ(Run({"settings", "get", "downloads.retry.maxRetries"}).out, default_retries);

  Ran create = Run({"queue", "create", " Night ", "--id", "night", "--max-active", "2",
                    "--speed-limit", "2M", "--priority", "high"});
  ASSERT_EQ(create.code, 0) << create.err;
  // The name is trimmed: " Night " becomes Night, and the id is the one asked for.
  EXPECT_EQ(create.out, "Created queue night (Night)\n");
  Ran queues = Run({"queue", "list"});
  ASSERT_EQ(queues.code, 0);
  auto rows = Lines(queues.out);
  ASSERT_GE(rows.size(), 3u);
  size_t limit_at = rows[0].find("SPEED LIMIT");
  bool found = false;
  for (const auto& row : rows) {
    // The trailing blank keeps out a queue whose id merely begins with "night". The loop checks
    // nothing if no row matches, so found is tested after it.
    if (!row.starts_with("night ")) continue;
    found = true;
    // The limit typed as 2M is shown as 2.0 MiB/s and must begin under its header.
    EXPECT_EQ(row.find("2.0 MiB/s"), limit_at) << queues.out;
    EXPECT_THAT(row, HasSubstr(" high "));
  }
  EXPECT_TRUE(found) << queues.out;
  // The blanks around the id are trimmed here as well, and the answer carries the trimmed id.
  Ran stop = Run({"--json", "queue", "stop", " night "});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "{\n  \"id\": \"night\",\n  \"ok\": true\n}\n");
  Ran delete_main = Run({"queue", "delete", "main"});
  EXPECT_EQ(delete_main.code, 1);
  EXPECT_THAT(delete_main.err, ::testing::StartsWith("dovrik: queue main: "));
  // A name of blanks alone is empty once trimmed, so this is a usage error and no queue is made.
  EXPECT_EQ(Run({"queue", "create", "   "}).code, 2);

  Ran token = Run({"token"});
  ASSERT_EQ(token.code, 0);
  EXPECT_THAT(token.out, MatchesRegex("[0-9a-f]{64}\n"));
  Ran rotated = Run({"token", "--rotate"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_NE(rotated.out, token.out);
  // The first sentence appears because a daemon is running. The rotation without a daemon, in a
  // later test, prints the second sentence alone.
  EXPECT_EQ(rotated.err,
            "The running daemon now accepts only the new token.\n"
            "If the browser extension uses its HTTP mode, paste the new token in its options.\n");
  // The next command reads the new token and is let in.
  EXPECT_EQ(Run({"queue", "start", "night"}).out, "Started queue night\n");
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// The words of a command line as a POSIX shell splits them: blanks apart, quotes taken off ('...'
// as it is, "..." with \" and \\).
std::vector<std::string> ShellWords(std::string_view line) {
  // Goes through the line once, building word from pieces, so that quoted and plain parts that
  // touch form one argument: set x '[1, 2]' gives three words, the last being [1, 2] with its
  // blank.
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() because '' is an argument too: it adds no characters, yet a word
  // has begun.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      // exchange hands over the finished word and leaves an empty one for the next. Several blanks
      // in a row add nothing, since in_word is false after the first.
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      // Takes what lies between the quotes: for 'ab' at i = 0 the end is 3, so 3 - 0 - 1 = 2
      // characters are copied. Setting i to the closing quote lets the ++i of the loop step past
      // it.
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      // The first ++i passes the opening quote, and the loop stops on the closing one, which the
      // outer loop then passes. A backslash is skipped and the character after it is taken as it
      // is, so \" adds a quote and does not end the text.
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(word);
  return words;
}

// Every example the settings commands' help (and so their manual pages) shows runs as written,
// list values among them; a value is one argument whatever brackets and commas it holds.
TEST_F(ClientCommands, EveryExampleOfTheSettingsHelpRuns) {
  std::vector<std::string> examples;
  // The empty entry stands for the help of "dovrik settings" itself, without a subcommand.
  for (const char* sub : {"", "get", "set", "reset"}) {
    std::vector<std::string> args = {"settings"};
    if (*sub != 0) args.push_back(sub);
    args.push_back("--help");
    Ran help = Run(args);
    ASSERT_EQ(help.code, 0) << help.err;
    bool listed = false;
    for (const std::string& row : Lines(help.out)) {
      // Examples are the rows right below the heading that begin with two blanks and "dovrik ".
      // The first row of another form ends the section, so that usage lines elsewhere in the help
      // are not taken for examples.
      if (row == "Examples:") listed = true;
      else if (listed && row.starts_with("  dovrik ")) examples.push_back(row.substr(2));
      else if (listed) listed = false;
    }
  }
  // Without a lower bound, a change in the layout of the help would leave the list empty and the
  // test would pass without running anything.
  ASSERT_GE(examples.size(), 10u);
  bool list_example = false;
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    std::vector<std::string> words = ShellWords(example);
    ASSERT_EQ(words.front(), "dovrik");
    // Run supplies the executable, so the leading "dovrik" of the example has to go.
    words.erase(words.begin());
    Ran r = Run(words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The one example whose output is checked in full: a list is printed over several lines, with
    // an indent of two. The flag makes sure that the help still shows such an example.
    if (example.find("browser.excludedSites") != std::string::npos) {
      list_example = true;
      EXPECT_EQ(r.out, "browser.excludedSites = [\n  \"bank.example.com\"\n]\n");
    }
  }
  EXPECT_TRUE(list_example);

  struct Row {
    std::string value;
    std::string shown;
  } rows[] = {
      {R"(["a.example.com","b.example.com"])", "[\n  \"a.example.com\",\n  \"b.example.com\"\n]"},
      {"[]", "[]"},
      {"[a,b]", "\"[a,b]\""},  // not JSON: taken as the text typed, which the list refuses
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    Ran set = Run({"--json", "settings", "set", "browser.excludedSites", row.value});
    // This value has no output to compare, since it is refused, so its "shown" text is not used.
    if (row.value == "[a,b]") {
      EXPECT_EQ(set.code, 1);
      EXPECT_THAT(set.err, HasSubstr("expected a JSON array, got string"));
      continue;
    }
    EXPECT_EQ(set.code, 0) << set.err;
    // With --json the value stands alone, without the "name = " that the plain form puts before
    // it.
    EXPECT_EQ(set.out, row.shown + "\n");
  }
  // One setting back to its default, the others as they were.
  ASSERT_EQ(Run({"settings", "set", "downloads.maxActive", "7"}).code, 0);
  ASSERT_EQ(Run({"settings", "set", "downloads.retry.maxRetries", "9"}).code, 0);
  Ran reset = Run({"settings", "reset", "downloads.maxActive"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_THAT(reset.out, MatchesRegex("downloads\\.maxActive = [0-9]+\n"));
  EXPECT_NE(reset.out, "downloads.maxActive = 7\n");
  // The neighbouring setting changed above must survive: a reset that took the whole section would
  // bring back its default.
  EXPECT_EQ(Run({"settings", "get", "downloads.retry.maxRetries"}).out, "9\n");
  Ran unknown = Run({"settings", "reset", "downloads.nosuch"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "dovrik: downloads.nosuch: unknown setting\n");
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// What an add can already tell is broken is refused then, by the daemon (so its API refuses it
// too): a torrent file that does not decode, a magnet link that names no torrent, a folder
// nothing can be written in. The command says why and ends with 1; nothing joins the list.
TEST_F(ClientCommands, AnAddThatCannotWorkIsRefusedWhenItIsAdded) {
  // The two files are the bad inputs: one with the name of a torrent but not its format, and one
  // that is a plain file where a folder would be needed.
  const std::string bad = home_.Path() + "/bad.torrent";
  std::ofstream(bad) << "not bencoded";
  const std::string file = home_.Path() + "/a-file";
  std::ofstream(file) << "x";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Each row is a command line and the exact text it must print on the error stream. For a file
  // the message says "(file)" in place of a link, and "handle", which takes a single item, uses
  // the plain "dovrik:" form. There "--" ends the flags.
  std::vector<Row> rows = {
      {{"add", bad},
       "Failed (file): torrentFile: invalid torrent file: expected value (list, dict, int or "
       "string) in bencoded string\n"},
      {{"add", "magnet:?xt=urn:btih:zzz"},
       "Failed magnet:?xt=urn:btih:zzz: url: invalid magnet URI: invalid info-hash\n"},
      {{"add", "http://127.0.0.1:1/a.bin", "--dir", file + "/sub"},
       "Failed http://127.0.0.1:1/a.bin: dir: " + file + " is not a folder\n"},
      {{"handle", "--", bad},
       "dovrik: torrentFile: invalid torrent file: expected value (list, dict, int or string) in "
       "bencoded string\n"},
  };
  const std::string read_only = home_.Path() + "/read-only";
  ASSERT_TRUE(platform::MakeDirs(read_only));
  // Read and enter for everyone but write for nobody, so a download could not create its file
  // there.
  ASSERT_EQ(::chmod(read_only.c_str(), 0555), 0);
  // Root writes anywhere: the folder refuses only another user.
  if (::geteuid() != 0) {
    rows.push_back({{"add", "http://127.0.0.1:1/b.bin", "--dir", read_only},
                    "Failed http://127.0.0.1:1/b.bin: dir: cannot write in " + read_only +
                        ": Permission denied\n"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1]);
    Ran r = Run(row.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
  // The adds failed but a daemon was started for them, and it is still running, so it can be asked
  // directly.
  auto daemon = config::ReadDaemonInfo(paths_);
  ASSERT_TRUE(daemon);
  auto api = testsupport::CallDaemon(paths_, daemon->port, "POST", "/api/v1/tasks",
                                     R"({"url": "magnet:?xt=urn:btih:zzz"})");
  // The same refusal without the command in between, which shows that the check is made by the
  // daemon. It arrives as status 400 with the reason in the body.
  EXPECT_EQ(api.status, 400) << api.body;
  EXPECT_THAT(api.body, HasSubstr("invalid magnet URI"));
  Ran ls = Run({"--json", "ls"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_EQ(core::ParseJson(ls.out)->at("tasks").size(), 0u) << ls.out;
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// zsh offers the ids of the tasks after a command that takes them, never file names.
TEST_F(ClientCommands, ZshCompletesTaskIdsForTheCommandsThatTakeThem) {
  if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  Ran add = Run({"--json", "add", "--paused", "http://127.0.0.1:1/completed.bin"});
  ASSERT_EQ(add.code, 0) << add.err;
  // The JSON answer to an add is a list with one entry for each argument, hence at(0).
  const std::string id = core::ParseJson(add.out)->at(0)["task"]["id"].get<std::string>();
  const std::string dir = fs::path(testsupport::DovrikExe()).parent_path().string();
  for (const char* command : {"info", "pause", "rm"}) {
    SCOPED_TRACE(command);
    platform::LimitedBuffer out(1 << 20), err(1 << 20);
    platform::ProcessOptions options;
    // Runs the real completion script in a zsh without its completion system. The three functions
    // replace what that system would provide: compadd prints the words it is offered, after
    // dropping a leading "--", and _files prints a marker, so an offer of file names would show up
    // in the output. The words are "dovrik", the command and an empty third word, where CURRENT
    // puts the cursor.
    options.argv = {"/usr/bin/zsh", "-f", "-c", R"(set -e
compdef() { [[ $1 == _dovrik && $2 == dovrik ]] || return 1 }
compadd() { [[ $1 == -- ]] && shift; print -rl -- "$@" }
_files() { print -r -- '(files)' }
source <(dovrik completion zsh)
words=(dovrik $1 '')
CURRENT=${#words}
_dovrik)", "zsh", command};
    // The folder of the executable leads PATH because both the script and the completion call
    // plain "dovrik". DOVRIK_HOME makes those calls ask the daemon of this test.
    options.env = {{"PATH", dir + ":/usr/bin:/bin"}, {"DOVRIK_HOME", home_.Path()}};
    options.out = &out;
    options.err = &err;
    auto exit = platform::RunProcess(core::Context::Background(), options);
    ASSERT_TRUE(exit.has_value() && exit->exit_code == 0) << err.String();
    // Exactly one line: the id of the one task and nothing else, the marker included.
    EXPECT_EQ(out.String(), id + "\n");
  }
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// Nothing listens at the FTP link's port: while the task retries the connection it says so. `info`
// and the task's record show the error and the next attempt, and the task log holds each failed
// attempt with its error and the delay before the next.
TEST_F(ClientCommands, ARetryingTaskShowsItsErrorAndLogsEachAttempt) {
  // Online: the connectivity check answers (a failing one would hold the task for the network).
  auto probe = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(probe) << probe.error().Message();
  // The probe takes the place of the address on port 1 that SetUp wrote, where nothing answers.
  ASSERT_TRUE((*probe)->SetRoute({{"path", "/probe"}, {"status", 204}}));
  // Replaces the settings of SetUp. It must come before the first command, as that starts the
  // daemon.
  ASSERT_TRUE(platform::WriteFileAtomic(
      paths_.SettingsFile(),
      fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}}, "connectivityCheckUrl": "{}"}},
                       "api": {{"port": {}}}}})",
                  (*probe)->Url("/probe"), testsupport::FreeLoopbackPort()),
      0600));
  // A port that was free a moment ago and that nothing here listens on, so each connection is
  // refused at once instead of timing out.
  const int port = testsupport::FreeLoopbackPort();
  Ran add = Run({"add", fmt::format("ftp://127.0.0.1:{}/x", port)});
  ASSERT_EQ(add.code, 0) << add.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(add.out, m, std::regex("Added (\\S+)"))) << add.out;
  const std::string id = m[1];

  // Declared outside the poll so that the last output is still there for the checks and for the
  // failure message.
  Ran info;
  ASSERT_TRUE(WaitUntil(
      [&] {
        info = Run({"info", id});
        return info.out.find("Next attempt:") != std::string::npos;
      },
      kCommandBound))
      << info.out << info.err;
  // Between two attempts the task counts as active, not as failed.
  EXPECT_THAT(info.out, ContainsRegex("\nStatus: +active\n"));
  // MatchesRegex has to cover the whole text, so the parts at both ends take in the lines before
  // and after the error.
  EXPECT_THAT(info.out, MatchesRegex("(.|\n)*Error: +127\\.0\\.0\\.1:[0-9]+ refused the connection "
                                     "\\(no server answers there\\)\n(.|\n)*"));

  Ran json_info = Run({"--json", "info", id});
  ASSERT_EQ(json_info.code, 0) << json_info.err;
  auto record = core::ParseJson(json_info.out);
  ASSERT_TRUE(record) << json_info.out;
  EXPECT_EQ((*record)["error"]["kind"], "connection_refused") << json_info.out;
  EXPECT_TRUE((*record)["meta"].contains("engine.retryAt")) << json_info.out;

  // The task log, through the API as the web interface reads it.
  auto daemon = config::ReadDaemonInfo(paths_);
  ASSERT_TRUE(daemon);
  std::string token = FileText(paths_.config + "/api-token");
  // Cuts the newline at the end of the token file, which must not get into the request header:
  // everything after the last character that is neither blank nor newline is erased.
  token.erase(token.find_last_not_of(" \n") + 1);
  const std::string answer = home_.Path() + "/task-log.json";
  // Stays null until a matching line turns up, and that is what ends the poll.
  nlohmann::json retried;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Removes the answer of the round before, so that a curl that fails cannot leave an old
        // log to be read as the new one.
        std::remove(answer.c_str());
        auto curl = testsupport::ChildProcess::Start(
            {.argv = {"curl", "-sS", "-H", "Authorization: Bearer " + token,
                      fmt::format("http://127.0.0.1:{}/api/v1/tasks/{}/log", daemon->port, id)},
             .stdout_file = answer});
        if (!curl) return false;
        WaitUntil([&] { return !curl->Running(); }, std::chrono::seconds(30));
        auto lines = core::ParseJson(FileText(answer));
        // The file may be empty, or hold an error object in place of the list. Both mean another
        // try and not a failure.
        if (!lines || !lines->is_array()) return false;
        for (const auto& line : *lines) {
          // Later matches replace earlier ones, so the newest failed attempt is the one that is
          // checked.
          if (line.value("message", "") == "attempt failed, retrying") retried = line;
        }
        return !retried.is_null();
      },
      kCommandBound))
      << FileText(answer);
  EXPECT_EQ(retried["level"], "warn");
  EXPECT_THAT(retried["attrs"].value("error", ""), HasSubstr("connection_refused"));
  // The attributes are text, numbers too: value() with a text default throws if the stored type is
  // not a string.
  EXPECT_THAT(retried["attrs"].value("delayMs", ""), MatchesRegex("[0-9]+"));

  Ran shutdown = Run({"shutdown"});
  EXPECT_EQ(shutdown.code, 0) << shutdown.err;
}

// Looks at the tools in a home where Dovrik has installed none, so an update has nothing to work
// on.
TEST_F(ClientCommands, ToolsStatusAndAnUpdateWithNothingManaged) {
  Ran status = Run({"tools", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  std::vector<std::string> lines = Lines(status.out);
  // The header, one row for each of the three tools, and at least one line more below the table.
  ASSERT_GE(lines.size(), 5u) << status.out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("TOOL    STATE"));
  // One row per tool, in the daemon's order.
  std::set<std::string> names;
  // The names go into a set, so this checks which tools are listed and not their order.
  for (size_t i = 1; i <= 3; ++i) names.insert(lines[i].substr(0, lines[i].find(' ')));
  EXPECT_EQ(names, (std::set<std::string>{"yt-dlp", "ffmpeg", "deno"})) << status.out;
  Ran json = Run({"--json", "tools", "status"});
  ASSERT_EQ(json.code, 0) << json.err;
  core::Json listed = core::Json::parse(json.out)["tools"];
  EXPECT_EQ(listed.size(), 3u);
  for (const core::Json& t : listed) EXPECT_TRUE(t.contains("updatable")) << t.dump();
  // Having nothing to update is not an error: both forms end with 0 and say what to run, in the
  // same plain text even with --json.
  for (std::vector<std::string> args : {std::vector<std::string>{"tools", "update"},
                                        std::vector<std::string>{"--json", "tools", "update"}}) {
    Ran update = Run(args);
    EXPECT_EQ(update.code, 0) << update.err;
    EXPECT_EQ(update.out, "No video tool is managed by Dovrik: run \"dovrik tools install\".\n");
  }
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// A stub of the component routes stands in for the daemon: daemon.json and the token name it.
TEST_F(ClientCommands, ToolsInstallFollowsTheProgressAndReportsWhatIsMissing) {
  auto stub = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(stub) << stub.error().Message();
  // Builds one answer of the components route. While installing, yt-dlp is neither installed nor
  // managed, and afterwards it is both. ffmpeg never gets installed and may carry an error, which
  // begins with a terminal escape sequence.
  auto state = [](bool installing, std::optional<nlohmann::json> progress, bool ffmpeg_error) {
    nlohmann::json tools =
        nlohmann::json::array({{{"name", "yt-dlp"},
                                {"installed", !installing},
                                {"managed", !installing},
                                {"installable", true},
                                {"updateAvailable", false}},
                               {{"name", "ffmpeg"},
                                {"installed", false},
                                {"managed", false},
                                {"installable", true},
                                {"updateAvailable", false},
                                {"error", ffmpeg_error ? "\u001b[31mboom" : ""}}});
    nlohmann::json out = {{"ready", false}, {"installing", installing}, {"tools", tools}};
    // Without progress the key is left out altogether, not sent as null.
    if (progress) out["progress"] = *progress;
    return out.dump();
  };
  // A total of 0 means that the size is not known, so the command prints what was received and no
  // "of".
  const nlohmann::json one_k = {{"name", "yt-dlp"}, {"received", 1024}, {"total", 0}};
  const nlohmann::json two_k = {{"name", "yt-dlp"}, {"received", 2048}, {"total", 4096}};
  // One route with answers that follow each other as requests come in: {} for the start, then 1024
  // bytes, then 2048 of 4096, and at last the finished state with ffmpeg's error.
  ASSERT_TRUE((*stub)->SetRoute({{"path", "/api/v1/components/install"},
                                 {"content_type", "application/json"},
                                 {"body", "{}"},  // the POST that starts it
                                 {"next_after", 1},
                                 {"next",
                                  {{"body", state(true, one_k, false)},
                                   {"next_after", 2},
                                   {"next",
                                    {{"body", state(true, two_k, false)},
                                     {"next_after", 1},
                                     {"next", {{"body", state(false, std::nullopt, true)}}}}}}}}));
  ASSERT_NO_FATAL_FAILURE(PointAtStub((*stub)->Port()));
  // With --no-start the command uses the daemon it finds, here the stub, and would not start a
  // real one.
  Ran r = Run({"--no-start", "tools", "install"});
  // One tool was installed and the other was not, and the missing one decides the status.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ((*stub)->Log("/api/v1/components/install").front().method, "POST");
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 5u) << r.out;
  // 1024 bytes print as 1.0 KiB, and the next answer as 2.0 KiB of 4.0 KiB. Each stage is printed
  // once, so the table begins in the third line and ffmpeg is its second row, the fifth line.
  EXPECT_EQ(lines[0], "Installing yt-dlp: 1.0 KiB");
  EXPECT_EQ(lines[1], "Installing yt-dlp: 2.0 KiB of 4.0 KiB");
  EXPECT_THAT(lines[2], ::testing::StartsWith("TOOL"));
  EXPECT_THAT(lines[4], ::testing::StartsWith("ffmpeg  missing"));
  // The escape character of the daemon's text is gone and its printable rest stays, so a message
  // cannot change the colours of the terminal.
  EXPECT_EQ(r.err, "dovrik: not installed: ffmpeg: [31mboom\n");
  // TearDown would take the test itself for a daemon left behind.
  ASSERT_TRUE(config::RemoveDaemonInfo(paths_));
}

// The stub answers "installing" for ever, so the command would go on following it and only the
// signal can end it.
TEST_F(ClientCommands, AnInterruptedToolsInstallCancelsTheInstallation) {
  auto stub = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(stub) << stub.error().Message();
  ASSERT_TRUE((*stub)->SetRoute({{"path", "/api/v1/components/install"},
                                 {"content_type", "application/json"},
                                 {"body", R"({"ready":false,"installing":true,"tools":[]})"}}));
  ASSERT_NO_FATAL_FAILURE(PointAtStub((*stub)->Port()));
  // Started directly and not through Run, which would wait for the end before the signal could be
  // sent.
  DovrikProcess p(testsupport::DovrikExe(), home_.Path(), {"--no-start", "tools", "install"});
  // The first request starts the installation and the second asks how it is going. After two, the
  // command is surely past the start and following the progress.
  ASSERT_TRUE((*stub)->WaitForRequests("/api/v1/components/install", 2, std::chrono::seconds(30)));
  p.Signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(p.WaitFor(kCommandBound).value_or(-1), 130) << p.Err();
  auto log = (*stub)->Log("/api/v1/components/install");
  // The last request has to be the cancellation, so nothing asks for the progress after it.
  EXPECT_EQ(log.back().method, "DELETE");
  ASSERT_TRUE(config::RemoveDaemonInfo(paths_));
}

// `dovrik add file.torrent` is the file, as --torrent-file is, and so is a Metalink file; a link
// ending alike stays a link.
TEST_F(ClientCommands, ALocalTorrentOrMetalinkFileIsTakenAsTheFile) {
  // A torrent with one small file, made by the test helper. The file in it is called ubuntu.iso,
  // so the name in the output cannot come from the name of the torrent file.
  const std::string torrent = home_.Path() + "/ubuntu.torrent";
  ASSERT_TRUE(platform::WriteFileAtomic(
      torrent, torrent::testing::MakeTorrent({.files = {{"ubuntu.iso", 5}}}), 0600));
  const std::string meta = home_.Path() + "/files.meta4";
  ASSERT_TRUE(platform::WriteFileAtomic(meta, R"(<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
  <file name="notes.txt"><url>http://127.0.0.1:1/notes.txt</url></file>
</metalink>
)",
                                        0600));
  Ran add = Run({"add", "--paused", torrent, meta});
  EXPECT_EQ(add.code, 0) << add.err;
  // A torrent is named by its metainfo as it is added.
  EXPECT_THAT(add.out, MatchesRegex("Added \\S+  ubuntu\\.iso  \\(paused\\)\n"
                                    "Added \\S+  notes\\.txt  \\(paused\\)\n"));
  Ran list = Run({"--json", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  auto kinds = core::Json::parse(list.out)["tasks"];
  ASSERT_EQ(kinds.size(), 2u) << list.out;
  std::set<std::string> seen;
  // The two tasks differ in kind: the torrent stays a torrent, and the Metalink has turned into a
  // plain http download.
  for (const auto& t : kinds) seen.insert(t.value("kind", ""));
  // A Metalink file adds the downloads it lists.
  EXPECT_EQ(seen, (std::set<std::string>{"torrent", "http"})) << list.out;
  EXPECT_EQ(add.err, "");
  Ran missing = Run({"add", home_.Path() + "/gone.torrent"});
  // A local file that is not there is refused as a wrong command line, with its path first in the
  // message.
  EXPECT_EQ(missing.code, 2);
  EXPECT_THAT(missing.err, ::testing::StartsWith("dovrik: " + home_.Path() + "/gone.torrent: "));
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// A Metalink document of two files served on loopback, with the files.
struct TwoFileDocument {
  // Owned here, so the links in the document work for as long as the struct lives. It is null if
  // the server did not start, which callers check first.
  std::unique_ptr<testsupport::HTTPTestServer> server;
  std::string path;  // the document saved as a file
  std::string url;   // the document on the server
};

// Saves the same document in a folder and puts it on the server, so that tests can add it either
// way. It returns a value, so it has to use EXPECT, since ASSERT works in void functions alone. On
// failure it returns an empty struct.
TwoFileDocument ServeTwoFiles(const std::string& dir) {
  auto started = testsupport::HTTPTestServer::Start();
  EXPECT_TRUE(started) << started.error().Message();
  if (!started) return {};
  TwoFileDocument d{.server = std::move(*started)};
  // The document names the server's own addresses, and for that reason the server has to be
  // started before it can be written.
  const std::string meta = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
  <file name="alpha.bin"><url>{}</url></file>
  <file name="beta.bin"><url>{}</url></file>
</metalink>
)",
                                       d.server->Url("/alpha.bin"), d.server->Url("/beta.bin"));
  EXPECT_TRUE(d.server->SetRoute({{"path", "/alpha.bin"}, {"body", "alpha"}}));
  EXPECT_TRUE(d.server->SetRoute({{"path", "/beta.bin"}, {"body", "beta"}}));
  EXPECT_TRUE(d.server->SetRoute(
      {{"path", "/set.meta4"}, {"content_type", "application/metalink4+xml"}, {"body", meta}}));
  d.path = dir + "/set.meta4";
  EXPECT_TRUE(platform::WriteFileAtomic(d.path, meta, 0600));
  d.url = d.server->Url("/set.meta4");
  return d;
}

// The ids by name of the "Added <id>  <name>  (paused)" lines.
std::map<std::string, std::string> AddedLines(const std::string& out) {
  // Keyed by name, so two tasks of one name would leave a single entry. Callers therefore check
  // the size as well.
  std::map<std::string, std::string> ids;
  const std::regex line("Added (\\S+)  (\\S+)  \\(paused\\)");
  for (const auto& l : Lines(out)) {
    std::smatch m;
    // A line of another form fails the test but does not end the function. The lines that do match
    // are still collected.
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    if (!m.empty()) ids[m[2]] = m[1];
  }
  return ids;
}

// Every file of a Metalink gets its own line, and adding the document again says which files
// were already in the list, by name, whether it comes as a file or by its link.
TEST_F(ClientCommands, AMetalinkAddReportsEveryFileItAddedOrSkipped) {
  auto doc = ServeTwoFiles(home_.Path());
  ASSERT_TRUE(doc.server);
  Ran first = Run({"add", "--paused", doc.path});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  auto ids = AddedLines(first.out);
  ASSERT_EQ(ids.size(), 2u) << first.out;
  ASSERT_TRUE(ids.contains("alpha.bin") && ids.contains("beta.bin")) << first.out;
  // Built from the ids of the first add, in the order of the document. Every way of adding it
  // again must name these very tasks.
  const std::string skipped_both = "Skipped alpha.bin: already in the list as " +
                                   ids["alpha.bin"] + "\nSkipped beta.bin: already in the list as " +
                                   ids["beta.bin"] + "\n";
  struct Row {
    std::string how;
    std::vector<std::string> args;
  } rows[] = {{"by file", {"add", "--paused", doc.path}},
              {"by link", {"add", "--paused", doc.url}},
              {"by flag", {"add", "--paused", "--metalink-file", doc.path}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    Ran again = Run(row.args);
    // Nothing was added, so standard output is empty, and the skips alone make the status 1.
    EXPECT_EQ(again.code, 1) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, skipped_both);
  }
  Ran list = Run({"--json", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(core::Json::parse(list.out)["tasks"].size(), 2u) << list.out;

  // With one of them gone, the document brings back only that one and names the other.
  ASSERT_EQ(Run({"rm", ids["beta.bin"]}).code, 0);
  // One file is added and the other skipped. The status is still 1, as with a list of links of
  // which one is skipped.
  Ran partial = Run({"add", "--paused", doc.url});
  EXPECT_EQ(partial.code, 1) << partial.err;
  // The task brought back has a new id, which the last check below needs in place of the old one.
  auto back = AddedLines(partial.out);
  EXPECT_EQ(back.size(), 1u) << partial.out;
  EXPECT_TRUE(back.contains("beta.bin")) << partial.out;
  EXPECT_EQ(partial.err, "Skipped alpha.bin: already in the list as " + ids["alpha.bin"] + "\n");

  // A policy that lets copies in makes the first file a copy, and says so.
  ASSERT_EQ(Run({"settings", "set", "downloads.duplicatePolicy", "\"ask\""}).code, 0);
  // Under this policy just the first file goes in as a copy, while the second is skipped as
  // before. The output has one line, and the error stream has the warning and then the skip.
  Ran copy = Run({"add", "--paused", doc.path});
  EXPECT_EQ(copy.code, 1) << copy.err;
  auto copied = AddedLines(copy.out);
  ASSERT_EQ(copied.size(), 1u) << copy.out;
  EXPECT_TRUE(copied.contains("alpha.bin")) << copy.out;
  EXPECT_EQ(copy.err, "Warning: (file) was already in the list: " + copied["alpha.bin"] +
                          " is a copy\nSkipped beta.bin: already in the list as " +
                          back["beta.bin"] + "\n");
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// --json carries the same: the document's further tasks and the files it skipped, with their ids.
TEST_F(ClientCommands, AMetalinkAddReportsItsFilesInJSON) {
  auto doc = ServeTwoFiles(home_.Path());
  ASSERT_TRUE(doc.server);
  Ran first = Run({"--json", "add", "--paused", doc.url});
  ASSERT_EQ(first.code, 0) << first.err;
  auto added = core::Json::parse(first.out);
  // One entry for the one argument: the first file is its "task", and the others are listed under
  // "metalink". A document of two files thus has one task there and one in that list.
  ASSERT_EQ(added.size(), 1u) << first.out;
  EXPECT_EQ(added[0]["url"], doc.url);
  EXPECT_EQ(added[0]["task"]["name"], "alpha.bin");
  const std::string alpha = added[0]["task"]["id"];
  const auto& more = added[0]["metalink"];
  ASSERT_EQ(more["tasks"].size(), 1u) << first.out;
  EXPECT_EQ(more["tasks"][0]["name"], "beta.bin");
  const std::string beta = more["tasks"][0]["id"];
  EXPECT_EQ(more["skipped"].size(), 0u);
  EXPECT_EQ(more["errors"].size(), 0u);

  // By link and by file the answer has to be the same, with the ids of the first add.
  for (const auto& how : {doc.url, doc.path}) {
    SCOPED_TRACE(how);
    Ran again = Run({"--json", "add", "--paused", how});
    EXPECT_EQ(again.code, 1) << again.err;
    auto out = core::Json::parse(again.out);
    ASSERT_EQ(out.size(), 1u) << again.out;
    // Nothing was added, so there is no "task". The entry gives the id of the first file's task in
    // its place, and the skipped list has both files.
    EXPECT_FALSE(out[0].contains("task"));
    EXPECT_EQ(out[0]["existingId"], alpha);
    const auto& skipped = out[0]["metalink"]["skipped"];
    ASSERT_EQ(skipped.size(), 2u) << again.out;
    EXPECT_EQ(skipped[0]["name"], "alpha.bin");
    EXPECT_EQ(skipped[0]["existingId"], alpha);
    EXPECT_EQ(skipped[1]["name"], "beta.bin");
    EXPECT_EQ(skipped[1]["existingId"], beta);
    // Each skipped file carries its own link, not that of the document.
    EXPECT_EQ(skipped[1]["url"], doc.server->Url("/beta.bin"));
  }
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// Checks the mistakes a command finds in its own arguments. They end with 2 and a hint at the
// help, and no daemon may be started for them.
TEST_F(ClientCommands, RefusalsBeforeAnyDaemonIsContacted) {
  // err is the beginning of the message after "dovrik: ", so a row such as "view: " fixes which
  // argument is blamed and leaves the rest of the wording open.
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"open", "--url", "https://x.example/f", "--id", "abcd"},
       "--url and --id cannot be combined"},
      {{"open", "--view", "confirm"}, "--view confirm needs --id <task id>"},
      {{"open", "--view", "add", "--id", "abcd"},
       "--id is only used by --view task and --view confirm"},
      {{"open", "--view", "settings", "--url", "https://x.example/f"}, "view: "},
      {{"open", "--url", "not a url"}, "url: "},
      {{"add"}, "give at least one URL (or --pattern, --torrent-file / --metalink-file)"},
      {{"add", "https://x.example/1", " "}, "empty URL"},
      {{"add", "--connections", "-1", "https://x.example/1"}, "--connections must be positive"},
      {{"list", "--limit", "-1"}, "--limit must be positive"},
      {{"list", "--status", "sleeping"}, "invalid status \"sleeping\""},
      {{"queue", "create", "x", "--priority", "urgent"}, "invalid priority \"urgent\""},
      {{"queue", "create", "x", "--max-active", "-1"}, "--max-active must be positive"},
      {{"settings", "set", "browser.excludedSites.0", "x"}, "array elements cannot be set"},
      {{"pause-all", "extra"}, "dovrik pause-all expects 0 argument(s), got 1"},
      {{"info", "a", "b"}, "dovrik info expects 1 argument(s), got 2"},
      {{"tools", "install", "ffprobe"}, "unknown tool \"ffprobe\" (yt-dlp, ffmpeg, deno)"},
      {{"tools", "update", "yt-dlp", "YT-DLP"}, "unknown tool \"YT-DLP\" (yt-dlp, ffmpeg, deno)"},
      {{"tools", "status", "x"}, "dovrik tools status expects 0 argument(s), got 1"},
      {{"tools", "foo"}, "unknown command \"foo\" for \"dovrik tools\""},
      {{"export", "--format", "CSV"}, "--format must be json, csv or txt"},
      {{"export", "--limit", "-2"}, "--limit must be positive"},
      {{"import"}, "dovrik import expects 1 argument(s), got 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front() + " " + row.args.back());
    Ran r = Run(row.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith("dovrik: " + row.err));
    EXPECT_THAT(r.err, HasSubstr("Run 'dovrik "));
  }
  // Checked once after all the rows: a daemon started by one of them would have left this file.
  EXPECT_FALSE(fs::exists(paths_.DaemonFile()));

  // The token needs no daemon: a fresh profile gets one, a rotation rewrites it.
  Ran token = Run({"--json", "token"});
  ASSERT_EQ(token.code, 0) << token.err;
  auto doc = core::ParseJson(token.out);
  ASSERT_TRUE(doc);
  // "live" is false because no daemon is running that could be using the token.
  EXPECT_EQ((*doc)["live"], false);
  EXPECT_EQ((*doc)["rotated"], false);
  // The command prints what it saved, so the file and the answer have to agree. The file has a
  // newline that the JSON value lacks.
  EXPECT_EQ((*doc)["token"].get<std::string>() + "\n", FileText(paths_.TokenFile()));
  Ran rotated = Run({"token", "--rotate"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_EQ(rotated.out, FileText(paths_.TokenFile()));
  EXPECT_NE(rotated.out, (*doc)["token"].get<std::string>() + "\n");
  // With no daemon running, the sentence about the running daemon is missing.
  EXPECT_EQ(rotated.err,
            "If the browser extension uses its HTTP mode, paste the new token in its options.\n");
  EXPECT_FALSE(fs::exists(paths_.DaemonFile()));
}

// Takes links in from files and writes them out again with a real daemon, so the export at the end
// shows what the imports before it added.
TEST_F(ClientCommands, ImportThenExportThroughTheDaemon) {
  const std::string list = home_.Path() + "/links.txt";
  ASSERT_TRUE(platform::WriteFileAtomic(
      list, "http://127.0.0.1:1/one.bin\nhttp://127.0.0.1:1/two.bin\n", 0600));
  const std::string dir = home_.Path() + "/dl";
  ASSERT_TRUE(platform::MakeDirs(dir));
  Ran imported = Run({"import", "--dir", dir, "--group", " Night ", list});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_THAT(
      imported.out,
      ContainsRegex("^Found 2 link\\(s\\) \\([a-z]+\\): 2 added, 0 skipped, 0 failed\\.\n"));
  // The group is named as asked, its id beside the name.
  EXPECT_THAT(imported.out, ContainsRegex("\nGroup: Night \\([^ \n]+\\)\n$")) << imported.out;
  // The same links again: the daemon skips what it holds.
  Ran again = Run({"--json", "import", list});
  // Links that are skipped do not make an import fail, while the same skip makes "add" end with 1.
  ASSERT_EQ(again.code, 0) << again.err;
  auto doc = core::Json::parse(again.out);
  EXPECT_EQ(doc["found"], 2);
  EXPECT_EQ(doc["added"], 0);
  EXPECT_EQ(doc["skipped"].size(), 2u);
  EXPECT_EQ(doc["errors"], core::Json::array());
  EXPECT_EQ(doc["invalid"], core::Json::array());
  // No group was asked for this time, so the answer names none.
  EXPECT_FALSE(doc.contains("groupId"));
  // A line that is no link is named, not passed over; a link the list repeats is called so.
  const std::string mixed = home_.Path() + "/mixed.txt";
  ASSERT_TRUE(platform::WriteFileAtomic(
      mixed,
      "http://127.0.0.1:1/one.bin\nthe fourth one\n# a comment\nhttp://127.0.0.1:1/one.bin\n",
      0600));
  Ran named = Run({"import", mixed});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_THAT(named.out, HasSubstr("\n  line 2 ignored: not a link\n"
                                   "  line 4 ignored: repeated link (line 1)\n"))
      << named.out;
  Ran named_json = Run({"--json", "import", mixed});
  auto invalid = core::Json::parse(named_json.out)["invalid"];
  ASSERT_EQ(invalid.size(), 2u) << named_json.out;
  EXPECT_EQ(invalid[0]["line"], 2);
  EXPECT_EQ(invalid[0]["text"], "the fourth one");
  EXPECT_EQ(invalid[1]["error"], "repeated link (line 1)");

  Ran csv = Run({"export", "--format", "csv"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  EXPECT_THAT(csv.out, HasSubstr("http://127.0.0.1:1/two.bin"));
  const std::string target = home_.Path() + "/list.txt";
  // The target exists with wider permissions, 0644. The check below expects 0600 afterwards, so
  // the export must not keep the mode of the old file.
  ASSERT_TRUE(platform::WriteFileAtomic(target, "old", 0644));
  Ran txt = Run({"--json", "export", "--format", "txt", "-o", target});
  ASSERT_EQ(txt.code, 0) << txt.err;
  // With -o the list goes to the file, and nothing is printed even with --json.
  EXPECT_EQ(txt.out, "");
  std::vector<std::string> urls = Lines(FileText(target));
  // Sorted because the test is about which links are exported and not about their order.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls,
            (std::vector<std::string>{"http://127.0.0.1:1/one.bin", "http://127.0.0.1:1/two.bin"}));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A temporary file named after the target would begin with ".list.txt", and none may stay beside
  // it.
  for (const auto& entry : fs::directory_iterator(home_.Path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(::testing::StartsWith(".list.txt")));
  }
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// A stub of the importer and batch routes: what is sent, and what a refusal gives: status 1 after
// the text report, 0 after the JSON one, which lists it.
TEST_F(ClientCommands, ImportSendsTextOrFileAndReportsRefusedItems) {
  auto stub = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(stub) << stub.error().Message();
  // Whatever is sent, the answer is the same three links. The file's content need not make sense,
  // and the tests look at the request instead.
  ASSERT_TRUE((*stub)->SetRoute(
      {{"path", "/api/v1/import/parse"},
       {"content_type", "application/json"},
       {"body", R"({"format":"txt","items":[{"url":"https://x.example/a","line":1},)"
                R"({"url":"https://x.example/b","line":2},{"url":"https://x.example/c","line":3}],)"
                R"("errors":[],"duplicates":0})"}}));
  // Two tasks made and the third link refused, with an escape sequence in the reason that must not
  // reach the terminal.
  ASSERT_TRUE((*stub)->SetRoute(
      {{"path", "/api/v1/tasks/batch"},
       {"content_type", "application/json"},
       {"body", R"({"tasks":[{"id":"t1"},{"id":"t2"}],"skipped":[],)"
                R"("errors":[{"url":"https://x.example/c","error":"\u001b[31mrefused"}]})"}}));
  ASSERT_NO_FATAL_FAILURE(PointAtStub((*stub)->Port()));
  const std::string list = home_.Path() + "/links.txt";
  ASSERT_TRUE(platform::WriteFileAtomic(list, "a\nb\nc\n", 0600));

  Ran plain = Run({"--no-start", "import", "--dir", home_.Path(), list});
  EXPECT_EQ(plain.code, 1) << plain.err;
  EXPECT_EQ(plain.out,
            "Found 3 link(s) (txt): 2 added, 0 skipped, 1 failed.\n"
            "  failed https://x.example/c: [31mrefused\n");
  EXPECT_EQ(plain.err, "");
  auto parse = core::Json::parse((*stub)->Log("/api/v1/import/parse").back().body);
  // Just the name of the file is sent, without the folder it lies in. The folder in "dir" is the
  // one given with --dir.
  EXPECT_EQ(parse["filename"], "links.txt");
  EXPECT_EQ(parse["dir"], home_.Path());
  EXPECT_EQ(parse["text"], "a\nb\nc\n");
  auto batch = core::Json::parse((*stub)->Log("/api/v1/tasks/batch").back().body);
  EXPECT_EQ(batch["items"].size(), 3u);
  EXPECT_EQ(batch["items"][0]["source"], "import");
  // Left out because the command line said nothing about starting, so that the daemon decides.
  EXPECT_FALSE(batch.contains("start"));

  // The JSON report holds the refusals, and the import itself succeeded.
  Ran json = Run({"--no-start", "--json", "import", list});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  auto report = core::Json::parse(json.out);
  EXPECT_EQ(report["added"], 2);
  ASSERT_EQ(report["errors"].size(), 1u);
  EXPECT_EQ(report["errors"][0]["url"], "https://x.example/c");

  // "-" reads standard input, which Run connects to the list here. The status is 1 because the
  // stub still refuses one link. As there is no file name, stdin.txt is sent.
  EXPECT_EQ(Run({"--no-start", "import", "-"}, list).code, 1);
  EXPECT_EQ(core::Json::parse((*stub)->Log("/api/v1/import/parse").back().body)["filename"],
            "stdin.txt");

  // Bytes that are not text go up as a file, without the folder.
  const std::string torrent = home_.Path() + "/t.torrent";
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this is not text. The literal is split
  // before the "e" because a hex escape takes in every hex digit that follows it: "\xfee" would be
  // one escape.
  ASSERT_TRUE(platform::WriteFileAtomic(torrent,
                                        "d8:announce\xff\xfe"
                                        "e",
                                        0600));
  EXPECT_EQ(Run({"--no-start", "import", "--dir", home_.Path(), torrent}).code, 1);
  auto upload = (*stub)->Log("/api/v1/import/parse").back();
  // The body is now a form upload with the file's name in it, and neither the path of the file nor
  // the --dir folder may appear.
  EXPECT_THAT(upload.body, HasSubstr("filename=\"t.torrent\""));
  EXPECT_THAT(upload.body, Not(HasSubstr(home_.Path())));

  // The bound is exact; past it nothing is sent.
  const size_t parses = (*stub)->RequestCount("/api/v1/import/parse");
  const std::string big = home_.Path() + "/big.txt";
  // 16 << 20 is 16777216 bytes, exactly 16 MiB, and is still accepted. The status 1 comes from the
  // refused link of the stub, and the one further request shows that the file was sent.
  ASSERT_TRUE(platform::WriteFileAtomic(big, std::string(16 << 20, 'a'), 0600));
  EXPECT_EQ(Run({"--no-start", "import", big}).code, 1);
  EXPECT_EQ((*stub)->RequestCount("/api/v1/import/parse"), parses + 1);
  // One byte more is refused with 2, and the number of requests stays as it was.
  ASSERT_TRUE(platform::WriteFileAtomic(big, std::string((16 << 20) + 1, 'a'), 0600));
  Ran over = Run({"--no-start", "import", big});
  EXPECT_EQ(over.code, 2);
  EXPECT_THAT(over.err, ::testing::StartsWith("dovrik: the import file is larger than 16 MiB"));
  EXPECT_EQ((*stub)->RequestCount("/api/v1/import/parse"), parses + 1);

  Ran missing = Run({"--no-start", "import", home_.Path() + "/nosuch.txt"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("No such file or directory"));
  ASSERT_TRUE(config::RemoveDaemonInfo(paths_));
}

// The server breaks off after 1000 of 4096 bytes. An export that wrote straight into the target
// would by then have destroyed the old file.
TEST_F(ClientCommands, AnExportCutHalfWayLeavesTheTargetAsItWas) {
  auto stub = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(stub) << stub.error().Message();
  ASSERT_TRUE((*stub)->SetRoute({{"path", "/api/v1/export"},
                                 {"content_type", "text/plain"},
                                 {"body", std::string(4096, 'x')},
                                 {"truncate_after", 1000}}));
  ASSERT_NO_FATAL_FAILURE(PointAtStub((*stub)->Port()));
  const std::string out_dir = home_.Path() + "/out";
  const std::string target = out_dir + "/list.txt";
  ASSERT_TRUE(platform::WriteFileAtomic(target, "old", 0644));
  // Each row has a command line and what its request must ask for: by default the archived tasks
  // are left out, and with --all they are included.
  for (const auto& [args, archived] :
       {std::pair{std::vector<std::string>{"--no-start", "export", "--format", "txt", "-o", target},
                  "archived=false"},
        std::pair{std::vector<std::string>{"--no-start", "export", "--all", "-o", target},
                  "archived=all"}}) {
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT((*stub)->Log("/api/v1/export").back().target, HasSubstr(archived));
    EXPECT_EQ(FileText(target), "old");
    // One entry, the target itself, so no half-written file stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
  }
  ASSERT_TRUE(config::RemoveDaemonInfo(paths_));
}

TEST_F(ClientCommands, TablesAreAlignedInARealTerminal) {
  if (!Tmux::Installed()) GTEST_SKIP() << "tmux is not installed";
  // A long name and a short one, because columns can be aligned by accident when all the names
  // have the same length.
  ASSERT_EQ(Run({"add", "--paused", "http://127.0.0.1:1/a-rather-long-file-name-for-the-table.iso",
                 "http://127.0.0.1:1/short.bin"})
                .code,
            0);
  // Named after the temporary folder, so that tests running at the same time do not share a
  // session.
  Tmux tmux("dovrik-cli-" + fs::path(home_.Path()).filename().string());
  ASSERT_EQ(tmux.Run({"new-session", "-d", "-x", "200", "-y", "50", "bash --norc --noprofile"}), 0);
  std::string line =
      fmt::format("{} --home {} ls; {} --home {} status; echo __done__", testsupport::DovrikExe(),
                  home_.Path(), testsupport::DovrikExe(), home_.Path());
  ASSERT_EQ(tmux.Run({"send-keys", line, "Enter"}), 0);
  std::string screen;
  ASSERT_TRUE(WaitUntil(
      [&] {
        tmux.Run({"capture-pane", "-p", "-J"}, &screen);
        // The newline before the mark matters. The typed command line shows "echo __done__" on the
        // screen at once, with a blank before the mark, so only the output of echo matches.
        return screen.find("\n__done__") != std::string::npos;
      },
      kCommandBound))
      << screen;
  auto rows = Lines(screen);
  auto header = std::find_if(rows.begin(), rows.end(),
                             [](const std::string& r) { return r.starts_with("ID "); });
  ASSERT_NE(header, rows.end()) << screen;
  size_t name_at = header->find("NAME");
  size_t status_at = header->find("STATUS");
  // The order of the two rows is not assumed: short.bin is looked for in the first and, if it is
  // not there, in the second.
  ASSERT_EQ(header[1].find("short.bin") == std::string::npos ? header[2].find("short.bin")
                                                             : header[1].find("short.bin"),
            name_at)
      << screen;
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(header[i].find("paused"), status_at) << screen;
  EXPECT_THAT(screen, HasSubstr("Dovrik daemon:  running (pid "));
  EXPECT_THAT(screen, HasSubstr("\nVersion:        "));
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// The tables in 80 and 200 columns, as a person sees them: no line wraps, names cut in the middle
// at 80 and whole at 200, the note of a tool that is too old whole (wrapped under its column), and
// the id each row shows is one `info` takes back.
TEST_F(ClientCommands, TablesFitTheTerminalWidth) {
  if (!Tmux::Installed()) GTEST_SKIP() << "tmux is not installed";
  const std::string old_ytdlp = home_.Path() + "/old-yt-dlp";
  ASSERT_TRUE(platform::WriteFileAtomic(old_ytdlp, "#!/bin/sh\necho 2023.03.04\n", 0700));
  ASSERT_TRUE(platform::WriteFileAtomic(
      paths_.SettingsFile(),
      fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                                   "connectivityCheckUrl": "http://127.0.0.1:1/probe"}},
                     "downloads": {{"duplicatePolicy": "skip"}},
                     "media": {{"ytDlpPath": "{}"}},
                     "api": {{"port": {}}}}})",
                  old_ytdlp, testsupport::FreeLoopbackPort()),
      0600));
  const std::string series = "The Long Running Series - Season 01 - Episode ";
  std::vector<std::string> add = {"add", "--paused"};
  // Three names that differ in their episode number alone, in the middle of the name, where a
  // careless cut would make them all look alike. The blanks are written %20 in the links and must
  // appear as blanks in the tables.
  for (int i = 1; i <= 3; ++i) {
    add.push_back(fmt::format("http://127.0.0.1:1/{}{:03}%20-%20Whatever%20Happens.mkv",
                              std::regex_replace(series, std::regex(" "), "%20"), i));
  }
  ASSERT_EQ(Run(add).code, 0);
  ASSERT_EQ(
      Run({"queue", "create", "A queue whose name is longer than the table has room for"}).code, 0);
  const std::string script = home_.Path() + "/tables.sh";
  // HOME is moved into the test folder so that the commands do not look at the real user's. The
  // two marks enclose the output of the four commands.
  std::string commands = "unset COLUMNS\nexport HOME=" + home_.Path() + "\necho __begin__\n";
  for (const char* command : {"ls", "queue list", "tools status", "browser status"}) {
    commands += fmt::format("{} --home {} {}\n", testsupport::DovrikExe(), home_.Path(), command);
  }
  commands += "echo __done__\n";
  ASSERT_TRUE(platform::WriteFileAtomic(script, commands, 0600));
  for (int width : {80, 200}) {
    SCOPED_TRACE(width);
    Tmux tmux(fmt::format("dovrik-fit-{}-{}", width, fs::path(home_.Path()).filename().string()));
    ASSERT_EQ(tmux.Run({"new-session", "-d", "-x", std::to_string(width), "-y", "100",
                        "bash --norc --noprofile"}),
              0);
    // The commands are in a file, so the marks do not stand in the typed line and can appear only
    // as output.
    ASSERT_EQ(tmux.Run({"send-keys", "clear; bash " + script, "Enter"}), 0);
    std::string screen;
    ASSERT_TRUE(WaitUntil(
        [&] {
          // "-S -" captures from the start of the scrollback, so lines that have scrolled off the
          // screen are included.
          tmux.Run({"capture-pane", "-p", "-J", "-S", "-"}, &screen);
          return screen.find("\n__done__") != std::string::npos;
        },
        kCommandBound))
        << screen;
    // "\n__begin__" has 10 characters, so the text starts right behind the mark.
    auto rows = Lines(screen.substr(screen.find("\n__begin__") + 10));
    size_t tables = 0;
    std::vector<std::string> names, ids;
    std::string note;  // yt-dlp's, its wrapped lines joined
    bool in_note = false;
    for (const std::string& row : rows) {
      if (row == "__done__") break;
      if (row.starts_with("yt-dlp ")) {
        in_note = true;
        // Starts the note where its sentence begins, behind the other columns. Rows that begin
        // with blanks are its wrapped parts, joined with one blank so that the pattern below can
        // match it as a single line.
        note = row.substr(row.find("yt-dlp 2023"));
      } else if (in_note && row.starts_with("   ")) {
        note += " " + row.substr(row.find_first_not_of(' '));
      } else {
        in_note = false;
      }
      // -J joins a wrapped line again: a line as long as the width wrapped.
      const auto points =
          std::count_if(row.begin(), row.end(), [](char c) { return (c & 0xC0) != 0x80; });
      EXPECT_LT(points, width) << row << "\n" << screen;
      // Adds 1 for each header row. "ls" and "queue list" both begin with ID, so the four commands
      // give 4 tables.
      for (const char* header : {"ID ", "TOOL ", "BROWSER "}) tables += row.starts_with(header);
      if (row.find("paused") != std::string::npos) {
        ids.push_back(row.substr(0, row.find(' ')));
        // Everything after the id column, the other columns included. That is enough, because the
        // checks look for parts of it.
        names.push_back(row.substr(row.find("  ") + 2));
      }
    }
    EXPECT_EQ(tables, 4u) << screen;
    EXPECT_THAT(note, MatchesRegex("yt-dlp 2023\\.03\\.04 is too old for Dovrik, which needs the "
                                   "release [0-9]{4}\\.[0-9]{2}\\.[0-9]{2} or a newer one; "
                                   "media\\.ytDlpPath points to it: .*"))
        << screen;
    ASSERT_EQ(names.size(), 3u) << screen;
    for (size_t row = 0; row < 3; ++row) {
      // Newest first: episode 3 heads the list.
      std::string number = fmt::format("{:03}", 3 - row);
      EXPECT_THAT(names[row], HasSubstr(number)) << screen;
      if (width == 200) {
        EXPECT_THAT(names[row], HasSubstr(series + number)) << screen;
      }
      EXPECT_LT(ids[row].size(), 20u) << screen;
      Ran info = Run({"info", ids[row]});
      EXPECT_EQ(info.code, 0) << info.err;
      EXPECT_THAT(info.out, HasSubstr("Episode " + number)) << info.out;
    }
  }
  // Piped: whole names, as many as the terminal would show; with COLUMNS, that width and the cut
  // of the terminal.
  ::unsetenv("COLUMNS");
  Ran piped = Run({"ls"});
  ASSERT_EQ(piped.code, 0) << piped.err;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(piped.out, HasSubstr(fmt::format("{}{:03} - Whatever Happens.mkv", series, i)));
  }
  Ran queues = Run({"queue", "list"});
  EXPECT_THAT(queues.out, HasSubstr("  A queue whose name is longer than the table has room for  "));
  ::setenv("COLUMNS", "80", 1);
  // The variable is set in the test itself because the command inherits its environment, and it is
  // removed right after so that the later commands are not affected.
  Ran narrow = Run({"ls"});
  ::unsetenv("COLUMNS");
  ASSERT_EQ(narrow.code, 0) << narrow.err;
  std::set<std::string> cut;
  for (const std::string& row : Lines(narrow.out)) {
    const auto points =
        std::count_if(row.begin(), row.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_LT(points, 80) << narrow.out;
    if (row.find("paused") != std::string::npos) cut.insert(row.substr(row.find("  ") + 2));
  }
  // A set, so two names that had been cut to the same text would count once and fail here.
  EXPECT_EQ(cut.size(), 3u) << "the names read apart\n" << narrow.out;
  EXPECT_THAT(narrow.out, HasSubstr("…")) << narrow.out;
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// A queue is named as it was created wherever its id is taken; its name is its own.
TEST_F(ClientCommands, QueuesAreTakenByTheirNames) {
  Ran create = Run({"--json", "queue", "create", "night"});
  ASSERT_EQ(create.code, 0) << create.err;
  const std::string id = core::Json::parse(create.out)["id"];
  Ran again = Run({"queue", "create", " Night "});
  EXPECT_EQ(again.code, 1);
  // The clash is found although blanks and letter case differ, and the message gives the name as
  // the existing queue has it.
  EXPECT_EQ(again.err, "dovrik: a queue named \"night\" exists already (id " + id + ")\n");

  Ran add = Run({"--json", "add", "--paused", "--queue", "night", "http://127.0.0.1:1/a.bin"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(core::Json::parse(add.out)[0]["task"]["queueId"], id);
  Ran stop = Run({"queue", "stop", "NIGHT"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopped queue " + id + "\n");
  // A prefix of the id is taken too, as with tasks, and the answer gives the full id.
  Ran by_prefix = Run({"queue", "start", id.substr(0, 12)});
  EXPECT_EQ(by_prefix.out, "Started queue " + id + "\n") << by_prefix.err;

  // Two of one name, made through the API, are told apart only by their ids.
  auto daemon = config::ReadDaemonInfo(paths_);
  ASSERT_TRUE(daemon);
  std::vector<std::string> twins;
  for (int i = 0; i < 2; ++i) {
    // The command refuses a second queue of the same name, as shown above, so the twins are made
    // directly through the API, which allows it.
    auto made = testsupport::CallDaemon(paths_, daemon->port, "POST", "/api/v1/queues",
                                        R"({"name": "twin"})");
    ASSERT_EQ(made.status, 201) << made.body;
    twins.push_back(core::Json::parse(made.body)["id"]);
  }
  Ran twin = Run({"queue", "stop", "twin"});
  // With two candidates neither is stopped. The message gives both ids, in the order in which they
  // were made, so the user can choose.
  EXPECT_EQ(twin.code, 1);
  EXPECT_EQ(twin.err,
            fmt::format("dovrik: twin: ambiguous queue name (ids {}, {})\n", twins[0], twins[1]));
  Ran missing = Run({"queue", "stop", "day"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("dovrik: queue day: "));
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// `open` shows the web interface at the asked view through a single-use launch code, never the
// token; a build without the interface says so and where the API is, and opens nothing.
TEST_F(ClientCommands, OpenShowsTheWebInterfaceThroughALaunchCode) {
  const std::string bin = home_.Path() + "/bin";
  const std::string opened = home_.Path() + "/opened";
  ASSERT_TRUE(platform::MakeDirs(bin));
  // Takes the place of the program that opens a browser: it adds its arguments as one line to a
  // file. Appending matters, since the addresses of two openings are read together later.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened << "'\n";
  ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  // The folder comes first in PATH, so the command finds this xdg-open before a real one.
  testsupport::ScopedEnv env({{"PATH", bin + ":" + (old_path ? old_path : "/usr/bin:/bin")}});

  Ran open = Run({"open", "--url", "https://example.com/a?b=c&d"});
  auto daemon = config::ReadDaemonInfo(paths_);
  ASSERT_TRUE(daemon);
  auto health = testsupport::CallDaemon(paths_, daemon->port, "GET", "/api/v1/health");
  ASSERT_EQ(health.status, 200) << health.body;
  // Whether the web interface is there depends on how the program was built, and the daemon says
  // so itself. Without it, this branch checks the refusals and ends the test.
  if (!core::Json::parse(health.body).value("webUI", false)) {
    EXPECT_EQ(open.code, 1);
    EXPECT_EQ(open.err, fmt::format("dovrik: this Dovrik has no web interface: its API answers at "
                                    "http://127.0.0.1:{}/api/v1\n",
                                    daemon->port));
    Ran json = Run({"--json", "open", "--view", "settings"});
    EXPECT_EQ(json.code, 1);
    // With --json the error is part of the answer on standard output.
    EXPECT_THAT(json.out, HasSubstr("has no web interface"));
    EXPECT_FALSE(std::filesystem::exists(opened));
    EXPECT_EQ(Run({"shutdown"}).code, 0);
    return;
  }
  ASSERT_EQ(open.code, 0) << open.err;
  EXPECT_EQ(open.out + open.err, "");
  ASSERT_EQ(Run({"open", "--view", "settings"}).code, 0);
  std::vector<std::string> addresses = Lines(FileText(opened));
  ASSERT_EQ(addresses.size(), 2u);
  // The browser's origin of the daemon's run, at its port.
  std::smatch m;
  // The three groups are the origin, the launch code and the encoded link. Code and view stand
  // behind the "#", and browsers do not send that part to the server.
  ASSERT_TRUE(std::regex_match(addresses[0], m,
                               std::regex("(.*)#code=([0-9a-f]{64})&view=add&url=(.*)")))
      << addresses[0];
  const std::string base = m[1];
  // The doubled braces are how fmt writes single ones: the pattern gets {16}, and just the port is
  // filled in.
  EXPECT_TRUE(std::regex_match(
      base, std::regex(fmt::format("http://[0-9a-f]{{16}}\\.localhost:{}/", daemon->port))))
      << base;
  // The link is fully encoded. Its own "&", as %26, would otherwise end the url value, and "d"
  // would be read as another parameter.
  EXPECT_EQ(m[3], "https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc%26d");
  // Copied before m is used for the second address. The code is compared with that one and then
  // redeemed below.
  const std::string code = m[2];
  ASSERT_TRUE(std::regex_match(addresses[1], m, std::regex("(.*)#code=([0-9a-f]{64})&view=settings")))
      << addresses[1];
  EXPECT_NE(m[2], code) << "a new code for every opening";
  const std::string token = Lines(FileText(paths_.TokenFile())).at(0);
  for (const std::string& address : addresses) {
    EXPECT_THAT(address, ::testing::Not(HasSubstr(token)));
  }

  // What the browser then meets at the address: a lead to that origin, where the interface (not the
  // built-in page) is; and the code signs in once.
  auto led = testsupport::CallDaemon(paths_, daemon->port, "GET", "/");
  EXPECT_EQ(led.status, 302);
  auto page = testsupport::CallDaemon(paths_, daemon->port, "GET", "/", "",
                                      {"Host: " + base.substr(7, base.size() - 8)});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("Dovrik is running")));
  const std::string launch = core::Json{{"code", code}}.dump();
  EXPECT_EQ(testsupport::CallDaemon(paths_, daemon->port, "POST", "/api/v1/auth/launch", launch)
                .status,
            200);
  // The same request a second time: the code was used up by the first, so the answer is 401.
  EXPECT_EQ(testsupport::CallDaemon(paths_, daemon->port, "POST", "/api/v1/auth/launch", launch)
                .status,
            401);

  // No browser starts: the address to open by hand, as status knows it, with a code that signs in,
  // and how another device gets there.
  std::ofstream(bin + "/xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 3\n";
  Ran by_hand = Run({"open", "--view", "settings"});
  EXPECT_EQ(by_hand.code, 1);
  EXPECT_EQ(by_hand.out, "");
  ASSERT_TRUE(std::regex_match(
      by_hand.err, m,
      std::regex("dovrik: cannot open a browser: xdg-open failed \\(exit status 3\\)\n"
                 "Open (http://[0-9a-f]{16}\\.localhost:[0-9]+/)#code=([0-9a-f]{64})&view=settings "
                 "in a "
                 "browser on this computer \\(the address signs in once\\)\\.\n"
                 "To reach it from another device, turn remote access on "
                 "\\(api\\.remote\\.enabled\\)\\.\n")))
      << by_hand.err;
  // The origin stays the same for as long as this daemon runs, while the code in the address is a
  // new one.
  EXPECT_EQ(m[1], base);
  // Status names the address, which leads a browser there.
  EXPECT_THAT(Run({"status"}).out, HasSubstr(fmt::format("http://127.0.0.1:{}", daemon->port)));
  // The code printed for opening by hand must really work. It has not been used yet, as no browser
  // was started.
  EXPECT_EQ(testsupport::CallDaemon(paths_, daemon->port, "POST", "/api/v1/auth/launch",
                                    core::Json{{"code", m[2].str()}}.dump())
                .status,
            200);
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

// Portable mode: the daemon a command starts has the folder on its own command line, not only in
// the environment it inherited.
TEST_F(ClientCommands, TheDaemonItStartsKeepsTheHomeOnItsCommandLine) {
  ASSERT_EQ(Run({"list"}).code, 0);
  auto daemon = config::ReadDaemonInfo(paths_);
  ASSERT_TRUE(daemon);
  std::string cmdline = FileText(fmt::format("/proc/{}/cmdline", daemon->pid));
  // The arguments in /proc are separated by NUL bytes. With blanks in their place, the search
  // below can see that "--home", the folder and "daemon" follow each other as arguments of their
  // own.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_THAT(cmdline, HasSubstr(" --home " + home_.Path() + " daemon")) << cmdline;
  EXPECT_EQ(Run({"shutdown"}).code, 0);
}

}  // namespace
}  // namespace dovrik
