// The organize routes called as the API server calls them, with in-memory requests, over a real
// store and, for the task routes, the real engine.
#include <gtest/gtest.h>

#include <filesystem>

#include "apiutil/testing/http_testing.h"
#include "core/json.h"
#include "engine/engine_testing.h"
#include "organize/internal/messages.h"
#include "organize/internal/organize_testing.h"
#include "organize/internal/routes.h"
#include "organize/service.h"
#include "store/store.h"

namespace dovrik::organize {
namespace {

namespace fs = std::filesystem;
using testing::Bg;
using testing::ReadFile;
using testing::WriteFile;

// Keeps the handlers a module mounts, by "METHOD pattern".
class RecordingRouter final : public apiutil::Router {
 public:
  void Handle(std::string_view method, std::string_view pattern, apiutil::Handler h) override {
    Add(method, pattern, std::move(h), false);
  }
  void HandleLocal(std::string_view method, std::string_view pattern, apiutil::Handler h) override {
    Add(method, pattern, std::move(h), true);
  }
  std::vector<std::string> order;
  std::map<std::string, std::pair<apiutil::Handler, bool>> routes;

 private:
  void Add(std::string_view method, std::string_view pattern, apiutil::Handler h, bool local) {
    std::string key = std::string(method) + " " + std::string(pattern);
    order.push_back(key);
    routes[key] = {std::move(h), local};
  }
};

struct Call {
  std::string route;
  std::map<std::string, std::string, std::less<>> path_values = {};
  std::vector<std::pair<std::string, std::string>> query = {};
  std::optional<std::string> body = std::nullopt;
};

class OrganizeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.StopMainQueue();
    engine_ = home_.NewEngine();
    ASSERT_TRUE(engine_->Start(Bg()));
    svc_ = Service::New(Options{.settings = [e = engine_.get()] { return e->Status().Settings(); },
                                .store = home_.store.get(),
                                .manager = engine_.get(),
                                .capabilities = &engine_->Hooks(),
                                .outputs = &engine_->Contents(),
                                .paths = home_.paths,
                                .clock = &home_.clock})
               .value();
    Routes(svc_).RegisterRoutes(router_);
  }
  void TearDown() override {
    if (engine_) (void)engine_->Close();
  }

  apiutil::MemoryResponse Do(const Call& c) {
    apiutil::MemoryRequest r;
    r.path_values = c.path_values;
    r.query = c.query;
    if (c.body) r.body.emplace(*c.body);
    apiutil::MemoryResponse w;
    auto it = router_.routes.find(c.route);
    EXPECT_NE(it, router_.routes.end()) << c.route;
    if (it != router_.routes.end()) it->second.first(w, r);
    return w;
  }
  static core::Json JsonOf(const apiutil::MemoryResponse& w) {
    return core::Json::parse(w.body, nullptr, false);
  }
  std::string Trashed(const std::string& name, std::string_view content) {
    const std::string path = outside_.Path(name);
    WriteFile(path, content);
    EXPECT_TRUE(svc_->Bin().Trash(Bg(), {path}, nullptr));
    return path;
  }

  engine::EngineHome home_;
  platform::ScopedTempDir outside_{"dovrik-routes-files"};
  std::unique_ptr<engine::Engine> engine_;
  std::shared_ptr<Service> svc_;
  RecordingRouter router_;
};

TEST_F(OrganizeRoutes, MountedInOrderOnBothListeners) {
  EXPECT_EQ(router_.order, (std::vector<std::string>{
                               "GET /api/v1/trash", "POST /api/v1/trash/{id}/restore",
                               "DELETE /api/v1/trash/{id}", "POST /api/v1/trash/empty",
                               "GET /api/v1/duplicates", "POST /api/v1/maintenance/cleanup-temp",
                               "POST /api/v1/organize/preview", "POST /api/v1/files/move",
                               "POST /api/v1/files/rename", "POST /api/v1/files/secure-delete"}));
  // Only the secure deletion is refused on the remote listener.
  for (const auto& [key, route] : router_.routes) {
    EXPECT_EQ(route.second, key == "POST /api/v1/files/secure-delete") << key;
  }
}

TEST_F(OrganizeRoutes, TrashListRestoreAndDelete) {
  EXPECT_EQ(Do({"GET /api/v1/trash"}).body, "[]\n");
  const std::string path = Trashed("a.txt", "first");
  auto listed = JsonOf(Do({"GET /api/v1/trash"}));
  ASSERT_EQ(listed.size(), 1u);
  const std::string id = listed[0]["id"];
  EXPECT_EQ(listed[0]["originalPath"], path);
  EXPECT_FALSE(listed[0].contains("trashPath"));

  WriteFile(path, "newcomer");
  auto restored = Do({"POST /api/v1/trash/{id}/restore", {{"id", id}}});
  EXPECT_EQ(restored.status, 204);
  EXPECT_TRUE(restored.body.empty());
  EXPECT_EQ(ReadFile(outside_.Path("a (1).txt")), "first");
  EXPECT_EQ(ReadFile(path), "newcomer");
  auto gone = Do({"POST /api/v1/trash/{id}/restore", {{"id", id}}, {{"lang", "fr"}}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(JsonOf(gone)["message"], "élément de la corbeille introuvable");

  Trashed("b.txt", "second");
  const std::string other = JsonOf(Do({"GET /api/v1/trash"}))[0]["id"];
  auto maybe = Do({"DELETE /api/v1/trash/{id}", {{"id", other}}, {{"secure", "maybe"}}});
  EXPECT_EQ(maybe.status, 400);
  EXPECT_EQ(JsonOf(maybe)["field"], "secure");
  EXPECT_EQ(JsonOf(maybe)["message"], "secure must be true or false");
  EXPECT_EQ(JsonOf(Do({"GET /api/v1/trash"})).size(), 1u);
  auto deleted =
      Do({"DELETE /api/v1/trash/{id}", {{"id", other}}, {{"secure", "0"}, {"secure", "yes"}}});
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(Do({"GET /api/v1/trash"}).body, "[]\n");
  EXPECT_EQ(Do({"DELETE /api/v1/trash/{id}", {{"id", ""}}}).status, 400);
}

TEST_F(OrganizeRoutes, SecureFlagTable) {
  struct Row {
    std::vector<std::string> values;
    std::optional<bool> want;  // none: refused
  } rows[] = {{{}, false},          {{""}, true},          {{" TRUE "}, true}, {{"on"}, true},
              {{"1"}, true},        {{"off"}, false},      {{"No"}, false},    {{"maybe"}, {}},
              {{"0", "yes"}, true}, {{"yes", "0"}, false}, {{"2"}, {}}};
  for (const Row& row : rows) {
    apiutil::MemoryRequest r;
    for (const auto& v : row.values) r.query.emplace_back("secure", v);
    auto flag = SecureFlag(r, "fr");
    if (row.want) {
      ASSERT_TRUE(flag);
      EXPECT_EQ(*flag, *row.want);
    } else {
      ASSERT_FALSE(flag);
      EXPECT_EQ(flag.error().Message(), "secure: secure doit valoir true ou false");
    }
  }
}

TEST_F(OrganizeRoutes, EmptyTakesAnOptionalBody) {
  Trashed("x.txt", "12345");
  auto spaces = Do({"POST /api/v1/trash/empty", {}, {}, std::string("   ")});
  EXPECT_EQ(spaces.status, 400);
  EXPECT_EQ(JsonOf(spaces)["field"], "body");
  auto emptied = Do({"POST /api/v1/trash/empty", {}, {}, std::string()});
  EXPECT_EQ(emptied.status, 200);
  EXPECT_EQ(JsonOf(emptied), (core::Json{{"removed", 1}, {"freed", 5}}));
  Trashed("y.txt", "123");
  auto secure = Do({"POST /api/v1/trash/empty", {}, {}, std::string(R"({"secure":true,"x":1})")});
  EXPECT_EQ(JsonOf(secure), (core::Json{{"removed", 1}, {"freed", 3}}));
  EXPECT_EQ(JsonOf(Do({"POST /api/v1/trash/empty"})), (core::Json{{"removed", 0}, {"freed", 0}}));
}

TEST_F(OrganizeRoutes, CleanupReportsWhatADryRunWouldRemove) {
  auto a = engine_->Tasks().AddTask(Bg(), {.url = "http://127.0.0.1:1/a.bin"});
  ASSERT_TRUE(a);
  ASSERT_TRUE(engine_->Tasks().PauseTask(a->id));
  const std::string box = engine_->Status().Settings()->downloads.default_dir + "/.dovrik";
  fs::create_directories(box + "/" + a->id);
  WriteFile(box + "/" + a->id + "/part", "1234");
  core::Settings s = *engine_->Status().Settings();
  s.organize.cleanup_temp_after_days = 1;
  ASSERT_TRUE(engine_->Status().UpdateSettings(Bg(), s));
  home_.clock.Advance(std::chrono::hours(24 * 365 * 200));  // far past the file's own time
  const core::Json want{{"removed", {box + "/" + a->id}}, {"freed", 4}};
  auto dry =
      Do({"POST /api/v1/maintenance/cleanup-temp", {}, {}, std::string(R"({"dryRun":true})")});
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(JsonOf(dry), want);
  EXPECT_TRUE(fs::exists(box + "/" + a->id));
  auto real = Do({"POST /api/v1/maintenance/cleanup-temp"});
  EXPECT_EQ(JsonOf(real), want);
  EXPECT_FALSE(fs::exists(box + "/" + a->id));
}

TEST_F(OrganizeRoutes, PreviewAndBadBodies) {
  auto bad = Do({"POST /api/v1/organize/preview", {}, {{"lang", "fr"}}, std::string("{nope")});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(JsonOf(bad)["field"], "body");
  EXPECT_TRUE(JsonOf(bad)["message"].get<std::string>().starts_with(
      "le corps de la requête n'est pas un JSON valide pour cette opération ("));
  auto preview = Do({"POST /api/v1/organize/preview",
                     {},
                     {},
                     std::string(R"({"url":"https://example.com/v.mp4","extra":true})")});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(JsonOf(preview)["category"], "video");
  EXPECT_EQ(JsonOf(preview)["dir"], engine_->Status().Settings()->downloads.default_dir + "/Video");
  auto refused =
      Do({"POST /api/v1/organize/preview", {}, {{"lang", "fr"}}, std::string(R"({"url":" "})")});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(JsonOf(refused)["message"], "une URL est requise");
}

// Another device may move files only into the download folders, as it may only add there: a folder
// whose files the desktop starts at log-in is refused before anything moves or is created.
TEST_F(OrganizeRoutes, RemoteMoveStaysInTheDownloadFolders) {
  auto a = engine_->Tasks().AddTask(Bg(), {.url = "http://127.0.0.1:1/a.bin"});
  ASSERT_TRUE(a);
  const std::string before = engine_->Tasks().GetTask(a->id)->dir;
  const std::string downloads = engine_->Status().Settings()->downloads.default_dir;
  struct Row {
    std::string name, dir;
    int status;
  } rows[] = {
      {"outside folder", outside_.Path("autostart"), 403},
      {"climbing out of the download folder", downloads + "/../autostart", 403},
      {"below the download folder", downloads + "/Sorted", 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    apiutil::MemoryRequest r;
    r.body.emplace(core::Json{{"taskIds", {a->id}}, {"dir", row.dir}}.dump());
    r.access = {.remote = true, .client = "remote", .session = "s"};
    apiutil::MemoryResponse w;
    router_.routes.at("POST /api/v1/files/move").first(w, r);
    ASSERT_EQ(w.status, row.status) << w.body;
    if (row.status == 403) {
      EXPECT_EQ(JsonOf(w)["field"], "dir");
      EXPECT_EQ(JsonOf(w)["error"], "forbidden");
      EXPECT_EQ(engine_->Tasks().GetTask(a->id)->dir, before);
      EXPECT_FALSE(std::filesystem::exists(outside_.Path("autostart")));
    } else {
      EXPECT_EQ(engine_->Tasks().GetTask(a->id)->dir, row.dir);
    }
  }
}

// A task the local user placed outside the download folders keeps its files where they are: another
// device may neither rename nor move them.
TEST_F(OrganizeRoutes, RemoteRenameAndMoveLeaveFilesOutsideTheDownloadFolders) {
  const std::string downloads = engine_->Status().Settings()->downloads.default_dir;
  auto mine = engine_->Tasks().AddTask(
      Bg(), {.url = "http://127.0.0.1:1/a.bin", .dir = outside_.Path("mine")});
  auto theirs = engine_->Tasks().AddTask(Bg(), {.url = "http://127.0.0.1:1/b.bin"});
  ASSERT_TRUE(mine);
  ASSERT_TRUE(theirs);
  auto [remote_ctx, cancel] = core::WithRemoteCaller(Bg());
  auto remote = [&, remote_ctx = remote_ctx](const std::string& route, const core::Json& body) {
    apiutil::MemoryRequest r;
    r.body.emplace(body.dump());
    r.access = {.remote = true, .client = "remote", .session = "s"};
    r.context = remote_ctx;
    apiutil::MemoryResponse w;
    router_.routes.at(route).first(w, r);
    return w;
  };
  auto renamed = remote("POST /api/v1/files/rename", {{"taskId", mine->id}, {"name", "x.bin"}});
  EXPECT_EQ(renamed.status, 403) << renamed.body;
  EXPECT_EQ(JsonOf(renamed)["field"], "taskId");
  EXPECT_EQ(JsonOf(renamed)["message"],
            "the files of this task lie outside the download folders and can only be changed "
            "from the local machine");
  auto moved = remote("POST /api/v1/files/move",
                      {{"taskIds", {mine->id, theirs->id}}, {"dir", downloads + "/Sorted"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(JsonOf(moved)["moved"], 1) << moved.body;
  EXPECT_TRUE(JsonOf(moved)["failed"].contains(mine->id)) << moved.body;
  EXPECT_EQ(engine_->Tasks().GetTask(mine->id)->name, mine->name);
  EXPECT_EQ(engine_->Tasks().GetTask(mine->id)->dir, mine->dir);
  EXPECT_EQ(engine_->Tasks().GetTask(theirs->id)->dir, downloads + "/Sorted");
  auto allowed = remote("POST /api/v1/files/rename", {{"taskId", theirs->id}, {"name", "y.bin"}});
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  cancel();
}

TEST_F(OrganizeRoutes, MoveAndRenameGoThroughTheEngine) {
  auto a = engine_->Tasks().AddTask(Bg(), {.url = "http://127.0.0.1:1/a.bin"});
  ASSERT_TRUE(a);
  const std::string target = outside_.Path("moved");
  core::Json ids = core::Json::array({a->id, a->id, "", "nope"});
  auto moved =
      Do({"POST /api/v1/files/move", {}, {}, core::Json{{"taskIds", ids}, {"dir", target}}.dump()});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(JsonOf(moved), (core::Json{{"moved", 1}, {"failed", {{"nope", "task not found"}}}}));
  EXPECT_EQ(engine_->Tasks().GetTask(a->id)->dir, target);

  struct Row {
    core::Json body;
    std::string lang, field, message;
  } rows[] = {
      {{{"taskIds", core::Json::array()}, {"dir", target}},
       "fr",
       "taskIds",
       "au moins un identifiant de tâche est requis"},
      {{{"taskIds", std::vector<std::string>(1001, "x")}, {"dir", target}},
       "en",
       "taskIds",
       "too many tasks in one request"},
      {{{"taskIds", {a->id}}, {"dir", "relative"}},
       "en",
       "dir",
       "the folder must be an absolute path"},
      {{{"taskIds", {a->id}}, {"dir", home_.paths.data + "/x"}},
       "en",
       "dir",
       "the destination is not a safe location"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto w = Do({"POST /api/v1/files/move", {}, {{"lang", row.lang}}, row.body.dump()});
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(JsonOf(w)["field"], row.field);
    EXPECT_EQ(JsonOf(w)["message"], row.message);
  }
  EXPECT_EQ(engine_->Tasks().GetTask(a->id)->dir, target);
  // A thousand ids are accepted (unknown ones fail one by one).
  auto thousand =
      Do({"POST /api/v1/files/move",
          {},
          {},
          core::Json{{"taskIds", std::vector<std::string>(1000, "y")}, {"dir", target}}.dump()});
  EXPECT_EQ(thousand.status, 200);

  auto spaces = Do(
      {"POST /api/v1/files/rename", {}, {}, core::Json{{"taskId", a->id}, {"name", "   "}}.dump()});
  EXPECT_EQ(spaces.status, 400);
  EXPECT_EQ(JsonOf(spaces)["field"], "name");
  auto renamed = Do({"POST /api/v1/files/rename",
                     {},
                     {},
                     core::Json{{"taskId", a->id}, {"name", " x.bin"}}.dump()});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(JsonOf(renamed)["id"], a->id);
}

TEST_F(OrganizeRoutes, SecureDeleteOverwritesTheWorkingFilesAndRemovesTheTask) {
  auto a = engine_->Tasks().AddTask(Bg(), {.url = "http://127.0.0.1:1/a.bin", .start = false});
  ASSERT_TRUE(a);
  const std::string box = engine_->Status().Settings()->downloads.default_dir + "/.dovrik";
  fs::create_directories(box + "/" + a->id);
  WriteFile(box + "/" + a->id + "/a.bin.part", std::string(3 << 20, 'p'));
  auto missing = Do(
      {"POST /api/v1/files/secure-delete", {}, {{"lang", "fr"}}, std::string(R"({"taskId":""})")});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(JsonOf(missing)["message"], "un identifiant de tâche est requis");
  auto done =
      Do({"POST /api/v1/files/secure-delete", {}, {}, core::Json{{"taskId", a->id}}.dump()});
  EXPECT_EQ(done.status, 204) << done.body;
  EXPECT_FALSE(fs::exists(box + "/" + a->id));
  if (fs::exists(box)) {
    for (const auto& e : fs::directory_iterator(box)) ADD_FAILURE() << "left: " << e.path();
  }
}

TEST_F(OrganizeRoutes, DuplicatesKeepSetsWithTwoExistingFiles) {
  const std::string sum(64, 'd');
  int n = 0;
  auto stored = [&](const std::string& path) {
    core::Task t{.id = "d" + std::to_string(++n),
                 .url = "http://h/" + std::to_string(n),
                 .name = "f",
                 .dir = outside_.Path(),
                 .path = path,
                 .status = core::Status::kCompleted,
                 .sha256 = sum};
    ASSERT_TRUE(home_.store->Tasks().SaveTask(Bg(), t));
  };
  WriteFile(outside_.Path("one"), "x");
  stored(outside_.Path("one"));
  stored(outside_.Path("deleted"));
  EXPECT_EQ(Do({"GET /api/v1/duplicates"}).body, "[]\n");
  WriteFile(outside_.Path("two"), "x");
  stored(outside_.Path("two"));
  auto sets = JsonOf(Do({"GET /api/v1/duplicates"}));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["paths"].size(), 2u);
}

}  // namespace
}  // namespace dovrik::organize
