#include "protocol/xfer/state.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "core/timefmt.h"
#include "protocol/xfer/retry.h"
#include "security/safe_path.h"

namespace dovrik::xfer {

std::string EncodeState(const State& state) {
  core::Json j = core::Json::object();
  j["v"] = state.v;
  j["proto"] = state.proto;
  j["resource"] = state.resource;
  j["file"] = state.file;
  j["size"] = state.size;
  if (state.mod_time != core::Time{}) j["mtime"] = core::FormatRFC3339(state.mod_time);
  j["resumable"] = state.resumable;
  core::Json segs = core::Json::array();
  for (const auto& seg : state.segments) segs.push_back(core::ToJson(seg));
  j["segments"] = std::move(segs);
  return core::DumpJson(j);
}

namespace {

core::Error DecodeError(const core::Error& cause) { return core::Wrap(cause, "decode resume state"); }

template <class T>
core::Result<void> Member(const core::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return core::DecodeValue(*it, out, std::string(), core::DecodeOptions{});
}

}  // namespace

core::Result<std::optional<State>> DecodeState(std::string_view bytes) {
  if (bytes.empty()) return std::optional<State>();
  auto j = core::ParseJson(bytes);
  if (!j) return core::Fail(DecodeError(j.error()));
  if (!j->is_object()) return core::Fail(DecodeError(core::Error::New("not a JSON object")));
  State st;
  st.v = 0;
  st.size = 0;
  std::string mtime;
  core::Result<void> done = Member(*j, "v", st.v);
  if (done) done = Member(*j, "proto", st.proto);
  if (done) done = Member(*j, "resource", st.resource);
  if (done) done = Member(*j, "file", st.file);
  if (done) done = Member(*j, "size", st.size);
  if (done) done = Member(*j, "mtime", mtime);
  if (done) done = Member(*j, "resumable", st.resumable);
  if (done) done = Member(*j, "segments", st.segments);
  if (!done) return core::Fail(DecodeError(done.error()));
  if (!mtime.empty()) {
    auto t = core::ParseRFC3339(mtime);
    if (!t) return core::Fail(DecodeError(t.error()));
    st.mod_time = *t;
  }
  return std::optional<State>(std::move(st));
}

bool CleanName(std::string_view name) {
  return security::SanitizeFilename(name, static_cast<int>(name.size()) + 1) == name;
}

core::Result<std::string> Validate(const State& state, std::string_view proto,
                                   std::string_view resource, const std::string& temp_dir,
                                   const Remote& remote) {
  auto no = [](std::string reason) { return core::Fail(core::Error::New(std::move(reason))); };
  if (state.v != 1) return no("unsupported state version");
  if (state.proto != proto) return no("state belongs to another protocol");
  if (state.resource != resource) return no("remote resource changed");
  if (!state.resumable || !remote.resumable) return no("transfer is not resumable");
  if (remote.size != state.size) {
    return no(fmt::format("remote size changed ({} -> {})", state.size, remote.size));
  }
  if (remote.mod_time != state.mod_time) return no("remote modification time changed");
  if (state.file.empty() || !CleanName(state.file)) return no("invalid file name in state");
  auto path = SafeJoin(temp_dir, state.file);
  if (!path) return no("invalid file name in state");
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return no("partial file missing");
  if (state.segments.empty()) return no("no segments");

  auto segs = state.segments;
  std::stable_sort(segs.begin(), segs.end(),
                   [](const core::Segment& a, const core::Segment& b) { return a.start < b.start; });
  bool consistent = true;
  if (state.size < 0) {
    consistent = segs.size() == 1 && segs[0].start == 0 && segs[0].end == -1 && segs[0].done >= 0;
  } else {
    int64_t at = 0;
    for (const auto& seg : segs) {
      if (seg.start != at || seg.end < seg.start || seg.done < 0 ||
          seg.done > seg.end - seg.start) {
        consistent = false;
        break;
      }
      at = seg.end;
    }
    consistent = consistent && at == state.size;
  }
  if (!consistent) return no("inconsistent segments");

  int64_t recorded = 0;
  for (const auto& seg : segs) {
    if (seg.done > 0) recorded = std::max(recorded, seg.start + seg.done);
  }
  if (st.st_size < recorded) return no("partial file shorter than recorded progress");
  return *path;
}

bool ListableName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string_view::npos;
}

}  // namespace dovrik::xfer
