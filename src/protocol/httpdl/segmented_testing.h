// Test-only (included by the segmented transfer's tests): a fixture that builds SegRuns over the
// real stack (requester, the factory's client and host slots, curl, the scriptable test server on
// loopback, a real part file and control file in a temp dir), a reporter that keeps what a run
// reports, and host slots that hold workers still (they wait in Acquire until the run ends) or
// refuse them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/probe.h"
#include "protocol/httpdl/seg_run_view_testing.h"
#include "protocol/httpdl/segmented.h"
#include "protocol/httpdl/stack_testing.h"
#include "support/http_test_server.h"
#include "support/recording_reporter.h"

namespace dovrik::httpdl::testing {

inline constexpr int64_t kMiB = 1 << 20;

// Host slots that never come: every worker waits in Acquire until the run's context ends, or,
// with refuse set, is refused at once.
class HeldSlots final : public core::HTTPClientFactory {
 public:
  explicit HeldSlots(std::shared_ptr<core::HTTPClientFactory> real, core::Error refuse = {})
      : real_(std::move(real)), refuse_(std::move(refuse)) {}
  core::Result<core::ReleaseFunc> Acquire(const core::Context& ctx, std::string_view) override {
    calls.fetch_add(1);
    if (refuse_) return core::Fail(refuse_);
    ctx.Wait();
    return core::Fail(ctx.Err());
  }
  core::Result<std::shared_ptr<core::HTTPClient>> Client(
      const core::ClientOptions& options) override {
    return real_->Client(options);
  }
  core::Result<std::unique_ptr<core::Conn>> DialContext(const core::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) override {
    return real_->DialContext(ctx, network, address);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<core::HTTPClientFactory> real_;
  core::Error refuse_;
};

struct RunSettings {
  int connections = 8;
  int max_conns = 16;
  int64_t min_segment = kMiB;
  bool adaptive = true;
  int max_retries = 3;
  int64_t max_delay_ms = 2000;
};

// Everything one SegRun refers to, kept for the test's length.
struct Rig {
  core::Job job;
  std::unique_ptr<Requester> rq;
  std::vector<std::shared_ptr<Source>> srcs;
  std::unique_ptr<segfile::PartFile> pf;
  std::string part_path;
  std::string control_path;
  std::unique_ptr<SegRun> run;  // last: goes first
};

class SegRunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    srv_ = std::move(*server);
    Configure({});
  }

  void Configure(const RunSettings& s) {
    stack_.Change([&](core::Settings& st) {
      st.downloads.default_connections = s.connections;
      st.downloads.max_connections_per_task = s.max_conns;
      st.downloads.min_segment_size = s.min_segment;
      st.downloads.adaptive_connections = s.adaptive;
      st.downloads.retry.max_retries = s.max_retries;
      st.downloads.retry.max_delay_ms = s.max_delay_ms;
    });
  }

  // A run over urls (the first is the reference). With facts the sources are not probed and
  // point at their own URLs; without, each is probed and takes what its probe learned.
  Rig& Build(const std::vector<std::string>& urls, std::optional<ProbeFacts> facts = {},
             const std::vector<segfile::Range>& done = {},
             const core::Context& parent = core::Context::Background(),
             std::shared_ptr<core::HTTPClientFactory> slots = nullptr) {
    auto rig = std::make_unique<Rig>();
    rig->job.task.id = "t" + std::to_string(rigs_.size() + 1);
    rig->job.task.url = urls[0];
    rig->job.env = stack_.env();
    if (slots) rig->job.env.http = slots;
    rig->job.temp_dir = dir_.Path();
    rig->job.report = report_;
    auto rq = d_->NewRequester(core::Context::Background(), stack_.env(), rig->job.task, report_);
    EXPECT_TRUE(rq) << rq.error().Message();
    rig->rq = std::move(*rq);
    ProbeFacts ref_facts;
    for (size_t i = 0; i < urls.size(); ++i) {
      auto src = rig->rq->NewSource(core::Context::Background(), static_cast<int>(i),
                                    SourceSpec{.url = urls[i]});
      EXPECT_TRUE(src) << src.error().Message();
      if (facts) {
        (*src)->SetInfo(urls[i], facts->etag, facts->last_modified);
        if (i == 0) ref_facts = *facts;
      } else {
        auto info = RunProbe(core::Context::Background(), *rig->rq, **src, false);
        EXPECT_TRUE(info) << info.error().Message();
        if (!info) {
          // An empty run, so the failed test ends without touching the network.
          (*src)->SetInfo(urls[i], "", "");
          if (i == 0) ref_facts = Facts(0);
        } else {
          (*src)->SetInfo(info->final_url, info->etag, info->last_modified);
          if (i == 0) ref_facts = static_cast<ProbeFacts&>(*info);
        }
      }
      rig->srcs.push_back(*src);
    }
    std::tie(rig->part_path, rig->control_path) = PartPaths(rig->job);
    auto pf = segfile::PartFile::Create(rig->part_path, ref_facts.size, "sparse");
    EXPECT_TRUE(pf) << pf.error().Message();
    rig->pf = std::move(*pf);
    rig->run = std::make_unique<SegRun>(parent, *d_, *rig->rq, rig->job, rig->srcs, rig->srcs[0],
                                        ref_facts, *rig->pf, done, rig->control_path);
    rigs_.push_back(std::move(rig));
    return *rigs_.back();
  }

  static ProbeFacts Facts(int64_t size) {
    ProbeFacts f;
    f.size = size;
    f.segmentable = true;
    return f;
  }

  std::unique_ptr<testsupport::HTTPTestServer> srv_;
  testing::LoopbackStack stack_;
  platform::ScopedTempDir dir_{"segrun"};
  std::shared_ptr<HostStats> hosts_ = NewHostStats();
  std::unique_ptr<Downloader> d_ = std::make_unique<Downloader>(
      Options{.hosts = hosts_, .probe_timeout = std::chrono::seconds(2)});
  std::shared_ptr<testsupport::RecordingReporter> report_ =
      std::make_shared<testsupport::RecordingReporter>();
  std::vector<std::unique_ptr<Rig>> rigs_;
};

}  // namespace dovrik::httpdl::testing
