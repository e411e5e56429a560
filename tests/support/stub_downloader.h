// A downloader for tests that need one registered or handed over but never run: it takes every
// task or none, probes to an empty result and finishes every run at once with nothing.
#pragma once

#include <string>
#include <utility>

#include "core/contracts.h"

namespace dovrik::testsupport {

class StubDownloader : public core::Downloader {
 public:
  explicit StubDownloader(std::string name = "stub", bool handles = true)
      : name_(std::move(name)), handles_(handles) {}

  bool CanHandle(const core::Task&) const override { return handles_; }
  std::string Name() const override { return name_; }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::Env&,
                                        const core::ProbeRequest&) override {
    return core::ProbeResult{};
  }
  core::Result<core::JobResult> Run(const core::Context&, const core::Job&) override {
    return core::JobResult{};
  }

 private:
  std::string name_;
  bool handles_;
};

}  // namespace dovrik::testsupport
