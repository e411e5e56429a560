// Test-only (included by *_test.cc): a segmented run record built the way the run loop builds
// one (a requester over the loopback stack, sources from Requester::NewSource, a real part file
// in a temp dir), for tests that drive the run's rules directly by setting its members.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/seg_run_view_testing.h"
#include "protocol/httpdl/segmented.h"
#include "protocol/httpdl/stack_testing.h"
#include "protocol/httpdl/test_util_testing.h"

namespace dovrik::httpdl::testing {

class SegRunHarness {
  // First: everything below refers to them.
  LoopbackStack stack_;
  platform::ScopedTempDir dir_;
  std::unique_ptr<Downloader> d_;

 public:
  explicit SegRunHarness(Options opts = {}) : d_(std::make_unique<Downloader>(std::move(opts))) {}
  ~SegRunHarness() {
    run.reset();
    if (pf) (void)pf->Close();
  }

  // Edits the settings the next Make reads (before Make only).
  void Settings(const std::function<void(core::Settings&)>& fn) { stack_.Change(fn); }

  // A run of urls (the first is the reference source) with the facts info (its size at least).
  // mirrors: the sources after the first start pending, as the run loop leaves them.
  SegRun& Make(const std::vector<std::string>& urls, const ProbeFacts& info,
               bool mirrors_pending = false) {
    core::Task task;
    task.id = "t1";
    task.url = urls.at(0);
    auto r = d_->NewRequester(core::Context::Background(), stack_.env(), task, report);
    EXPECT_TRUE(r) << r.error().Message();
    rq = std::move(*r);
    for (size_t i = 0; i < urls.size(); ++i) {
      auto src = rq->NewSource(core::Context::Background(), static_cast<int>(i),
                               SourceSpec{.url = urls[i]});
      EXPECT_TRUE(src) << src.error().Message();
      if (i > 0 && mirrors_pending) (*src)->state.store(kStatePending);
      srcs.push_back(*src);
    }
    job.task = task;
    job.env = stack_.env();
    job.temp_dir = dir_.Path();
    job.report = report;
    job.limiter = limiter;
    auto made = segfile::PartFile::Create(dir_.Path() + "/t1.part", info.size, "none");
    EXPECT_TRUE(made) << made.error().Message();
    pf = std::move(*made);
    run = std::make_unique<SegRun>(core::Context::Background(), *d_, *rq, job, srcs, srcs[0],
                                   info, *pf, std::vector<segfile::Range>{},
                                   dir_.Path() + "/t1.part.state.json");
    return *run;
  }

  Downloader& d() { return *d_; }
  const std::string& dir() const { return dir_.Path(); }

  std::shared_ptr<RecordingReporter> report = std::make_shared<RecordingReporter>();
  std::shared_ptr<core::Limiter> limiter;  // none: unlimited
  std::unique_ptr<Requester> rq;
  std::vector<std::shared_ptr<Source>> srcs;
  core::Job job;
  std::unique_ptr<segfile::PartFile> pf;
  std::unique_ptr<SegRun> run;
};

}  // namespace dovrik::httpdl::testing
