// Native finishing: audio extraction, merging with the Matroska fallback, the no-FFmpeg path and
// side subtitle names.
#include "media/native/finish.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "media/internal/names/names.h"
#include "platform/fs.h"
#include "security/safe_path.h"

namespace dovrik::media::native {

namespace {

using core::ErrorKind;

// Turns the joined tracks of one run into staged files in the job's temporary folder and describes
// them in a JobResult. Finish builds one Finishing per call; its Run picks an audio and a video
// track, has FinishAudio or FinishVideo make the main file, then moves the subtitles that were not
// embedded beside it. EmbeddedSubs is asked twice, once to feed the merge and once to skip the
// side files, so both places must get the same answer or subtitles would be lost or doubled. An
// error from the main file or a side subtitle ends the call.
constexpr int kFinishWarn = static_cast<int>(core::Level::kWarn);

std::string Leaf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Holds references to its inputs, so an instance must not outlive them. in.options and in.plan are
// dereferenced without a test and must be set. A job without a reporter gets a NullReporter, which
// lets the methods use report_ unchecked.
class Finishing {
 public:
  Finishing(const Env& env, const core::Job& job, const FinishInput& in)
      : env_(env),
        job_(job),
        in_(in),
        opts_(*in.options),
        report_(job.report ? job.report : std::make_shared<core::NullReporter>()) {}

  core::Result<core::JobResult> Run(const core::Context& ctx);

 private:
  core::Result<std::string> Output(const std::string& title, std::string_view ext) const {
    return security::SafeJoin(job_.temp_dir, names::FileName(title, ext, opts_.max_name_len));
  }
  // Tests the container that was asked for, not the one finally written. If the merge falls back
  // to Matroska after this said no, the subtitles still become side files.
  bool EmbeddedSubs() const {
    return !in_.subtitles.empty() && opts_.embed_subtitles && !opts_.audio_only && env_.ffmpeg &&
           ffmpeg::SupportsSubtitles(opts_.container);
  }
  core::Result<std::string> FinishAudio(const core::Context& ctx, const JoinedTrack* video,
                                        const JoinedTrack* audio, const std::string& title);
  core::Result<std::string> FinishVideo(const core::Context& ctx, const JoinedTrack* video,
                                        const JoinedTrack* audio, const std::string& title);
  core::Result<std::string> SubtitlePath(const std::string& title, const std::string& lang,
                                         size_t position, std::set<std::string>& taken) const;

  const Env& env_;
  const core::Job& job_;
  const FinishInput& in_;
  const Options& opts_;
  const std::shared_ptr<core::Reporter> report_;
};

core::Result<std::string> Finishing::FinishAudio(const core::Context& ctx, const JoinedTrack* video,
                                                 const JoinedTrack* audio,
                                                 const std::string& title) {
  // At least one of the two tracks must be set. Without a separate audio track the sound is taken
  // out of the video or muxed file.
  const JoinedTrack* source = audio ? audio : video;
  if (!env_.ffmpeg) return core::Fail(MissingFFmpegError(env_.ffmpeg_err, "converting the audio"));
  // The format is checked before the phase is reported, so an unknown one fails without starting
  // FFmpeg.
  auto ext = ffmpeg::AudioExt(opts_.audio_format);
  if (!ext) {
    return core::Fail(core::NewError(ErrorKind::kUnsupported, "postprocess",
                                     "unsupported audio format " + opts_.audio_format));
  }
  auto out = Output(title, *ext);
  if (!out) return core::Fail(out.error());
  report_->Phase("converting");
  if (auto r = env_.ffmpeg->Extract(ctx, source->path, *out, opts_.audio_format,
                                    opts_.audio_quality, title, nullptr);
      !r) {
    return core::Fail(r.error());
  }
  return out;
}

core::Result<std::string> Finishing::FinishVideo(const core::Context& ctx, const JoinedTrack* video,
                                                 const JoinedTrack* audio,
                                                 const std::string& title) {
  // A plan with only an audio track puts it in the video's place and leaves audio null. The merge
  // then has its main input, and the path without FFmpeg sees a single track it can keep.
  if (!video) std::swap(video, audio);
  if (env_.ffmpeg) {
    const std::string c = core::AsciiLower(opts_.container);
    std::vector<ffmpeg::Subtitle> subs;
    if (EmbeddedSubs()) {
      for (const auto& s : in_.subtitles) subs.push_back({s.path, s.track->lang, s.track->name});
    }
    report_->Phase("merging");
    auto out = Output(title, c);
    if (!out) return core::Fail(out.error());
    const std::string audio_path = audio ? audio->path : std::string();
    auto r = env_.ffmpeg->Merge(ctx, video->path, audio_path, subs, *out, title, nullptr);
    // Only a refused container earns the second try: not an ended context, not a merge that
    // already targeted mkv, and not other kinds of error, which another container would not cure.
    // A failed webm merge of kind kUnsupported is thus repeated once with the same inputs as mkv.
    if (!r && !ctx.IsDone() && c != "mkv" &&
        core::AsTaskError(r.error())->kind == ErrorKind::kUnsupported) {
      report_->Log(kFinishWarn, fmt::format("cannot mux into .{}, falling back to .mkv", c),
                   {{"error", core::AsTaskError(r.error())->message}});
      out = Output(title, "mkv");
      if (!out) return core::Fail(out.error());
      r = env_.ffmpeg->Merge(ctx, video->path, audio_path, subs, *out, title, nullptr);
    }
    if (!r) return core::Fail(r.error());
    return out;
  }
  // Two separate tracks cannot become one file by renaming, so this case has to fail.
  if (audio) {
    return core::Fail(
        MissingFFmpegError(env_.ffmpeg_err, "merging the separate audio and video tracks"));
  }
  // The bytes are not converted here, so the extension comes from the track and the requested
  // container is ignored.
  auto out = Output(title, video->track->container);
  if (!out) return core::Fail(out.error());
  // The rename takes the file out of the work folder, which is removed after finishing. The
  // warning follows only once the move has succeeded.
  if (auto r = platform::RenameReplace(video->path, *out); !r) {
    return core::Fail(LocalErr(r.error()));
  }
  report_->Warn("ffmpeg_missing");
  report_->Log(kFinishWarn,
               fmt::format("ffmpeg is not available: the stream is kept in its original .{} "
                           "container",
                           video->track->container),
               {});
  return out;
}

// Tries names from short to specific and takes the first free one. With primary "pt", tag "pt-br"
// and position 2 the order is "pt", "pt-br", "pt-2". Without a primary language LangTag is empty
// too, which leaves "und" and "und-2".
core::Result<std::string> Finishing::SubtitlePath(const std::string& title, const std::string& lang,
                                                  size_t position,
                                                  std::set<std::string>& taken) const {
  std::string primary = names::PrimaryLang(lang);
  if (primary.empty()) primary = "und";
  std::vector<std::string> candidates = {primary};
  if (std::string tag = LangTag(lang); !tag.empty() && tag != primary) candidates.push_back(tag);
  candidates.push_back(fmt::format("{}-{}", primary, position));
  for (const auto& cand : candidates) {
    const std::string name = names::FileName(title + "." + cand, "vtt", opts_.max_name_len);
    // Names are compared in lower case, so two that differ only in case count as the same file, as
    // they would on a case-insensitive file system.
    const std::string lower = core::AsciiLower(name);
    if (taken.contains(lower)) continue;
    taken.insert(lower);
    return security::SafeJoin(job_.temp_dir, name);
  }
  return core::Fail(core::NewError(ErrorKind::kIO, "postprocess", "no free subtitle file name"));
}

core::Result<core::JobResult> Finishing::Run(const core::Context& ctx) {
  const JoinedTrack *audio = nullptr, *video = nullptr;
  for (const auto& t : in_.tracks) {
    // The first track of each sort wins; later ones of the same sort are ignored.
    if (!audio && t.track->type == kAudio) audio = &t;
    if (!video && (t.track->type == kMuxed || t.track->type == kVideo)) video = &t;
  }
  const std::string& title = in_.plan->title;
  auto main = opts_.audio_only ? FinishAudio(ctx, video, audio, title)
                               : FinishVideo(ctx, video, audio, title);
  if (!main) return core::Fail(main.error());
  core::JobResult res;
  res.files.push_back(*main);
  if (!EmbeddedSubs()) {
    // The main file's name is reserved first, because RenameReplace would otherwise let a subtitle
    // overwrite it.
    std::set<std::string> taken = {core::AsciiLower(Leaf(*main))};
    for (size_t i = 0; i < in_.subtitles.size(); ++i) {
      const auto& s = in_.subtitles[i];
      // The position counts from 1 and differs for each subtitle, which keeps the last candidate
      // name distinct when languages repeat.
      auto path = SubtitlePath(title, s.track->lang, i + 1, taken);
      if (!path) return core::Fail(path.error());
      if (auto r = platform::RenameReplace(s.path, *path); !r) {
        return core::Fail(LocalErr(r.error()));
      }
      res.files.push_back(*path);
    }
  }
  for (const auto& f : res.files) {
    struct stat st {};
    // Sizes are read from the finished files, since converting and merging change them. A file
    // that cannot be read here adds nothing to the total but stays in the result.
    if (::stat(f.c_str(), &st) == 0) res.size += st.st_size;
  }
  report_->Progress(res.size, res.size);
  // The name comes from the path actually written, so it ends in .mkv after a fallback.
  res.name = Leaf(*main);
  report_->Name(res.name);
  res.staged = true;
  res.meta["mediaEngine"] = "native-" + in_.plan->engine;
  res.meta["mediaTitle"] = in_.plan->title;
  if (!in_.plan->format.empty()) res.meta["mediaFormat"] = in_.plan->format;
  return res;
}

}  // namespace

// Turns "pt_BR" into "pt-br". Characters other than letters, digits, "-" and "_" are dropped, not
// replaced. The limit of 35 applies before the trimming, so the result can be shorter than the
// limit even for a long input.
std::string LangTag(std::string_view lang) {
  if (names::PrimaryLang(lang).empty()) return {};
  std::string out;
  for (char c : core::AsciiLower(core::TrimSpace(lang))) {
    if (out.size() >= 35) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == '-' || c == '_') {
      out += '-';
    }
  }
  size_t b = out.find_first_not_of('-');
  // A text of dashes alone has nothing to keep, and substr would throw on npos.
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

core::Result<core::JobResult> Finish(const core::Context& ctx, const Env& env, const core::Job& job,
                                     const FinishInput& in) {
  Finishing f(env, job, in);
  return f.Run(ctx);
}

}  // namespace dovrik::media::native
