// The import and export routes in the real daemon: uploads with curl -F, exports read back by the
// API client, and a session exported from one home and imported into a second daemon's home.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/daemon_start.h"
#include "config/instance.h"
#include "core/json.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/torrent_testing.h"
#include "support/child_process.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik::importer {
namespace {

constexpr auto kBound = std::chrono::seconds(60);
const core::Context kCtx = core::Context::Background();

// One daemon home: settings with a free loopback port, downloads under the home.
class Home {
 public:
  explicit Home(const std::string& name) : dir_("dovrik-import-" + name) {
    paths_ = {.config = dir_.Path() + "/config",
              .data = dir_.Path() + "/data",
              .cache = dir_.Path() + "/cache",
              .logs = dir_.Path() + "/data/logs"};
    downloads_ = dir_.Path() + "/downloads";
    EXPECT_TRUE(platform::MakeDirs(paths_.config));
    EXPECT_TRUE(platform::MakeDirs(downloads_));
    EXPECT_TRUE(platform::WriteFileAtomic(paths_.SettingsFile(),
                                          fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                                      "connectivityCheckUrl": "http://127.0.0.1:1/probe"}},
                        "downloads": {{"defaultDir": "{}", "autoStart": false}},
                        "api": {{"port": {}}}}})",
                                                      downloads_, testsupport::FreeLoopbackPort()),
                                          0600));
  }
  ~Home() { Stop(); }

  core::Result<std::shared_ptr<client::Client>> Start() {
    ::setenv("DOVRIK_HOME", dir_.Path().c_str(), 1);
    auto c = client::EnsureDaemon(kCtx, testsupport::DovrikExe(), kBound,
                                  {client::WithClientName("cli")}, paths_);
    if (c) client_ = *c;
    return c;
  }
  void Stop() {
    auto info = config::ReadDaemonInfo(paths_);
    if (info) {
      if (client_) (void)client_->Shutdown(kCtx);
      if (!testsupport::WaitUntil([&] { return !config::ProcessAlive(info->pid); }, kBound)) {
        ::kill(static_cast<pid_t>(info->pid), SIGKILL);
      }
    }
    client_.reset();
    ::unsetenv("DOVRIK_HOME");
  }
  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& Downloads() const { return downloads_; }
  const std::string& Root() const { return dir_.Path(); }

 private:
  platform::ScopedTempDir dir_;
  config::Paths paths_;
  std::string downloads_;
  std::shared_ptr<client::Client> client_;
};

struct Curled {
  int status = 0;
  std::string body;
  std::string headers;
};

// curl against the daemon with the client's token; the body and headers go through files.
Curled curl(const client::Client& c, const Home& home, std::vector<std::string> args) {
  std::string out = home.Root() + "/curl.out", head = home.Root() + "/curl.head";
  std::vector<std::string> argv = {"/usr/bin/curl",
                                   "-s",
                                   "--noproxy",
                                   "*",
                                   "-o",
                                   out,
                                   "-D",
                                   head,
                                   "-w",
                                   "%{http_code}",
                                   "-H",
                                   "Authorization: Bearer " + c.Token()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::LimitedBuffer code(64);
  auto run = platform::RunProcess(kCtx, {.argv = argv, .out = &code});
  Curled r;
  if (!run) return r;
  r.status = std::atoi(code.String().c_str());
  std::ifstream b(out, std::ios::binary), h(head, std::ios::binary);
  std::stringstream bs, hs;
  bs << b.rdbuf();
  hs << h.rdbuf();
  r.body = bs.str();
  r.headers = hs.str();
  return r;
}

core::Json json(const std::string& text) { return core::Json::parse(text, nullptr, false); }

TEST(ImporterDaemon, UploadsAndExports) {
  Home home("a");
  auto c = home.Start();
  ASSERT_TRUE(c) << c.error().Message();
  const std::string parse = (*c)->BaseURL() + "/api/v1/import/parse";

  std::string list =
      home.File("links.txt", "https://a.example/one.iso\n dir=isos\n\nhttps://a.example/two.iso\n");
  std::string other = home.File("other.csv", "https://b.example/x,x\n");
  auto two_files = curl(**c, home, {"-F", "file=@" + list, "-F", "file=@" + other, parse});
  ASSERT_EQ(two_files.status, 200) << two_files.body;
  auto answer = json(two_files.body);
  EXPECT_EQ(answer["format"], "txt");
  ASSERT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(answer["items"][0]["dir"], home.Downloads() + "/isos");

  std::string meta = home.File("set.meta4", R"(<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
  <file name="dir/ok.bin"><url>https://m.example/ok.bin</url></file>
  <file name="old.bin"><url>gopher://m.example/old.bin</url></file>
</metalink>)");
  auto metalink = curl(**c, home, {"-F", "file=@" + meta, parse});
  ASSERT_EQ(metalink.status, 200) << metalink.body;
  answer = json(metalink.body);
  EXPECT_EQ(answer["format"], "metalink");
  ASSERT_EQ(answer["items"].size(), 1u);
  EXPECT_EQ(answer["items"][0]["dir"], home.Downloads() + "/dir");
  EXPECT_EQ(answer["errors"].back()["error"], "file has no usable download URL");

  std::string torrent = home.File("t.torrent", torrent::testing::MakeTorrent({}));
  auto tor = curl(**c, home, {"-F", "file=@" + torrent, parse});
  ASSERT_EQ(tor.status, 200) << tor.body;
  answer = json(tor.body);
  EXPECT_EQ(answer["format"], "torrent");
  ASSERT_EQ(answer["items"].size(), 1u);
  EXPECT_FALSE(answer["items"][0]["torrentFile"].get<std::string>().empty());

  // Oversized bodies, with a length and sent chunked without one.
  std::string big = home.File("big.txt", std::string(18 * 1024 * 1024, 'x'));
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    std::vector<std::string> args = {"-F", "file=@" + big};
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(parse);
    auto over = curl(**c, home, args);
    EXPECT_EQ(over.status, 400) << over.body;
    EXPECT_EQ(json(over.body)["field"], "file");
  }
  auto plain = curl(**c, home, {"-H", "Content-Type: text/plain", "--data-binary", "x", parse});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(json(plain.body)["error"], "unsupported_media_type");

  // The client's own calls decode the answers.
  std::istringstream text("https://c.example/1\nhttps://c.example/2\n");
  auto parsed = (*c)->Imports().ImportParseFile(kCtx, "list.txt", text, "");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->items.size(), 2u);
  EXPECT_EQ(parsed->format, "txt");

  core::AddRequest add{.url = "https://user:secret@c.example/1", .start = false};
  ASSERT_TRUE((*c)->Tasks().AddTask(kCtx, add));
  auto again = (*c)->Imports().ImportParse(kCtx, {.text = "https://c.example/1"});
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(again->items.size(), 1u);
  EXPECT_FALSE(again->items[0].duplicate_of.empty());

  auto exported = (*c)->Imports().Export(kCtx, "csv", {});
  ASSERT_TRUE(exported) << exported.error().Message();
  std::string csv;
  char buf[4096];
  while (true) {
    auto n = (*exported)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    csv.append(buf, *n);
  }
  (*exported)->Close();
  EXPECT_EQ(csv.rfind("url,name,dir,size,status,category,sha256,createdAt,completedAt\n", 0), 0u);
  EXPECT_NE(csv.find("https://user@c.example/1,"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("secret"), std::string::npos);

  auto file = curl(**c, home, {(*c)->BaseURL() + "/api/v1/export"});
  ASSERT_EQ(file.status, 200);
  EXPECT_NE(file.headers.find("attachment; filename=\"dovrik-export-"), std::string::npos);
  EXPECT_NE(file.headers.find(".json\""), std::string::npos);
}

TEST(ImporterDaemon, SessionMovesToASecondHome) {
  std::string doc;
  {
    Home first("first");
    auto c = first.Start();
    ASSERT_TRUE(c) << c.error().Message();
    auto base = (*c)->Tasks().AddTask(kCtx, {.url = "https://s.example/base.iso", .start = false});
    ASSERT_TRUE(base) << base.error().Message();
    core::AddRequest after{.url = "https://s.example/after.iso", .start = false};
    after.depends_on = {base->id};
    auto dep = (*c)->Tasks().AddTask(kCtx, after);
    ASSERT_TRUE(dep) << dep.error().Message();
    core::TaskPatch fav;
    fav.favorite = true;
    ASSERT_TRUE((*c)->Tasks().UpdateTask(kCtx, dep->id, fav));
    auto got = curl(**c, first, {(*c)->BaseURL() + "/api/v1/session/export"});
    ASSERT_EQ(got.status, 200);
    EXPECT_NE(got.headers.find("filename=\"dovrik-session-"), std::string::npos);
    doc = got.body;
  }
  EXPECT_EQ(doc.find("passwordHash"), std::string::npos);
  Home second("second");
  auto c = second.Start();
  ASSERT_TRUE(c) << c.error().Message();
  std::string file = second.File("session.json", doc);
  auto imported = curl(**c, second,
                       {"-H", "Content-Type: application/json", "--data-binary", "@" + file,
                        (*c)->BaseURL() + "/api/v1/session/import"});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(json(imported.body)["tasks"], 2);
  auto tasks = (*c)->Tasks().ListTasks(kCtx, {});
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->tasks.size(), 2u);
  const core::Task* base = nullptr;
  const core::Task* after = nullptr;
  for (const auto& t : tasks->tasks) (t.url.ends_with("base.iso") ? base : after) = &t;
  ASSERT_TRUE(base && after);
  EXPECT_EQ(base->status, core::Status::kPaused);
  EXPECT_EQ(after->depends_on, (std::vector<core::TaskID>{base->id}));
  EXPECT_TRUE(after->favorite);
}

}  // namespace
}  // namespace dovrik::importer
