// A credential store of credentials the test puts in by id; lookups by address find nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/services.h"

namespace dovrik::testsupport {

class FixedCredentials final : public core::CredentialStore {
 public:
  void Put(core::Credential c) { creds_[c.id] = std::move(c); }
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context&, std::string_view, const std::vector<core::CredentialType>&) override {
    return std::optional<core::Credential>();
  }
  core::Result<core::Credential> Get(const core::Context&, std::string_view id) override {
    auto it = creds_.find(std::string(id));
    if (it == creds_.end()) return core::Fail(core::Annotate(core::ErrNotFound, id));
    return it->second;
  }

 private:
  std::map<std::string, core::Credential> creds_;
};

}  // namespace dovrik::testsupport
