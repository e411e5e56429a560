// yt-dlp runs of the media feature. Download is one yt-dlp process that downloads a page's media
// (one video or the items of a playlist) into the task's temporary folder: it builds the argument
// list and the standard-input configuration (BuildArgs), turns the progress output into phases,
// one growing byte count and bandwidth charges, copies yt-dlp's warnings into the task log,
// gathers the files it made (Collect) and classifies a failure (MapError). Inspect runs yt-dlp in
// its JSON mode and reads what a page offers without downloading.
//
// A Runner is a plain value made by the media service; every call copies what it changes, so one
// runner may serve any number of threads at once. Nothing outside the temporary folder (or the
// inspection's scratch folder) is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/log.h"
#include "core/media_info.h"
#include "core/services.h"
#include "core/task.h"
#include "media/ytdlp/command.h"
#include "media/ytdlp/options.h"

namespace dovrik::media::ytdlp {

// The file yt-dlp appends the final path of each finished file to, in the temporary folder.
inline constexpr std::string_view kFileList = "dovrik-ytdlp-files.txt";

// Returned when everything the run would have downloaded was a live stream the live filter left
// out. Compare with core::Is.
extern const core::Error ErrLiveStream;

struct DownloadOptions {
  Request request;
  core::MediaOptions media;
  std::string temp_dir;         // all output goes here
  std::string output_template;  // empty: the default template
  int max_name_len = 0;         // bytes; 0 or less: no "--trim-filenames", bounded with 255
  int concurrency = 0;          // fragments in parallel; 0 or less: yt-dlp's default
  int retries = 0;              // of a download and of each fragment; 0 or less: the default
  int64_t rate_limit = 0;       // yt-dlp's own limit, bytes per second; 0 or less: none
  std::shared_ptr<core::Limiter> limiter;  // null: unlimited
  std::shared_ptr<core::Reporter> report;  // required by Download
  bool allow_live = false;
  std::vector<std::string> exclude;  // format ids that must not be chosen
};

struct Output {
  std::vector<std::string> main;   // media files, in the order yt-dlp finished them
  std::vector<std::string> extra;  // subtitles, thumbnails, lyrics beside them
};

// A format of an inspected page delivered as an HLS playlist (for the DRM check of its keys).
struct HLSFormat {
  std::string id;
  std::string playlist;  // the format's media playlist URL
  std::string manifest;  // the master playlist URL; may be empty
};

struct Inspection {
  core::MediaInfo info;
  std::vector<HLSFormat> hls;
};

struct Runner {
  Command cmd;
  std::string ffmpeg;   // path of FFmpeg; empty: missing
  core::Logger logger;  // the daemon's log; the default logger drops everything
  // yt-dlp's optional libraries; empty until a run needs them (Download probes its own copy).
  std::set<std::string> libs;
  // The bound of one JSON-mode run.
  std::chrono::milliseconds info_limit = std::chrono::seconds(180);

  // The arguments (after the command's own) and the configuration text for options, with the
  // clean-up that removes the run's cookie file (call it once the process is over). Refusals:
  // validation errors on media.container, media.audioFormat, media.audioQuality and
  // media.playlistItems; tool_missing "postprocess" for audio without FFmpeg; the errors of the
  // template, format and request checks. A refusal leaves no cookie file behind.
  [[nodiscard]] core::Result<CommonArgsResult> BuildArgs(const DownloadOptions& options) const;

  // Runs yt-dlp for options on the calling thread. Errors: the missing yt-dlp; BuildArgs'
  // refusals; tool_missing "cannot start yt-dlp: ..."; the bare context error once ctx ended (the
  // process tree is killed); the classified failure (a playlist with some items downloaded
  // succeeds instead, with the warning "playlist_incomplete"); ErrLiveStream; the collection's
  // errors; internal "yt-dlp reported success but produced no file".
  [[nodiscard]] core::Result<Output> Download(const core::Context& ctx,
                                              const DownloadOptions& options) const;

  // The files listed in list_path (relative lines are under the temporary folder), then, when
  // there is a main file, the side files of the temporary folder. The folders yt-dlp made for the
  // template's folders (marked with kFolderMark) are settled first: their finished files move to
  // folders named by our own name rules, and the listed paths follow them. No list file: nothing.
  // Errors: io "cannot read the yt-dlp file list", io "cannot move yt-dlp's files into their
  // folders"; unsafe_path "yt-dlp wrote a file outside the task directory" for a listed path
  // outside the folder (also through a link).
  [[nodiscard]] core::Result<Output> Collect(const std::string& list_path,
                                             const DownloadOptions& options) const;

  // What the page offers: formats, subtitles, playlist entries, and the HLS formats. scratch
  // receives the call's cookie file; empty: a private temporary folder removed afterwards.
  // Errors: see Dump and DecodeInfo.
  [[nodiscard]] core::Result<Inspection> Inspect(const core::Context& ctx, bool playlist,
                                                 const std::string& scratch,
                                                 const Request& req) const;

  // One JSON-mode run: what yt-dlp printed (at most 64 MiB). Errors: the missing yt-dlp; io
  // "cannot create a temporary directory"; the request's refusals; timeout "yt-dlp did not answer
  // in time" after info_limit; the context's error when the caller cancelled; the classified
  // failure; unsupported "media information too large".
  [[nodiscard]] core::Result<std::string> Dump(const core::Context& ctx, const std::string& scratch,
                                               const std::vector<std::string>& mode_args,
                                               const Request& req) const;
};

}  // namespace dovrik::media::ytdlp
