/*
 * Answers the four import and export routes. A preview reduces a form or a JSON body to one input
 * text plus options, parses it, places each item's folder with ResolveItemDirs and marks URLs that
 * existing tasks already have. Exports gather their records first and then stream through
 * SendDocument, where ChunkSink notes whether the client has received anything, because that
 * decides if an error answer is still possible. Session import puts a size limit around the body
 * and hands the parsed session to ImportSession with folder checks.
 */
#include "importer/internal/module.h"

#include "apiutil/answer.h"
#include "apiutil/error_body.h"
#include "apiutil/remote_guard.h"
#include "apiutil/request.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "importer/file_import.h"
#include "importer/internal/export.h"
#include "importer/internal/formats.h"
#include "importer/internal/multipart.h"
#include "importer/session.h"

namespace dovrik::importer {
namespace {

// Hands each piece to the answer; remembers whether any went out.
class ChunkSink final : public Writer {
 public:
  explicit ChunkSink(apiutil::ChunkWriter& out) : out_(out) {}
  core::Result<void> Write(std::string_view data) override {
    auto written = out_.Write(data);
    // A failed write leaves sent_ unchanged, so a failure on the very first piece still counts as
    // nothing sent and SendDocument can answer with an error.
    if (written) sent_ = true;
    return written;
  }
  bool sent() const { return sent_; }

 private:
  apiutil::ChunkWriter& out_;
  bool sent_ = false;
};

using ParseBody = core::ImportRequest;

// A body reader that stops at a limit of its own, below the server's: reading past it fails with
// ErrBodyLimit.
class LimitedBody final : public apiutil::BodyReader {
 public:
  LimitedBody(apiutil::BodyReader* body, uint64_t limit) : body_(body), limit_(limit) {}
  core::Result<size_t> Read(std::span<char> buffer) override {
    if (body_ == nullptr) return size_t{0};
    auto got = body_->Read(buffer);
    if (!got) return got;
    // The total is checked after the read, so exactly limit_ bytes pass. With a limit of 10, reads
    // of 6 and 4 succeed; one more byte makes read_ 11 and the call fails.
    read_ += *got;
    if (read_ > limit_) return core::Fail(ErrBodyLimit);
    return got;
  }

 private:
  apiutil::BodyReader* body_;
  uint64_t limit_;
  uint64_t read_ = 0;
};

// The importer's Reader over a request body.
class BodyReader final : public Reader {
 public:
  explicit BodyReader(apiutil::BodyReader* body) : body_(body) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (body_ == nullptr) return size_t{0};
    return body_->Read(std::span<char>(buf, n));
  }

 private:
  apiutil::BodyReader* body_;
};

// Formats t as a file name stamp to the second. Floor rounds towards the past even before 1970, so
// the time of day is never negative: 2024-05-01T13:45:02.7Z gives 20240501-134502.
std::string StampOf(core::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Sets the download headers, which must happen before the first piece goes out. The file name is
// quoted without escaping, so prefix and ext must be plain words; callers pass literals or a
// format accepted by ValidExportFormat.
void attachment(apiutil::ResponseWriter& w, const core::Clock& clock, std::string_view prefix,
                std::string_view ext, std::string_view content_type) {
  w.SetHeader("Content-Type", content_type);
  w.SetHeader("Content-Disposition",
              fmt::format("attachment; filename=\"{}-{}.{}\"", prefix, StampOf(clock.Now()), ext));
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("X-Content-Type-Options", "nosniff");
}

// Without a file part file holds no value, which HandleParse refuses. A part of zero bytes sets it
// to an empty string, which is parsed like other input.
struct FormResult {
  std::optional<std::string> file;
  ParseBody body;
};

// Answers a form that passes kMaxUploadBody. That limit is 1 MiB above kMaxUpload, the one named
// in the message, which leaves room for boundaries, part headers and small fields around a
// full-size file.
core::Error UploadTooLargeError() {
  return core::InvalidError("file", "upload is larger than {} bytes", kMaxUpload);
}

// Reads the parts in the order sent. Of repeated files the first wins, even an empty one, but of
// repeated fields the last value wins. Parts with other names are passed over, yet their bytes
// still count towards kMaxUploadBody.
core::Result<FormResult> ReadMultipart(apiutil::Request& r, const MediaType& media) {
  auto boundary = media.params.find("boundary");
  // RFC 2046 allows a boundary of at most 70 characters; without one there is nothing to split the
  // body at.
  if (boundary == media.params.end() || boundary->second.empty() || boundary->second.size() > 70) {
    return core::Fail(core::InvalidError("body", "invalid multipart body"));
  }
  MultipartReader form(r.Body(), boundary->second, kMaxUploadBody);
  FormResult out;
  MultipartReader::Part part;
  while (true) {
    auto more = form.Next(part);
    if (!more) {
      if (core::Is(more.error(), ErrBodyLimit)) return core::Fail(UploadTooLargeError());
      if (core::Is(more.error(), ErrBadMultipart)) {
        return core::Fail(core::InvalidError("body", "invalid multipart body"));
      }
      return core::Fail(core::Error(core::NewError(core::ErrorKind::kIO, "read",
                                                   "cannot read the import input", more.error())));
    }
    if (!*more) break;
    if (part.name == "file") {
      if (out.file) continue;
      std::string content;
      if (auto read = form.ReadPart(content, kMaxUpload); !read) {
        if (core::Is(read.error(), ErrBodyLimit)) return core::Fail(UploadTooLargeError());
        return core::Fail(core::Error(core::NewError(
            core::ErrorKind::kIO, "read", "cannot read the import input", read.error())));
      }
      // ReadPart can succeed with more bytes than the limit it was given, so the size is checked
      // again: a file of 16,777,217 bytes fits the body limit and is refused here.
      if (content.size() > static_cast<size_t>(kMaxUpload)) {
        return core::Fail(core::InvalidError("file", "input is larger than {} bytes", kMaxUpload));
      }
      out.file = std::move(content);
      out.body.filename = part.filename;
    } else if (part.name == "dir" || part.name == "format" || part.name == "baseURL" ||
               part.name == "baseUrl") {
      std::string value;
      auto read = form.ReadPart(value, kMaxFormValue);
      if (!read || value.size() > kMaxFormValue) {
        return core::Fail(core::InvalidError(part.name, "value is too long"));
      }
      std::string trimmed(core::TrimSpace(value));
      if (part.name == "dir") {
        out.body.dir = trimmed;
      } else if (part.name == "format") {
        out.body.format = trimmed;
      } else {
        out.body.base_url = trimmed;
      }
    }
  }
  return out;
}

// The whole body up to limit bytes; more is the caller's refusal.
core::Result<std::string> ReadBody(apiutil::Request& r, int64_t limit, bool& over) {
  // Two limits apply: LimitedBody counts what arrives and ReadBounded has its own. Either may trip
  // first, with ErrBodyLimit or a validation error, so both set over; another failure leaves it
  // false and keeps its own error.
  LimitedBody body(r.Body(), static_cast<uint64_t>(limit));
  BodyReader reader(&body);
  over = false;
  auto bytes = ReadBounded(&reader, limit);
  if (!bytes) {
    if (core::Is(bytes.error(), ErrBodyLimit) || core::As<core::ValidationError>(bytes.error())) {
      over = true;
    }
    return core::Fail(bytes.error());
  }
  return bytes;
}

}  // namespace

// The manager and the clock are borrowed and must outlive the module. A null clock selects the
// system clock, an empty lookup turns off duplicate marks, and an empty sink leaves the pieces
// going straight to the answer.
Module::Module(core::Manager* manager, LookupFunc lookup, const core::Clock* clock,
               DocumentSinkFunc sink)
    : m_(manager),
      lookup_(std::move(lookup)),
      clock_(clock != nullptr ? clock : &core::SystemClock()),
      sink_(std::move(sink)) {}

std::shared_ptr<Module> NewModule(core::Manager* manager, LookupFunc lookup) {
  return std::make_shared<Module>(manager, std::move(lookup));
}

// The handlers capture this, so the module must stay alive as long as the router can call them.
void Module::RegisterRoutes(apiutil::Router& router) {
  router.Handle("POST", "/api/v1/import/parse",
                [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleParse(w, r); });
  router.Handle("GET", "/api/v1/export",
                [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleExport(w, r); });
  router.Handle(
      "GET", "/api/v1/session/export",
      [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleSessionExport(w, r); });
  router.HandleCheckingFolders(
      "POST", "/api/v1/session/import",
      [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleSessionImport(w, r); });
}

core::Result<std::string> destination(core::Manager* manager, std::string_view dir) {
  // A dir of spaces counts as empty and falls back to the default folder. Without a manager or
  // settings the result is an empty string, not an error.
  std::string_view trimmed = core::TrimSpace(dir);
  if (!trimmed.empty()) {
    if (trimmed.find('\0') != std::string_view::npos || !core::IsAbsFilePath(trimmed)) {
      return core::Fail(core::InvalidError("dir", "must be an absolute path"));
    }
    return core::CleanFilePath(trimmed);
  }
  auto settings = manager != nullptr ? manager->Status().Settings() : nullptr;
  return settings ? settings->downloads.default_dir : std::string();
}

void ResolveItemDirs(ParseResult& result, std::string_view dest) {
  for (auto& item : result.items) {
    if (item.dir.empty()) continue;
    auto placed = ResolveDir(dest, item.dir);
    if (placed) {
      item.dir = *placed;
      continue;
    }
    auto v = core::As<core::ValidationError>(placed.error());
    // The entry quotes item.dir, so it must be built before the folder is cleared below. The item
    // itself stays in the list, without a folder of its own.
    result.errors.push_back({.line = item.line,
                             .text = TruncateText(item.dir, 200),
                             .error = "directory ignored (the destination directory is used): " +
                                      (v ? v->message : placed.error().Message())});
    item.dir.clear();
  }
}

// Both kinds of request end in the same two variables, body for the options and input for the
// text, and share the steps after that. A missing Content-Type is read as JSON, like
// application/json and types ending in +json; others get 415.
void Module::HandleParse(apiutil::ResponseWriter& w, apiutil::Request& r) const {
  std::string_view content_type = r.Header("Content-Type");
  std::optional<MediaType> media;
  if (!content_type.empty()) {
    auto parsed = ParseMediaType(content_type);
    if (!parsed) {
      apiutil::WriteError(w, core::InvalidError("Content-Type", "invalid content type"));
      return;
    }
    media = *std::move(parsed);
  }
  ParseBody body;
  std::string input;
  if (media && media->type == "multipart/form-data") {
    auto form = ReadMultipart(r, *media);
    if (!form) {
      apiutil::WriteError(w, form.error());
      return;
    }
    if (!form->file) {
      apiutil::WriteError(w, core::InvalidError("file", "missing file or text"));
      return;
    }
    body = std::move(form->body);
    input = std::move(*form->file);
  } else if (media && media->type != "application/json" && !media->type.ends_with("+json")) {
    apiutil::WriteJSON(
        w, 415,
        apiutil::ErrorBody{.error = "unsupported_media_type",
                           .message = "expected multipart/form-data or application/json"});
    return;
  } else {
    bool over = false;
    auto raw = ReadBody(r, kMaxParseJSONBody, over);
    if (!raw) {
      apiutil::WriteError(
          w, over ? core::InvalidError("text", "request body is too large") : raw.error());
      return;
    }
    core::Error bad;
    auto parsed = FirstJSONValue(*raw);
    if (!parsed) {
      bad = core::InvalidError("body", "invalid JSON: {}", parsed.error());
    } else if (auto decoded = core::FromJson<ParseBody>(*parsed, {.strict = true}); !decoded) {
      bad = core::InvalidError("body", "invalid JSON: {}", decoded.error().Message());
    } else {
      body = *std::move(decoded);
    }
    if (bad) {
      apiutil::WriteError(w, bad);
      return;
    }
    // This limit is on the decoded text, the earlier one on the raw JSON. Escapes make them
    // differ: an escaped newline takes two bytes in the body and one here.
    if (body.text.size() > static_cast<size_t>(kMaxUpload)) {
      apiutil::WriteError(w,
                          core::InvalidError("text", "text is larger than {} bytes", kMaxUpload));
      return;
    }
    input = std::move(body.text);
  }
  auto dest = destination(m_, body.dir);
  if (!dest) {
    apiutil::WriteError(w, dest.error());
    return;
  }
  auto result = ParseFile(r.Context(), body.filename, input, body.format,
                          {.base_url = body.base_url, .ur_ls = body.urls});
  if (!result) {
    apiutil::WriteError(w, result.error());
    return;
  }
  ResolveItemDirs(*result, *dest);
  if (lookup_) {
    std::vector<std::string> urls;
    for (const auto& item : result->items) {
      if (!item.url.empty()) urls.push_back(item.url);
    }
    if (!urls.empty()) {
      auto found = lookup_(urls);
      for (auto& item : result->items) {
        if (auto it = found.find(item.url); !item.url.empty() && it != found.end()) {
          item.duplicate_of = it->second;
        }
      }
    }
  }
  apiutil::WriteJSON(w, 200, *result);
}

void Module::SendDocument(apiutil::ResponseWriter& w, std::string_view prefix, std::string_view ext,
                          std::string_view content_type,
                          const std::function<core::Result<void>(Writer&)>& encode) const {
  attachment(w, *clock_, prefix, ext, content_type);
  bool sent = false;
  auto streamed = w.Stream(200, [&](apiutil::ChunkWriter& out) -> core::Result<void> {
    ChunkSink chunks(out);
    std::unique_ptr<Writer> between = sink_ ? sink_(chunks) : nullptr;
    // Declaration order matters: pieces writes into between, which was given chunks, and locals
    // are destroyed in reverse. Since chunks sits last in the chain, a piece refused by the sink
    // is not counted as sent.
    BufferedWriter pieces(between ? *between : chunks, kDocumentPiece);
    auto done = encode(pieces);
    // The last, partly filled piece goes out here. After a failed encode the flush is skipped, so
    // a document still held in the buffer can be answered as an error.
    if (done) done = pieces.Flush();
    sent = chunks.sent();
    return done;
  });
  // Past the first piece the answer is cut: the client sees a broken transfer, not a short file.
  if (!streamed && !sent) {
    // Nothing has gone out yet, so the download header can still be replaced; otherwise a browser
    // would save the error as the exported file.
    w.SetHeader("Content-Disposition", "inline");
    apiutil::WriteError(w, core::Wrap(streamed.error(), "encode the document"));
  }
}

void Module::HandleExport(apiutil::ResponseWriter& w, apiutil::Request& r) const {
  auto values = r.QueryValues("format");
  auto format = ValidExportFormat(values.empty() ? "" : values.front());
  if (!format) {
    apiutil::WriteError(w, format.error());
    return;
  }
  auto filter = ParseTaskFilter(r);
  if (!filter) {
    apiutil::WriteError(w, filter.error());
    return;
  }
  auto page = m_->Tasks().ListTasks(*filter);
  if (!page) {
    apiutil::WriteError(w, page.error());
    return;
  }
  SendDocument(w, "dovrik-export", *format, ExportContentType(*format),
               [&](Writer& out) { return Export(out, page->tasks, *format); });
}

void Module::HandleSessionExport(apiutil::ResponseWriter& w, apiutil::Request&) const {
  auto page = m_->Tasks().ListTasks(core::TaskFilter{});
  if (!page) {
    apiutil::WriteError(w, page.error());
    return;
  }
  auto queues = m_->Queues().ListQueues();
  if (!queues) {
    apiutil::WriteError(w, queues.error());
    return;
  }
  auto groups = m_->Queues().ListGroups();
  if (!groups) {
    apiutil::WriteError(w, groups.error());
    return;
  }
  auto settings = m_->Status().Settings();
  Session session =
      NewSession(std::move(page->tasks), *queues, *groups, settings.get(), clock_->Now());
  SendDocument(w, "dovrik-session", "json", "application/json; charset=utf-8",
               [&](Writer& out) { return WriteSession(out, session); });
}

void Module::HandleSessionImport(apiutil::ResponseWriter& w, apiutil::Request& r) const {
  // This limit is one byte above the session's own, so a body of kMaxSessionBytes + 1 bytes gets
  // through to ParseSession, which refuses it itself. From two bytes over, ErrBodyLimit stops the
  // read.
  LimitedBody body(r.Body(), static_cast<uint64_t>(kMaxSessionBytes) + 1);
  BodyReader reader(&body);
  auto session = ParseSession(&reader);
  if (!session) {
    if (core::Is(session.error(), ErrBodyLimit)) {
      apiutil::WriteError(
          w, core::InvalidError("file", "input is larger than {} bytes", kMaxSessionBytes));
    } else {
      apiutil::WriteError(w, session.error());
    }
    return;
  }
  bool include_completed = apiutil::QueryBool(r, "includeCompleted").value;
  FolderCheck check;
  // Local callers get an empty check, which sets no folder limits. For remote ones both functions
  // hold a copy of the settings, so one import is judged by one state throughout, even if the
  // settings change meanwhile.
  if (apiutil::IsRemote(r)) {
    auto settings = m_->Status().Settings();
    core::Settings current = settings ? *settings : core::Settings{};
    check.dir = [current](std::string_view field, std::string_view dir) {
      return apiutil::CheckRemoteDir(field, dir, current);
    };
    check.actions = [current](std::string_view field, const std::vector<core::PostAction>& list) {
      return apiutil::CheckRemoteActionFolders(field, list, current);
    };
  }
  auto result = ImportSession(r.Context(), m_, &*session, include_completed, check);
  if (!result) {
    apiutil::WriteError(w, result.error());
    return;
  }
  apiutil::WriteJSON(w, 200, *result);
}

}  // namespace dovrik::importer
