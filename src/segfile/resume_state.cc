/*
 * Converts resume state to and from JSON, checks it, and keeps it in a control file. Loading runs
 * from LoadControlFile through DecodeState, which evens out member names, parses, and validates
 * before a state is returned. Encode applies the same validation before it produces text, so both
 * directions obey one set of rules. The two write functions differ in what they do when the folder
 * or file does not exist, and share WriteAtomicIn for the write itself.
 */
#include "segfile/resume_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "segfile/part_file.h"
#include "segfile/work_dir.h"

namespace dovrik::segfile {

// Broken rules and undecodable content are reported as annotations of this error; failures to
// open, read or write keep their own.
const core::Error ErrInvalidResumeState = core::Error::New("segfile: invalid resume state");

namespace {

// A control file is a few kilobytes; anything near this is not one of ours.
constexpr int64_t kMaxControlFile = 16 << 20;

template <class... Args>
core::Error InvalidStateError(fmt::format_string<Args...> format, Args&&... args) {
  return core::Annotate(ErrInvalidResumeState, fmt::format(format, std::forward<Args>(args)...));
}

// Renames members that match a known name without regard to case to that name, as lenient
// decoders of this format have always done.
core::Json FoldMembers(const core::Json& in, std::span<const std::string_view> names) {
  // A value that is not an object passes through unchanged, leaving FromJson to judge it.
  if (!in.is_object()) return in;
  core::Json out = core::Json::object();
  for (const auto& [key, value] : in.items()) {
    std::string name = key;
    for (std::string_view known : names) {
      if (core::EqualFoldAscii(key, known)) {
        name = std::string(known);
        break;
      }
    }
    // Unknown members keep their name. When two keys fold to the same name, such as "URL" and
    // "url", the one visited last wins.
    out[name] = value;
  }
  return out;
}

constexpr std::array<std::string_view, 11> kStateMembers = {
    "version",     "url",       "finalUrl", "size",     "etag",     "lastModified",
    "contentType", "resumable", "name",     "segments", "updatedAt"};
constexpr std::array<std::string_view, 3> kSegmentMembers = {"start", "end", "done"};

}  // namespace

std::vector<Range> MergeRanges(std::vector<Range> ranges) {
  // Empty and inverted ranges must go first, or they could show up as entries of the result.
  std::erase_if(ranges, [](const Range& r) { return r.start >= r.end; });
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> out;
  for (const Range& r : ranges) {
    // Touching ranges join as well as overlapping ones: [0, 60), [50, 100) and [100, 150) give [0,
    // 150). The max keeps the longer end when one range lies inside another.
    if (!out.empty() && out.back().end >= r.start) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

core::Result<void> State::Validate() const {
  if (version != 1) return core::Fail(InvalidStateError("unsupported version {}", version));
  // A size of -1 stands for unknown and is the one negative value accepted.
  if (size < -1) return core::Fail(InvalidStateError("negative size {}", size));
  if (segments.size() > kMaxStateSegments) {
    return core::Fail(InvalidStateError("too many segments ({})", segments.size()));
  }
  // Sorting a copy leaves the caller's order alone and lets each segment be compared with just the
  // one before it. Indexes in the messages below refer to this sorted order.
  std::vector<SegmentState> sorted = segments;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SegmentState& a, const SegmentState& b) { return a.start < b.start; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const SegmentState& s = sorted[i];
    if (s.start < 0 || s.done < 0) {
      return core::Fail(InvalidStateError("negative offset in segment {}", i));
    }
    // An end of -1 marks an open-ended segment, whose done has no upper limit to check.
    if (s.end != -1) {
      if (s.start >= s.end)
        return core::Fail(InvalidStateError("empty or inverted segment [{},{})", s.start, s.end));
      // Comparing with the length instead of adding start and done avoids overflow, as start is
      // already known to be non-negative and below end.
      if (s.done > s.end - s.start) {
        return core::Fail(InvalidStateError("segment [{},{}) done {} exceeds its length", s.start,
                                            s.end, s.done));
      }
      if (size >= 0 && s.end > size) {
        return core::Fail(
            InvalidStateError("segment [{},{}) beyond size {}", s.start, s.end, size));
      }
      // Segments may touch, and gaps between them are allowed; only a start before the previous
      // end is refused.
      if (i > 0 && s.start < sorted[i - 1].end) {
        return core::Fail(InvalidStateError("overlapping segments at {}", s.start));
      }
    } else if (sorted.size() != 1 || s.start != 0 || size != -1) {
      return core::Fail(
          InvalidStateError("open-ended segment only allowed alone with unknown size"));
    }
  }
  return {};
}

core::Result<std::string> State::Encode() {
  // A state whose version was left at 0 becomes version 1 in the object itself, as Validate would
  // otherwise reject it.
  if (version == 0) version = 1;
  if (auto r = Validate(); !r) return core::Fail(r.error());
  return core::DumpJson(core::ToJson(*this));
}

int64_t State::Downloaded() const {
  int64_t total = 0;
  for (const auto& s : segments) total += s.done;
  return total;
}

std::vector<Range> State::DoneRanges() const {
  std::vector<Range> out;
  for (const auto& s : segments) {
    // The finished part is the front of the segment: [100, 200) with 30 done yields [100, 130),
    // which MergeRanges joins to a finished [0, 100).
    if (s.done > 0) out.push_back(Range{s.start, s.start + s.done});
  }
  return MergeRanges(std::move(out));
}

core::Result<State> DecodeState(std::string_view bytes) {
  if (bytes.empty()) return core::Fail(InvalidStateError("empty"));
  auto parsed = core::ParseJson(bytes);
  if (!parsed) return core::Fail(InvalidStateError("{}", parsed.error().Message()));
  core::Json j = FoldMembers(*parsed, kStateMembers);
  if (j.is_object() && j.contains("segments") && j["segments"].is_array()) {
    // The top level is folded first, so a list stored as "Segments" is found here under its known
    // name.
    for (auto& seg : j["segments"]) seg = FoldMembers(seg, kSegmentMembers);
  }
  auto st = core::FromJson<State>(j);
  if (!st) return core::Fail(InvalidStateError("{}", st.error().Message()));
  // JSON of the right shape can still hold overlapping or overlong segments, so decoding alone is
  // not enough.
  if (auto r = st->Validate(); !r) return core::Fail(r.error());
  return st;
}

std::string ControlPath(const std::string& part_path) { return part_path + ".state.json"; }

namespace {

// WriteFileAtomic of path's base name in its opened folder.
core::Result<void> WriteAtomicIn(int dir, const std::string& path, std::string_view data) {
  bool given = false;
  // The first call hands over all the data and later calls an empty view, which marks the end of
  // the input.
  auto once = [&]() -> core::Result<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return data;
  };
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole path is the
  // name. Mode 0600 limits the file to its owner.
  if (auto r = platform::WriteFileAtomicAt(dir, path.substr(path.find_last_of('/') + 1), once, 0600,
                                           path);
      !r) {
    return core::Fail(IOError("write", r.error()));
  }
  return {};
}

}  // namespace

core::Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  auto dir = OpenWorkDir(platform::ParentDir(path), true);
  if (!dir) return core::Fail(IOError("write", dir.error()));
  return WriteAtomicIn(dir->Get(), path, data);
}

// Replaces a control file only if an entry of that name exists. A missing folder or file counts as
// success and nothing is written.
core::Result<void> WriteFreshControlFile(const std::string& path, std::string_view data) {
  // A folder that is not there holds no control file: it is not made just to look.
  auto dir = OpenWorkDir(platform::ParentDir(path), false);
  if (!dir) {
    if (platform::IsNotExist(dir.error())) return {};
    return core::Fail(IOError("write", dir.error()));
  }
  const std::string name = path.substr(path.find_last_of('/') + 1);
  struct stat st {};
  // The lookup uses the same folder handle as the write. Links are not followed, so a dangling
  // link still counts as an existing entry.
  if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return core::Fail(IOError("write", platform::Errno("stat", path)));
  }
  return WriteAtomicIn(dir->Get(), path, data);
}

core::Result<State> LoadControlFile(const std::string& path) {
  auto fd = OpenWorkFile(path, O_RDONLY, 0);
  if (!fd) return core::Fail(fd.error());
  auto data = platform::ReadUpTo(fd->Get(), path, kMaxControlFile);
  if (!data) {
    // An oversized file is reported as invalid state, like other bad content, and not as a read
    // failure.
    if (core::Is(data.error(), platform::ErrFileTooLarge)) {
      return core::Fail(InvalidStateError("control file too large"));
    }
    return core::Fail(data.error());
  }
  return DecodeState(*data);
}

}  // namespace dovrik::segfile

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::segfile::SegmentState);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::segfile::State);
