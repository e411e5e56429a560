/*
 * Turns a Command into a process and asks yt-dlp about itself. Exec first gets a usable folder
 * from WorkDir, then joins the command's fixed arguments with those of the call. Version and
 * Libraries both start their probe through Exec, under a 30-second limit and with bounded output
 * buffers. Version reads standard output and needs a successful exit; Libraries reads standard
 * error and accepts a failed one. The default folder and the library cache outlive the single call
 * and are shared by the whole process.
 */
#include "media/ytdlp/command.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "media/internal/proc/tail.h"
#include "platform/env.h"
#include "platform/sys_error.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::media::ytdlp::Command);

namespace dovrik::media::ytdlp {

namespace {

using core::ErrorKind;
using namespace std::chrono_literals;

constexpr auto kProbeLimit = 30s;
constexpr auto kLibraryCacheAge = 600s;

core::Error WorkDirError(core::Error cause) {
  return core::NewError(ErrorKind::kIO, "ytdlp", "cannot create the yt-dlp working directory",
                        std::move(cause));
}

// The default working folder: one attempt per process, its outcome kept.
const core::Result<std::string>& DefaultWorkDir() {
  // C++ runs the initialiser of a local static once, even when several threads arrive together, so
  // two first calls cannot make two folders.
  static const core::Result<std::string> dir = []() -> core::Result<std::string> {
    std::string tmpl = platform::TempDir() + "/dovrik-ytdlp-XXXXXX";
    // mkdtemp writes the name it chose over the X characters in tmpl, so the string returned below
    // is the real folder.
    if (::mkdtemp(tmpl.data()) == nullptr) return core::Fail(platform::Errno("mkdir", tmpl));
    return tmpl;
  }();
  return dir;
}

struct LibraryEntry {
  // Nanoseconds since the epoch. Together with the size it stands for the content of the
  // executable; both are 0 when the file could not be examined.
  int64_t mod = 0;
  int64_t size = 0;
  // Taken from the steady clock, so setting the system time neither extends nor shortens an
  // entry's life.
  std::chrono::steady_clock::time_point at;
  std::set<std::string> libs;
};

std::mutex library_mu;  // guards LibraryCache()
std::map<std::string, LibraryEntry>& LibraryCache() {
  static std::map<std::string, LibraryEntry> cache;
  return cache;
}

}  // namespace

std::string Command::String() const {
  std::string out = path;
  for (const auto& a : args) out += " " + a;
  return std::string(core::TrimUnicodeSpace(out));
}

core::Result<std::string> Command::WorkDir() const {
  if (!dir.empty()) {
    std::error_code ec;
    // A folder that already exists is no error here, so the same Command can ask again for each
    // process.
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Fail(WorkDirError(platform::Errno("mkdir", dir, ec.value())));
    // Owner-only, also for a folder that existed: other users must not plant files there.
    if (::chmod(dir.c_str(), 0700) != 0) {
      return core::Fail(WorkDirError(platform::Errno("chmod", dir)));
    }
    return dir;
  }
  const auto& def = DefaultWorkDir();
  if (!def.has_value()) return core::Fail(WorkDirError(def.error()));
  return *def;
}

core::Result<proc::Process> Command::Exec(const core::Context& ctx,
                                          std::vector<std::string> call_args) const {
  auto work = WorkDir();
  if (!work.has_value()) return core::Fail(work.error());
  // The fixed arguments are copied, since the Command is used again, and must come first: with -m
  // yt_dlp in front, Python hands a following --version to the module instead of answering it
  // itself.
  std::vector<std::string> all = args;
  all.insert(all.end(), std::make_move_iterator(call_args.begin()),
             std::make_move_iterator(call_args.end()));
  proc::Process p = proc::Command(ctx, path, std::move(all));
  p.options.dir = *work;
  // PYTHONSAFEPATH keeps Python from importing modules out of the folder it runs in, and
  // PYTHONDONTWRITEBYTECODE keeps it from writing compiled files beside the modules.
  p.options.env = {{"PYTHONIOENCODING", "utf-8"},
                   {"PYTHONUTF8", "1"},
                   {"NO_COLOR", "1"},
                   {"PYTHONDONTWRITEBYTECODE", "1"},
                   {"PYTHONSAFEPATH", "1"}};
  return p;
}

core::Error MissingYtDlpError() {
  return core::NewError(
      ErrorKind::kToolMissing, "probe",
      "yt-dlp is required to download media from web pages but was not found; install it from "
      "Settings > Video & audio > Video tools or set media.ytDlpPath");
}

core::Result<std::string> Version(const core::Context& ctx, const Command& cmd) {
  if (!cmd.Valid()) return core::Fail(MissingYtDlpError());
  auto [limited, cancel] = core::WithTimeout(ctx, kProbeLimit);
  // Without --ignore-config, options from the user's yt-dlp configuration could change what is
  // printed.
  auto p = cmd.Exec(limited, {"--ignore-config", "--version"});
  if (!p.has_value()) return core::Fail(p.error());
  proc::Tail out(4096), err(4096);
  p->options.out = &out;
  p->options.err = &err;
  auto exit = p->Run();
  core::Error failed = exit.has_value() ? proc::ExitError(*exit) : exit.error();
  if (failed) {
    // Asks the caller's context, not the limited one: only the caller's own cancel or deadline is
    // passed on bare, while the 30-second limit becomes the tool error below.
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    return core::Fail(
        core::NewError(ErrorKind::kToolMissing, "probe", "cannot run yt-dlp --version", failed));
  }
  auto lines = out.Lines();
  if (lines.empty()) {
    return core::Fail(
        core::NewError(ErrorKind::kToolMissing, "probe", "yt-dlp printed no version"));
  }
  return lines.front();
}

core::Result<std::set<std::string>> Libraries(const core::Context& ctx, const Command& cmd) {
  if (!cmd.Valid()) return core::Fail(MissingYtDlpError());
  std::string key = cmd.String();
  struct stat st {};
  int64_t mod = 0, size = 0;
  if (::stat(cmd.path.c_str(), &st) == 0) {
    mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    size = st.st_size;
  }
  {
    // The lock ends with this block, so a slow probe holds up no other command. Two threads that
    // both miss will both probe, and the later result replaces the earlier.
    std::lock_guard lock(library_mu);
    auto& cache = LibraryCache();
    if (auto it = cache.find(key);
        it != cache.end() && it->second.mod == mod && it->second.size == size &&
        std::chrono::steady_clock::now() - it->second.at < kLibraryCacheAge) {
      return it->second.libs;
    }
  }

  auto [limited, cancel] = core::WithTimeout(ctx, kProbeLimit);
  // The library list is part of the debug header that -v prints, --simulate prevents a download,
  // and -- ends the options.
  auto p = cmd.Exec(limited, {"--ignore-config", "--no-cache-dir", "-v", "--simulate", "--", ""});
  if (!p.has_value()) return core::Fail(p.error());
  // Standard error gets the larger buffer because the verbose header arrives there, and the
  // library line must still be in it when the process ends.
  proc::Tail out(4096), err(65536);
  p->options.out = &out;
  p->options.err = &err;
  auto exit = p->Run();
  // Checked before the output is parsed, so a probe that was cut off is never cached, even if the
  // line had already arrived.
  if (limited.IsDone()) {
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    return core::Fail(core::NewError(ErrorKind::kTimeout, "ytdlp", "yt-dlp did not answer in time",
                                     limited.Err()));
  }
  core::Error failed = exit.has_value() ? proc::ExitError(*exit) : exit.error();
  // Parsed before the exit status is considered: a run that fails after printing the line has
  // still answered. An empty set is an answer too and is cached.
  if (auto libs = ParseLibraries(err.Lines())) {
    std::lock_guard lock(library_mu);
    LibraryCache()[key] = {
        .mod = mod, .size = size, .at = std::chrono::steady_clock::now(), .libs = *libs};
    return *libs;
  }
  if (failed) {
    std::string text = failed.Message();
    // The two texts catch failed starts that IsNotExist does not recognise by their cause.
    if (platform::IsNotExist(failed) ||
        text.find("executable file not found") != std::string::npos ||
        text.find("no such file or directory") != std::string::npos) {
      return core::Fail(MissingYtDlpError());
    }
  }
  return core::Fail(core::NewError(ErrorKind::kInternal, "ytdlp",
                                   "yt-dlp did not report its optional libraries", failed));
}

std::optional<std::set<std::string>> ParseLibraries(const std::vector<std::string>& lines) {
  constexpr std::string_view kPrefix = "[debug] Optional libraries:";
  for (const auto& line : lines) {
    if (!line.starts_with(kPrefix)) continue;
    std::set<std::string> names;
    std::string_view rest = std::string_view(line).substr(kPrefix.size());
    // The end itself is still a valid start, which gives one last, empty piece after a trailing
    // comma. For " a-1, b" (7 characters) start goes 0, 5, 8 and the loop ends with a and b.
    for (size_t start = 0; start <= rest.size();) {
      size_t comma = rest.find(',', start);
      if (comma == std::string_view::npos) comma = rest.size();
      std::string_view piece = core::TrimUnicodeSpace(rest.substr(start, comma - start));
      // Searched from the right, so dashes inside a name survive: two-part-name-1.0 becomes
      // two-part-name.
      size_t dash = piece.rfind('-');
      // A dash after the first character starts the version ("mutagen-1.46.0").
      if (dash != std::string_view::npos && dash > 0) piece = piece.substr(0, dash);
      if (!piece.empty()) names.insert(core::AsciiLower(piece));
      start = comma + 1;
    }
    return names;
  }
  return std::nullopt;
}

}  // namespace dovrik::media::ytdlp
