#include "cli/get/session.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "bandwidth/manager.h"
#include "cli/get/empty_store/empty_store.h"
#include "config/manager.h"
#include "core/chars.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/id.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/version.h"
#include "engine/engine.h"
#include "integrity/hasher.h"
#include "netx/factory.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/tool_locator.h"
#include "security/cipher.h"
#include "security/redact.h"
#include "store/store.h"

namespace dovrik::get {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxSettingsCopy = 4 << 20;

const core::Error& ErrNoStoredCredentials() {
  static const core::Error err = core::WithMessage(
      core::ErrNotFound, "credential not found (dovrik get does not use stored credentials)");
  return err;
}

}  // namespace

core::Result<std::optional<core::Credential>> NoCredentials::FindForURL(
    const core::Context&, std::string_view, const std::vector<core::CredentialType>&) {
  return std::optional<core::Credential>();
}

core::Result<core::Credential> NoCredentials::Get(const core::Context&, std::string_view) {
  return core::Fail(ErrNoStoredCredentials());
}

GetSession::~GetSession() { Close(false); }

void GetSession::Close(bool done) {
  if (closed_) return;
  closed_ = true;
  if (engine_) (void)engine_->Close();
  if (run_cancel_) run_cancel_();
  if (limits_) (void)limits_->Close();
  if (net_) net_->Invalidate();
  // A completed download deletes the database next: folding its log into it would be wasted.
  if (store_) (void)(done ? store_->CloseForRemoval() : store_->Close());
  engine_.reset();
  limits_.reset();
  net_.reset();
  store_.reset();
  settings_.reset();
  RemoveState(done);
}

void GetSession::Leave() {
  if (closed_) return;
  closed_ = true;
  // The open database goes with its files: what the engine might still write into it is read by
  // nobody.
  RemoveState(true);
}

void GetSession::RemoveState(bool done) {
  std::error_code ec;
  if (done) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_path + suffix, ec);
    fs::remove_all(state_dir, ec);
  }
  if (release_) {
    release_();
    release_ = nullptr;
    if (done) fs::remove(lock_path, ec);
  }
}

namespace {

// The user's settings file (at most 4 MiB) without the remote-access secrets; none when it cannot
// be read, is too large or is no JSON object.
std::optional<std::string> UserSettingsText(const std::string& src) {
  auto data = platform::ReadFileLimited(src, kMaxSettingsCopy);
  if (!data) return std::nullopt;
  // The private copy never needs remote access, so its password hash and certificate
  // fingerprint stay in the user's file only.
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  if (auto api = doc.find("api"); api != doc.end() && api->is_object()) api->erase("remote");
  return doc.dump(2) + "\n";
}

}  // namespace

core::Result<void> CopyUserSettings(const std::string& src, const std::string& dst) {
  auto text = UserSettingsText(src);
  if (!text) return {};
  return platform::WriteFileAtomic(dst, *text, 0600);
}

core::Result<std::unique_ptr<security::Cipher>> GetCipher(const std::string& path) {
  auto text = platform::ReadFileLimited(path, 4096);
  if (text) {
    auto key = core::DecodeHex(core::TrimSpace(*text));
    if (key && key->size() == 32) return security::NewCipher(*key);
  }
  std::string key(32, '\0');
  core::RandomBytes(key.data(), key.size());
  if (auto w = platform::WriteFileAtomic(path, core::HexLower(key) + "\n", 0600); !w) {
    return core::Fail(w.error());
  }
  return security::NewCipher(key);
}

namespace {

// The newest modification time among a state's files; none when it has none.
std::optional<fs::file_time_type> LastTouched(const std::string& base) {
  std::optional<fs::file_time_type> newest;
  for (const char* suffix : {".lock", ".db", ".db-wal", ".db-shm", ".db-journal", ".d"}) {
    std::error_code ec;
    auto t = fs::last_write_time(base + suffix, ec);
    if (!ec && (!newest || t > *newest)) newest = t;
  }
  return newest;
}

bool IsStateKey(std::string_view s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void RemoveStaleStates(const std::string& get_dir, const std::string& keep, core::Time now) {
  std::error_code ec;
  std::set<std::string> keys;
  for (const auto& e : fs::directory_iterator(get_dir, ec)) {
    std::string name = e.path().filename().string();
    std::string key = name.substr(0, name.find('.'));
    if (key != keep && IsStateKey(key) && name.size() > key.size()) keys.insert(key);
  }
  for (const std::string& key : keys) {
    const std::string base = get_dir + "/" + key;
    auto touched = LastTouched(base);
    if (!touched || now - std::chrono::file_clock::to_sys(*touched) < kStaleStateAge) continue;
    // Held by a running get: not stale, whatever its age.
    auto lock = config::AcquireLock(base + ".lock");
    if (!lock) continue;
    for (const char* suffix : {".db", ".db-wal", ".db-shm", ".db-journal"}) {
      fs::remove(base + suffix, ec);
    }
    fs::remove_all(base + ".d", ec);
    (*lock)();
    fs::remove(base + ".lock", ec);
  }
}

namespace {

// A new download's database begins as the image of an empty store, so that opening it finds the
// schema made. Nothing is written over a file that exists or left a log; a failure leaves the
// store to make the schema itself. True when the image was written.
bool WriteEmptyStore(const std::string& db_path) {
  struct stat st {};
  if (::lstat(db_path.c_str(), &st) == 0 || ::lstat((db_path + "-wal").c_str(), &st) == 0) {
    return false;
  }
  return platform::WriteFileAtomic(db_path, EmptyStoreFile(), 0600).has_value();
}

// The user's settings (else those of the state folder), with the overrides of a stand-alone
// download applied, written into the state folder once and loaded.
core::Result<std::unique_ptr<config::Manager>> LoadPrivateSettings(const std::string& state_dir,
                                                                   const config::Paths& paths,
                                                                   const GetJob& job,
                                                                   const core::Logger& logger) {
  const config::Paths priv{state_dir, state_dir, state_dir, state_dir};
  std::vector<config::Option> options = {config::WithDefaultDownloadDir(job.dir),
                                         config::WithLogger(logger)};
  if (auto text = UserSettingsText(core::JoinFilePath(paths.config, "settings.json"))) {
    options.push_back(config::WithSource(std::move(*text)));
  }
  options.push_back(config::WithChange([&](core::Settings& st) -> core::Result<void> {
    st.downloads.default_dir = job.dir;
    st.downloads.max_active = 1;
    st.downloads.auto_start = true;
    st.downloads.duplicate_policy = "allow";
    if (job.connections > 0) {
      st.downloads.default_connections = job.connections;
      st.downloads.max_connections_per_task =
          std::max<int64_t>(st.downloads.max_connections_per_task, job.connections);
    }
    st.automation.resume_on_startup = true;
    st.api.remote.enabled = false;
    return {};
  }));
  auto settings = config::Manager::Load(priv, std::move(options));
  if (!settings) return core::Fail(core::Wrap(settings.error(), "settings"));
  return std::move(*settings);
}

}  // namespace

core::Result<std::unique_ptr<GetSession>> OpenGetSession(const config::Paths& paths,
                                                         const GetJob& job, core::Logger logger) {
  if (paths.cache.empty()) return core::Fail(core::Error::New("no cache directory"));
  auto s = std::make_unique<GetSession>();
  // What the download would pay for on its first use, made meanwhile on another thread: OpenSSL's
  // digest tables, which hashing the file fetches, and the patterns that redact its log.
  s->warming_ = std::async(std::launch::async, [] {
    (void)integrity::NewMultiHasher({"sha256"});
    security::PrepareRedaction();
  });
  const std::string get_dir = core::JoinFilePath(paths.cache, "get");
  s->key = GetStateKey(job.url, job.dir);
  s->state_dir = get_dir + "/" + s->key + ".d";
  s->db_path = get_dir + "/" + s->key + ".db";
  s->lock_path = get_dir + "/" + s->key + ".lock";

  if (auto made = platform::MakeDirs(s->state_dir, 0700); !made) {
    return core::Fail(core::Errorf("create {}: {}", s->state_dir, made.error().Message()));
  }
  // The key file beside the sealed database must stay the owner's, also in a folder made earlier.
  ::chmod(s->state_dir.c_str(), 0700);

  auto lock = config::AcquireLock(s->lock_path);
  if (!lock) {
    if (core::Is(lock.error(), config::ErrAnotherInstance)) {
      return core::Fail(
          core::Errorf("another \"dovrik get\" is already downloading this URL into {}", job.dir));
    }
    return core::Fail(lock.error());
  }
  s->release_ = std::move(*lock);
  // From here a failure closes what was opened (s's destructor), leaving every file in place.

  RemoveStaleStates(get_dir, s->key, core::SystemClock().Now());

  // The sealing key and the database need nothing of the settings: they open meanwhile, and
  // their errors come after the settings' as when one followed the other.
  auto opening =
      std::async(std::launch::async, [&]() -> core::Result<std::unique_ptr<store::Store>> {
        auto cipher = GetCipher(s->state_dir + "/state.key");
        if (!cipher) return core::Fail(cipher.error());
        const bool fresh = WriteEmptyStore(s->db_path);
        auto st =
            store::Store::Open(core::Context::Background(), s->db_path,
                               {.cipher = std::shared_ptr<security::Cipher>(std::move(*cipher)),
                                .logger = logger,
                                .fresh_image = fresh});
        if (!st) return core::Fail(core::Wrap(st.error(), "open the resume state"));
        return std::move(*st);
      });
  auto settings = LoadPrivateSettings(s->state_dir, paths, job, logger);
  const std::string version(core::Version());
  netx::SettingsFunc snapshot;
  if (settings) {
    config::Manager* mgr = settings->get();
    snapshot = [mgr] { return std::make_shared<const core::Settings>(mgr->Get()); };
    s->net_ = netx::NewFactory({.settings = snapshot, .logger = logger, .version = version});
    // While the database opens: the network settings become a generation and the transport of
    // the downloads is made, so that the first request does not pay for them. An error comes
    // again, and is reported, when the download asks.
    (void)s->net_->Client({.disable_http2 = true});
  }
  auto st = opening.get();
  if (!settings) return core::Fail(settings.error());
  s->settings_ = std::move(*settings);
  if (!st) return core::Fail(st.error());
  s->store_ = std::move(*st);

  const config::Paths priv{s->state_dir, s->state_dir, s->state_dir, s->state_dir};
  // Not derived from the command's context: an interrupt must still find a living engine to
  // pause the task and save its state.
  auto [run_ctx, cancel] = core::WithCancel(core::Context::Background());
  s->run_cancel_ = cancel;

  config::Manager* mgr = s->settings_.get();
  s->limits_ = bandwidth::NewManager({.settings = snapshot, .logger = logger});
  s->limits_->Start(run_ctx);

  core::Env env;
  env.http = s->net_;
  env.credentials = std::make_shared<NoCredentials>();
  env.settings = snapshot;
  env.tools = std::make_shared<platform::ToolLocator>(std::vector<std::string>{});
  env.logger = logger;
  env.data_dir = s->state_dir;
  env.version = version;

  auto eng = engine::Engine::New({.store = s->store_.get(),
                                  .settings = mgr,
                                  .env = env,
                                  .bandwidth = s->limits_,
                                  .logger = logger,
                                  .version = version,
                                  .paths = priv,
                                  .commit = std::string(core::Commit())});
  if (!eng) return core::Fail(eng.error());
  s->engine_ = std::move(*eng);
  if (auto started = s->engine_->Start(run_ctx); !started) return core::Fail(started.error());
  return s;
}

}  // namespace dovrik::get
