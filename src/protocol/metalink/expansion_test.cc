// The group expansion against a real engine (SQLite store, settings manager, the engine's batch
// add with every preparer), and the add requests of further files on their own.
#include <gtest/gtest.h>

#include "core/events.h"
#include "core/json.h"
#include "core/meta_keys.h"
#include "engine/engine_testing.h"
#include "netx/factory.h"
#include "netx/own_machine.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/metalink/internal/metalink_testing.h"
#include "protocol/metalink/internal/preparer.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"
#include "support/wait.h"

namespace dovrik::metalink {
namespace {

using engine::EngineHome;
using testing::Doc4;
using testing::FileElem;

// An engine over a private home whose Env has a real client factory, with a metalink preparer.
struct Rig {
  explicit Rig(bool run_tasks, core::Duration parent_wait = {}) {
    // Tests that only look at what was added stop the main queue here, before the engine is built.
    // auto_start below is on either way, so the queue alone decides whether a task runs.
    if (!run_tasks) home.StopMainQueue();
    EXPECT_TRUE(home.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.network.proxy.mode = "none";
      s.downloads.auto_start = true;
      return {};
    }));
    // Captures the manager as a raw pointer, so home must outlive the engine and the client
    // factory. Each call copies the current settings into a fresh snapshot, so a later Update is
    // seen by the next call.
    auto settings = [m = home.settings.get()] {
      return std::make_shared<const core::Settings>(m->Get());
    };
    core::Env env{.data_dir = home.paths.data, .version = "test"};
    env.settings = settings;
    env.http = netx::NewFactory(
        {.settings = settings, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    e = home.NewEngine({.env = env});
    // Built after the engine, because it adds tasks and publishes events through it by raw
    // pointer. Starting is left to the test, which can register more preparers first.
    preparer = std::make_shared<Preparer>(PreparerOptions{.env = env,
                                                          .manager = e.get(),
                                                          .events = &e->Status().Events(),
                                                          .logger = home.logger,
                                                          .parent_wait = parent_wait});
    e->Hooks().AddPreparer(preparer);
  }
  // The preparer closes first: a running expansion still adds through the engine. Some tests have
  // closed one or both already, so the results are dropped.
  ~Rig() {
    (void)preparer->Close();
    (void)e->Close();
  }
  core::Result<void> Start() { return e->Start(engine::Bg()); }

  std::vector<core::Task> GroupTasks(const std::string& group) {
    core::TaskFilter f;
    f.group_id = group;
    // Far above the largest document used here (2501 files), so one page holds a whole group. A
    // failed listing returns an empty vector, which a polling caller takes as not there yet.
    f.limit = 100000;
    auto page = e->Tasks().ListTasks(f);
    return page ? page->tasks : std::vector<core::Task>{};
  }
  // Waits until the log holds n lines with text. Thousands of sanitized adds on a loaded
  // machine take more than a minute.
  bool WaitLog(std::string_view text, size_t n) {
    return testsupport::WaitUntil([&] { return home.LogCount(text) >= n; },
                                  std::chrono::minutes(5));
  }
  std::vector<std::string> LogLines(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& l : home.writer->Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Order matters: members are destroyed in reverse, so the engine goes before the home whose
  // settings, store and logger it uses.
  EngineHome home;
  std::unique_ptr<engine::Engine> e;
  std::shared_ptr<Preparer> preparer;
};

core::Bytes AsBytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

std::string ManyFiles(size_t n, std::string_view host = "files.example") {
  std::string body;
  for (size_t i = 0; i < n; ++i) {
    body += FileElem(fmt::format("part-{:05}.bin", i),
                     {fmt::format("http://{}/set/part-{:05}.bin", host, i)});
  }
  return Doc4(body);
}

// A later preparer that refuses the adds it is told to.
class Refuser final : public core::Preparer {
 public:
  explicit Refuser(std::function<bool(const core::Task&)> refuse) : refuse_(std::move(refuse)) {}
  std::string Name() const override { return "refuser"; }
  // Places it behind the metalink preparer, so refuse_ can already see the name and the "metalink"
  // meta entry which that one gives the parent.
  int Order() const override { return 200; }
  core::Result<void> Prepare(const core::Context&, core::Task& t,
                             const core::AddRequest*) override {
    if (refuse_(t)) return core::Fail(core::InvalidError("url", "refused by the test"));
    return {};
  }

 private:
  std::function<bool(const core::Task&)> refuse_;
};

TEST(MetalinkExpansion, ReleaseDocumentDownloadsIntoOneGroupVerified) {
  platform::ScopedTempDir root("dovrik-metalink-www");
  std::string files;
  for (int i = 0; i < 3; ++i) {
    // Sizes are 300000, 600000 and 900000 bytes with seeds 40, 41 and 42. The hash in the document
    // is computed from the same seed and size, so it matches what the server sends.
    const int64_t size = (i + 1) * 300'000;
    ASSERT_TRUE(
        testsupport::WriteGeneratedFile(root.Path(fmt::format("f{}.bin", i)), 40 + i, size));
    files += fmt::format(
        "<file name=\"release/f{}.bin\"><size>{}</size><hash type=\"sha-256\">{}</hash>"
        "<url>URL/f{}.bin</url></file>",
        i, size, testsupport::GeneratedSHA256(40 + i, 0, size), i);
  }
  auto nginx = testsupport::Nginx::Start({.root = root.Path()});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  std::string doc = Doc4(files);
  // The server's address is known only once it runs, so the document is filled in afterwards. Only
  // the three letters are replaced and the slash stays: URL/f0.bin becomes the base address
  // followed by /f0.bin.
  for (size_t at; (at = doc.find("URL/")) != std::string::npos;) {
    doc.replace(at, 3, (*nginx)->Url(""));
  }
  // The temporary stream is closed at the end of this statement, so the document is complete on
  // disk before the add fetches it.
  std::ofstream(root.Path("release.meta4")) << doc;

  Rig rig(true);
  ASSERT_TRUE(rig.Start());
  core::AddRequest req;
  req.url = (*nginx)->Url("/release.meta4");
  auto parent = rig.e->Tasks().AddTask(engine::Bg(), req);
  ASSERT_TRUE(parent) << parent.error().Message();
  // AddTask returns with the document already resolved: the task is the first file, with its name
  // and checksum, and only its meta remembers the document's address.
  EXPECT_EQ(parent->name, "f0.bin");
  EXPECT_EQ(parent->kind, core::Kind::kHTTP);
  EXPECT_EQ(parent->meta.at("metalinkUrl"), req.url);
  ASSERT_TRUE(parent->options.checksum);
  EXPECT_EQ(parent->options.checksum->algo, "sha256");

  std::string group;
  // The group is made by the expansion, after AddTask has returned, so its id is polled from the
  // parent. Three tasks are the parent plus the two further files.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto t = rig.e->Tasks().GetTask(parent->id);
        if (t) group = t->group_id;
        return !group.empty() && rig.GroupTasks(group).size() == 3;
      },
      std::chrono::seconds(60)));
  auto groups = rig.e->Queues().ListGroups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  // The document's name without its suffix and the folder its files share both give this name.
  EXPECT_EQ((*groups)[0].name, "release");
  // The expansion is over once its tag is gone; the parent, which may have finished first, then
  // settles in its group.
  ASSERT_TRUE(rig.WaitLog("metalink files added", 1));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto p = rig.e->Tasks().GetTask(parent->id);
        return p && p->tags.empty();
      },
      std::chrono::seconds(30)));
  // Each task as the engine holds it, until every one has finished.
  std::vector<core::Task> done;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        // Each poll starts afresh, or tasks gathered by an earlier, incomplete pass would be
        // counted twice. A failed task counts as finished too, so the checks below can show its
        // error instead of a bare timeout.
        done.clear();
        for (const auto& listed : rig.GroupTasks(group)) {
          auto t = rig.e->Tasks().GetTask(listed.id);
          if (!t || (t->status != core::Status::kCompleted && t->status != core::Status::kFailed)) {
            return false;
          }
          done.push_back(*t);
        }
        return done.size() == 3;
      },
      std::chrono::seconds(120)));
  for (const auto& t : done) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(t.status, core::Status::kCompleted) << core::ErrorText(t.error);
    ASSERT_TRUE(t.options.checksum);
    ASSERT_EQ(t.files.size(), 1u);
    EXPECT_EQ(*testsupport::FileSHA256(t.files[0]), t.options.checksum->value);
    // The folder part of release/f0.bin ends up as a directory on disk, not in the file name.
    EXPECT_EQ(std::filesystem::path(t.files[0]).parent_path().filename(), "release");
    EXPECT_TRUE(t.tags.empty());
  }
}

TEST(MetalinkExpansion, SlicesOfAThousandIntoTheGroupOfTheFirst) {
  Rig rig(false);
  ASSERT_TRUE(rig.Start());
  core::AddRequest req;
  // One file becomes the parent and 2500 remain, which makes slices of 1000, 1000 and 500, with
  // one log line each.
  req.metalink_file = AsBytes(ManyFiles(2'501));
  req.name = "x.metalink.meta4";
  req.dir = rig.home.tmp.Path("explicit");
  auto parent = rig.e->Tasks().AddTask(engine::Bg(), req);
  ASSERT_TRUE(parent) << parent.error().Message();
  ASSERT_TRUE(rig.WaitLog("metalink files added", 3));
  auto lines = rig.LogLines("metalink files added");
  ASSERT_EQ(lines.size(), 3u);
  const char* added[] = {"\"added\":1000", "\"added\":1000", "\"added\":500"};
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(lines[i].find(added[i]), std::string::npos) << lines[i];
  auto t = rig.e->Tasks().GetTask(parent->id);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->group_id.empty());
  auto tasks = rig.GroupTasks(t->group_id);
  EXPECT_EQ(tasks.size(), 2'501u);
  auto groups = rig.e->Queues().ListGroups();
  // A single group shows that the later slices join the one made for the first.
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].name, "x");
  // The names hold no folder part, so each task, the parent included, has exactly the directory of
  // the request.
  for (const auto& task : tasks) {
    ASSERT_EQ(task.dir, req.dir) << task.name;
  }
  // Nothing failed: the tag the expansion set while it ran is gone again.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto p = rig.e->Tasks().GetTask(parent->id);
        return p && p->tags.empty();
      },
      std::chrono::seconds(30)));
}

TEST(MetalinkExpansion, RefusedItemsTagTheParentOnceAndDuplicatesDoNot) {
  Rig rig(false);
  // With 1600 files the first slice holds parts 1 to 1000 and the second 1001 to 1599, so one
  // refusal falls into each. The single warning must therefore count over all slices: failed is 2.
  rig.e->Hooks().AddPreparer(std::make_shared<Refuser>([](const core::Task& t) {
    return t.name == "part-00500.bin" || t.name == "part-01500.bin";
  }));
  ASSERT_TRUE(rig.Start());
  core::AddRequest req;
  req.metalink_file = AsBytes(ManyFiles(1'600));
  auto parent = rig.e->Tasks().AddTask(engine::Bg(), req);
  ASSERT_TRUE(parent) << parent.error().Message();
  ASSERT_TRUE(rig.WaitLog("some files of the metalink could not be added", 1));
  auto warn = rig.LogLines("some files of the metalink could not be added");
  EXPECT_NE(warn[0].find("\"failed\":2"), std::string::npos) << warn[0];
  auto t = rig.e->Tasks().GetTask(parent->id);
  ASSERT_TRUE(t);
  // Comparing the whole list also proves that the tag is there once, although two slices had a
  // refusal.
  EXPECT_EQ(t->tags, (std::vector<std::string>{std::string(kIncompleteTag)}));

  // The same files again, all but the first already there: only skipped duplicates, no tag.
  core::AddRequest again;
  // fresh.bin is new, so the parent itself can be added. p1.bin has another name than the task
  // already listed, but the same URL, and that is what makes it a duplicate.
  again.metalink_file =
      AsBytes(Doc4(FileElem("fresh.bin", {"http://files.example/fresh.bin"}) +
                   FileElem("p1.bin", {"http://files.example/set/part-00001.bin"})));
  auto second = rig.e->Tasks().AddTask(engine::Bg(), again);
  ASSERT_TRUE(second) << second.error().Message();
  // The first document wrote two of these lines, one per slice; the third belongs to this one and
  // is written although its only further file was skipped.
  ASSERT_TRUE(rig.WaitLog("metalink files added", 3));
  auto lines = rig.LogLines("metalink files added");
  EXPECT_NE(lines.back().find("\"skipped\":1"), std::string::npos) << lines.back();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto p = rig.e->Tasks().GetTask(second->id);
        return p && p->tags.empty();
      },
      std::chrono::seconds(30)));
}

// What became of every further file is told once, by name: added, already listed, refused.
TEST(MetalinkExpansion, TheOutcomeOfTheFurtherFilesIsOneEvent) {
  // Of four files, part 0 becomes the parent, part 1 is added, part 2 is refused and part 3 is
  // already listed: one file for each outcome.
  Rig rig(false);
  rig.e->Hooks().AddPreparer(std::make_shared<Refuser>(
      [](const core::Task& t) { return t.name == "part-00002.bin"; }));
  ASSERT_TRUE(rig.Start());
  core::AddRequest listed;
  listed.url = "http://files.example/set/part-00003.bin";
  auto held = rig.e->Tasks().AddTask(engine::Bg(), listed);
  ASSERT_TRUE(held) << held.error().Message();
  // Subscribed before the add, since the expansion may publish its event before AddTask has
  // returned to the test.
  core::Subscription sub = rig.e->Status().Events().Subscribe(0);
  core::AddRequest req;
  req.metalink_file = AsBytes(ManyFiles(4));
  auto parent = rig.e->Tasks().AddTask(engine::Bg(), req);
  ASSERT_TRUE(parent) << parent.error().Message();
  // Counts all files of the document, the parent's own included, while the event below covers just
  // the other three.
  EXPECT_EQ(parent->meta[core::meta::kMetalinkFiles], "4");
  // Bounds the loop below: once the time is up Receive yields nothing, told stays empty and the
  // assertion after the loop reports the missing event.
  auto bound = core::WithTimeout(core::Context::Background(), std::chrono::minutes(2));
  std::optional<core::MetalinkFiles> told;
  while (auto ev = sub.events->Receive(bound.first)) {
    if ((*ev)->type != core::kEventMetalinkFiles) continue;
    EXPECT_EQ((*ev)->task_id, parent->id);
    ASSERT_TRUE((*ev)->data);
    auto files = core::FromJson<core::MetalinkFiles>(*(*ev)->data);
    ASSERT_TRUE(files) << files.error().Message();
    told = std::move(*files);
    break;
  }
  sub.cancel();
  ASSERT_TRUE(told) << "no metalink.files event";
  ASSERT_EQ(told->tasks.size(), 1u);
  EXPECT_EQ(told->tasks[0].name, "part-00001.bin");
  EXPECT_EQ(told->tasks[0].group_id, told->group_id);
  EXPECT_FALSE(told->group_id.empty());
  ASSERT_EQ(told->skipped.size(), 1u);
  EXPECT_EQ(told->skipped[0].name, "part-00003.bin");
  // A skipped file names the task that already holds its URL, so a client can point to it.
  EXPECT_EQ(told->skipped[0].existing_id, held->id);
  ASSERT_EQ(told->errors.size(), 1u);
  EXPECT_EQ(told->errors[0].name, "part-00002.bin");
  EXPECT_NE(told->errors[0].error.find("refused by the test"), std::string::npos)
      << told->errors[0].error;
}

// The expansion is stopped in its second slice: the parent keeps its tag, in the store too.
TEST(MetalinkExpansion, StoppedMidExpansionLeavesTheParentTagged) {
  // Stops the expansion from inside: it closes the metalink preparer while that one's batch is
  // being prepared. p_ is a raw pointer, so the preparer has to live until the closing thread is
  // done.
  class Stopper final : public core::Preparer {
   public:
    explicit Stopper(metalink::Preparer* p) : p_(p) {}
    ~Stopper() override {
      // Destroying a joinable std::thread would end the process. The thread is missing if the
      // chosen file was never reached.
      if (closer_.joinable()) closer_.join();
    }
    std::string Name() const override { return "stopper"; }
    int Order() const override { return 200; }
    core::Result<void> Prepare(const core::Context& ctx, core::Task& t,
                               const core::AddRequest*) override {
      if (t.name != "part-01200.bin") return {};
      // Close gets its own thread, so this call, itself part of the expansion being closed, can go
      // on to wait for ctx to end. The name occurs once in the document; a second assignment over
      // a joinable thread would end the process.
      closer_ = std::thread([p = p_] { (void)p->Close(); });
      ctx.WaitFor(std::chrono::seconds(60));  // the expansion's own context ends
      return {};
    }

   private:
    metalink::Preparer* p_;
    std::thread closer_;
  };
  std::string id;
  {
    Rig rig(false);
    auto stopper = std::make_shared<Stopper>(rig.preparer.get());
    rig.e->Hooks().AddPreparer(stopper);
    ASSERT_TRUE(rig.Start());
    core::AddRequest req;
    req.metalink_file = AsBytes(ManyFiles(2'501));
    auto parent = rig.e->Tasks().AddTask(engine::Bg(), req);
    ASSERT_TRUE(parent) << parent.error().Message();
    id = parent->id;
    ASSERT_TRUE(rig.WaitLog("metalink files added", 1));
    auto tagged = rig.e->Tasks().GetTask(id);
    ASSERT_TRUE(tagged);
    // The tag is set while the expansion is still under way, not only at its end, which is why a
    // stop leaves it behind.
    EXPECT_EQ(tagged->tags, (std::vector<std::string>{std::string(kIncompleteTag)}));
    (void)rig.preparer->Close();
    stopper.reset();
    core::TaskFilter all;
    all.limit = 100000;
    auto page = rig.e->Tasks().ListTasks(all);
    ASSERT_TRUE(page);
    EXPECT_LT(page->tasks.size(), 2'501u);
    // 1001 is the parent plus the complete first slice. The upper bound above shows that the rest
    // was not added after the stop.
    EXPECT_GE(page->tasks.size(), 1'001u);
    // Files left out by a stop are not refusals, so the warning about failed files must not
    // appear.
    EXPECT_EQ(rig.home.LogCount("some files of the metalink could not be added"), 0u);
    ASSERT_TRUE(rig.e->Close());
    // Read from the home's store after the engine has closed, so the tag seen here is the stored
    // one and not the engine's copy in memory.
    auto stored = rig.home.store->Tasks().GetTask(engine::Bg(), id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->tags, (std::vector<std::string>{std::string(kIncompleteTag)}));
  }
}

TEST(MetalinkExpansion, AParentNeverStoredDropsTheFiles) {
  // The refuser turns down only the parent, by its "metalink" meta entry, after the metalink
  // preparer has handled it. The expansion then waits for a parent that never comes, here for just
  // 100 ms, before it gives up.
  Rig rig(false, std::chrono::milliseconds(100));
  rig.e->Hooks().AddPreparer(
      std::make_shared<Refuser>([](const core::Task& t) { return t.meta.contains("metalink"); }));
  ASSERT_TRUE(rig.Start());
  core::AddRequest req;
  req.metalink_file = AsBytes(ManyFiles(3));
  auto parent = rig.e->Tasks().AddTask(engine::Bg(), req);
  ASSERT_FALSE(parent);
  ASSERT_TRUE(rig.WaitLog("the metalink task was not added: its other files are dropped", 1));
  core::TaskFilter all;
  auto page = rig.e->Tasks().ListTasks(all);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->tasks.empty());
}

TEST(MetalinkExpansion, CloseEndsAWaitingExpansionQuietly) {
  // The same refused parent, but with an hour to wait, so only Close can end the expansion within
  // the test.
  Rig rig(false, std::chrono::hours(1));
  rig.e->Hooks().AddPreparer(
      std::make_shared<Refuser>([](const core::Task& t) { return t.meta.contains("metalink"); }));
  ASSERT_TRUE(rig.Start());
  core::AddRequest req;
  req.metalink_file = AsBytes(ManyFiles(3));
  ASSERT_FALSE(rig.e->Tasks().AddTask(engine::Bg(), req));
  ASSERT_TRUE(rig.preparer->Close());  // returns although the wait had an hour to go
  // Being closed is not the same as giving up on the parent: the message of the expired wait must
  // not be logged.
  EXPECT_EQ(rig.home.LogCount("the metalink task was not added"), 0u);
  core::AddRequest later;
  later.metalink_file = AsBytes(ManyFiles(3));
  // Only the preparer is closed and the engine still runs, so the refusal comes from the preparer.
  auto r = rig.e->Tasks().AddTask(engine::Bg(), later);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("metalink: engine closed"), std::string::npos);
}

TEST(MetalinkExpansion, AParentWithAGroupKeepsIt) {
  Rig rig(false);
  ASSERT_TRUE(rig.Start());
  auto g = rig.e->Queues().CreateGroup(core::Group{.name = "mine"});
  ASSERT_TRUE(g) << g.error().Message();
  core::AddRequest req;
  req.metalink_file = AsBytes(ManyFiles(4));
  req.group_id = g->id;
  auto parent = rig.e->Tasks().AddTask(engine::Bg(), req);
  ASSERT_TRUE(parent) << parent.error().Message();
  ASSERT_TRUE(rig.WaitLog("metalink files added", 1));
  // The parent and its three further files are all in the caller's group, and the group count
  // below shows that no second one was made.
  EXPECT_EQ(rig.GroupTasks(g->id).size(), 4u);
  EXPECT_EQ(rig.e->Queues().ListGroups()->size(), 1u);
}

TEST(MetalinkExpansion, ItemsInheritTheParentAndKeepSecretsOnTheDocumentsHost) {
  File here{.name = "a/b.bin", .size = 10, .hashes = {{.algo = "sha256", .value = "x"}}};
  File there{.name = "c.bin"};
  // The host is in capitals on purpose: it has to match doc.example in the context without regard
  // to case.
  FilePlan ph{.file = &here,
              .primary = "http://DOC.example/a/b.bin",
              .kind = core::Kind::kHTTP,
              .dir = "a",
              .base = "b.bin"};
  FilePlan pt{.file = &there,
              .primary = "http://cdn.doc.example/c.bin",
              .mirrors = {"http://m.example/c.bin"},
              .kind = core::Kind::kHTTP,
              .base = "c.bin"};
  core::Task parent;
  parent.priority = 3;
  parent.queue_id = "q";
  parent.tags = {"t"};
  parent.source = "browser";
  parent.referer = "http://page.example/";
  core::AddRequest req;
  req.cookies = "sid=1";
  req.headers = {{"X-Token", "x"}};
  req.category = "cat";
  req.start = false;
  req.dedupe = "allow";
  req.options.credential_id = "c1";
  // One header that carries a secret and one that does not: for a file on another host the first
  // is dropped and the second kept.
  req.options.headers = {{"Authorization", "Basic eA=="}, {"Accept-Language", "de"}};
  req.options.media = core::MediaOptions{};
  req.options.checksum = core::Checksum{.algo = "md5", .value = "y"};
  ItemContext c{.parent = &parent,
                .request = &req,
                .document_host = "doc.example",
                .dir = "/dl",
                .dir_named = true};
  core::Logger quiet;
  core::AddRequest a = Item(c, ph, quiet);
  EXPECT_EQ(a.url, "http://DOC.example/a/b.bin");
  EXPECT_EQ(a.name, "b.bin");
  // The item's directory is the context's with the file's own folder below it: /dl and a give
  // /dl/a.
  EXPECT_EQ(a.dir, "/dl/a");
  EXPECT_EQ(a.size, 10);
  EXPECT_EQ(a.priority, 3);
  EXPECT_EQ(a.queue_id, "q");
  EXPECT_EQ(a.tags, parent.tags);
  EXPECT_EQ(a.source, "browser");
  EXPECT_EQ(a.referer, "http://page.example/");
  EXPECT_EQ(a.category, "cat");
  EXPECT_EQ(a.start, std::optional<bool>(false));
  EXPECT_EQ(a.dedupe, "allow");
  EXPECT_TRUE(a.group_id.empty());
  // Media options set on the request are not passed on to the files.
  EXPECT_FALSE(a.options.media);
  // The file's own hash replaces the request's md5. The second file has no hash and gets no
  // checksum at all, rather than that md5.
  EXPECT_EQ(a.options.checksum->algo, "sha256");
  EXPECT_EQ(a.cookies, "sid=1");
  EXPECT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.options.credential_id, "c1");
  EXPECT_EQ(a.options.headers.size(), 2u);

  core::AddRequest b = Item(c, pt, quiet);  // a subdomain is another host here
  EXPECT_EQ(b.mirrors, pt.mirrors);
  EXPECT_EQ(b.dir, "/dl");
  EXPECT_EQ(b.size, 0);
  EXPECT_FALSE(b.options.checksum);
  EXPECT_TRUE(b.cookies.empty());
  EXPECT_TRUE(b.headers.empty());
  EXPECT_TRUE(b.options.credential_id.empty());
  EXPECT_EQ(b.options.headers, (core::StringMap{{"Accept-Language", "de"}}));

  c.dir_named = false;
  // Without a named directory the item is given none, although the context still holds /dl.
  EXPECT_EQ(Item(c, pt, quiet).dir, "");
  c.document_host.clear();  // an uploaded document: every file is in its scope
  EXPECT_EQ(Item(c, pt, quiet).cookies, "sid=1");
}

TEST(MetalinkExpansion, GroupNames) {
  // All files of pack lie under one top folder, which can name the group; mixed has a file outside
  // it, so it offers no such name.
  Metalink pack;
  pack.files = {File{.name = "pack/a"}, File{.name = "pack/sub/b"}};
  Metalink mixed;
  mixed.files = {File{.name = "pack/a"}, File{.name = "b"}};
  struct Row {
    std::string name, url;
    const Metalink* doc;
    std::string want;
  };
  // The request's name comes first, trimmed and without its suffixes in any case, even two in a
  // row. Then comes the last part of the URL, empty when it ends in a slash, then the shared
  // folder, then "Metalink". A bare .meta4 stays, as cutting it would leave nothing, and 200
  // letters are cut to 128.
  const Row rows[] = {
      {"release.meta4", "", &mixed, "release"},
      {"x.metalink.meta4", "", &mixed, "x"},
      {" X.METALINK ", "", &mixed, "X"},
      {".meta4", "", &mixed, ".meta4"},
      {"", "http://h.example/releases/set.metalink", &mixed, "set"},
      {"", "http://h.example/releases/", &pack, "pack"},
      {"", "", &pack, "pack"},
      {"", "", &mixed, "Metalink"},
      {std::string(200, 'n'), "", &mixed, std::string(128, 'n')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + "|" + row.url);
    core::AddRequest r;
    r.name = row.name;
    EXPECT_EQ(GroupName(r, *row.doc, row.url), row.want);
  }
}

// What the API answers with 400: the engine refuses the add with the preparer's validation error
// on the document's field, and keeps nothing of it.
TEST(MetalinkExpansion, RefusedDocumentsAreValidationErrorsOnTheirField) {
  Rig rig(false);
  ASSERT_TRUE(rig.Start());
  std::string too_large = testing::GeneratedDoc(2, 1, kMaxDocumentSize);
  // The document is generated to fill kMaxDocumentSize; this puts one more space before its last
  // character, so it passes the limit by a single byte.
  too_large.insert(too_large.size() - 1, " ");
  struct Row {
    std::string name;
    std::string document;
    std::string message;
  };
  const Row rows[] = {
      {"DOCTYPE", testing::Fixture("doctype.meta4"),
       "metalink: DTD and entity declarations are not allowed"},
      {"8 MiB + 1", too_large, "metalink: document too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::AddRequest req;
    req.metalink_file = AsBytes(row.document);
    auto r = rig.e->Tasks().AddTask(engine::Bg(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(engine::FieldAndMessage(r.error()),
              (std::pair<std::string, std::string>{"metalinkFile", row.message}));
  }
  // is_empty throws for a missing path, so this also needs the directory to exist; no copy of a
  // refused document may be left in it.
  EXPECT_TRUE(std::filesystem::is_empty(rig.home.paths.data + "/metalink"));
  EXPECT_TRUE(rig.e->Tasks().ListTasks({})->tasks.empty());
}

// A document a remote caller had fetched leads nowhere on this machine: neither its first file
// (the task itself), nor the further ones the expansion adds, nor a document here. 127.0.0.2
// stands for another machine.
TEST(MetalinkExpansion, ARemoteCallersDocumentReachesNothingHere) {
  auto here = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(here) << here.error().Message();
  auto other = testsupport::HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(other) << other.error().Message();
  std::string files;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*here)->SetRoute({{"path", fmt::format("/f{}.bin", i)}, {"body", "here"}}));
    files += FileElem(fmt::format("f{}.bin", i), {(*here)->Url(fmt::format("/f{}.bin", i))});
  }
  // Both servers offer the same document, and its files all point to the first. The outcomes below
  // thus differ only by where the document was fetched from.
  for (auto* srv : {here->get(), other->get()}) {
    ASSERT_TRUE(srv->SetRoute({{"path", "/doc.meta4"}, {"body", Doc4(files)}}));
  }
  static const netx::IP kOther = netx::IP::V4(127, 0, 0, 2);
  netx::testing::SetOtherMachine(&kOther);
  // Resets the global pointer even when an assertion returns early. Declared before the rig, so it
  // is destroyed after it and the setting holds for as long as the engine lives.
  struct Unset {
    ~Unset() { netx::testing::SetOtherMachine(nullptr); }
  } unset;

  Rig rig(true);
  ASSERT_TRUE(rig.Start());
  auto [remote, cancel] = core::WithRemoteCaller(engine::Bg());
  auto refused = rig.e->Tasks().AddTask(remote, {.url = (*here)->Url("/doc.meta4")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), core::ErrForbidden)) << refused.error().Message();

  // The add succeeds because the document lies on the other machine; its files are refused only
  // when their tasks run.
  auto parent = rig.e->Tasks().AddTask(remote, {.url = (*other)->Url("/doc.meta4")});
  // The remote caller's context ends here, before the failures are checked, so the restriction has
  // to travel with the tasks, in their meta.
  cancel();
  ASSERT_TRUE(parent) << parent.error().Message();
  std::vector<core::Task> settled;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto t = rig.e->Tasks().GetTask(parent->id);
        if (!t || t->group_id.empty()) return false;
        settled.clear();
        for (const auto& listed : rig.GroupTasks(t->group_id)) {
          auto got = rig.e->Tasks().GetTask(listed.id);
          if (got && got->status == core::Status::kFailed) settled.push_back(*got);
        }
        return settled.size() == 2;
      },
      std::chrono::seconds(60)));
  for (const auto& t : settled) {
    SCOPED_TRACE(t.url);
    EXPECT_EQ(t.meta.at(core::meta::kRemoteCaller), "1");
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->kind, core::ErrorKind::kForbidden);
  }
  // Not one request arrived, neither for the document nor for a file: the refusals come before
  // anything is sent.
  EXPECT_TRUE((*here)->Log().empty());
}

}  // namespace
}  // namespace dovrik::metalink
