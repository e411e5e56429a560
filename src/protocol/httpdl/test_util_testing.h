// Test helpers of the HTTP transfer: an in-memory transport that answers from a script and records
// what it was sent, a factory around it, and a reporter that keeps its log lines, warnings and saved
// states (and can refuse to save). Thread-safe.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/contracts.h"
#include "core/http.h"
#include "core/services.h"
#include "protocol/httpdl/downloader.h"
#include "support/recording_reporter.h"

namespace dovrik::httpdl::testing {

// A response body over a fixed string. The closed flag is shared with the test, which can still
// read it after the body is destroyed.
class StringBody final : public core::HTTPBody {
 public:
  explicit StringBody(std::string text, std::shared_ptr<bool> closed = nullptr)
      : text_(std::move(text)), closed_(std::move(closed)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // Never more than what is left: "hello" read through a 3-byte buffer gives 3, then 2, then 0
    // for the end.
    size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void Close() override {
    if (closed_) *closed_ = true;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  std::shared_ptr<bool> closed_;
};

// A reply with an empty body; Location is set only when one is given, so the same helper serves
// redirects and plain statuses.
inline core::HTTPResponse Reply(int status, std::string location = "") {
  core::HTTPResponse r;
  r.status = status;
  r.proto = "HTTP/1.1";
  if (!location.empty()) r.header.Set("Location", std::move(location));
  r.content_length = 0;
  r.body = std::make_unique<StringBody>("");
  return r;
}

class ScriptedTransport final : public core::HTTPTransport {
 public:
  using Answer = std::function<core::Result<core::HTTPResponse>(const core::HTTPRequest&)>;
  explicit ScriptedTransport(Answer answer) : answer_(std::move(answer)) {}
  core::Result<core::HTTPResponse> RoundTrip(const core::HTTPRequest& request) override {
    {
      // The lock ends before the script runs, so a slow script does not hold up other requests and
      // may itself call Seen. Scripts can therefore run at the same time and must guard their own
      // state.
      std::lock_guard lock(mu_);
      seen_.push_back(request);
    }
    return answer_(request);
  }
  void CloseIdleConnections() override {}
  std::vector<core::HTTPRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<core::HTTPRequest> seen_;
};

// Hands out clients over the one given transport. A set fail makes each Client call fail with it,
// and Acquire grants a slot at once with nothing to release.
class FakeFactory final : public core::HTTPClientFactory {
 public:
  explicit FakeFactory(std::shared_ptr<core::HTTPTransport> transport,
                       core::RedirectPolicy policy = nullptr, core::Error fail = core::Error())
      : transport_(std::move(transport)), policy_(std::move(policy)), fail_(std::move(fail)) {}
  core::Result<core::ReleaseFunc> Acquire(const core::Context&, std::string_view) override {
    return core::ReleaseFunc([] {});
  }
  core::Result<std::shared_ptr<core::HTTPClient>> Client(
      const core::ClientOptions& options) override {
    // Recorded before the failure check, so a test can also inspect the options of a refused call.
    asked = options;
    if (fail_) return core::Fail(fail_);
    return std::make_shared<core::HTTPClient>(transport_, core::Duration{0}, policy_);
  }
  core::Result<std::unique_ptr<core::Conn>> DialContext(const core::Context&, std::string_view,
                                                        std::string_view) override {
    return core::Fail(core::Error::New("no dialing here"));
  }
  core::ClientOptions asked;

 private:
  std::shared_ptr<core::HTTPTransport> transport_;
  core::RedirectPolicy policy_;
  core::Error fail_;
};

using testsupport::RecordingReporter;

}  // namespace dovrik::httpdl::testing
