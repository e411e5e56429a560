/*
 * Builds pieces of an FFmpeg command line and handles its output file and its failure text. A
 * caller takes a name from TempOut, lets FFmpeg write there, then passes the same name with the
 * run's error to Commit, which renames or deletes the file. ClassifiedError picks an error kind
 * from the stderr lines. AudioCodecArgs reads the quality through ParseQuality and chooses between
 * copying and encoding, while MetadataArgs sends its values through CleanTag. No state is kept
 * between calls.
 */
#include "media/ffmpeg/internal/steps.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/text.h"
#include "platform/sys_error.h"
#include "security/redact.h"

namespace dovrik::media::ffmpeg::internal {

namespace {

using core::ErrorKind;

constexpr size_t kMaxTempExtension = 16;
constexpr size_t kMaxTagBytes = 4096;
constexpr size_t kMaxTagKey = 64;

// Index of the dot that starts the last element's extension, or npos.
size_t ExtensionDot(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    // A separator met before a dot means the dot belongs to a directory: "/a.b/c" has no
    // extension.
    if (path[i] == '/' || path[i] == '\\') return std::string_view::npos;
    if (path[i] == '.') return i;
  }
  return std::string_view::npos;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// A plain decimal number: optional sign, digits, optional fraction. Anything else (exponents,
// "nan", "inf", hex) is refused before strtod sees it, and so are magnitudes past 64 bits, whose
// conversion to an integer would be undefined.
std::optional<double> ParseDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0 || i != s.size()) return std::nullopt;
  std::string text(s);
  double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v) || std::fabs(v) >= 9223372036854775808.0) return std::nullopt;
  return v;
}

}  // namespace

// The "file:" prefix keeps FFmpeg from reading a name that begins with "-" as an option, or the
// part before a colon as a protocol.
std::string Input(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return "file:" + std::string(path);
  return "file:" + core::CleanFilePath(abs.string());
}

std::string TempExtension(std::string_view path) {
  size_t dot = ExtensionDot(path);
  if (dot == std::string_view::npos || path.size() - dot > kMaxTempExtension) return {};
  return std::string(path.substr(dot));
}

// The file sits in the directory of final_path so that Commit's rename stays within one file
// system.
core::Result<std::string> TempOut(const std::string& final_path) {
  std::string ext = TempExtension(final_path);
  std::string dir = std::filesystem::path(final_path).parent_path().string();
  // A bare file name has no parent; without "." the template would point at the root directory.
  if (dir.empty()) dir = ".";
  std::string name = dir + "/.dovrik-ff-XXXXXX" + ext;
  auto fail = [](const core::Error& cause) {
    return core::Fail(core::NewError(ErrorKind::kIO, "postprocess",
                                     "cannot create the ffmpeg output file: " + cause.Message(),
                                     cause));
  };
  // The suffix length tells mkostemps that the X's end before ext. It writes the chosen name back
  // into name, which is what the caller receives.
  int fd = ::mkostemps(name.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0) return fail(platform::Errno("create", name));
  // mkostemps creates the file with mode 0600, which would survive the rename; 0644 lets other
  // users read the result. Only the name is handed on, so the descriptor is closed here.
  if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0) {
    // errno has to be read before unlink, which may overwrite it.
    core::Error err = platform::Errno("create", name);
    ::unlink(name.c_str());
    return fail(err);
  }
  return name;
}

core::Result<void> Commit(const std::string& temp, const std::string& final_path,
                          const core::Error& run_err) {
  // run_err is passed on unwrapped, so a cancellation cause reaches the caller unchanged.
  if (run_err) {
    ::unlink(temp.c_str());
    return core::Fail(run_err);
  }
  // rename replaces an existing file in one step; if it fails, final_path keeps its old content.
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    core::Error err = platform::Errno("rename", temp);
    ::unlink(temp.c_str());
    return core::Fail(core::NewError(ErrorKind::kIO, "postprocess",
                                     "cannot move ffmpeg output: " + err.Message(), err));
  }
  return {};
}

core::Error ClassifiedError(const std::vector<std::string>& lines, const core::Error& wait_err) {
  std::string message =
      lines.empty() ? "ffmpeg failed" : "ffmpeg: " + security::RedactString(lines.back());
  std::string joined;
  for (const auto& l : lines) {
    if (!joined.empty()) joined += '\n';
    joined += l;
  }
  std::string text = core::AsciiLower(joined);
  ErrorKind kind = ErrorKind::kInternal;
  // The first match wins, so the order ranks the causes: "No space left on device" followed by a
  // line with "Invalid argument" gives kDiskFull, not kCorrupted. The phrases must be lower case,
  // like text.
  if (ContainsAny(text, {"no space left"})) {
    kind = ErrorKind::kDiskFull;
  } else if (ContainsAny(text, {"permission denied"})) {
    kind = ErrorKind::kPermission;
  } else if (ContainsAny(text,
                         {"unknown encoder", "encoder not found", "could not find tag for codec",
                          "not supported in container", "codec not currently supported",
                          "matches no streams", "does not contain any stream",
                          "only vp8 or vp9 or av1", "unsupported codec"})) {
    kind = ErrorKind::kUnsupported;
  } else if (ContainsAny(text, {"invalid data found", "moov atom not found", "error while decoding",
                                "invalid argument"})) {
    kind = ErrorKind::kCorrupted;
  } else if (ContainsAny(text, {"no such file or directory"})) {
    kind = ErrorKind::kIO;
  }
  return core::NewError(kind, "postprocess", std::move(message), wait_err);
}

std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(security::RedactString(a));
  return out;
}

std::string ContainerOf(std::string_view path) {
  size_t dot = ExtensionDot(path);
  if (dot == std::string_view::npos) return {};
  return core::AsciiLower(path.substr(dot + 1));
}

// "192kbps" loses "bps", then "k", and gives bitrate 192; "4.5" rounds to level 5. Unreadable or
// negative text leaves both fields at their defaults.
Quality ParseQuality(std::string_view text) {
  std::string s = core::AsciiLower(core::TrimUnicodeSpace(text));
  std::string_view v = s;
  if (v.ends_with("bps")) v.remove_suffix(3);
  if (v.ends_with("k")) v.remove_suffix(1);
  auto n = ParseDecimal(v);
  if (!n.has_value() || *n < 0) return {};
  if (*n <= 10) return {.level = static_cast<int>(std::floor(*n + 0.5))};
  return {.bitrate = static_cast<int>(std::min(std::trunc(*n), 1000.0))};
}

// When source is already a codec the format can hold as it is, the stream is copied and quality
// has no effect; wav is encoded regardless. An unknown format gives an empty result.
AudioArgs AudioCodecArgs(std::string_view format, std::string_view quality,
                         std::string_view source) {
  Quality q = ParseQuality(quality);
  auto rate = [&](int def) {
    // Level 0 is the best and maps to 320k, 5 to 320 - 128 = 192k and 10 to 64k; def applies when
    // neither field is set.
    int n = q.bitrate >= 0 ? q.bitrate : q.level >= 0 ? 320 - (q.level * 256) / 10 : def;
    return fmt::format("{}k", n);
  };
  auto copy = [](std::string muxer) { return AudioArgs{{"-c:a", "copy"}, std::move(muxer)}; };
  if (format == "aac") {
    if (source == "aac") return copy("adts");
    return {{"-c:a", "aac", "-b:a", rate(192)}, "adts"};
  }
  if (format == "m4a") {
    if (source == "aac" || source == "alac") return copy("ipod");
    return {{"-c:a", "aac", "-b:a", rate(192)}, "ipod"};
  }
  if (format == "mp3") {
    if (source == "mp3") return copy("mp3");
    AudioArgs a{{"-c:a", "libmp3lame"}, "mp3"};
    if (q.bitrate >= 0) {
      a.args.insert(a.args.end(), {"-b:a", fmt::format("{}k", q.bitrate)});
    } else {
      // LAME's scale also has 0 as the best but ends at 9, so level 10 becomes 9.
      a.args.insert(a.args.end(),
                    {"-q:a", std::to_string(q.level >= 0 ? std::min(q.level, 9) : 2)});
    }
    a.args.insert(a.args.end(), {"-id3v2_version", "3"});
    return a;
  }
  if (format == "wav") return {{"-c:a", "pcm_s16le"}, "wav"};
  if (format == "flac") {
    if (source == "flac") return copy("flac");
    return {{"-c:a", "flac"}, "flac"};
  }
  if (format == "opus") {
    if (source == "opus") return copy("opus");
    return {{"-c:a", "libopus", "-b:a", rate(160)}, "opus"};
  }
  if (format == "ogg" || format == "vorbis") {
    if (source == "vorbis") return copy("ogg");
    AudioArgs a{{"-c:a", "libvorbis"}, "ogg"};
    if (q.bitrate >= 0) {
      a.args.insert(a.args.end(), {"-b:a", fmt::format("{}k", q.bitrate)});
    } else {
      // libvorbis counts the other way, with 10 as the best, so level 3 becomes 7.
      a.args.insert(a.args.end(), {"-q:a", std::to_string(q.level >= 0 ? 10 - q.level : 5)});
    }
    return a;
  }
  return {};
}

std::vector<std::string> MetadataArgs(const std::string& title, const Tags* tags) {
  std::vector<std::string> args;
  if (!title.empty()) args.insert(args.end(), {"-metadata", "title=" + CleanTag(title)});
  if (tags == nullptr) return args;
  // std::map iterates in byte order of the keys.
  for (const auto& [key, value] : *tags) {
    // FFmpeg splits the argument at the first "=", so a key holding one would shift the boundary;
    // such tags are skipped without an error.
    bool usable =
        !key.empty() && key.size() <= kMaxTagKey && std::all_of(key.begin(), key.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_';
        });
    if (!usable || (key == "title" && !title.empty())) continue;
    args.insert(args.end(), {"-metadata", key + "=" + CleanTag(value)});
  }
  return args;
}

std::string CleanTag(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxTagBytes));
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // c is unsigned so that the bytes of multi-byte UTF-8 characters, 128 and up, are not taken
    // for control characters. A NUL must go because it would end the argument early.
    if ((c < 32 && c != '\n') || c == 127) continue;
    out += ch;
  }
  return core::CutUtf8(out, kMaxTagBytes);
}

}  // namespace dovrik::media::ffmpeg::internal
