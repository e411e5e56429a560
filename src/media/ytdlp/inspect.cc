// Runner::Inspect and Runner::Dump: yt-dlp in its JSON mode.
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "media/internal/proc/tail.h"
#include "media/ytdlp/failure.h"
#include "media/ytdlp/internal/info.h"
#include "media/ytdlp/runner.h"
#include "platform/env.h"
#include "platform/sys_error.h"
#include "security/redact.h"

namespace dovrik::media::ytdlp {

namespace {

using core::ErrorKind;

// Exactly 67108864 bytes still pass. One byte more makes Dump refuse the whole document, since a
// cut one would not decode.
constexpr size_t kMaxInfoOutput = 64 << 20;
constexpr size_t kInfoStderrTail = 65536;

// Keeps at most max bytes and takes every write whole, so yt-dlp never sees a short write.
class BoundedBuffer final : public platform::OutputSink {
 public:
  explicit BoundedBuffer(size_t max) : max_(max) {}
  void Write(std::string_view bytes) override {
    // buf_ never grows past max_, so this subtraction cannot wrap. With max_ 10 and 8 bytes held,
    // a write of 5 keeps 2 and sets overflow_, while a write of 2 fills the buffer without setting
    // it.
    size_t room = max_ - buf_.size();
    if (bytes.size() > room) {
      overflow_ = true;
      bytes = bytes.substr(0, room);
    }
    buf_.append(bytes);
  }
  bool overflow() const { return overflow_; }
  std::string Take() { return std::move(buf_); }

 private:
  const size_t max_;
  std::string buf_;
  bool overflow_ = false;
};

// A private scratch folder removed with everything in it when the call ends.
struct ScratchDir {
  std::string path;
  ~ScratchDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Tells an absent program from other start failures, by error code first and then by message text,
// in both spellings of the system's wording.
bool MissingExecutable(const core::Error& err) {
  std::string text = err.Message();
  return platform::IsNotExist(err) || text.find("executable file not found") != std::string::npos ||
         text.find("no such file or directory") != std::string::npos ||
         text.find("No such file or directory") != std::string::npos;
}

}  // namespace

core::Result<std::string> Runner::Dump(const core::Context& ctx, const std::string& scratch,
                                       const std::vector<std::string>& mode_args,
                                       const Request& req) const {
  if (!cmd.Valid()) return core::Fail(MissingYtDlpError());
  if (auto r = RefusedLinks(ctx, req); !r) return core::Fail(r.error());
  ScratchDir own;
  std::string dir = scratch;
  if (dir.empty()) {
    // mkdtemp replaces the trailing X characters in place, so tmpl holds the real path afterwards.
    // Only a folder made here goes into own.path; one passed in by the caller is left alone.
    std::string tmpl = platform::TempDir() + "/dovrik-ytdlp-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return core::Fail(core::NewError(ErrorKind::kIO, "probe",
                                       "cannot create a temporary directory",
                                       platform::Errno("mkdir", tmpl)));
    }
    own.path = dir = tmpl;
  }
  auto common = CommonArgs(dir, req);
  if (!common.has_value()) return core::Fail(common.error());
  // Runs the cleanup on every return below. It is declared after own, so it runs first, while the
  // scratch folder still exists.
  struct CleanUp {
    std::function<void()> fn;
    ~CleanUp() { fn(); }
  } cleanup{common->cleanup};

  std::vector<std::string> args = common->args;
  args.insert(args.end(), {"-J", "--no-warnings"});
  args.insert(args.end(), mode_args.begin(), mode_args.end());
  if (!ffmpeg.empty()) args.insert(args.end(), {"--ffmpeg-location", ffmpeg});

  // Each call starts its own info_limit, so an Inspect that needs two runs may take twice that
  // time.
  auto [limited, cancel] = core::WithTimeout(ctx, info_limit);
  auto p = cmd.Exec(limited, std::move(args));
  if (!p.has_value()) return core::Fail(p.error());
  BoundedBuffer out(kMaxInfoOutput);
  proc::Tail err(kInfoStderrTail);
  p->options.input = common->config;
  p->options.out = &out;
  p->options.err = &err;
  // args has been moved into Exec by now, so the log takes mode_args, with a redacted address.
  logger.Debug("yt-dlp info", {core::Attr::Any("url", security::RedactURL(req.url)),
                               core::Attr::Any("args", mode_args)});
  auto exit = p->Run();
  // A document printed just before the limit passed is still a run that did not answer in time.
  if (limited.IsDone()) {
    // The caller's context is asked first: a cancelled caller gets its own error, and only a run
    // that used up info_limit is reported as a timeout.
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    return core::Fail(core::NewError(ErrorKind::kTimeout, "ytdlp", "yt-dlp did not answer in time",
                                     limited.Err()));
  }
  core::Error failed = exit.has_value() ? proc::ExitError(*exit) : exit.error();
  if (failed) {
    // Only a run without an exit status can mean a missing program; a non-zero exit goes to
    // MapError with the stderr lines kept in err.
    if (!exit.has_value() && MissingExecutable(failed)) return core::Fail(MissingYtDlpError());
    auto mapped = MapError(err.Lines(), req.url, CtxFor(req));
    if (auto failure = FailureOf(mapped->err); failure && !failure->detail.empty()) {
      logger.Debug("yt-dlp info failed", {core::Attr::Any("url", security::RedactURL(req.url)),
                                          core::Attr::Any("reason", failure->reason),
                                          core::Attr::Any("detail", failure->detail)});
    }
    return core::Fail(core::Error(mapped));
  }
  if (out.overflow()) {
    return core::Fail(
        core::NewError(ErrorKind::kUnsupported, "ytdlp", "media information too large"));
  }
  return out.Take();
}

core::Result<Inspection> Runner::Inspect(const core::Context& ctx, bool playlist,
                                         const std::string& scratch, const Request& req) const {
  std::vector<std::string> mode =
      playlist ? std::vector<std::string>{"--flat-playlist", "--yes-playlist"}
               : std::vector<std::string>{"--no-playlist"};
  auto bytes = Dump(ctx, scratch, mode, req);
  if (!bytes.has_value()) return core::Fail(bytes.error());
  auto page = DecodeInfo(*bytes);
  if (!page.has_value()) return core::Fail(page.error());
  Inspection result = InfoOf(*page);
  // A plain video, or a playlist of different videos, is final after one run. Otherwise
  // SingleEntry tries to lift the video out of the page already fetched.
  if (!result.info.playlist || !OneVideo(*page)) return result;
  if (auto single = SingleEntry(*page)) return std::move(*single);
  // A flat listing carries no formats: ask for the first item in full.
  auto again = Dump(ctx, scratch, {"--yes-playlist", "--playlist-items", "1"}, req);
  // A failure here, be it in the run, the decoding or the entry, is not returned: the playlist
  // from the first run is still a usable answer.
  if (again.has_value()) {
    if (auto full = DecodeInfo(*again); full.has_value()) {
      if (auto single = SingleEntry(*full)) {
        // The full page may lack an address that the flat one had, so the first run's address
        // fills the gap.
        if (single->info.webpage_url.empty()) single->info.webpage_url = result.info.webpage_url;
        return std::move(*single);
      }
    }
  }
  result.hls.clear();
  return result;
}

}  // namespace dovrik::media::ytdlp
