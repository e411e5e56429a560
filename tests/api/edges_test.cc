// The daemon's API at its edges, as an attacker on the same machine or network meets it: the real
// executable with every feature, its remote listener on and a password set. A remote session
// walks every operation of the API description with a folder outside the download folders; idle
// connections by the thousand, under the common descriptor limit of 1,024, leave it answering.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/openapi_ops.h"
#include "api/testing/http_client_testing.h"
#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "daemon/health.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "platform/unique_fd.h"
#include "security/password.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using testsupport::DovrikProcess;
using testsupport::WaitUntil;

// Upper bound for each wait on the daemon in these tests: coming up, ending after SIGTERM, and
// taking in the idle connections.
constexpr auto kEdgeBound = std::chrono::seconds(90);
// SetUp stores only the hash of this text, while the login sends the text itself, so both must use
// the same constant.
constexpr const char* kPassword = "correct horse battery";

// Gives an empty string when the file cannot be opened. Reading to the end of the stream also
// suits files under /proc, which report a size of zero.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts open descriptors when given /proc/<pid>/fd and threads when given /proc/<pid>/task. The
// error_code overloads do not throw: a folder that cannot be opened counts as 0, and an error on
// the way ends the count early.
size_t Entries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Gives each test its own home, two ports and a settings file, but no running daemon: the test
// calls Start itself and can choose the descriptor limit. Remote plays the session from outside,
// Local the user of the machine who prepares records and reads back what was kept.
class DaemonEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = testsupport::HomePaths(home_.Path());
    port_ = testsupport::FreeLoopbackPort();
    remote_port_ = testsupport::FreeLoopbackPort();
    downloads_ = home_.Path() + "/Downloads";
    // Only named here, never created by the fixture. That is why its mere existence later proves
    // that a request placed something there.
    outside_ = home_.Path() + "/outside";
    auto hash = security::HashPassword(kPassword);
    ASSERT_TRUE(hash) << hash.error().Message();
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    // defaultDir names Downloads, and outside_ is its sibling, so no path below outside_ lies
    // within it. The remote listener is bound to loopback, which lets the test play the remote
    // side from the same machine.
    core::Json settings = {
        {"network", {{"proxy", {{"mode", "none"}}}}},
        {"downloads", {{"defaultDir", downloads_}}},
        {"api",
         {{"port", port_},
          {"remote",
           {{"enabled", true},
            {"bindAddress", "127.0.0.1"},
            {"port", remote_port_},
            {"passwordHash", *hash}}}}}};
    // Has to be in place before Start, because the daemon takes its ports and the password hash
    // from it. Mode 0600 keeps the hash readable by the owner alone.
    ASSERT_TRUE(platform::WriteFileAtomic(paths_.SettingsFile(), settings.dump(), 0600));
  }

  // The daemon, started under a soft and hard descriptor limit of nofile (0: the test's own).
  void Start(int nofile = 0) {
    std::string exe = testsupport::DovrikExe();
    if (nofile > 0) {
      exe = home_.Path() + "/dovrik-limited";
      // The temporary stream closes at the end of this statement, and it must: Linux refuses to
      // execute a file that is still open for writing. Exit code 97 tells a failed ulimit apart
      // from an end of the daemon, and "$@" hands the arguments on unchanged.
      std::ofstream(exe) << "#!/bin/sh\nulimit -n " << nofile << " || exit 97\nexec '"
                         << testsupport::DovrikExe() << "' \"$@\"\n";
      // A file made by ofstream has no execute permission, so it is added before the launch.
      fs::permissions(exe, fs::perms::owner_all);
    }
    daemon_ = std::make_unique<DovrikProcess>(exe, home_.Path(), std::vector<std::string>{"daemon"});
    ASSERT_TRUE(daemon_->Started());
    ASSERT_TRUE(WaitUntil([&] { return daemon::CheckHealth(port_).has_value(); }, kEdgeBound))
        << daemon_->Err() << ReadText(paths_.logs + "/dovrik.log");
    // The local port answering says nothing about the remote listener, so that one is awaited
    // separately. token_ is still empty here, so health has to answer there without a session.
    ASSERT_TRUE(WaitUntil([&] { return Remote("GET", "/api/v1/health").status == 200; },
                          kEdgeBound))
        << ReadText(paths_.logs + "/dovrik.log");
  }
  // The daemon is asked to end and waited for before the members, and with them the home folder,
  // are destroyed. A test that was skipped before Start has no daemon.
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      (void)daemon_->WaitFor(kEdgeBound);
    }
  }

  api::FetchResult Remote(const std::string& method, const std::string& path,
                          std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    // Before the login token_ is empty and no header is sent, so the same helper serves the login
    // itself and everything after it.
    if (!token_.empty()) headers.push_back("Authorization: Bearer " + token_);
    return api::Fetch({.method = method,
                       .url = fmt::format("https://127.0.0.1:{}{}", remote_port_, path),
                       .headers = headers,
                       .body = std::move(body),
                       .insecure = true,
                       .timeout = std::chrono::seconds(60)});
  }
  testsupport::DaemonAnswer Local(const std::string& method, const std::string& path,
                                  const std::string& body = "") {
    return testsupport::CallDaemon(paths_, port_, method, path, body);
  }
  // Returns an empty string when the answer is not JSON or has no id. It checks with EXPECT
  // because ASSERT can only be used in functions that return void.
  std::string CreatedID(const std::string& path, const core::Json& body) {
    auto made = Local("POST", path, body.dump());
    EXPECT_TRUE(made.status == 200 || made.status == 201) << path << " " << made.body;
    auto parsed = core::ParseJson(made.body);
    return parsed && parsed->contains("id") ? (*parsed)["id"].get<std::string>() : "";
  }

  platform::ScopedTempDir home_{"dovrik-edges-e2e"};
  config::Paths paths_;
  int port_ = 0, remote_port_ = 0;
  std::string downloads_, outside_, token_;
  // Declared after home_ and therefore destroyed before it, so the process object is gone when the
  // folder beneath it goes.
  std::unique_ptr<DovrikProcess> daemon_;
};

// The body of a member path ("items[].options.postActions[].params.dir") holding value; a post
// action made on the way is a move action.
core::Json BodyWith(const std::string& member, const std::string& value) {
  // Splits at the dots: "items[].dir" gives "items[]" and "dir".
  std::vector<std::string> steps;
  std::stringstream in(member);
  for (std::string step; std::getline(in, step, '.');) steps.push_back(step);
  core::Json leaf = value;
  // Wraps from the innermost step outwards. For "items[].dir" and "/x", leaf goes from "/x" to
  // {"dir":"/x"} to {"items":[{"dir":"/x"}]}. Testing before the decrement lets the unsigned index
  // reach 0 without wrapping round.
  for (size_t i = steps.size(); i-- > 0;) {
    std::string name = steps[i];
    bool list = name.ends_with("[]");
    if (list) name.resize(name.size() - 2);
    core::Json object = {{name, leaf}};
    if (list) {
      core::Json element = leaf;
      // Setting a key needs an element that is already an object, so the path must have a step
      // after "postActions[]"; the same holds for "rules[]" below.
      if (name == "postActions") element["type"] = "move";
      if (name == "rules") element["id"] = "edges-rule";
      object = {{name, core::Json::array({element})}};
    }
    leaf = object;
  }
  return leaf;
}

TEST_F(DaemonEdges, ARemoteSessionPlacesNothingOutsideTheDownloadFolders) {
  Start();
  auto login = Remote("POST", "/api/v1/auth/login", core::Json{{"password", kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  // From here on every Remote call carries the session's token.
  token_ = core::Json::parse(login.body)["token"].get<std::string>();

  // Created through the local port and not started, so the walk has a real record to address while
  // nothing is downloaded.
  const std::string task = CreatedID(
      "/api/v1/tasks", {{"url", "http://127.0.0.1:1/edges.bin"}, {"start", false}});
  const std::string queue = CreatedID("/api/v1/queues", {{"name", "edges"}});
  const std::string group = CreatedID("/api/v1/groups", {{"name", "edges"}});
  ASSERT_FALSE(task.empty());
  // What each operation that takes a folder needs beside it to reach its folder check.
  const std::map<std::string, core::Json> bases = {
      {"POST /api/v1/tasks", {{"url", "http://127.0.0.1:1/a.bin"}}},
      {"POST /api/v1/tasks/batch", {{"items", {{{"url", "http://127.0.0.1:1/b.bin"}}}}}},
      {"POST /api/v1/queues", {{"name", "q2"}}},
      {"POST /api/v1/groups", {{"name", "g2"}}},
      {"POST /api/v1/files/move", {{"taskIds", {task}}}},
      {"POST /api/v1/session/import",
       {{"version", 1},
        {"tasks", {{{"url", "http://127.0.0.1:1/d.bin"}}}},
        {"queues", {{{"id", "q3"}, {"name", "q3"}}}},
        {"groups", {{{"id", "g3"}, {"name", "g3"}}}}}},
  };
  // Lies one level below outside_, so creating it would also create outside_, and one existence
  // check covers both.
  const std::string target = outside_ + "/autostart";

  // The list of operations comes from the running daemon itself, so a newly documented operation
  // joins the walk without a change here.
  auto local = Local("GET", "/api/v1/openapi.yaml");
  ASSERT_EQ(local.status, 200);
  auto ops = api::DocumentedOps(local.body);
  // A description that was parsed badly would give few or no operations, and the loop would then
  // pass without testing anything.
  ASSERT_GT(ops.size(), 100u);
  size_t checked = 0;
  for (const auto& [key, op] : ops) {
    SCOPED_TRACE(key);
    std::string method = key.substr(0, key.find(' '));
    std::string path = key.substr(key.find(' ') + 1);
    if (path == "/api/v1/auth/logout") continue;  // would end the walking session
    // Picks an id of the kind the path addresses, so the request does not stop at an unknown
    // record. Paths outside queues and groups get the task's id, whatever their placeholder is
    // called.
    std::string id = path.starts_with("/api/v1/queues/")   ? queue
                     : path.starts_with("/api/v1/groups/") ? group
                                                           : task;
    for (std::string name : {"{id}", "{taskId}", "{name}"}) {
      if (auto at = path.find(name); at != std::string::npos) path.replace(at, name.size(), id);
    }
    if (!op.body_folders.empty() && !op.local) {
      // One request per member, with the folder in that member alone, so a refusal caused by one
      // member cannot hide another that is not checked.
      for (const std::string& member : op.body_folders) {
        SCOPED_TRACE(member);
        core::Json body = BodyWith(member, target);
        if (auto base = bases.find(key); base != bases.end()) {
          core::Json merged = base->second;
          for (auto& [name, value] : body.items()) {
            // Lists are merged in their first element. For the batch route, {"url":...} and
            // {"dir":...} become one item with both; replacing the list would drop the url the
            // item needs.
            if (merged.contains(name) && merged[name].is_array() && value.is_array()) {
              merged[name][0].update(value[0]);
            } else {
              merged[name] = value;
            }
          }
          body = merged;
        }
        auto answer = Remote(method, path, body.dump());
        // A session import goes on without the folders it may not use and says so per item.
        if (path == "/api/v1/session/import") {
          EXPECT_LT(answer.status, 500) << answer.body;
        } else {
          EXPECT_EQ(answer.status, 403) << body.dump() << " -> " << answer.body;
        }
        // Looked at after every request, whatever its status, so a failure points to the body that
        // created the folder.
        EXPECT_FALSE(fs::exists(outside_)) << body.dump();
        ++checked;
      }
      continue;
    }
    // Every other operation gets folders in every member a folder could hide in.
    std::optional<std::string> body;
    // The status of these requests is judged only for operations marked local, which must answer
    // 403. For the others only the effect on the disk counts.
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      body = core::Json{{"dir", target},
                        {"path", target},
                        {"folder", target},
                        {"taskIds", {task}},
                        {"taskId", task},
                        {"url", "http://127.0.0.1:1/c.bin"}}
                 .dump();
    }
    auto answer = Remote(method, path, body);
    if (op.local) {
      EXPECT_EQ(answer.status, 403) << answer.body;
    }
    EXPECT_FALSE(fs::exists(outside_)) << answer.status << " " << answer.body;
  }
  // Guards against a walk that passes because the description yielded hardly any folder members.
  EXPECT_GE(checked, 15u);
  EXPECT_EQ(Remote("GET", "/api/v1/health").status, 200);
  // Nothing the daemon keeps names the folder.
  for (std::string kept : {"/api/v1/tasks?limit=1000", "/api/v1/history?limit=1000",
                           "/api/v1/queues", "/api/v1/groups", "/api/v1/settings"}) {
    auto answer = Local("GET", kept);
    // An error answer would not contain the folder either, so the search below means something
    // only after a 200.
    EXPECT_EQ(answer.status, 200) << kept;
    EXPECT_EQ(answer.body.find(outside_), std::string::npos) << kept << ": " << answer.body;
  }
}

// Opens count connections to port without waiting for them to be accepted; none sends a byte.
std::vector<platform::UniqueFd> IdleConnections(int port, int count) {
  std::vector<platform::UniqueFd> out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    // Non-blocking, so connect returns at once with the handshake still under way. That is why its
    // result is ignored.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Running out of descriptors ends the loop early, so callers compare the size of the result
    // with the count they asked for.
    if (!fd) break;
    (void)::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to));
    out.push_back(std::move(fd));
  }
  return out;
}

TEST_F(DaemonEdges, IdleConnectionsByTheThousandLeaveTheDaemonAnswering) {
  // The client's end of 4,000 connections needs descriptors of its own.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Leaves before Start, so a skipped test never launches a daemon.
  if (own.rlim_max < 8192) GTEST_SKIP() << "the test itself needs 8,192 descriptors";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  // The wrapper lowers the limit that this process has just raised for itself, which a child would
  // otherwise inherit.
  Start(1024);
  // The wrapper executes the daemon in its own process.
  const pid_t pid = daemon_->Pid();
  const std::string proc = fmt::format("/proc/{}", pid);
  {
    // Raising the soft limit to the hard one gains nothing here: both are 1,024.
    std::string limits = ReadText(proc + "/limits");
    size_t at = limits.find("Max open files");
    ASSERT_NE(at, std::string::npos);
    // "Max open files" has 14 characters. What follows is padding, then the soft and the hard
    // limit, which >> reads as two words.
    std::istringstream line(limits.substr(at + 14));
    std::string soft, hard;
    line >> soft >> hard;
    // Without this check a ulimit without effect would let the test pass under a far higher limit.
    ASSERT_EQ(soft, "1024");
    ASSERT_EQ(hard, "1024");
  }
  // Counted once both listeners have answered, so later growth comes from connections and not from
  // the start.
  const size_t base_fds = Entries(proc + "/fd");
  auto local = IdleConnections(port_, 2000);
  auto remote = IdleConnections(remote_port_, 2000);
  ASSERT_EQ(local.size(), 2000u);
  ASSERT_EQ(remote.size(), 2000u);
  // The daemon holds what its limits allow; the others wait in the backlog or were pushed out.
  size_t fds = 0, threads = 0;
  // 200 descriptors above the base show that the daemon really holds idle connections before its
  // health is judged. The lambda stores its counts on each poll, so the checks below use the last
  // sample.
  EXPECT_TRUE(WaitUntil(
      [&] {
        fds = Entries(proc + "/fd");
        threads = Entries(proc + "/task");
        return fds >= base_fds + 200;
      },
      kEdgeBound));
  EXPECT_TRUE(daemon::CheckHealth(port_).has_value()) << ReadText(paths_.logs + "/dovrik.log");
  EXPECT_EQ(Remote("GET", "/api/v1/health").status, 200);
  std::cout << "daemon under 4,000 idle connections: " << fds << " descriptors (" << base_fds
            << " before), " << threads << " threads\n";
  EXPECT_LT(fds, 1024u);
  // At least 200 more descriptors are held by now, so a thread for each connection would break
  // this bound.
  EXPECT_LT(threads, 200u);
  // Closes the client ends, after which the daemon has to answer with the load gone.
  local.clear();
  remote.clear();
  EXPECT_TRUE(daemon::CheckHealth(port_).has_value());
  // Signal 0 delivers nothing; the call only tells whether the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the daemon ended";
  // The C++ runtime prints these words when an exception escapes uncaught.
  EXPECT_EQ(ReadText(paths_.logs + "/dovrik.log").find("terminate called"), std::string::npos);
}

}  // namespace
}  // namespace dovrik
