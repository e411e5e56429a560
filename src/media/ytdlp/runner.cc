/*
 * Runs yt-dlp as a child process for one task and turns what it leaves behind into a list of
 * finished files. Download sets the order: it clears the last run's leftovers, has BuildArgs check
 * the options and make the arguments, runs the process while its output feeds progress and
 * warnings, then calls Collect. BuildArgs and Collect share a contract: the first marks the
 * template's folders with kFolderMark and has yt-dlp write final paths to kFileList, the second
 * moves the files out of the marked folders and maps the listed paths the same way. Both need the
 * same max_name_len, or the mapped paths would miss the moved files.
 */
#include "media/ytdlp/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/errors.h"
#include "core/text.h"
#include "media/internal/proc/lines.h"
#include "media/internal/proc/tail.h"
#include "media/ytdlp/cookies.h"
#include "media/ytdlp/failure.h"
#include "media/ytdlp/formats.h"
#include "media/ytdlp/internal/progress.h"
#include "platform/beneath.h"
#include "platform/dir_entries.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "security/redact.h"
#include "security/safe_path.h"

namespace dovrik::media::ytdlp {

// Returned when the live filter skipped something and no file came out. As a shared value it lets
// a caller tell this skip from a failed download.
const core::Error ErrLiveStream = core::Error::New("yt-dlp: live stream skipped");

namespace {

namespace fs = std::filesystem;
using core::ErrorKind;

constexpr size_t kStderrTail = 65536;
// Limits what one run may add to the logs; warnings past the limit still go into the tail that
// MapError reads.
constexpr int kMaxWarnings = 20;
constexpr int kMaxConcurrency = 32;
// A longer line in the file list is skipped whole, since a shortened path would name another file.
constexpr size_t kListLineLimit = 65536;
// Part of the message yt-dlp prints for an entry refused by --match-filter. It repeats the filter
// "!is_live" that BuildArgs passes, so the two must change together, or skipped streams go
// uncounted.
constexpr std::string_view kLiveFiltered = "does not pass filter (!is_live)";

// name is what the option may say and merge is what --merge-output-format receives. For webm that
// is a preference list: mkv is taken when the streams do not fit into webm.
struct Container {
  std::string_view name;
  std::string_view merge;
};
constexpr Container kContainers[] = {
    {"mp4", "mp4"}, {"mkv", "mkv"}, {"webm", "webm/mkv"}, {"mov", "mov"}};
constexpr std::string_view kAudioFormats[] = {"mp3",  "aac",    "m4a",  "flac", "wav",
                                              "opus", "vorbis", "alac", "best"};
// Audio formats whose cover is embedded through the mutagen module. "best" leaves the final format
// open, so it is counted among them.
constexpr std::string_view kMutagenAudio[] = {"flac", "opus", "vorbis", "ogg", "best"};
constexpr std::string_view kNoThumbnail[] = {"webm", "wav", "aac"};
constexpr std::string_view kSideFiles[] = {"vtt",  "srt",  "ass",   "ssa", "ttml", "lrc", "srv1",
                                           "srv2", "srv3", "json3", "jpg", "jpeg", "png", "webp"};

// Compares exactly, and the sets are in lower case, so callers lower the value first.
template <size_t N>
bool In(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// Takes one digit, or two to four digits with an optional k: "5", "10" and "192K" pass, while "5k"
// and "12345" do not.
const RE2& AudioQuality() {
  static const RE2 re("^(10|[0-9]|[0-9]{2,4}[kK]?)$");
  return re;
}
// Checks the characters and the length, not the grammar: "1-3,7" and "::2" pass, a space does not,
// and yt-dlp judges the rest.
const RE2& PlaylistItems() {
  static const RE2 re(R"(^[0-9:,\-]{1,256}$)");
  return re;
}

// An empty audio_format gives false, which agrees with BuildArgs turning it into mp3, a format
// outside the set. Download asks this too, to decide whether the module list is worth fetching.
bool NeedsMutagen(const core::MediaOptions& m) {
  return m.audio_only && m.embed_thumbnail && In(kMutagenAudio, core::AsciiLower(m.audio_format));
}

// A regular file itself, not through a link: a link would stage a file from elsewhere.
bool RegularFile(const std::string& path) {
  // lstat looks at the last component itself but still follows links among the parent folders;
  // Collect covers those by comparing resolved paths.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// weakly_canonical resolves links in the part of the path that exists and accepts a missing rest.
// On an error the path comes back as given.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// The folder yt-dlp made for a template's folder component (kFolderMark and what the fields
// filled in), as a file name of our own rules; any other name as it is.
std::string Unmarked(const std::string& name, int max_len) {
  if (name.empty() || name.front() != kFolderMark) return name;
  return security::SanitizeFilename(std::string_view(name).substr(1), max_len);
}

// rel (relative to the task folder) with each of its folders unmarked; the file name stays.
fs::path UnmarkedPath(const fs::path& rel, int max_len) {
  fs::path out;
  // With M for the mark, "Ma/Mb/Mc.mp4" becomes "a/b/Mc.mp4": the last component is kept even if
  // it begins with the mark. SettleFolders and Collect both go through here, which is what makes
  // their paths agree.
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    const bool last = std::next(it) == rel.end();
    out /= last ? it->string() : Unmarked(it->string(), max_len);
  }
  return out;
}

core::Error SettleError(const core::Error& cause) {
  return core::NewError(ErrorKind::kIO, "ytdlp", "cannot move yt-dlp's files into their folders",
                        cause);
}

// What yt-dlp keeps of a download it has not finished, to go on from next time.
bool Unfinished(const std::string& name) {
  return name.ends_with(".part") || name.ends_with(".ytdl") ||
         name.find(".part-Frag") != std::string::npos;
}

// Moves every finished regular file below the marked folders of dir to its unmarked path, each
// folder opened beneath dir without following a link, then removes the marked folders left
// empty; what yt-dlp has not finished stays where its next run goes on from. A file already at the
// unmarked path (from a run cut short after it was moved) is replaced: both are this task's.
core::Result<void> SettleFolders(const fs::path& dir, int max_len) {
  std::vector<fs::path> marked;
  for (const auto& entry : platform::SortedEntries(dir)) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    // symlink_status reports the link itself, so a link whose name begins with the mark is not
    // taken for one of these folders.
    if (!name.empty() && name.front() == kFolderMark && entry.symlink_status(ec).type() ==
                                                            fs::file_type::directory) {
      marked.push_back(entry.path());
    }
  }
  // A template without folders ends here, before anything is opened.
  if (marked.empty()) return {};
  // The opens and renames below start from this descriptor, so swapping the task folder's path
  // during the work does not redirect them. O_NOFOLLOW refuses a task folder that is itself a
  // link.
  const platform::UniqueFd root(
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return core::Fail(SettleError(platform::Errno("open", dir.string())));
  // The whole tree is listed before anything moves out of it.
  std::vector<fs::path> folders = marked, files;
  for (const fs::path& top : marked) {
    std::error_code ec;
    // The iterator does not enter linked folders, and it gives a folder before its contents, so
    // parents come before children in folders. The removal at the end relies on that order.
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::file_type type = it->symlink_status(ec).type();
      if (type == fs::file_type::directory) folders.push_back(it->path());
      if (type == fs::file_type::regular && !Unfinished(it->path().filename().string())) {
        files.push_back(it->path().lexically_relative(dir));
      }
    }
    // Nothing has been renamed yet, so a tree that cannot be read in full stays as it was.
    if (ec) return core::Fail(SettleError(platform::Errno("read", top.string(), ec.value())));
  }
  for (const fs::path& rel : files) {
    const fs::path to = UnmarkedPath(rel, max_len);
    auto from_dir = platform::OpenBeneath(root.Get(), rel.parent_path().string(),
                                          O_RDONLY | O_DIRECTORY, 0, (dir / rel).string());
    if (!from_dir) return core::Fail(SettleError(from_dir.error()));
    auto to_dir = platform::MakeDirsBeneath(root.Get(), to.parent_path().string(), 0755,
                                            dir.string());
    if (!to_dir) return core::Fail(SettleError(to_dir.error()));
    // Renaming between two open folders keeps the move tied to the folders just opened rather than
    // looking their paths up again. An existing target is replaced in one step.
    if (::renameat(from_dir->Get(), rel.filename().c_str(), to_dir->Get(),
                   to.filename().c_str()) != 0) {
      return core::Fail(SettleError(platform::Errno("rename", (dir / rel).string())));
    }
  }
  // Going backwards removes children before their parents. rmdir refuses a folder that still holds
  // something, such as a ".part" file, so ignoring its result is what keeps unfinished downloads
  // in place.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) ::rmdir(f->c_str());
  return {};
}

// Adds subtitles and thumbnails below dir to extra, going down into subfolders. Names with a
// leading dot and links are passed over. Files are matched against main as plain strings, so dir
// has to be in the normalized form Collect used for main.
void WalkSideFiles(const fs::path& dir, const std::vector<std::string>& main,
                   std::vector<std::string>& extra) {
  std::error_code ec;
  for (const auto& entry : platform::SortedEntries(dir)) {
    std::string name = entry.path().filename().string();
    auto status = entry.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      if (!name.starts_with(".")) WalkSideFiles(entry.path(), main, extra);
      continue;
    }
    if (name.starts_with(".") || !fs::is_regular_file(status)) continue;
    std::string path = entry.path().string();
    if (std::find(main.begin(), main.end(), path) != main.end()) continue;
    // Just the last extension counts, in any case: "clip.en.VTT" is looked up as "vtt". A name
    // without a dot is no side file.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    if (In(kSideFiles, core::AsciiLower(std::string_view(name).substr(dot + 1)))) {
      extra.push_back(path);
    }
  }
}

// Writes to the daemon's log and the task's log alike.
struct RunLog {
  // Neither the logger nor the reporter is owned, so a RunLog must not outlive the Download call
  // that made it.
  const core::Logger& logger;
  core::Reporter* report;

  void operator()(core::Level level, std::string_view message,
                  const core::StringMap& attrs = {}) const {
    std::vector<core::Attr> list;
    for (const auto& [k, v] : attrs) list.push_back(core::Attr::Any(k, v));
    logger.Log(level, message, std::move(list));
    if (report != nullptr) report->Log(static_cast<int>(level), message, attrs);
  }
};

}  // namespace

// Checks the options first and builds the argument list second. On success the caller has to run
// the returned cleanup once the process has ended; a refusal leaves nothing to clean up.
core::Result<CommonArgsResult> Runner::BuildArgs(const DownloadOptions& options) const {
  const core::MediaOptions& m = options.media;
  const bool have_ffmpeg = !ffmpeg.empty();

  auto tmpl = ValidateTemplate(options.output_template);
  if (!tmpl.has_value()) return core::Fail(tmpl.error());
  // The components are bounded before the mark is added. The mark then also answers whether the
  // template has folders at all, which decides on --trim-filenames further down.
  const std::string output = MarkFolders(BoundTemplate(*tmpl, options.max_name_len));
  const bool folders = output.find(kFolderMark) != std::string::npos;
  auto exclude = ExcludeFilter(options.exclude);
  if (!exclude.has_value()) return core::Fail(exclude.error());
  auto selector = FormatSelector(have_ffmpeg, *exclude, m);
  if (!selector.has_value()) return core::Fail(selector.error());

  // An unknown container is refused even for an audio-only task, where the value goes unused.
  // Empty means mp4.
  std::string container = core::AsciiLower(m.container);
  if (container.empty()) container = "mp4";
  const Container* chosen = nullptr;
  for (const auto& c : kContainers) {
    if (c.name == container) chosen = &c;
  }
  if (chosen == nullptr) {
    return core::Fail(core::InvalidError("media.container", "unsupported container {}",
                                         core::Quote(m.container)));
  }
  std::string audio_format;
  if (m.audio_only) {
    audio_format = core::AsciiLower(m.audio_format);
    if (audio_format.empty()) audio_format = "mp3";
    if (!In(kAudioFormats, audio_format)) {
      return core::Fail(core::InvalidError("media.audioFormat", "unsupported audio format {}",
                                           core::Quote(m.audio_format)));
    }
    if (!have_ffmpeg) {
      return core::Fail(core::NewError(
          ErrorKind::kToolMissing, "postprocess",
          "ffmpeg is required to convert the audio; install FFmpeg or set media.ffmpegPath"));
    }
    if (!m.audio_quality.empty() && !RE2::FullMatch(m.audio_quality, AudioQuality())) {
      return core::Fail(core::InvalidError("media.audioQuality", "invalid audio quality {}",
                                           core::Quote(m.audio_quality)));
    }
  }
  auto sub_langs = SubLangs(m.subtitles);
  if (!sub_langs.has_value()) return core::Fail(sub_langs.error());
  std::string items;
  // Without playlist the items are neither checked nor passed on, so a leftover value does no harm
  // there.
  if (m.playlist) {
    items = std::string(core::TrimUnicodeSpace(m.playlist_items));
    if (!items.empty() && !RE2::FullMatch(items, PlaylistItems())) {
      return core::Fail(core::InvalidError("media.playlistItems", "invalid playlist items {}",
                                           core::Quote(m.playlist_items)));
    }
  }

  // Every refusal is above: the cookie file made here exists only for a run that starts.
  auto common = CommonArgs(options.temp_dir, options.request);
  if (!common.has_value()) return core::Fail(common.error());
  // A reference into common, so what is appended here is part of the returned result.
  auto& a = common->args;
  const std::string& dir = options.temp_dir;
  // The [dovrik] prefixes and the order of the fields are the line format handed to Progress, and
  // --newline puts each update on its own line for it. Home and temp are the same folder, so
  // --continue finds the partial files of an earlier run. after_move records the path after
  // yt-dlp's own last move; kFileList is a bare name, and Download looks for it in that same
  // folder.
  a.insert(a.end(), {"--newline",
                     "--progress",
                     "--progress-template",
                     "download:[dovrik] %(progress.downloaded_bytes)s %(progress.total_bytes)s "
                     "%(progress.total_bytes_estimate)s %(progress.speed)s %(progress.eta)s",
                     "--progress-template",
                     "postprocess:[dovrik-pp] %(progress.status)s %(progress.postprocessor)s",
                     "--no-mtime",
                     "--continue",
                     "--no-overwrites",
                     "--windows-filenames",
                     "-P",
                     "home:" + dir,
                     "-P",
                     "temp:" + dir,
                     "-o",
                     output,
                     "--print-to-file",
                     "after_move:filepath",
                     std::string(kFileList),
                     "-f",
                     *selector});
  if (auto sort = FormatSort(m); !sort.empty()) a.insert(a.end(), {"--format-sort", sort});
  // yt-dlp trims the whole path, folders included, so it would cut a folder's file short: the
  // template's bound of each component stands alone there.
  if (options.max_name_len > 0 && !folders) {
    a.insert(a.end(), {"--trim-filenames", std::to_string(options.max_name_len)});
  }
  if (!options.allow_live) a.insert(a.end(), {"--match-filter", "!is_live"});
  // Zero leaves yt-dlp's default in force, as with the retries and the rate limit below. A request
  // for 100 is lowered to 32.
  if (options.concurrency > 0) {
    a.insert(a.end(), {"--concurrent-fragments",
                       std::to_string(std::min(options.concurrency, kMaxConcurrency))});
  }
  if (options.retries > 0) {
    std::string n = std::to_string(options.retries);
    a.insert(a.end(), {"--retries", n, "--fragment-retries", n});
  }
  if (options.rate_limit > 0) {
    a.insert(a.end(), {"--limit-rate", std::to_string(options.rate_limit)});
  }
  if (have_ffmpeg) a.insert(a.end(), {"--ffmpeg-location", ffmpeg});

  std::string ext;
  if (m.audio_only) {
    a.insert(a.end(), {"-x", "--audio-format", audio_format});
    if (!m.audio_quality.empty()) a.insert(a.end(), {"--audio-quality", m.audio_quality});
    ext = audio_format;
  } else {
    if (have_ffmpeg) a.insert(a.end(), {"--merge-output-format", std::string(chosen->merge)});
    ext = container;
  }
  // Without languages no subtitles are fetched, even if auto_subtitles is set. Embedding also
  // needs FFmpeg and a video to put them in.
  if (!sub_langs->empty()) {
    a.insert(a.end(), {"--write-subs", "--sub-langs", *sub_langs});
    if (m.auto_subtitles) a.push_back("--write-auto-subs");
    if (m.embed_subtitles && have_ffmpeg && !m.audio_only) a.push_back("--embed-subs");
  }
  bool write_thumbnail = m.write_thumbnail;
  if (have_ffmpeg) {
    if (m.embed_metadata) a.push_back("--embed-metadata");
    if (m.embed_chapters) a.push_back("--embed-chapters");
    // ext is the expected final extension. For a format in kNoThumbnail the embedding is dropped,
    // and a separate image is written just when write_thumbnail asks for it.
    if (m.embed_thumbnail && !In(kNoThumbnail, ext)) {
      // An empty libs, as after a listing that failed, counts as having no mutagen. The image is
      // then saved beside the audio, so a run does not depend on a module that may be absent.
      if (NeedsMutagen(m) && !libs.contains("mutagen")) {
        write_thumbnail = true;
        if (options.report) {
          options.report->Log(static_cast<int>(core::Level::kInfo),
                              "the thumbnail is kept as a separate file: embedding it into ." +
                                  ext + " needs the mutagen module, which this yt-dlp lacks",
                              {});
        }
      } else {
        a.push_back("--embed-thumbnail");
      }
    }
  }
  if (write_thumbnail) a.push_back("--write-thumbnail");
  if (m.playlist) {
    a.push_back("--yes-playlist");
    if (!items.empty()) a.insert(a.end(), {"--playlist-items", items});
  } else {
    // Said outright because a link may name both a video and the playlist around it.
    a.push_back("--no-playlist");
  }
  return common;
}

core::Result<Output> Runner::Collect(const std::string& list_path,
                                     const DownloadOptions& options) const {
  Output out;
  std::ifstream in(list_path, std::ios::binary);
  if (!in) {
    struct stat st {};
    // No list means that no file was finished, which is an empty result and not an error. Another
    // reason for the failed open, such as missing permission, is reported.
    if (::stat(list_path.c_str(), &st) != 0 && errno == ENOENT) return out;
    return core::Fail(core::NewError(ErrorKind::kIO, "ytdlp", "cannot read the yt-dlp file list",
                                     platform::Errno("open", list_path)));
  }
  const fs::path dir = fs::path(options.temp_dir).lexically_normal();
  // The task folder may itself be reached through a link, so the resolved path of a file has to be
  // compared with the resolved folder, not with dir.
  const std::string real_dir = Resolved(dir.string());
  // Must come before the loop: the listed paths still name the marked folders, while RegularFile
  // below looks for each file at its new place.
  if (auto settled = SettleFolders(dir, options.max_name_len); !settled) {
    return core::Fail(settled.error());
  }
  for (std::string raw; std::getline(in, raw);) {
    if (raw.size() > kListLineLimit) continue;
    std::string_view line = core::TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    fs::path p(line);
    if (p.is_relative()) p = dir / p;
    std::string path = p.lexically_normal().string();
    auto outside = [] {
      return core::Fail(core::NewError(ErrorKind::kUnsafePath, "ytdlp",
                                       "yt-dlp wrote a file outside the task directory"));
    };
    // Works on the normalized path, so a listed "../x" has already lost its dots and shows as
    // outside. One such line fails the whole collection.
    if (!security::IsWithin(dir.string(), path)) return outside();
    // Where SettleFolders moved it.
    path = (dir / UnmarkedPath(fs::path(path).lexically_relative(dir), options.max_name_len))
               .lexically_normal()
               .string();
    // A path listed twice is returned once, at the place of its first mention.
    if (std::find(out.main.begin(), out.main.end(), path) != out.main.end()) continue;
    // Listed files that have since gone, and links, are dropped without an error.
    if (!RegularFile(path)) continue;
    // Lexically inside is not enough: a linked folder on the way may lead out.
    if (!security::IsWithin(real_dir, Resolved(path))) return outside();
    out.main.push_back(path);
  }
  // getline ends the loop alike at the end of the file and on a read error; bad() tells them
  // apart, so a partly read list is not taken for a full one.
  if (in.bad()) {
    return core::Fail(core::NewError(ErrorKind::kIO, "ytdlp", "cannot read the yt-dlp file list",
                                     core::Errorf("read {}: i/o error", list_path)));
  }
  if (!out.main.empty()) WalkSideFiles(dir, out.main, out.extra);
  return out;
}

core::Result<Output> Runner::Download(const core::Context& ctx,
                                      const DownloadOptions& options_in) const {
  if (!cmd.Valid()) return core::Fail(MissingYtDlpError());
  if (auto r = RefusedLinks(ctx, options_in.request); !r) return core::Fail(r.error());
  DownloadOptions options = options_in;
  if (!options.report) options.report = std::make_shared<core::NullReporter>();
  if (!options.limiter) options.limiter = std::make_shared<core::UnlimitedLimiter>();
  {
    // yt-dlp is started inside the task folder, where a relative path would be resolved a second
    // time: "tasks/7" would then mean "tasks/7/tasks/7".
    std::error_code ec;
    fs::path abs = fs::absolute(options.temp_dir, ec);
    if (!ec) options.temp_dir = abs.lexically_normal().string();
  }
  const std::string list_path = (fs::path(options.temp_dir) / kFileList).string();
  std::error_code ec;
  // A list left by an interrupted run would make Collect return that run's files as well, since
  // yt-dlp appends to it. Old cookie files go at this point too, before BuildArgs can make a new
  // one.
  fs::remove(list_path, ec);
  RemoveStaleCookies(options.temp_dir);
  core::Reporter* report = options.report.get();
  RunLog log{logger, report};

  // The method is const, so the library list found for this task goes into a copy. It is fetched
  // just when the thumbnail choice depends on it.
  Runner run = *this;
  if (NeedsMutagen(options.media) && run.libs.empty() && !run.ffmpeg.empty()) {
    auto found = Libraries(ctx, run.cmd);
    if (found.has_value()) {
      run.libs = *found;
    } else {
      // A cancelled task ends here with its own error; any other failure to list the modules costs
      // at most the embedded thumbnail.
      if (ctx.IsDone()) return core::Fail(ctx.Err());
      log(core::Level::kDebug, "cannot list the yt-dlp optional libraries",
          {{"error", core::AsTaskError(found.error())->Message()}});
    }
  }
  auto built = run.BuildArgs(options);
  if (!built.has_value()) return core::Fail(built.error());
  // Runs the cleanup on every return from here on, including a failed Exec. The check of fn
  // matters because calling an empty std::function throws, and a throw out of a destructor ends
  // the program.
  struct CleanUp {
    std::function<void()> fn;
    ~CleanUp() {
      if (fn) fn();
    }
  } cleanup{built->cleanup};

  report->Phase("connecting");
  auto p = cmd.Exec(ctx, built->args);
  if (!p.has_value()) return core::Fail(p.error());
  // A name the page's fields leave empty is taken from yt-dlp's working folder: that folder is the
  // task's, so no name puts a file anywhere else.
  p->options.dir = options.temp_dir;
  // Passing the configuration through standard input keeps its contents off the command line.
  p->options.input = built->config;

  Progress progress(ctx, report, options.limiter.get(), "connecting");
  int live_skipped = 0;
  // The line about a filtered stream is counted here and still goes on to Progress like the
  // others.
  proc::LineWriter out([&](std::string_view line) {
    if (line.find(kLiveFiltered) != std::string_view::npos) ++live_skipped;
    progress.Line(line);
  });
  proc::Tail tail(kStderrTail);
  int warnings = 0;
  // The writer hands over lines without their end, so the newline is put back to keep them apart
  // in the tail. The 8 is the length of "WARNING:", and the text is redacted before it reaches
  // either log.
  proc::LineWriter err([&](std::string_view line) {
    tail.Write(line);
    tail.Write("\n");
    if (line.starts_with("WARNING:") && warnings < kMaxWarnings) {
      ++warnings;
      log(core::Level::kWarn,
          "yt-dlp: " + security::RedactString(core::TrimUnicodeSpace(line.substr(8))));
    }
  });
  p->options.out = &out;
  p->options.err = &err;
  log(core::Level::kDebug, "yt-dlp download",
      {{"url", security::RedactURL(options.request.url)}, {"cmd", cmd.String()}});

  auto exit = p->Run();
  // Delivers a last line that had no newline. Without this, the final error could be missing from
  // the tail and a skipped stream from the count.
  out.Flush();
  err.Flush();
  // No exit status means the process did not run to an end. Cancellation is asked about first,
  // since it can be the cause of the other errors.
  if (!exit.has_value()) {
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    if (platform::IsNotExist(exit.error())) return core::Fail(MissingYtDlpError());
    return core::Fail(core::NewError(ErrorKind::kToolMissing, "ytdlp",
                                     "cannot start yt-dlp: " + exit.error().Message(),
                                     exit.error()));
  }
  // A cancelled process may also leave a failing exit code, so this check comes before that code
  // is read as an error of yt-dlp. Collect has not run yet, so the files stay where the next run
  // can go on.
  if (ctx.IsDone()) return core::Fail(ctx.Err());

  // Collected before the exit code is judged, because a playlist with one failed item still has
  // finished files to keep.
  auto collected = Collect(list_path, options);
  fs::remove(list_path, ec);

  if (proc::ExitError(*exit)) {
    auto failed = MapError(tail.Lines(), options.request.url, CtxFor(options.request));
    if (auto failure = FailureOf(failed->err); failure && !failure->detail.empty()) {
      log(core::Level::kWarn, "yt-dlp error: " + failure->detail);
    }
    // A playlist with at least one finished file succeeds with a warning. For a single video the
    // error stands even if a file was listed.
    if (options.media.playlist && collected.has_value() && !collected->main.empty()) {
      log(core::Level::kWarn, "some playlist items could not be downloaded",
          {{"error", failed->message}});
      // The items that failed would otherwise vanish behind a task that looks complete.
      report->Warn("playlist_incomplete");
      return std::move(*collected);
    }
    return core::Fail(core::Error(failed));
  }
  // A link to a live stream alone can end with exit code 0 and no file, so this has to come before
  // the error for a run that produced nothing.
  const bool no_main = !collected.has_value() || collected->main.empty();
  if (live_skipped > 0 && no_main) return core::Fail(ErrLiveStream);
  if (!collected.has_value()) return core::Fail(collected.error());
  if (collected->main.empty()) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "ytdlp",
                                     "yt-dlp reported success but produced no file"));
  }
  // A mixed playlist keeps its files: with five entries of which two are live, three files can
  // come back and the count logged is 2.
  if (live_skipped > 0) {
    log(core::Level::kWarn, "live streams of the playlist were skipped",
        {{"count", std::to_string(live_skipped)}});
  }
  return std::move(*collected);
}

}  // namespace dovrik::media::ytdlp
