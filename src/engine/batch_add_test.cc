/*
 * Runs AddTasks against a real engine and checks what each item of a batch came to: added, skipped
 * or reported as an error. The tests build requests from numbered links and register preparers,
 * which run inside the call, to count commits, refuse a URL, cancel the request or slip in a
 * competing single add. Results are compared with the returned lists and, where it matters, with
 * the engine's live count or the store. The larger item counts are chosen around the chunk size of
 * 500, so changing that size changes the expected numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

using core::Status;

// The settings are changed and the main queue is stopped before the engine is created, so it
// starts with both in place. The engine is declared after home and therefore destroyed before it.
struct BatchRig {
  EngineHome home;
  std::unique_ptr<Engine> e;
  explicit BatchRig(const std::function<void(core::Settings&)>& settings = nullptr) {
    if (settings) {
      EXPECT_TRUE(home.settings->Update([&](core::Settings& s) -> core::Result<void> {
        settings(s);
        return {};
      }));
    }
    home.StopMainQueue();
    e = home.NewEngine();
    EXPECT_TRUE(e->Start(Bg()));
  }
  ~BatchRig() { (void)e->Close(); }
};

// Items are added unstarted, which is why a task with nothing to wait for is expected as paused
// further down.
core::BatchAddRequest BatchOf(const std::vector<std::string>& urls) {
  core::BatchAddRequest b;
  for (const auto& u : urls) {
    core::AddRequest r;
    r.url = u;
    r.start = false;
    b.items.push_back(std::move(r));
  }
  return b;
}

// Different numbers give different URLs, so two items are duplicates exactly when their numbers
// match.
std::string Link(size_t i) { return fmt::format("http://127.0.0.1:9/files/{}.bin", i); }

TEST(AddTasks, WholeCallRefusals) {
  BatchRig rig;
  struct Row {
    const char* name;
    std::function<void(core::BatchAddRequest&)> set;
    std::pair<std::string, std::string> want;
  } rows[] = {
      {"no item", [](auto& b) { b.items.clear(); }, {"items", "at least one item is required"}},
      {"too many", [](auto& b) { b.items.resize(10'001); },
       {"items", "at most 10000 items per batch"}},
      {"policy", [](auto& b) { b.dedupe = "never"; }, {"dedupe", "must be skip, ask or allow"}},
      {"unknown group", [](auto& b) { b.group_id = " lost "; },
       {"<not a validation error>", "group not found: lost"}},
      {"bad group name", [](auto& b) { b.group_name = std::string(300, 'g'); },
       {"name", "longer than 256 bytes"}},
  };
  // Each row spoils one thing in an otherwise valid batch of one link, so the refusal can only
  // come from that change. The group id is sent with blanks around it and comes back trimmed in
  // the message.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto b = BatchOf({Link(1)});
    row.set(b);
    auto r = rig.e->Tasks().AddTasks(Bg(), b);
    ASSERT_FALSE(r);
    EXPECT_EQ(FieldAndMessage(r.error()), row.want);
  }
  // A refusal of the whole call must not leave its valid link behind as a task.
  EXPECT_EQ(rig.e->LiveCount(), 0u);
}

TEST(AddTasks, TenThousandItemsGoInTwentyChunksAndDuplicatesNameTheExistingTasks) {
  BatchRig rig;
  std::map<size_t, core::TaskID> existing;
  // Positions in the first, a middle and the last chunk, so the lookup of stored tasks is tried
  // across the batch. These are added before the preparer is registered and do not count in
  // live_seen.
  for (size_t i : {size_t{0}, size_t{4321}, size_t{9999}}) {
    core::AddRequest r;
    r.url = Link(i);
    r.start = false;
    auto t = rig.e->Tasks().AddTask(Bg(), r);
    ASSERT_TRUE(t) << core::ErrorText(t);
    existing[i] = t->id;
  }
  // What each preparation sees committed shows where the chunks end.
  std::mutex mu;
  std::set<size_t> live_seen;
  rig.e->Hooks().AddPreparer(std::make_shared<FnPreparer>("watch", 0, [&](core::Task&, auto*) {
    // The live count grows only when a chunk commits, so all preparations of one chunk see the
    // same number: 3 in the first, then 502 after 499 of its 500 items were added.
    size_t n = rig.e->LiveCount();
    std::lock_guard lock(mu);
    live_seen.insert(n);
    return core::Result<void>();
  }));
  std::vector<std::string> urls;
  for (size_t i = 0; i < 10'000; ++i) urls.push_back(Link(i));
  urls[7000] = Link(10);  // repeats an item of the first chunk
  auto b = BatchOf(urls);
  auto r = rig.e->Tasks().AddTasks(Bg(), b);
  ASSERT_TRUE(r) << core::ErrorText(r);
  // Three links exist already and one repeats within the batch, which leaves 9996 new tasks. With
  // the three from before, 9999 are live at the end.
  EXPECT_EQ(r->tasks.size(), 10'000u - 4);
  EXPECT_TRUE(r->errors.empty());
  ASSERT_EQ(r->skipped.size(), 4u);
  core::TaskID tenth;
  for (const auto& t : r->tasks) {
    if (t.url == Link(10)) tenth = t.id;
  }
  std::map<std::string, core::TaskID> skipped;
  for (const auto& s : r->skipped) {
    EXPECT_EQ(s.reason, "duplicate");
    skipped[s.url] = s.existing_id;
  }
  EXPECT_EQ(skipped, (std::map<std::string, core::TaskID>{{Link(0), existing[0]},
                                                          {Link(4321), existing[4321]},
                                                          {Link(9999), existing[9999]},
                                                          {Link(10), tenth}}));
  // One distinct count for each chunk: 10,000 items divided by 500.
  EXPECT_EQ(live_seen.size(), 20u);
  EXPECT_EQ(*live_seen.begin(), 3u);
  EXPECT_EQ(rig.e->LiveCount(), 10'000u - 1);
}

TEST(AddTasks, BatchesSkipRepeatsWhateverTheDuplicateSetting) {
  BatchRig rig([](core::Settings& s) { s.downloads.duplicate_policy = "allow"; });
  auto r = rig.e->Tasks().AddTasks(Bg(), BatchOf({Link(1), Link(1), Link(2)}));
  ASSERT_TRUE(r) << core::ErrorText(r);
  ASSERT_EQ(r->tasks.size(), 2u);
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].reason, "duplicate");
  // The repeat names the task made moments earlier in the same chunk, an id taken from seen and
  // not from the store.
  EXPECT_EQ(r->skipped[0].existing_id, r->tasks[0].id);

  // "ask" adds the repeat with a warning.
  auto asked = BatchOf({Link(3), Link(3)});
  asked.dedupe = "ask";
  auto a = rig.e->Tasks().AddTasks(Bg(), asked);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->tasks.size(), 2u);
  EXPECT_TRUE(a->tasks[0].warnings.empty());
  EXPECT_EQ(a->tasks[1].warnings, (std::vector<std::string>{"duplicate_url"}));
}

TEST(AddTasks, AChainSkipsTheDuplicateAndSharesTheBatchDefaults) {
  BatchRig rig;
  auto b = BatchOf({Link(1), Link(1), Link(2)});
  b.sequential = true;
  b.dir = rig.home.tmp.Path("batch");
  b.group_name = "Three links";
  auto r = rig.e->Tasks().AddTasks(Bg(), b);
  ASSERT_TRUE(r) << core::ErrorText(r);
  ASSERT_EQ(r->tasks.size(), 2u);
  const auto& first = r->tasks[0];
  const auto& third = r->tasks[1];
  EXPECT_TRUE(first.depends_on.empty());
  // The skipped repeat in the middle leaves no gap: the third item waits for the first.
  EXPECT_EQ(third.depends_on, (std::vector<core::TaskID>{first.id}));
  EXPECT_EQ(third.status, Status::kWaiting);
  EXPECT_FALSE(r->group_id.empty());
  for (const auto& t : r->tasks) {
    EXPECT_EQ(t.group_id, r->group_id);
    EXPECT_EQ(t.dir, rig.home.tmp.Path("batch"));
  }
  auto g = rig.home.store->Queues().GetGroup(Bg(), r->group_id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "Three links");
  EXPECT_EQ(g->dir, rig.home.tmp.Path("batch"));
}

TEST(AddTasks, AGroupMadeForABatchThatAddedNothingIsDeletedAgain) {
  BatchRig rig;
  rig.e->Hooks().AddPreparer(std::make_shared<FnPreparer>("rules", 0, [](core::Task& t, auto*) {
    // A refusal with ErrForbidden is a rule at work and lands in skipped as "excluded", while the
    // two malformed links land in errors.
    if (t.url.find("blocked") != std::string::npos) {
      return core::Result<void>(core::Fail(core::Annotate(core::ErrForbidden, "excluded by rule")));
    }
    return core::Result<void>();
  }));
  auto b = BatchOf({"not a link", "ftp://127.0.0.1:9/x y", "http://127.0.0.1:9/blocked?token=s3cr3t"});
  b.group_name = "Doomed";
  auto r = rig.e->Tasks().AddTasks(Bg(), b);
  ASSERT_TRUE(r) << core::ErrorText(r);
  EXPECT_TRUE(r->tasks.empty());
  EXPECT_EQ(r->group_id, "");
  ASSERT_EQ(r->errors.size(), 2u);
  EXPECT_EQ(r->errors[0].url, "not a link");
  EXPECT_TRUE(r->errors[0].error.starts_with("url: ")) << r->errors[0].error;
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].reason, "excluded");
  // The token in the query must not come back in the result, even for an item that was not added.
  EXPECT_EQ(r->skipped[0].url.find("s3cr3t"), std::string::npos) << r->skipped[0].url;
  auto groups = rig.e->Queues().ListGroups();
  ASSERT_TRUE(groups);
  // The group was created before the items were tried, so an empty list shows that it was removed
  // again.
  EXPECT_TRUE(groups->empty());
}

TEST(AddTasks, ARefusalAtCommitIsPassedOnToWhatNamedTheRefusedTask) {
  BatchRig rig;
  // While the first item is prepared, a single add takes its URL: the batch's commit refuses it.
  std::atomic<bool> inside{false};
  core::TaskID single;
  rig.e->Hooks().AddPreparer(std::make_shared<FnPreparer>("race", 0, [&](core::Task& t, auto*) {
    // The single add below runs this same preparer for the same URL. The exchange lets only the
    // first entry through; without it the preparer would call itself without end. The URL is
    // tested first so that other links do not use up the flag.
    if (t.url != Link(1) || inside.exchange(true)) return core::Result<void>();
    core::AddRequest r;
    r.url = Link(1);
    r.start = false;
    auto added = rig.e->Tasks().AddTask(Bg(), r);
    EXPECT_TRUE(added) << core::ErrorText(added);
    if (added) single = added->id;
    return core::Result<void>();
  }));
  std::vector<std::string> urls{Link(1), Link(1)};
  // Links 2 to 500 fill places 2 to 500, so the last Link(1) stands at place 501, the second item
  // of the second chunk.
  for (size_t i = 2; i < 501; ++i) urls.push_back(Link(i));
  urls.push_back(Link(1));  // in the second chunk: found through the repaired seen map
  auto r = rig.e->Tasks().AddTasks(Bg(), BatchOf(urls));
  ASSERT_TRUE(r) << core::ErrorText(r);
  ASSERT_FALSE(single.empty());
  // Of 502 items the three copies of Link(1) fall out. The first is refused at commit, the second
  // had been skipped in favour of that refused task, and the third arrives after the commit; all
  // must name the single add's task.
  EXPECT_EQ(r->tasks.size(), 499u);
  ASSERT_EQ(r->skipped.size(), 3u);
  for (const auto& s : r->skipped) {
    EXPECT_EQ(s.url, Link(1));
    EXPECT_EQ(s.existing_id, single);
  }
}

// A link of a chain that another add takes while the batch is prepared is dropped at its commit:
// the chain goes on from what that link waited for, never from an id that does not exist.
TEST(AddTasks, AChainGoesOnPastALinkDroppedAtCommit) {
  struct Row {
    const char* name;
    size_t raced;  // the item whose URL a single add takes meanwhile
  } rows[] = {{"first link", 1}, {"middle link", 2}};
  // With link 1 taken, link 2 becomes the head and link 3 waits for it. With link 2 taken, link 1
  // stays the head and link 3 waits for link 1. Both cases leave two tasks, so the same checks
  // serve them.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BatchRig rig;
    std::atomic<bool> inside{false};
    rig.e->Hooks().AddPreparer(std::make_shared<FnPreparer>("race", 0, [&](core::Task& t, auto*) {
      // As above, the flag stops the competing add from starting another one.
      if (t.url != Link(row.raced) || inside.exchange(true)) return core::Result<void>();
      core::AddRequest r;
      r.url = Link(row.raced);
      r.start = false;
      EXPECT_TRUE(rig.e->Tasks().AddTask(Bg(), r));
      return core::Result<void>();
    }));
    auto b = BatchOf({Link(1), Link(2), Link(3)});
    b.sequential = true;
    auto r = rig.e->Tasks().AddTasks(Bg(), b);
    ASSERT_TRUE(r) << core::ErrorText(r);
    ASSERT_EQ(r->tasks.size(), 2u);
    ASSERT_EQ(r->skipped.size(), 1u);
    const auto& head = r->tasks[0];
    const auto& next = r->tasks[1];
    EXPECT_TRUE(head.depends_on.empty());
    // In the first row this task was prepared as waiting for the dropped link, so its status has
    // to be worked out again at commit.
    EXPECT_EQ(head.status, Status::kPaused) << "nothing to wait for";
    EXPECT_EQ(next.depends_on, (std::vector<core::TaskID>{head.id}));
    EXPECT_EQ(next.status, Status::kWaiting);
    // The stored copy is read as well, because a repair made only in the returned task would leave
    // the store waiting for a missing id.
    auto stored = rig.home.store->Tasks().GetTask(Bg(), head.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, Status::kPaused);
  }
}

TEST(AddTasks, ACancelledRequestReportsTheRestAsCanceled) {
  BatchRig rig;
  auto [ctx, cancel] = core::WithCancel(Bg());
  rig.e->Hooks().AddPreparer(std::make_shared<FnPreparer>("leave", 0, [&, c = cancel](core::Task& t, auto*) {
    // Cancels while place 700 is being prepared, in the middle of the second chunk. That item has
    // passed the check for cancellation, so place 701 is the first one not tried.
    if (t.url == Link(700)) c();
    return core::Result<void>();
  }));
  std::vector<std::string> urls;
  for (size_t i = 0; i < 1200; ++i) urls.push_back(Link(i));
  auto r = rig.e->Tasks().AddTasks(ctx, BatchOf(urls));
  // Cancellation does not fail the call, since the caller still has to learn what was added.
  ASSERT_TRUE(r) << core::ErrorText(r);
  // The first chunk was committed; items after the cancellation were never tried.
  EXPECT_GE(r->tasks.size(), 500u);
  std::set<std::string> first_chunk;
  for (size_t i = 0; i < 500; ++i) first_chunk.insert(Link(i));
  size_t added_first = 0;
  for (const auto& t : r->tasks) added_first += first_chunk.contains(t.url);
  EXPECT_EQ(added_first, 500u);
  size_t canceled = 0;
  for (const auto& err : r->errors) {
    if (err.error == "canceled") ++canceled;
  }
  // Places 701 to 999 are reported by the rest of the second chunk and 1000 to 1199 by the third,
  // which is never prepared: 299 and 200 make 499.
  EXPECT_EQ(canceled, 1200u - 701);
  // Whatever became of an item, it appears in exactly one of the three lists, so none is lost or
  // counted twice.
  EXPECT_EQ(r->tasks.size() + r->errors.size() + r->skipped.size(), 1200u);
  cancel();
}

}  // namespace
}  // namespace dovrik::engine
