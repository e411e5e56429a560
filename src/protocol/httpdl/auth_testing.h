// Test-only (included by *_test.cc only): a real credential store over a file vault in a
// temporary folder, for the source authentication tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/credential.h"
#include "platform/scoped_temp_dir.h"
#include "security/credentials.h"
#include "security/vault.h"

namespace dovrik::httpdl::testing {

class TestCredentials {
 public:
  TestCredentials() {
    security::VaultOptions vo;
    vo.force_file = true;
    vault_ = std::shared_ptr<security::Vault>(
        security::Vault::New("Dovrik", dir_.Path() + "/data", vo).value());
    std::filesystem::create_directories(dir_.Path() + "/config");
    store_ = std::shared_ptr<security::CredentialStore>(
        security::CredentialStore::New(dir_.Path() + "/config", vault_).value());
  }

  const std::shared_ptr<security::CredentialStore>& store() const { return store_; }

  // Stores a credential; its id ("" when the store refused it, which fails the test).
  std::string Add(std::string name, core::CredentialType type, std::string pattern,
                  std::string user, std::string secret) {
    core::Credential c;
    c.name = std::move(name);
    c.type = type;
    c.host_pattern = std::move(pattern);
    c.username = std::move(user);
    auto made = store_->Create(core::Context::Background(), c, std::move(secret));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    return made ? made->id : "";
  }

 private:
  platform::ScopedTempDir dir_{"dovrik-creds"};
  std::shared_ptr<security::Vault> vault_;
  std::shared_ptr<security::CredentialStore> store_;
};

}  // namespace dovrik::httpdl::testing
