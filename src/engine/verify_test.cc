#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "netx/factory.h"
#include "netx/proxy.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

using core::Status;

constexpr std::string_view kHelloSHA256 =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr std::string_view kHelloMD5 = "5d41402abc4b2a76b9719d911017c592";

void WriteText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An engine whose HTTP downloader reaches the loopback test server directly.
struct ProbeRig {
  EngineHome home;
  std::unique_ptr<Engine> e;
  ProbeRig() {
    EXPECT_TRUE(home.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.network.proxy.mode = "none";
      return {};
    }));
    home.StopMainQueue();
    auto settings = [m = home.settings.get()] {
      return std::make_shared<const core::Settings>(m->Get());
    };
    core::Env env{.data_dir = home.paths.data, .version = "test"};
    env.settings = settings;
    env.http = netx::NewFactory(
        {.settings = settings, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    e = home.NewEngine({.env = env});
    EXPECT_TRUE(e->Start(Bg()));
  }
  ~ProbeRig() { (void)e->Close(); }
};

TEST(VerifyTask, ComparesFilesSizesAndDigests) {
  ProbeRig rig;
  std::string dir = rig.home.tmp.Path("done");
  struct Row {
    const char* name;
    std::function<void(core::Task&)> set;  // t.files holds dir/<name>.txt with "hello"
    bool ok;
    bool size_ok;
    std::vector<std::string> checked;  // algorithms
    std::string message;
  } rows[] = {
      {"matches with unknown size", [](core::Task& t) {
         t.size = -1;
         t.sha256 = std::string(kHelloSHA256);
       }, true, true, {"sha256"}, "ok"},
      {"no file recorded", [](core::Task& t) { t.files.clear(); }, false, false, {},
       "no output file recorded"},
      {"only the path", [](core::Task& t) {
         t.path = t.files[0];
         t.files.clear();
         t.size = 5;
       }, true, true, {"sha256"}, "ok"},
      {"deleted", [](core::Task& t) { std::filesystem::remove(t.files[0]); }, false, false, {},
       "1 file(s) missing"},
      {"grew by one byte", [](core::Task& t) {
         t.size = 4;
         t.sha256 = "00" + std::string(kHelloSHA256).substr(2);
       }, false, false, {"sha256"},
       "size 5 differs from the expected 4; SHA-256 differs from the one recorded at completion"},
      {"requested md5 matches", [](core::Task& t) {
         t.options.checksum = core::Checksum{.algo = "md5", .value = std::string(kHelloMD5)};
       }, true, true, {"sha256", "md5"}, "ok"},
      {"requested md5 differs", [](core::Task& t) {
         t.options.checksum = core::Checksum{.algo = "md5", .value = std::string(32, 'a')};
       }, false, true, {"sha256", "md5"}, "md5 differs from the expected checksum"},
      {"requested sha256 hashed once", [](core::Task& t) {
         t.options.checksum = core::Checksum{.algo = "sha256", .value = std::string(kHelloSHA256)};
       }, true, true, {"sha256"}, "ok"},
      {"first entry is a folder", [](core::Task& t) {
         std::filesystem::remove(t.files[0]);
         std::filesystem::create_directory(t.files[0]);
         t.size = 0;
         t.sha256 = std::string(kHelloSHA256);
       }, true, true, {}, "ok"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Task t;
    t.id = "verify-" + std::to_string(n++);
    t.url = "http://127.0.0.1:9/" + t.id;
    t.status = Status::kCompleted;
    t.dir = dir;
    t.size = 5;
    t.files = {dir + "/" + t.id + ".txt"};
    WriteText(t.files[0], "hello");
    row.set(t);
    ASSERT_TRUE(rig.home.store->Tasks().SaveTask(Bg(), t));
    auto r = rig.e->Contents().VerifyTask(Bg(), t.id);
    ASSERT_TRUE(r) << core::ErrorText(r);
    EXPECT_EQ(r->ok, row.ok);
    EXPECT_EQ(r->size_ok, row.size_ok);
    EXPECT_EQ(r->message, row.message);
    std::vector<std::string> algos;
    for (const auto& c : r->checked) algos.push_back(c.algo);
    EXPECT_EQ(algos, row.checked);
    if (!r->checked.empty()) {
      EXPECT_EQ(r->checked[0].value, kHelloSHA256);
    }
    if (row.message == "1 file(s) missing") {
      EXPECT_EQ(r->missing, t.files);
    }
    EXPECT_EQ(r->expected.has_value(), t.options.checksum.has_value());
  }
}

TEST(VerifyTask, RefusesUnknownAndUnfinishedTasks) {
  ProbeRig rig;
  core::Task t;
  t.id = "paused-one";
  t.url = "http://127.0.0.1:9/p";
  t.status = Status::kPaused;
  ASSERT_TRUE(rig.home.store->Tasks().SaveTask(Bg(), t));
  auto paused = rig.e->Contents().VerifyTask(Bg(), t.id);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(core::Is(paused.error(), core::ErrInvalidState));
  EXPECT_EQ(paused.error().Message(),
            "invalid state for this operation: only completed tasks can be verified");
  auto unknown = rig.e->Contents().VerifyTask(Bg(), "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), core::ErrTaskNotFound));
}

TEST(VerifyTask, ADownloadFromTheTestServerVerifiesUntilItsFileChanges) {
  auto server = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE(
      (*server)->SetRoute({{"path", "/v.bin"}, {"generate", {{"seed", 5}, {"size", 200000}}}}));
  ProbeRig rig;
  core::Queue q;
  q.id = "run";
  q.name = "Run";
  ASSERT_TRUE(rig.e->Queues().CreateQueue(q));
  core::AddRequest req;
  req.url = (*server)->Url("/v.bin");
  req.queue_id = "run";
  req.start = true;
  auto added = rig.e->Tasks().AddTask(Bg(), req);
  ASSERT_TRUE(added) << core::ErrorText(added);
  core::Task done;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto t = rig.e->Tasks().GetTask(added->id);
        if (t) done = *t;
        return t && (t->status == Status::kCompleted || t->status == Status::kFailed);
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(done.status, Status::kCompleted) << core::ErrorText(done.error);
  auto good = rig.e->Contents().VerifyTask(Bg(), done.id);
  ASSERT_TRUE(good) << core::ErrorText(good);
  EXPECT_TRUE(good->ok) << good->message;
  EXPECT_EQ(good->size, 200000);
  ASSERT_EQ(done.files.size(), 1u);
  std::ofstream(done.files[0], std::ios::binary | std::ios::app) << "x";
  auto grown = rig.e->Contents().VerifyTask(Bg(), done.id);
  ASSERT_TRUE(grown);
  EXPECT_FALSE(grown->ok);
  EXPECT_EQ(grown->message,
            "size 200001 differs from the expected 200000; SHA-256 differs from the one recorded "
            "at completion");
}

// A downloader for links holding "scripted" whose probe answers what the test sets.
class ScriptedProbe final : public core::Downloader {
 public:
  std::function<core::Result<core::ProbeResult>(const core::ProbeRequest&)> answer;
  core::ProbeRequest last;
  bool CanHandle(const core::Task& t) const override {
    return t.url.find("scripted") != std::string::npos;
  }
  std::string Name() const override { return "scripted"; }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::Env&,
                                        const core::ProbeRequest& req) override {
    last = req;
    return answer(req);
  }
  core::Result<core::JobResult> Run(const core::Context&, const core::Job&) override {
    return core::Fail(core::Error::New("not for running"));
  }
};

TEST(Probe, TheTestServerAnswersThroughTheHTTPDownloader) {
  auto server = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->SetRoute({{"path", "/docs/report.pdf"},
                                   {"body", "%PDF-1.4 test"},
                                   {"content_type", "application/pdf"},
                                   {"etag", "\"e1\""}}));
  ProbeRig rig;
  core::ProbeRequest req;
  req.url = (*server)->Url("/docs/report.pdf");
  auto r = rig.e->Tasks().Probe(Bg(), req);
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_EQ(r->kind, core::Kind::kHTTP);
  EXPECT_EQ(r->name, "report.pdf");
  EXPECT_EQ(r->size, 13);
  EXPECT_EQ(r->etag, "\"e1\"");
  EXPECT_EQ(r->category, "documents");
  EXPECT_TRUE(r->duplicate_of.empty());

  core::AddRequest add;
  add.url = req.url;
  add.start = false;
  auto existing = rig.e->Tasks().AddTask(Bg(), add);
  ASSERT_TRUE(existing) << core::ErrorText(existing);
  auto again = rig.e->Tasks().Probe(Bg(), req);
  ASSERT_TRUE(again) << core::ErrorText(again);
  EXPECT_EQ(again->duplicate_of, existing->id);
  EXPECT_EQ(std::count(again->warnings.begin(), again->warnings.end(), "duplicate_url"), 1);

  core::ProbeRequest missing;
  missing.url = (*server)->Url("/nothing-here");
  auto gone = rig.e->Tasks().Probe(Bg(), missing);
  ASSERT_FALSE(gone);
  EXPECT_NE(core::AsTaskError(gone.error()), nullptr) << gone.error().Message();
}

TEST(Probe, RequestsAndAnswersAreCleaned) {
  ProbeRig rig;
  auto downloader = std::make_shared<ScriptedProbe>();
  rig.e->Hooks().RegisterDownloader(downloader);
  core::AddRequest add;
  add.url = "http://127.0.0.1:9/scripted/taken.iso";
  add.start = false;
  auto existing = rig.e->Tasks().AddTask(Bg(), add);
  ASSERT_TRUE(existing);

  struct Row {
    const char* name;
    std::function<void(core::ProbeRequest&)> set;
    std::function<core::Result<core::ProbeResult>(const core::ProbeRequest&)> answer;
    std::function<void(const core::Result<core::ProbeResult>&)> check;
  } rows[] = {
      {"a name of download takes the URL's",
       [](auto& r) { r.url = "http://127.0.0.1:9/scripted/movie.mkv"; },
       [](auto&) { return core::ProbeResult{.name = "  "}; },
       [](const auto& r) {
         ASSERT_TRUE(r) << core::ErrorText(r);
         EXPECT_EQ(r->name, "movie.mkv");
         EXPECT_EQ(r->category, "video");
         EXPECT_EQ(r->kind, core::Kind::kHTTP);
         EXPECT_EQ(r->url, "http://127.0.0.1:9/scripted/movie.mkv");
       }},
      {"one duplicate warning",
       [](auto& r) { r.url = "http://127.0.0.1:9/scripted/taken.iso"; },
       [](auto&) { return core::ProbeResult{.name = "download", .warnings = {"duplicate_url"}}; },
       [&](const auto& r) {
         ASSERT_TRUE(r) << core::ErrorText(r);
         EXPECT_EQ(r->warnings, (std::vector<std::string>{"duplicate_url"}));
         EXPECT_EQ(r->duplicate_of, existing->id);
         EXPECT_EQ(r->name, "taken.iso");
       }},
      {"passwords removed",
       [](auto& r) { r.url = "http://127.0.0.1:9/scripted/a"; },
       [](auto&) {
         return core::ProbeResult{.final_url = "http://u:pw1@127.0.0.1:9/final",
                                  .name = "a",
                                  .mirrors = {"http://u:pw2@127.0.0.1:9/m"},
                                  .meta = {{"source", "http://u:pw3@127.0.0.1:9/s"}}};
       },
       [](const auto& r) {
         ASSERT_TRUE(r) << core::ErrorText(r);
         std::string all = r->final_url + r->mirrors[0] + r->meta.at("source");
         EXPECT_EQ(all.find("pw"), std::string::npos) << all;
       }},
      {"a document over 16 MiB", [](auto& r) { r.metalink_file.assign(17 << 20, 'm'); },
       [](auto&) { return core::ProbeResult{}; },
       [](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(FieldAndMessage(r.error()),
                   std::make_pair(std::string("torrentFile"),
                                  std::string("larger than 16777216 bytes")));
       }},
      {"a bad URL", [](auto& r) { r.url = "gopher://127.0.0.1/x"; },
       [](auto&) { return core::ProbeResult{}; },
       [](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(FieldAndMessage(r.error()).first, "url");
       }},
      {"bad headers", [](auto& r) {
         r.url = "http://127.0.0.1:9/scripted/h";
         r.headers = {{"Bad Name", "v"}};
       },
       [](auto&) { return core::ProbeResult{}; },
       [](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(FieldAndMessage(r.error()).first.substr(0, 7), "headers");
       }},
      {"no downloader", [](auto& r) { r.url = "ftp://127.0.0.1:9/x"; },
       [](auto&) { return core::ProbeResult{}; },
       [](const auto& r) {
         ASSERT_FALSE(r);
         auto te = core::AsTaskError(r.error());
         ASSERT_NE(te, nullptr);
         EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
         EXPECT_EQ(te->op, "probe");
         EXPECT_EQ(te->message, "no downloader handles this URL (kind ftp)");
       }},
      {"a panic", [](auto& r) { r.url = "http://127.0.0.1:9/scripted/p"; },
       [](auto&) -> core::Result<core::ProbeResult> { throw std::runtime_error("boom"); },
       [](const auto& r) {
         ASSERT_FALSE(r);
         auto te = core::AsTaskError(r.error());
         ASSERT_NE(te, nullptr);
         EXPECT_EQ(te->kind, core::ErrorKind::kInternal);
         EXPECT_EQ(te->message, "panic: boom");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::ProbeRequest req;
    row.set(req);
    downloader->answer = row.answer;
    row.check(rig.e->Tasks().Probe(Bg(), req));
  }
  // Secret headers still reach the downloader.
  core::ProbeRequest with_auth;
  with_auth.url = "http://127.0.0.1:9/scripted/auth";
  with_auth.headers = {{"authorization", "Bearer t"}, {"x-trace", "1"}};
  downloader->answer = [](auto&) { return core::ProbeResult{.name = "auth"}; };
  ASSERT_TRUE(rig.e->Tasks().Probe(Bg(), with_auth));
  EXPECT_EQ(downloader->last.headers,
            (core::StringMap{{"Authorization", "Bearer t"}, {"X-Trace", "1"}}));
  ASSERT_TRUE(rig.e->Close());
  EXPECT_TRUE(core::Is(rig.e->Tasks().Probe(Bg(), with_auth).error(), core::ErrClosed));
}

}  // namespace
}  // namespace dovrik::engine
