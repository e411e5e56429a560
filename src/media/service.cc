/*
 * Builds the media service, connects the tool installers and the update loop to it, and shuts them
 * down again. New checks its options, fills the object and starts the loop last; Close cancels the
 * shared context and waits for the work group, and the destructor calls it too. Callbacks stored
 * inside the service hold a plain pointer to it, while the tool locator it hands out holds a
 * shared one and the convert function a weak one.
 */
#include "media/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/errors.h"
#include "core/settings.h"
#include "integrity/hasher.h"
#include "media/components/release.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::media {

namespace {

// Zero and negative durations both count as not set, so an option cannot be used to ask for no
// wait at all.
core::Duration DurationOrDefault(core::Duration d, core::Duration fallback) {
  return d > core::Duration::zero() ? d : fallback;
}

// Holds the service by shared pointer, so a locator that is still in use keeps the service alive.
class BoundToolLocator final : public core::ToolLocator {
 public:
  explicit BoundToolLocator(std::shared_ptr<Service> s) : s_(std::move(s)) {}
  core::Result<std::string> Path(std::string_view name) override {
    return s_->discovery().LocateTool(name);
  }

 private:
  std::shared_ptr<Service> s_;
};

// Reads in 64 KiB pieces, so memory use does not depend on the file's size, and looks at the
// context before each piece, so that a long file can be abandoned. Every way out closes the
// descriptor.
core::Result<std::array<uint8_t, 32>> DigestOfFile(const core::Context& ctx,
                                                   const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(platform::Errno("open", path));
  auto hasher = integrity::NewHasher("sha256");
  if (!hasher) {
    ::close(fd);
    return core::Fail(hasher.error());
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (auto err = ctx.Err()) {
      ::close(fd);
      return core::Fail(err);
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // An interrupted read is no failure; the loop goes round again and so also checks the context.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which may overwrite errno.
      core::Error err = platform::Errno("read", path);
      ::close(fd);
      return core::Fail(err);
    }
    if (n == 0) break;
    (*hasher)->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  std::string sum = (*hasher)->Sum();
  std::array<uint8_t, 32> out{};
  // The smaller of the two sizes bounds the copy; a sum shorter than 32 bytes would leave zeros at
  // the end.
  std::memcpy(out.data(), sum.data(), std::min(sum.size(), out.size()));
  return out;
}

}  // namespace

// A variable, not a plain function, so another digest function can be assigned in its place.
FileDigestFunc file_digest = DigestOfFile;

core::Result<std::shared_ptr<Service>> Service::New(Options o) {
  if (!o.env.http || !o.env.settings) {
    return core::Fail(core::Error::New("media: Env with HTTP and Settings is required"));
  }
  std::string dir = o.data_dir.empty() ? o.env.data_dir : o.data_dir;
  if (dir.empty()) return core::Fail(core::Error::New("media: data directory required"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return core::Fail(platform::Errno("absolute", dir, ec.value()));

  std::shared_ptr<Service> s(new Service());
  s->env_ = o.env;
  s->data_dir_ = abs.lexically_normal().string();
  // Normalizing keeps a final slash: "/srv/media/" becomes "/srv/media", so that appending
  // "/tools" gives a single slash. The root "/" is left as it is.
  if (s->data_dir_.size() > 1 && s->data_dir_.ends_with('/')) s->data_dir_.pop_back();
  s->log_ = o.logger.With({core::Attr("component", std::string("media"))});
  s->clock_ = o.clock ? o.clock : &core::SystemClock();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;

  s->allow_live_ = o.allow_live_streams;
  s->deno_base_ = o.deno_base_url.empty() ? std::string(components::kDenoBaseURL) : o.deno_base_url;
  s->ff_base_ =
      o.ffmpeg_base_url.empty() ? std::string(components::kFFmpegBaseURL) : o.ffmpeg_base_url;
  s->discovery_ = std::make_unique<Discovery>(*s, o.look_path, o.env.tools);
  s->retry_wait_ = DurationOrDefault(o.transient_retry_wait, kDefaultTransientRetryWait);
  s->budget_ = DurationOrDefault(o.info_budget, kDefaultInfoBudget);
  s->attempt_to_ = DurationOrDefault(o.attempt_timeout, kDefaultAttemptTimeout);

  const std::string tools_dir = s->data_dir_ + "/tools";
  Service* self = s.get();  // the installers live inside the service and never outlast it
  s->updater_.http = o.env.http;
  s->updater_.base_url = o.release_base_url;
  s->updater_.latest_url = o.latest_release_url;
  s->updater_.dir = tools_dir;
  s->updater_.logger = s->log_;
  s->updater_.clock = o.clock;
  s->updater_.verify = [self](const core::Context& c, const std::string& path) {
    return ytdlp::Version(c, ytdlp::Command{.path = path, .dir = self->discovery_->YtdlpDir()});
  };
  // This callback carries no tool name, unlike that of tools_ below, so the name is supplied here.
  s->updater_.progress = [self](int64_t received, int64_t total) {
    self->tool_manager_.JobProgress("yt-dlp", received, total);
  };
  s->tools_.http = o.env.http;
  s->tools_.dir = tools_dir;
  s->tools_.logger = s->log_;
  s->tools_.clock = o.clock;
  s->tools_.verify = [](const core::Context& c, const std::string& tool, const std::string& path) {
    return tool == "ffmpeg" ? ffmpeg::ToolVersion(c, path) : ToolVersion(c, path);
  };
  s->tools_.progress = [self](const std::string& tool, int64_t received, int64_t total) {
    self->tool_manager_.JobProgress(tool, received, total);
  };

  core::Duration first = DurationOrDefault(o.auto_update_delay, kDefaultAutoUpdateDelay);
  core::Duration every = DurationOrDefault(o.auto_update_interval, kDefaultAutoUpdateInterval);
  // Started last, since the loop runs on another thread and needs the fields set above. It gets
  // the plain pointer because a shared one would keep the count above zero, and the destructor,
  // which stops the loop, would never be reached through release of the last owner.
  s->wg_.Go([self, first, every] { self->tool_manager_.AutoUpdateLoop(first, every); });
  return s;
}

Service::~Service() { (void)Close(); }

core::Result<void> Service::Close() {
  // Further calls do nothing, but one made during the first waits until that has finished, so no
  // caller returns while the work is still running.
  std::call_once(closed_, [this] {
    cancel_();
    // An install job starts under job_mu_ after checking the context: once the lock was taken
    // here, none can start that the wait below does not see.
    { std::lock_guard lock(tool_manager_.job_mu_); }
    wg_.Wait();
  });
  return {};
}

std::shared_ptr<core::ToolLocator> Service::Tools() {
  return std::make_shared<BoundToolLocator>(shared_from_this());
}

// The parent folder is made on demand with access for the owner only. The returned cleanup holds
// its own copy of the path, so it does not need the service, and it ignores errors because removal
// is best effort.
core::Result<Service::TempDir> Service::TmpDir() const {
  auto fail = [](core::Error cause) {
    return core::Fail(core::NewError(core::ErrorKind::kIO, "probe",
                                     "cannot create a temporary directory", std::move(cause)));
  };
  const std::string parent = data_dir_ + "/tmp";
  if (auto made = platform::MakeDirs(parent, 0700); !made) return fail(made.error());
  auto dir = components::MakeTempDir(parent, "media-*");
  if (!dir) return fail(dir.error());
  std::string path = *dir;
  return TempDir{.path = path, .cleanup = [path] {
                   std::error_code ec;
                   std::filesystem::remove_all(path, ec);
                 }};
}

core::Result<std::string> Service::Convert(const core::Context& ctx, const std::string& path,
                                           const std::string& folder, std::string_view format,
                                           std::string_view quality) {
  // The limit is a function, so the settings are read when the converter asks for it, not when it
  // is built.
  Converter c{.ffmpeg_runner = [this] { return discovery_->FfmpegRunner(); },
              .max_filename_length =
                  [this] { return static_cast<int>(settings()->security.max_filename_length); }};
  return c.Convert(ctx, path, folder, format, quality);
}

// The weak pointer lets the function be stored elsewhere without keeping the service alive; once
// the service is gone a call fails with ErrClosed. During a call the locked pointer holds the
// service until the conversion ends.
ConvertFunc Service::ConvertService() {
  std::weak_ptr<Service> weak = weak_from_this();
  return [weak](const core::Context& ctx, const std::string& path,
                const std::map<std::string, std::string>& params)
             -> core::Result<std::vector<std::string>> {
    auto s = weak.lock();
    if (!s) return core::Fail(core::ErrClosed);
    auto param = [&](const char* key) {
      auto it = params.find(key);
      return it == params.end() ? std::string() : it->second;
    };
    std::string folder = std::filesystem::path(path).parent_path().string();
    auto out = s->Convert(ctx, path, folder, param("format"), param("quality"));
    if (!out) return core::Fail(out.error());
    // An output at the source's own path is no new file, so the list is empty. The comparison is
    // on normalized text, so "/a/./x.mp3" equals "/a/x.mp3", but symbolic links are not resolved.
    if (std::filesystem::path(*out).lexically_normal() ==
        std::filesystem::path(path).lexically_normal()) {
      return std::vector<std::string>{};
    }
    return std::vector<std::string>{*out};
  };
}

std::shared_ptr<const core::Settings> Service::settings() const { return env_.settings(); }

}  // namespace dovrik::media
