#include <gtest/gtest.h>

#include <atomic>

#include "core/errors.h"
#include "engine/control_testing.h"
#include "engine/run_testing.h"
#include "store/store.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

using core::Status;

size_t Updates(core::Subscription& sub) {
  size_t n = 0;
  while (auto ev = sub.events->TryReceive()) n += (*ev)->type == core::kEventTaskUpdated;
  return n;
}

TEST(ClearTaskSecrets, WhatGoesAndWhatStays) {
  EngineHome home;
  auto e = home.NewEngine();
  std::string dir = home.tmp.Path("dl");
  auto sub = e->Status().Events().Subscribe(64);

  // Nothing to clear: no event, success.
  Keep(*e, *home.store, StoredTask("plain", dir));
  ASSERT_TRUE(e->Contents().ClearTaskSecrets(Bg(), "plain"));
  EXPECT_EQ(Updates(sub), 0u);

  // Only a sensitive option header: it goes, the others stay.
  core::Task hdr = StoredTask("hdr", dir);
  hdr.options.headers = {{"X-Api-Key", "k"}, {"X-Plain", "yes"}};
  Keep(*e, *home.store, hdr);
  ASSERT_TRUE(e->Contents().ClearTaskSecrets(Bg(), "hdr"));
  EXPECT_EQ(Updates(sub), 1u);
  EXPECT_EQ(e->Tasks().GetTask("hdr").value().options.headers,
            (core::StringMap{{"X-Plain", "yes"}}));

  // A completed task with cookies loses them and the warning, and leaves memory again.
  core::Task done = StoredTask("done", dir);
  done.status = Status::kCompleted;
  done.secrets = std::make_shared<core::TaskSecrets>(core::TaskSecrets{.cookies = "sid=1"});
  done.has_secrets = true;
  done.warnings = {"secrets_not_stored", "duplicate_url"};
  Keep(*e, *home.store, done);
  ASSERT_NE(home.store->Tasks().GetTask(Bg(), "done").value().secrets, nullptr);
  ASSERT_TRUE(e->Contents().ClearTaskSecrets(Bg(), "done"));
  auto stored = home.store->Tasks().GetTask(Bg(), "done").value();
  EXPECT_TRUE(core::IsEmpty(stored.secrets.get()));
  EXPECT_FALSE(stored.has_secrets);
  EXPECT_EQ(stored.warnings, std::vector<std::string>{"duplicate_url"});
  EXPECT_EQ(EngineTesting::Live(*e, "done"), nullptr);

  auto missing = e->Contents().ClearTaskSecrets(Bg(), "nope");
  EXPECT_EQ(missing.error().Message(), "task not found: nope");
}

TEST(ClearTaskSecrets, ActiveTransferRestartsWithoutThem) {
  std::atomic<int> runs{0};
  std::atomic<bool> saw_cookies{false};
  RunRig rig([&](const core::Context& ctx, const core::Job& job) {
    if (runs.fetch_add(1) > 0) saw_cookies = job.task.secrets && !job.task.secrets->cookies.empty();
    return UntilStopped(ctx, job);
  });
  core::Task t = StoredTask("t1", rig.home.tmp.Path("dl"));
  t.secrets = std::make_shared<core::TaskSecrets>(core::TaskSecrets{.cookies = "sid=1"});
  t.has_secrets = true;
  auto entry = rig.Add(std::move(t));
  EngineTesting::Pass(*rig.e);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return runs.load() == 1 && rig.Running(entry); }));
  ASSERT_TRUE(rig.e->Contents().ClearTaskSecrets(Bg(), "t1"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return runs.load() == 2 && rig.Running(entry); }));
  EXPECT_FALSE(saw_cookies.load());
  auto log = rig.e->Contents().TaskLog("t1", 0).value();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const core::LogEntry& l) {
                            return l.message ==
                                   "session data cleared: transfer restarted without it";
                          }),
            1);
}

}  // namespace
}  // namespace dovrik::engine
