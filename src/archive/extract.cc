/*
 * Extracts an archive into a folder and answers questions about volume names. Extract resolves
 * both paths, locates the first volume and its format, creates the Extractor that does the
 * writing, and lets Dispatch run the reader for that format. Success goes through Finish before
 * the results are collected; failure goes through Cleanup and comes back as an ExtractError
 * carrying the format. FirstVolume, IsFirstVolume and BaseName work from the same volume name
 * patterns.
 */
#include <sys/stat.h>

#include <re2/re2.h>

#include "archive/archive.h"
#include "archive/internal/extractor.h"
#include "archive/internal/patterns.h"
#include "archive/internal/rar_reader.h"
#include "archive/internal/seven_zip_reader.h"
#include "archive/internal/stream_reader.h"
#include "archive/internal/volumes.h"
#include "archive/internal/zip_reader.h"
#include "core/file_path.h"
#include "core/text.h"
#include "platform/sys_error.h"

namespace dovrik::archive {

// Callers and tests match these with core::Is, and their texts begin the messages that callers
// see.
const core::Error ErrNotSupported = core::Error::New("archive: not a supported archive");
const core::Error ErrUnsupported = core::Error::New("archive: unsupported archive feature");
const core::Error ErrPasswordRequired = core::Error::New("archive: password required");
const core::Error ErrWrongPassword = core::Error::New("archive: wrong password");
const core::Error ErrLimit = core::Error::New("archive: extraction limit exceeded");
const core::Error ErrUnsafePath = core::Error::New("archive: unsafe entry path");
const core::Error ErrCorrupted = core::Error::New("archive: corrupted archive");
const core::Error ErrMissingVolume = core::Error::New("archive: missing volume");
const core::Error ErrExists = core::Error::New("archive: destination file already exists");
const core::Error ErrDestRoot = core::Error::New("archive: entry designates the destination root");

namespace {

using internal::BaseOfPath;

// The path made absolute against the working folder and cleaned.
core::Result<std::string> Absolute(const std::string& path) {
  if (core::IsAbsFilePath(path)) return core::CleanFilePath(path);
  char buf[4096];
  // A working folder whose path does not fit in buf fails here as well.
  if (::getcwd(buf, sizeof buf) == nullptr) return core::Fail(platform::Errno("getcwd", ""));
  return core::JoinFilePath(buf, path);
}

// Compares text instead of converting, so a long run of digits cannot overflow. "1" and "001" are
// one; "010" leaves "10" and "000" leaves nothing, so both are not.
bool IsOne(const std::string& digits) {
  size_t i = digits.find_first_not_of('0');
  return i != std::string::npos && digits.substr(i) == "1";
}

// Runs the reader for the located format. Whatever is not a stream format, zip or 7z goes to the
// RAR reader.
core::Result<void> Dispatch(internal::Extractor& writer, const internal::Located& located,
                            int64_t volumes_size, ExtractResult& result) {
  const std::string& format = located.format;
  if (format == "tar" || format == "gz" || format == "bz2" || format == "xz" || format == "zst") {
    internal::StreamOutcome outcome = internal::ExtractStream(writer, located.first, format);
    // Set before the error check so that a failure reports the refined name too: a "gz" that holds
    // a tar becomes "tar.gz".
    result.format = outcome.name;
    if (outcome.err) return core::Fail(outcome.err);
    return {};
  }
  if (format == "zip") return internal::ExtractZip(writer, located.first, volumes_size);
  std::vector<std::string> volumes;
  core::Result<void> done = format == "7z" ? internal::Extract7z(writer, located.first, volumes)
                                           : internal::ExtractRar(writer, located.first, volumes);
  // Extract has already stored the first volume; it stays unless the reader lists the volumes it
  // used.
  if (!volumes.empty()) result.volumes = volumes;
  return done;
}

}  // namespace

core::Result<ExtractResult> Extract(const core::Context& ctx, const std::string& source,
                                    const std::string& dest, const Options& options) {
  auto fail = [](std::string format, core::Error err) {
    return core::Fail(std::make_shared<ExtractError>(std::move(format), std::move(err)));
  };
  auto abs_source = Absolute(source);
  if (!abs_source) return fail("", abs_source.error());
  // Tested before Absolute, which would turn an empty destination into the working folder.
  if (core::TrimSpace(dest).empty()) {
    return fail("", core::Error::New("archive: empty destination directory"));
  }
  auto abs_dest = Absolute(dest);
  if (!abs_dest) return fail("", abs_dest.error());
  auto located = internal::Locate(*abs_source);
  if (!located) return fail("", located.error());
  std::vector<std::string> volumes = internal::SiblingVolumes(located->first, located->format);
  int64_t volumes_size = 0;
  for (const std::string& volume : volumes) {
    struct stat st;
    // A volume that cannot be examined adds nothing to the total.
    if (::stat(volume.c_str(), &st) == 0) volumes_size += st.st_size;
  }
  auto writer = internal::Extractor::New(ctx, *abs_dest, volumes_size, options);
  if (!writer) return fail(located->format, writer.error());

  ExtractResult result;
  result.format = located->format;
  result.volumes = {located->first};
  core::Result<void> done = Dispatch(**writer, *located, volumes_size, result);
  // Finish may fail too, and then takes the same cleanup path as a failed reader.
  if (done) done = (*writer)->Finish();
  if (!done) {
    core::Error err = done.error();
    (*writer)->Cleanup();
    // When the context has ended, its error takes precedence and the one met goes into
    // parentheses. An error that already is the context's keeps its own text, such as the entry
    // name in "\"a\": context canceled".
    if (core::Error done = ctx.Err(); done && !core::Is(err, done)) {
      err = core::WithMessage(done, fmt::format("{} ({})", done.Message(), err.Message()));
    }
    // Only the format survives a failure.
    return fail(result.format, err);
  }
  result.files = (*writer)->Files();
  result.bytes = (*writer)->Written();
  result.skipped = (*writer)->Skipped();
  for (std::string& volume : result.volumes) {
    if (auto abs = Absolute(volume)) volume = *abs;
  }
  (*writer)->Progress(/*final=*/true);
  return result;
}

core::Result<std::string> FirstVolume(const std::string& path) {
  auto located = internal::Locate(path);
  if (!located) return core::Fail(located.error());
  // Locate may settle on a later volume when the first is not there.
  if (IsFirstVolume(located->first)) return located->first;
  return core::Fail(
      core::Annotate(ErrMissingVolume, fmt::format("the first volume of {}", BaseOfPath(path))));
}

bool IsFirstVolume(const std::string& name) {
  std::string base = BaseOfPath(name);
  std::string set, digits;
  if (RE2::FullMatch(base, internal::PartPattern(), &set, &digits)) return IsOne(digits);
  // This naming scheme numbers only the later volumes, so a match is never the first.
  if (RE2::FullMatch(base, internal::OldRarPattern(), &set, &digits)) return false;
  if (RE2::FullMatch(base, internal::SevenZipPattern(), &set, &digits)) return IsOne(digits);
  return true;
}

std::string BaseName(const std::string& path) {
  std::string base = BaseOfPath(path);
  std::string set, digits;
  std::string name;
  if (RE2::FullMatch(base, internal::PartPattern(), &set, &digits) ||
      RE2::FullMatch(base, internal::SevenZipPattern(), &set, &digits) ||
      RE2::FullMatch(base, internal::OldRarPattern(), &set, &digits)) {
    name = set;
  } else {
    name = base;
    std::string lower = core::AsciiLower(base);
    // Longer suffixes come before their own endings: with ".gz" first, "a.tar.gz" would give
    // "a.tar".
    for (std::string_view suffix :
         {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tgz", ".tbz2", ".tbz", ".txz", ".tzst",
          ".zip", ".tar", ".gz", ".bz2", ".xz", ".zst", ".zstd", ".7z", ".rar"}) {
      // The strict comparison keeps a name that is nothing but a suffix: ".zip" stays ".zip".
      if (lower.size() > suffix.size() && lower.ends_with(suffix)) {
        name = base.substr(0, base.size() - suffix.size());
        break;
      }
    }
  }
  std::string trimmed(core::TrimUnicodeSpace(name));
  // These names would not make a new folder: "...zip" leaves "..", which is the parent.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "extracted";
  return trimmed;
}

}  // namespace dovrik::archive
