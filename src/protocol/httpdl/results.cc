/*
 * Assembles the values a run leaves behind: resume state, result and errors. ResetState takes the
 * template from StateTemplate, lays a single segment over it and encodes it once, so the reporter
 * and the control file receive the same bytes. The reporter goes first because the outcome of its
 * save decides how the control file is written.
 */
#include "protocol/httpdl/results.h"

#include <chrono>

#include "core/clock.h"
#include "core/errors.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/probe.h"
#include "protocol/httpdl/requester.h"
#include "security/redact.h"

namespace dovrik::httpdl {

segfile::State StateTemplate(const core::Job& job, const ProbeInfo& info, bool resumable) {
  segfile::State st;
  st.version = 1;
  // Both URLs are redacted because the state ends up on disk; a stored URL can therefore only be
  // compared with another redacted one.
  st.url = security::RedactURLStrict(job.task.url);
  st.final_url = security::RedactURLStrict(info.final_url);
  st.size = info.size;
  st.etag = info.etag;
  st.last_modified = info.last_modified;
  st.content_type = info.content_type;
  st.name = info.name;
  st.resumable = resumable;
  st.updated_at = core::SystemClock().Now();
  return st;
}

void ResetState(Requester& r, const core::Job& job, const ProbeInfo& info,
                const std::string& control_path, bool resumable) {
  segfile::State st = StateTemplate(job, info, resumable);
  if (resumable) {
    // A size of 1000 gives [0, 1000). A size of 0 gives [0, 0), which Encode refuses.
    st.segments = {{.start = 0, .end = info.size, .done = 0}};
  } else {
    // Replaces the probed size the template copied in, so even a known 1000 is stored as -1.
    st.size = -1;
    st.segments = {{.start = 0, .end = -1, .done = 0}};
  }
  st.updated_at = core::SystemClock().Now();
  auto bytes = st.Encode();
  if (!bytes) {
    r.WarnOnceKey("reset-state", "encoding the reset state failed",
                  {{"error", bytes.error().Message()}});
    // Leaves the engine's copy and any control file as they were.
    return;
  }
  bool engine_has_it = false;
  // The job's reporter wins over the requester's. With neither, engine_has_it stays false and the
  // file is written atomically.
  if (const auto& report = job.report ? job.report : r.report()) {
    core::Bytes raw(bytes->begin(), bytes->end());
    if (auto saved = report->SaveState(raw); !saved) {
      r.WarnOnceKey("ckpt", "saving resume state failed", {{"error", saved.error().Message()}});
    } else {
      engine_has_it = true;
    }
  }
  // A task that had no state anywhere and whose engine holds the fresh one has nothing a synced
  // control file would keep: without one a restart starts from zero all the same.
  bool fresh = job.state.empty() && engine_has_it;
  if (auto written = fresh ? segfile::WriteFreshControlFile(control_path, *bytes)
                           : segfile::WriteFileAtomic(control_path, *bytes);
      !written) {
    r.WarnOnceKey("reset-control", "writing the control file failed",
                  {{"error", written.error().Message()}});
  }
}

core::JobResult RunResult(const ProbeInfo& info, const std::string& part_path, int64_t size,
                          core::StringMap checksums) {
  core::JobResult res;
  res.files = {part_path};
  res.staged = true;
  res.size = size;
  res.checksums = std::move(checksums);
  res.meta = info.Meta();
  // A repeated algorithm keeps its last value.
  for (const auto& c : info.checksums) res.meta[core::meta::kChecksumPrefix + c.algo] = c.value;
  res.name = info.name;
  res.skipped = false;
  return res;
}

core::Error ChangedError(std::string_view detail) {
  return core::Annotate(ErrRemoteChanged, detail);
}

bool IsWebPage(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole value. " Text/HTML ; charset=utf-8"
  // is cut to " Text/HTML " and trimmed to "Text/HTML".
  const std::string_view type = core::TrimSpace(content_type.substr(0, content_type.find(';')));
  return core::EqualFoldAscii(type, "text/html");
}

bool BecameWebPage(std::string_view first_type, std::string_view answer_type) {
  return IsWebPage(answer_type) && !IsWebPage(first_type);
}

core::Error WebPageError(std::string host) {
  auto te = core::NewError(core::ErrorKind::kHTTP, "read", ErrWebPage.Message(), ErrWebPage);
  te->host = std::move(host);
  te->retryable = false;
  return core::Error(te);
}

}  // namespace dovrik::httpdl
