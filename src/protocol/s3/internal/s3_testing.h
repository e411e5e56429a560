// Test-only (included by *_test.cc): an in-memory credential store that answers Get by id and
// FindForURL with its one credential for the host it serves, and counts the calls.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/credential.h"
#include "core/errors.h"
#include "core/services.h"
#include "core/url.h"

namespace dovrik::s3::testing {

class OneCredentialStore final : public core::CredentialStore {
 public:
  explicit OneCredentialStore(core::Credential cred) : cred_(std::move(cred)) {}
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context&, std::string_view url, const std::vector<core::CredentialType>&) override {
    ++finds;
    auto u = core::ParseURL(url);
    if (u && u->Hostname() == cred_.host_pattern) return std::optional<core::Credential>(cred_);
    return std::optional<core::Credential>();
  }
  core::Result<core::Credential> Get(const core::Context&, std::string_view id) override {
    if (id == cred_.id) return cred_;
    return core::Fail(core::Errorf("credential {} not found", id));
  }
  std::atomic<int> finds{0};

 private:
  core::Credential cred_;
};

}  // namespace dovrik::s3::testing
