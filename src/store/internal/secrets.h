// The sealing and opening of task secrets with the store's cipher, shared by the tasks part and the
// migration of URL passwords. One per Store; its methods are in tasks.cc.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/services.h"
#include "core/task.h"
#include "store/internal/connections.h"

namespace dovrik::store::internal {

class Secrets {
 public:
  // cipher null: no secrets can be stored.
  Secrets(std::shared_ptr<core::SecretCipher> cipher, const Connections& db)
      : cipher_(std::move(cipher)), db_(db) {}
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  bool HasCipher() const { return cipher_ != nullptr; }
  core::Result<core::Bytes> SealSecrets(const core::TaskID& id, const core::TaskSecrets* secrets);
  core::Result<core::TaskSecrets> OpenSecrets(const core::TaskID& id, const core::Bytes& sealed);
  // Adds the passwords moved out of a task's URL to its sealed secrets.
  core::Result<void> MergeURLPasswords(Tx& tx, const core::TaskID& id,
                                       const core::StringMap& moved);
  // cached: a prepared upsert to reuse, or null.
  core::Result<void> UpsertSecrets(Tx& tx, Stmt* cached, const core::TaskID& id,
                                   const core::Bytes& sealed, core::Time at);

 private:
  const std::shared_ptr<core::SecretCipher> cipher_;
  const Connections& db_;
};

}  // namespace dovrik::store::internal
