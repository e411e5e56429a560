// The saved state of one `dovrik get` download and the private engine that runs on it.
//
// Everything lives under <cache>/get: "<key>.lock" (held while a get runs), "<key>.db" (the
// private task database with the task and its resume state) and "<key>.d/" (owner-only: the
// private settings, the sealing key of the database, and whatever else the engine keeps). The
// key ties the state to one URL and one target folder, so the same command run again resumes.
// A session belongs to one thread; Close ends it and runs once.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "config/instance.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/services.h"
#include "cli/get/prepare.h"

namespace dovrik::config {
class Manager;
}
namespace dovrik::store {
class Store;
}
namespace dovrik::netx {
class Factory;
}
namespace dovrik::bandwidth {
class Manager;
}
namespace dovrik::engine {
class Engine;
}
namespace dovrik::security {
class Cipher;
}

namespace dovrik::get {

// States untouched this long, and not held by a running get, are removed at the start of a get.
inline constexpr core::Duration kStaleStateAge = std::chrono::hours(24 * 30);

// Stands in for the user's stored credentials, which a get never uses.
class NoCredentials final : public core::CredentialStore {
 public:
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context& ctx, std::string_view url,
      const std::vector<core::CredentialType>& types) override;
  // "credential not found (dovrik get does not use stored credentials)", testing as not found.
  core::Result<core::Credential> Get(const core::Context& ctx, std::string_view id) override;
};

class GetSession {
 public:
  GetSession() = default;
  GetSession(const GetSession&) = delete;
  GetSession& operator=(const GetSession&) = delete;
  // Closes as after a failure when the owner has not.
  ~GetSession();

  // Engine, run context, bandwidth, client factory, store; with done, the whole state is removed;
  // then the lock is released (and, with done, its file removed). Later calls do nothing.
  void Close(bool done);
  // Close(true) for a process that ends right after without destructors
  // (cli::EndAtOnceAfterCommand): the state is removed and the lock released, but the engine, the
  // store and their threads stay as they are, for the exit to end. The caller must not destroy the
  // session then. Later calls, and Close, do nothing.
  void Leave();

  engine::Engine& Engine() { return *engine_; }

  std::string key;
  std::string state_dir;  // <cache>/get/<key>.d
  std::string db_path;    // <cache>/get/<key>.db
  std::string lock_path;  // <cache>/get/<key>.lock

 private:
  friend core::Result<std::unique_ptr<GetSession>> OpenGetSession(const config::Paths& paths,
                                                                  const GetJob& job,
                                                                  core::Logger logger);
  // Removes the whole state with done, then releases the lock (and, with done, removes its file).
  void RemoveState(bool done);

  // The one-time tables the download uses, made on a thread of their own while the session opens;
  // first here so that it is waited for last, and not at all by a process that ends at once.
  std::future<void> warming_;
  bool closed_ = false;
  config::ReleaseFunc release_;
  std::unique_ptr<config::Manager> settings_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<netx::Factory> net_;
  std::shared_ptr<bandwidth::Manager> limits_;
  std::unique_ptr<engine::Engine> engine_;
  core::CancelFunc run_cancel_;
};

// Opens the state of job's download (creating it on a first run), holding its lock, and starts
// the private engine on it. Errors: "no cache directory", "create <dir>: ...", "another \"dovrik
// get\" is already downloading this URL into <dir>", "settings: ...", "open the resume state:
// ...", or the callee's own message. A failure after the lock was taken leaves every file.
[[nodiscard]] core::Result<std::unique_ptr<GetSession>> OpenGetSession(const config::Paths& paths,
                                                                       const GetJob& job,
                                                                       core::Logger logger);

// Copies the user's settings file (at most 4 MiB) without the remote-access secrets; a source that
// cannot be read, is too large or is no JSON object copies nothing and is no failure.
[[nodiscard]] core::Result<void> CopyUserSettings(const std::string& src, const std::string& dst);

// The cipher over the hex key in path; a missing or damaged key is replaced by a new one (0600).
[[nodiscard]] core::Result<std::unique_ptr<security::Cipher>> GetCipher(const std::string& path);

// Removes the states in get_dir (other than keep) untouched for kStaleStateAge and not locked.
void RemoveStaleStates(const std::string& get_dir, const std::string& keep, core::Time now);

}  // namespace dovrik::get
