#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "engine/completion_testing.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;

core::AddRequest Req(std::string url) {
  core::AddRequest r;
  r.url = std::move(url);
  return r;
}

// A started engine over a real store, with downloads going to the home's folder.
struct Added {
  EngineHome home;
  std::unique_ptr<Engine> e;
  explicit Added(bool cipher = true) {
    home.OpenStore(cipher);
    // Added tasks wait in a stopped queue: these tests look at them as added, not as run.
    home.StopMainQueue();
    e = home.NewEngine();
    EXPECT_TRUE(e->Start(core::Context::Background()));
  }
  ~Added() { (void)e->Close(); }
};

TEST(AddTask, RefusedRequestsNameTheFieldAndTheReason) {
  Added a;
  core::Task existing;
  struct Row {
    const char* name;
    std::function<void(core::AddRequest&)> set;
    const char* field;
    std::string message;
  } rows[] = {
      {"no url", [](auto& r) { r.url = " "; }, "url", "URL is empty"},
      {"scheme", [](auto& r) { r.url = "gopher://127.0.0.1/x"; }, "url",
       "scheme \"gopher\" is not allowed"},
      {"two documents", [](auto& r) { r.torrent_file = {1}; r.metalink_file = {1}; }, "torrentFile",
       "provide either a torrent file or a metalink file"},
      {"big torrent", [](auto& r) { r.torrent_file.assign(16 * 1024 * 1024 + 1, 'd'); },
       "torrentFile", "larger than 16777216 bytes"},
      {"big metalink", [](auto& r) { r.metalink_file.assign(16 * 1024 * 1024 + 1, 'd'); },
       "metalinkFile", "larger than 16777216 bytes"},
      {"mirror", [](auto& r) { r.mirrors = {"https://127.0.0.1/m", "bad url"}; }, "mirrors[1]",
       "URL contains spaces or control characters"},
      {"priority", [](auto& r) { r.priority = 4; }, "priority", "must be between 0 and 3"},
      {"negative priority", [](auto& r) { r.priority = -1; }, "priority",
       "must be between 0 and 3"},
      {"relative dir", [](auto& r) { r.dir = "downloads"; }, "dir", "must be an absolute path"},
      {"category", [](auto& r) { r.category = std::string(65, 'c'); }, "category",
       "longer than 64 bytes"},
      {"source", [](auto& r) { r.source = std::string(129, 's'); }, "source",
       "longer than 128 bytes"},
      {"mime", [](auto& r) { r.mime_type = "text/\x01"; }, "mimeType",
       "control characters are not allowed"},
      {"own dependency is fine, unknown is not", [](auto& r) { r.depends_on = {"nosuchtask"}; },
       "dependsOn", "unknown task nosuchtask"},
      {"header", [](auto& r) { r.headers = {{"X-A", "a\rb"}}; }, "headers",
       "invalid value for header X-A"},
      {"cookies", [](auto& r) { r.cookies = "a=b\nc=d"; }, "cookies", "invalid cookie header"},
      {"dedupe", [](auto& r) { r.dedupe = "maybe"; }, "dedupe", "must be skip, ask or allow"},
      {"options", [](auto& r) { r.options.connections = 99; }, "options.connections",
       "must be between 0 and 64"},
      {"cookies policy", [](auto& r) { r.cookies_policy = "x"; }, "cookiesPolicy",
       "must be fallback, always or never"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::AddRequest r = Req("https://127.0.0.1/file.bin");
    row.set(r);
    auto got = a.e->Tasks().AddTask(core::Context::Background(), r);
    ASSERT_FALSE(got);
    EXPECT_EQ(FieldAndMessage(got.error()),
              std::make_pair(std::string(row.field), row.message));
  }
  // Nothing refused reached the store, the live table or the torrents folder.
  EXPECT_EQ(a.e->LiveCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(a.home.paths.data + "/torrents") &&
               !std::filesystem::is_empty(a.home.paths.data + "/torrents"));

  auto q = a.e->Tasks().AddTask(core::Context::Background(), [] {
    auto r = Req("https://127.0.0.1/q.bin");
    r.queue_id = "nope";
    return r;
  }());
  ASSERT_FALSE(q);
  EXPECT_TRUE(core::Is(q.error(), core::ErrQueueNotFound));
  EXPECT_EQ(q.error().Message(), "queue not found: nope");
}

TEST(AddTask, TaskAsStoredAndPublished) {
  Added a;
  auto sub = a.e->Status().Events().Subscribe(16);
  core::AddRequest r = Req("HTTPS://127.0.0.1/dir/Report%20Q1.pdf");
  r.tags = {"Work", "work", " home "};
  r.mime_type = "application/pdf";
  r.size = 1234;
  r.headers = {{"x-trace", "1"}, {"Authorization", "Bearer s3cret"}, {"Range", "bytes=5-"}};
  auto t = a.e->Tasks().AddTask(core::Context::Background(), r);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->id.size(), 20u);
  EXPECT_EQ(t->url, "https://127.0.0.1/dir/Report%20Q1.pdf");
  EXPECT_EQ(t->kind, core::Kind::kHTTP);
  EXPECT_EQ(t->name, "Report Q1.pdf");
  EXPECT_EQ(t->dir, a.home.settings->Get().downloads.default_dir);
  EXPECT_EQ(t->queue_id, "main");
  EXPECT_EQ(t->priority, 1);
  EXPECT_EQ(t->source, "api");
  EXPECT_EQ(t->size, 1234);
  EXPECT_EQ(t->eta, -1);
  EXPECT_EQ(t->status, core::Status::kQueued);
  EXPECT_EQ(t->tags, (std::vector<std::string>{"Work", "home"}));
  EXPECT_EQ(t->meta.at("contentType"), "application/pdf");
  EXPECT_EQ(t->options.headers, (core::StringMap{{"X-Trace", "1"}}));
  EXPECT_TRUE(t->has_secrets);
  EXPECT_EQ(t->secrets, nullptr);

  auto stored = a.home.store->Tasks().GetTask(core::Context::Background(), t->id);
  ASSERT_TRUE(stored);
  ASSERT_NE(stored->secrets, nullptr);
  EXPECT_EQ(stored->secrets->headers.at("Authorization"), "Bearer s3cret");

  auto ev = sub.events->ReceiveFor(core::Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, core::kEventTaskAdded);
  EXPECT_EQ((*ev)->task_id, t->id);
  ASSERT_TRUE((*ev)->task);
  EXPECT_EQ((*ev)->task->secrets, nullptr);
  EXPECT_EQ(core::DumpJson(core::ToJson(*(*ev)->task)).find("s3cret"), std::string::npos);
  EXPECT_NE(T::Live(*a.e, t->id), nullptr);
}

// A change that finds the new task in the store before it is live waits for the live entry. Were
// it to load an entry of its own, the add would replace that one and the change would be lost.
TEST(AddTask, ChangeBetweenStoreAndLiveIsKept) {
  Added a;
  core::TaskID id;
  std::thread changer;
  std::atomic<bool> changed = false;
  CompletionTesting::SetStageHook(*a.e, [&](std::string_view point) {
    if (point != kStageAddStored) return;
    auto page = a.home.store->Tasks().ListTasks(Bg(), core::TaskFilter{});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->tasks.size(), 1u);
    id = page->tasks[0].id;
    changer = std::thread([&] {
      core::TaskPatch patch;
      patch.tags = std::vector<std::string>{"later"};
      auto r = a.e->Tasks().UpdateTask(Bg(), id, patch);
      EXPECT_TRUE(r) << r.error().Message();
      changed = true;
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return changed || T::LockWaiters(*a.e, id) > 0; },
                                       std::chrono::seconds(60)));
  });
  auto t = a.e->Tasks().AddTask(Bg(), Req("https://127.0.0.1/file.bin"));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE(changer.joinable());
  changer.join();
  ASSERT_EQ(t->id, id);
  EXPECT_EQ(a.e->Tasks().GetTask(id)->tags, std::vector<std::string>{"later"});
  auto stored = a.home.store->Tasks().GetTask(Bg(), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tags, std::vector<std::string>{"later"});
}

TEST(AddTask, URLPasswordsAreSealedNeverInTheTask) {
  Added a;
  core::AddRequest r = Req("https://alice:pa55word@127.0.0.1/f.iso");
  r.mirrors = {"https://alice:other@127.0.0.1/f.iso", "https://bob:m1rr0r@mirror.test/f.iso"};
  r.referer = "https://carol:refpass@127.0.0.1/page";
  auto t = a.e->Tasks().AddTask(core::Context::Background(), r);
  ASSERT_TRUE(t) << t.error().Message();
  std::string json = core::DumpJson(core::ToJson(*t));
  for (const char* secret : {"pa55word", "m1rr0r", "refpass", "other"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(t->has_secrets);
  // The mirror that differed only by its password is gone.
  EXPECT_EQ(t->mirrors, std::vector<std::string>{"https://bob@mirror.test/f.iso"});

  auto stored = a.home.store->Tasks().GetTask(core::Context::Background(), t->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->url, "https://alice@127.0.0.1/f.iso");
  EXPECT_EQ(core::DumpJson(core::ToJson(*stored)).find("pa55word"), std::string::npos);
  ASSERT_NE(stored->secrets, nullptr);
  EXPECT_EQ(stored->secrets->url_passwords.at("https://alice@127.0.0.1/f.iso"), "pa55word");
  EXPECT_EQ(stored->secrets->url_passwords.at("https://bob@mirror.test/f.iso"), "m1rr0r");
  EXPECT_EQ(stored->referer, "https://carol@127.0.0.1/page");
}

TEST(AddTask, WithoutCipherTheTaskIsSavedWithAWarning) {
  Added a(/*cipher=*/false);
  auto r = Req("https://127.0.0.1/f");
  r.cookies = "sid=1";
  auto t = a.e->Tasks().AddTask(core::Context::Background(), r);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->warnings, std::vector<std::string>{"secrets_not_stored"});
  EXPECT_TRUE(a.home.store->Tasks().GetTask(core::Context::Background(), t->id));
}

TEST(AddTask, DuplicatePolicies) {
  struct Row {
    const char* name;
    std::string setting, dedupe;
    bool refused;
  } rows[] = {
      {"skip by request", "allow", "skip", true},
      {"skip by setting", "skip", "", true},
      {"ask", "skip", "ask", false},
      {"allow", "skip", "allow", false},
      {"empty setting", "", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Added a;
    T::UpdateSettings(*a.e, *a.home.settings,
                      [&](core::Settings& s) { s.downloads.duplicate_policy = row.setting; });
    auto first =
        a.e->Tasks().AddTask(core::Context::Background(), Req("https://127.0.0.1/same.bin"));
    ASSERT_TRUE(first);
    auto r = Req("https://127.0.0.1/same.bin?utm_source=x");  // the same once normalised
    r.dedupe = row.dedupe;
    auto second = a.e->Tasks().AddTask(core::Context::Background(), r);
    if (row.refused) {
      ASSERT_FALSE(second);
      EXPECT_TRUE(core::Is(second.error(), core::ErrDuplicate));
      EXPECT_EQ(second.error().Message(), "duplicate: existingId=" + first->id);
      auto d = core::As<DuplicateError>(second.error());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->existing, first->id);
    } else {
      ASSERT_TRUE(second) << second.error().Message();
      EXPECT_EQ(second->warnings, std::vector<std::string>{"duplicate_url"});
    }
  }
}

TEST(AddTask, FailedTasksAreNoDuplicatesAndPreparerURLsAreCheckedAgain) {
  Added a;
  auto first = a.e->Tasks().AddTask(core::Context::Background(), Req("https://127.0.0.1/f.bin"));
  ASSERT_TRUE(first);
  // Failed in memory, while the store still says queued.
  auto entry = T::Live(*a.e, first->id);
  T::WithLock(*a.e, [&] { entry->t->status = core::Status::kFailed; });
  auto r = Req("https://127.0.0.1/f.bin");
  r.dedupe = "skip";
  auto again = a.e->Tasks().AddTask(core::Context::Background(), r);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->warnings.empty());

  // A preparer that rewrites the URL onto a known one is caught by the second check.
  a.e->Hooks().AddPreparer(std::make_shared<FnPreparer>("rewrite", 100, [&](core::Task& t, auto*) {
    t.url = "https://127.0.0.1/f.bin";
    return core::Result<void>();
  }));
  auto other = Req("https://127.0.0.1/elsewhere.bin");
  other.dedupe = "skip";
  auto dup = a.e->Tasks().AddTask(core::Context::Background(), other);
  ASSERT_FALSE(dup);
  EXPECT_EQ(core::As<DuplicateError>(dup.error())->existing, again->id);
}

TEST(AddTask, PreparerErrorsAndDocumentCopies) {
  struct Row {
    const char* name;
    std::function<core::Result<void>()> outcome;
    std::string want;  // the error's text; empty: added
    bool warned;
  } rows[] = {
      {"forbidden unchanged",
       [] { return core::Result<void>(core::Fail(core::Annotate(core::ErrForbidden, "rule"))); },
       "forbidden: rule", false},
      {"not available is a warning",
       [] { return core::Result<void>(core::Fail(core::ErrFeatureNotAvailable)); }, "", true},
      {"validation unchanged",
       [] { return core::Result<void>(core::Fail(core::InvalidError("dir", "bad folder"))); },
       "dir: bad folder", false},
      {"other wrapped",
       [] { return core::Result<void>(core::Fail(core::Error::New("database locked"))); },
       "preparer p: database locked", false},
      {"panic", []() -> core::Result<void> { throw std::runtime_error("boom"); },
       "preparer p: internal: panic: boom", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Added a;
    bool later_ran = false;
    a.e->Hooks().AddPreparer(std::make_shared<FnPreparer>("p", 100, [&](core::Task&, auto*) {
      return row.outcome();
    }));
    a.e->Hooks().AddPreparer(std::make_shared<FnPreparer>("later", 200, [&](core::Task&, auto*) {
      later_ran = true;
      return core::Result<void>();
    }));
    core::AddRequest r;
    r.torrent_file = {'d', '8', ':', 'e'};
    auto t = a.e->Tasks().AddTask(core::Context::Background(), r);
    std::string folder = a.home.paths.data + "/torrents";
    if (row.want.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_TRUE(later_ran);
      EXPECT_EQ(t->kind, core::Kind::kTorrent);
      EXPECT_EQ(t->url, "");
      EXPECT_EQ(t->name, "download");
      EXPECT_EQ(t->warnings, std::vector<std::string>{"hook_unavailable"});
      EXPECT_EQ(a.home.LogCount("preparer not available"), 1u);
      std::string copy = t->meta.at("torrentFile");
      EXPECT_EQ(copy, folder + "/" + t->id + ".torrent");
      struct stat st{};
      ASSERT_EQ(::stat(copy.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), row.want);
      EXPECT_FALSE(later_ran);
      EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
    }
  }
}

TEST(AddTask, PreparersCannotSetReservedKeys) {
  Added a;
  a.e->Hooks().AddPreparer(std::make_shared<FnPreparer>("sneaky", 100, [](core::Task& t, auto*) {
    t.meta["engine.tempDir"] = "/";
    t.meta["engine.nameLocked"] = "1";
    t.meta["organize.category"] = "docs";
    return core::Result<void>();
  }));
  auto t = a.e->Tasks().AddTask(core::Context::Background(), Req("https://127.0.0.1/a.txt"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(t->meta.contains("engine.tempDir"));
  EXPECT_FALSE(t->meta.contains("engine.nameLocked"));
  EXPECT_EQ(t->meta.at("organize.category"), "docs");

  auto named = Req("https://127.0.0.1/b.txt");
  named.name = "chosen.txt";
  auto n = a.e->Tasks().AddTask(core::Context::Background(), named);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->meta.at("engine.nameLocked"), "1");  // the engine's own stays
}

TEST(AddTask, InitialStatus) {
  Added a;
  auto paused_dep = Req("https://127.0.0.1/dep.bin");
  paused_dep.start = false;
  auto dep = a.e->Tasks().AddTask(core::Context::Background(), paused_dep);
  ASSERT_TRUE(dep);
  EXPECT_EQ(dep->status, core::Status::kPaused);

  auto waits = Req("https://127.0.0.1/w.bin");
  waits.depends_on = {dep->id};
  auto w = a.e->Tasks().AddTask(core::Context::Background(), waits);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->status, core::Status::kWaiting);
  EXPECT_EQ(w->wait_reason, core::WaitReason::kDependencies);

  auto later = waits;
  later.url = "https://127.0.0.1/s.bin";
  later.scheduled_at = a.home.clock.Now() + std::chrono::hours(1);
  auto s = a.e->Tasks().AddTask(core::Context::Background(), later);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, core::Status::kScheduled);

  // A completed dependency lets the task queue.
  auto dep_entry = T::Live(*a.e, dep->id);
  T::WithLock(*a.e, [&] { dep_entry->t->status = core::Status::kCompleted; });
  waits.url = "https://127.0.0.1/w2.bin";
  auto q = a.e->Tasks().AddTask(core::Context::Background(), waits);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, core::Status::kQueued);
}

TEST(AddTask, RefererKeptPrivateWhenAskedAndClosedEngineRefuses) {
  Added a;
  T::UpdateSettings(*a.e, *a.home.settings,
                    [](core::Settings& s) { s.privacy.store_referer = false; });
  auto r = Req("https://127.0.0.1/r.bin");
  r.referer = "https://127.0.0.1/from";
  r.page_url = "https://127.0.0.1/page";
  auto t = a.e->Tasks().AddTask(core::Context::Background(), r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->referer, "");
  EXPECT_EQ(t->page_url, "");
  auto stored = a.home.store->Tasks().GetTask(core::Context::Background(), t->id);
  EXPECT_EQ(stored->secrets->headers.at("Referer"), "https://127.0.0.1/from");

  ASSERT_TRUE(a.e->Close());
  auto closed =
      a.e->Tasks().AddTask(core::Context::Background(), Req("https://127.0.0.1/late.bin"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(core::Is(closed.error(), core::ErrClosed));
}

}  // namespace
}  // namespace dovrik::engine
