// The native segment engine: Run carries out a Plan for one task run. It checks that FFmpeg is
// there when the plan needs it, restores what an earlier run of the same plan fetched (the resume
// State in the job's state bytes, checked against the files on disk), downloads the missing
// segments with a pool of workers (ranges and AES-128 included), reports progress and saves the
// state through the task's Reporter, joins each track into one file, and hands the joined tracks
// to the finishing step, whose staged files it returns.
//
// Threads: Run is called on the task's thread and returns when every worker and the monitor have
// ended. Its workers share the Env's Client. Nothing here keeps state between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/errors.h"
#include "core/log.h"
#include "media/fetch/client.h"
#include "media/ffmpeg/runner.h"
#include "media/native/plan.h"

namespace dovrik::media::native {

struct Options {
  std::string container;  // video output container; "mp4" when empty
  bool audio_only = false;
  std::string audio_format;
  std::string audio_quality;
  bool embed_subtitles = false;
  int concurrency = 0;              // 4 when not positive; at most 32
  core::Duration state_interval{};  // 1 s when not positive
  int max_name_len = 0;             // 0: the file-name default
};

// A joined track, as the finishing step receives it.
struct JoinedTrack {
  const Track* track = nullptr;
  std::string path;  // the joined file in the work folder
};

struct FinishInput {
  const Plan* plan = nullptr;
  const Options* options = nullptr;
  std::vector<JoinedTrack> tracks;     // the plan's media tracks, in order
  std::vector<JoinedTrack> subtitles;  // in order
};

// Turns the joined tracks into the task's staged files (in the job's temporary folder, outside the
// work folder, which Run removes afterwards).
using Finisher = std::function<core::Result<core::JobResult>(
    const core::Context& ctx, const core::Job& job, const FinishInput& in)>;

struct Env {
  std::shared_ptr<const fetch::Client> fetch;
  std::optional<ffmpeg::Runner> ffmpeg;  // none: FFmpeg is not available
  core::Error ffmpeg_err;                // why not, for messages
  core::Logger logger;
  Finisher finish;  // none: Finish (finish.h)
};

// The resume state of one track: 0 pending, -1 done and empty, n > 0 done with n bytes on disk.
struct TrackState {
  std::vector<int64_t> sizes;
  int64_t init = 0;
  int64_t concat = 0;
};

// The resume state kept in the job's state bytes.
struct State {
  int v = 1;
  std::string engine;
  std::string sig;
  std::map<std::string, TrackState> tracks;
  bool has_tracks = false;  // whether "tracks" was present when decoded
};

// {"v":1,"engine":...,"sig":...,"tracks":{id:{"sizes":[...],"init":n,"concat":n}}}; "init" and
// "concat" are left out when 0.
std::string EncodeState(const State& s);
// Members the state does not define are ignored.
[[nodiscard]] core::Result<State> DecodeState(std::string_view text);

// Carries out the plan. Errors: unsupported "no downloadable track was selected" (probe) without
// media track; tool_missing (postprocess) when FFmpeg is needed and missing; the first failed
// segment's task error; io errors of the work folder; the context's error once it ended.
[[nodiscard]] core::Result<core::JobResult> Run(const core::Context& ctx, const Env& env,
                                                const core::Job& job, const Plan& plan,
                                                const Options& options);

// The Download of a planner: reports "connecting", builds the plan with the env's fetch client,
// sets audio-only from the selection and runs the plan. Errors of build and Run unchanged.
[[nodiscard]] core::Result<core::JobResult> PlanAndRun(
    const core::Context& ctx, const Env& env, const core::Job& job, const Selection& sel,
    Options options, const std::function<core::Result<Plan>(const fetch::Client&)>& build);

// The tool_missing error of a step that needs FFmpeg ("ffmpeg is required for <what>...").
core::Error MissingFFmpegError(const core::Error& ffmpeg_err, std::string_view what);

// The task error of a local file failure: disk_full, permission or io, operation write.
std::shared_ptr<core::TaskError> LocalErr(const core::Error& err);

// The cue text of one WebVTT segment: the header block dropped, line ends made LF, followed by a
// blank line; empty when the segment holds no cue.
std::string VTTBody(std::string_view text);

// The work folder of a plan's engine in the job's temporary folder.
std::string WorkDir(const core::Job& job, const Plan& plan);

}  // namespace dovrik::media::native
