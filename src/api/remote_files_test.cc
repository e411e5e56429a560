// What a remote session may do to files on this machine, over the real remote listener and a real
// engine that downloads with the real HTTP client: never replace a file where its download lands,
// and never rename, move or delete the files of a task the local user placed outside the download
// folders. 127.0.0.2 stands for another machine (netx::testing::SetOtherMachine).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "api/engine_server_testing.h"
#include "api/remote_testing.h"
#include "core/json.h"
#include "netx/own_machine.h"
#include "platform/file_testing.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::api {
namespace {

namespace fs = std::filesystem;

// Each test puts files in place through the local interface, acts on them through the remote one,
// then checks both the replies and the disk. Local requests go through h_->Call and remote ones
// through Remote, which sends the token SetUp obtained. Downloaded adds a task locally and waits
// in Settled for it to finish, so a test starts from a file that exists. The server's content and
// the user's content differ, so reading a file back shows whose bytes it holds.
constexpr char kServed[] = "served by the other machine";
constexpr char kUsers[] = "the user's own file";

class RemoteFiles : public ::testing::Test {
 protected:
  // Order matters here: the routes and the other machine's address are in place before the engine
  // exists, and the settings before any download. A failed ASSERT ends SetUp and skips the test
  // body, but TearDown still runs.
  void SetUp() override {
    auto other = testsupport::HTTPTestServer::Start({.host = "127.0.0.2"});
    ASSERT_TRUE(other) << other.error().Message();
    other_ = std::move(*other);
    for (const char* path : {"/a.bin", "/b.bin", "/c.bin", "/d.bin"}) {
      ASSERT_TRUE(other_->SetRoute({{"path", path}, {"body", kServed}}));
    }
    // Static because SetOtherMachine is handed a pointer: the address has to stay valid until
    // TearDown passes nullptr.
    static const netx::IP kOther = netx::IP::V4(127, 0, 0, 2);
    netx::testing::SetOtherMachine(&kOther);
    h_ = std::make_unique<EngineServerHome>(Options{}, engine::Options{}, /*stop_main=*/false,
                                            nullptr, /*real_http=*/true);
    ASSERT_TRUE(h_->server);
    ASSERT_TRUE(h_->home.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.network.proxy.mode = "none";
      // Downloaded sends no "start" of its own, so its tasks depend on this to run at all.
      s.downloads.auto_start = true;
      // With any gentler policy the user's file would survive even without the remote rule, and
      // the first test would prove nothing.
      s.downloads.collision = "overwrite";  // chosen on this machine
      return {};
    }));
    dl_ = h_->home.settings->Get().downloads.default_dir;
    fs::create_directories(dl_);
    outside_ = h_->home.tmp.Path("elsewhere");
    fs::create_directories(outside_);
    token_ = EnableRemoteLogin(*h_);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    // The server and its engine go first, so nothing is still running when the other machine's
    // address is withdrawn.
    h_.reset();
    netx::testing::SetOtherMachine(nullptr);
  }

  FetchResult Remote(const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt) {
    return RemoteCall(*h_, method, path, token_, std::move(body));
  }
  // The task once it has completed or failed.
  core::Json Settled(const std::string& id) { return SettledTask(*h_, id); }
  // A task added on this machine into dir and downloaded: its id.
  std::string Downloaded(const std::string& path, const std::string& dir) {
    // EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns a
    // value. A refused add gives "", which callers can assert on; a download that fails is
    // reported but still returns its id.
    FetchResult added =
        h_->Call("POST", "/api/v1/tasks",
                 core::DumpJson(core::Json{{"url", other_->Url(path)}, {"dir", dir}}));
    EXPECT_EQ(added.status, 201) << added.body;
    if (added.status != 201) return "";
    std::string id = core::Json::parse(added.body)["id"];
    core::Json done = Settled(id);
    EXPECT_EQ(done["status"], "completed") << done.dump();
    return id;
  }

  std::unique_ptr<testsupport::HTTPTestServer> other_;
  std::unique_ptr<EngineServerHome> h_;
  std::string token_, dl_, outside_;
};

// The user's overwrite policy stays theirs: a download another device adds or renames onto the
// name of a file already there is numbered beside it instead.
TEST_F(RemoteFiles, ARemoteDownloadNeverReplacesAFileWhereItLands) {
  const std::string users = dl_ + "/user.txt";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and
  // closed before the first remote request.
  std::ofstream(users) << kUsers;

  // First way onto the name: the request asks for user.txt and even carries its own "overwrite"
  // option, which must not win either.
  FetchResult added = Remote("POST", "/api/v1/tasks",
                             core::DumpJson(core::Json{{"url", other_->Url("/a.bin")},
                                                       {"name", "user.txt"},
                                                       {"options", {{"collision", "overwrite"}}}}));
  ASSERT_EQ(added.status, 201) << added.body;

  // Second way: a local task is held back with start set to false, so that the remote session can
  // rename it to user.txt before any byte lands, and then start it.
  FetchResult pending =
      h_->Call("POST", "/api/v1/tasks",
               core::DumpJson(core::Json{{"url", other_->Url("/b.bin")}, {"start", false}}));
  ASSERT_EQ(pending.status, 201) << pending.body;
  const std::string renamed = core::Json::parse(pending.body)["id"];
  FetchResult patched = Remote("PATCH", "/api/v1/tasks/" + renamed, R"({"name":"user.txt"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  ASSERT_EQ(Remote("POST", "/api/v1/tasks/" + renamed + "/start").status, 204);

  for (const std::string& id : {std::string(core::Json::parse(added.body)["id"]), renamed}) {
    SCOPED_TRACE(id);
    core::Json done = Settled(id);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    // A different path alone would not show that the old file survived, so the content of user.txt
    // is read back after the loop as well.
    EXPECT_NE(done["path"], users);
    EXPECT_EQ(platform::testing::ReadFileText(done["path"]), kServed);
  }
  EXPECT_EQ(platform::testing::ReadFileText(users), kUsers);

  // And the policy itself is the local user's to choose.
  FetchResult setting =
      Remote("PATCH", "/api/v1/settings", R"({"downloads":{"collision":"skip"}})");
  EXPECT_EQ(setting.status, 403) << setting.body;
  EXPECT_EQ(core::Json::parse(setting.body)["message"],
            "downloads.collision can only be changed from the local machine");
}

TEST_F(RemoteFiles, FilesOutsideTheDownloadFoldersStayTheLocalUsers) {
  // One task on each side of the boundary, both added locally: the same remote requests must end
  // differently for them.
  const std::string out_task = Downloaded("/a.bin", outside_);
  const std::string in_task = Downloaded("/b.bin", dl_);
  ASSERT_FALSE(out_task.empty());
  ASSERT_FALSE(in_task.empty());
  const std::string out_file = outside_ + "/a.bin", in_file = dl_ + "/b.bin";
  ASSERT_TRUE(fs::exists(out_file));
  ASSERT_TRUE(fs::exists(in_file));

  constexpr char kFilesRefusal[] =
      "the files of this task lie outside the download folders and can only be changed from the "
      "local machine";
  // One body renames, the other moves. DL is replaced with the real download folder, known only at
  // run time. That target is itself permitted, so the refusal must come from where the files lie
  // now.
  for (const char* body : {R"({"name":"renamed.bin"})", R"({"dir":"DL"})"}) {
    std::string patch = body;
    if (size_t at = patch.find("DL"); at != std::string::npos) patch.replace(at, 2, dl_);
    SCOPED_TRACE(patch);
    FetchResult refused = Remote("PATCH", "/api/v1/tasks/" + out_task, patch);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(core::Json::parse(refused.body)["message"], kFilesRefusal);
  }
  EXPECT_TRUE(fs::exists(out_file)) << "neither renamed nor moved";

  // Unlike the PATCH, this is not refused: the task goes and the files stay. The reply is a 200
  // with a body that says so, where a full deletion answers 204. Asking for the trash makes no
  // difference.
  FetchResult kept = Remote("DELETE", "/api/v1/tasks/" + out_task + "?deleteFiles=1&trash=1");
  ASSERT_EQ(kept.status, 200) << kept.body;
  core::Json answer = core::Json::parse(kept.body);
  EXPECT_EQ(answer["filesKept"], true);
  EXPECT_EQ(answer["message"],
            "the task was removed and its files were kept: they lie outside the download folders, "
            "where only the local machine can delete them");
  // Asked locally, so the 404 means the task is really gone and not merely hidden from the remote
  // session.
  EXPECT_EQ(h_->Call("GET", "/api/v1/tasks/" + out_task).status, 404);
  EXPECT_EQ(platform::testing::ReadFileText(out_file), kServed);

  FetchResult removed = Remote("DELETE", "/api/v1/tasks/" + in_task + "?deleteFiles=1");
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_FALSE(fs::exists(in_file))
      << "a download folder's files are the remote session's to delete";

  // The same through the bulk route.
  const std::string out_bulk = Downloaded("/c.bin", outside_);
  const std::string in_bulk = Downloaded("/d.bin", dl_);
  FetchResult bulk = Remote("POST", "/api/v1/tasks/actions",
                            core::DumpJson(core::Json{{"action", "remove"},
                                                      {"ids", {out_bulk, in_bulk}},
                                                      {"params", {{"deleteFiles", "true"}}}}));
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  core::Json result = core::Json::parse(bulk.body);
  // Both tasks count as affected, though only one lost its file; filesKept names the other by its
  // id.
  EXPECT_EQ(result["affected"], 2) << bulk.body;
  EXPECT_EQ(result["filesKept"], core::Json::array({out_bulk})) << bulk.body;
  EXPECT_TRUE(fs::exists(outside_ + "/c.bin"));
  EXPECT_FALSE(fs::exists(dl_ + "/d.bin"));

  // This machine's own removal deletes wherever the files are.
  const std::string local_out = Downloaded("/a.bin", outside_);
  EXPECT_EQ(h_->Call("DELETE", "/api/v1/tasks/" + local_out + "?deleteFiles=1").status, 204);
  EXPECT_FALSE(fs::exists(out_file));
}

}  // namespace
}  // namespace dovrik::api
