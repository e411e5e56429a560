// The import and export routes of the local API: a preview of a link list (text, JSON or an
// uploaded file), an export of tasks as a file, an export of the whole session, and the import of
// a session document. The routes only read requests within their size limits, call the parsing,
// export and session code and answer; only the session import adds anything, through the engine.
//
// Handlers run on the API server's request threads, any number at once; the module is read-only
// after construction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiutil/http.h"
#include "core/clock.h"
#include "core/manager.h"
#include "importer/internal/item.h"
#include "importer/internal/writer.h"

namespace dovrik::importer {

// The identifiers of existing tasks with the same URL, by URL; URLs without one are left out.
using LookupFunc =
    std::function<std::map<std::string, core::TaskID>(const std::vector<std::string>& urls)>;

// A writer put between a document's pieces and the answer (none by default): tests hand in one
// that fails part-way.
using DocumentSinkFunc = std::function<std::unique_ptr<Writer>(Writer& answer)>;

inline constexpr int64_t kMaxParseJSONBody = 33'619'968;  // 32 MiB and 64 KiB
inline constexpr int64_t kMaxUploadBody = 17'825'792;     // 17 MiB
inline constexpr int64_t kMaxUpload = 16'777'216;
inline constexpr size_t kMaxFormValue = 8'192;
// The most of an export or session document held at once: it goes out in pieces of this size as
// it is encoded.
inline constexpr size_t kDocumentPiece = 256 * 1024;

class Module final : public apiutil::Module {
 public:
  Module(core::Manager* manager, LookupFunc lookup, const core::Clock* clock = nullptr,
         DocumentSinkFunc sink = {});

  void RegisterRoutes(apiutil::Router& router) override;

  void HandleParse(apiutil::ResponseWriter& w, apiutil::Request& r) const;
  void HandleExport(apiutil::ResponseWriter& w, apiutil::Request& r) const;
  void HandleSessionExport(apiutil::ResponseWriter& w, apiutil::Request& r) const;
  void HandleSessionImport(apiutil::ResponseWriter& w, apiutil::Request& r) const;

 private:
  // Sends a document with the download headers as encode writes it, in bounded pieces. A failure
  // before the first piece is answered as an error; a later one cuts the answer, so a client never
  // takes a cut file for a whole one.
  void SendDocument(apiutil::ResponseWriter& w, std::string_view prefix, std::string_view ext,
                    std::string_view content_type,
                    const std::function<core::Result<void>(Writer&)>& encode) const;

  core::Manager* m_;
  LookupFunc lookup_;
  const core::Clock* clock_;
  DocumentSinkFunc sink_;
};

std::shared_ptr<Module> NewModule(core::Manager* manager, LookupFunc lookup);

// The destination folder of a preview: dir cleaned when absolute, downloads.defaultDir when empty.
core::Result<std::string> destination(core::Manager* manager, std::string_view dir);
// Places every item's folder under dest; an item whose folder does not fit loses it and gains an
// error entry.
void ResolveItemDirs(ParseResult& result, std::string_view dest);

}  // namespace dovrik::importer
