// What `dovrik handle` does with its argument once a daemon answers: adds the link or the file's
// downloads, or opens the user interface. The API stays outside: adding and opening come in as
// functions, so this knows nothing of clients or routes.
//
// Runs on the caller's thread; a link list is added one request at a time, in file order, with the
// context tested before each. Nothing is rolled back: what was added before a failure stays.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "cli/handle/handle_arg.h"
#include "core/context.h"
#include "core/error.h"
#include "core/requests.h"
#include "core/settings.h"
#include "core/task.h"

namespace dovrik::handle {

// The largest torrent or Metalink file handed over.
inline constexpr int64_t kMaxHandleFile = 16 * 1024 * 1024;
// How many failed links of a list are reported with their cause.
inline constexpr size_t kMaxLinkCauses = 5;

// Adds one download; the command passes the API client's AddTask.
using AddFunc =
    std::function<core::Result<core::Task>(const core::Context&, const core::AddRequest&)>;
// Shows the user interface at a view ("show" with no target, "add" with a link).
using OpenFunc = std::function<core::Result<void>(const core::Context&, std::string_view view,
                                                  std::string_view target)>;

// Parses arg against settings (general.showAddDialog, security.allowedSchemes,
// security.maxFilenameLength, downloads.defaultDir) and the process's working directory, then:
// dovrik://show opens the window (without open: ErrFeatureNotAvailable, "...: the Dovrik window
// cannot be opened"); a link, with the add dialog on, goes to open("add", link) and is added
// paused only when that fails; files go through HandleFile, after which the window is shown when
// the add dialog is on (its failure dropped). Every kind but show needs add ("osint: Handle needs
// an add function"). Errors: the parse's ValidationErrors, add's and open's errors as they came.
[[nodiscard]] core::Result<void> Handle(const core::Context& ctx, std::string_view arg,
                                        const AddFunc& add, const OpenFunc& open,
                                        const core::Settings& settings);

// The file kinds of a parsed argument. Torrent and Metalink files (at most kMaxHandleFile bytes,
// regular files only) become one request with source "shell"; a link list is read by the importer
// and becomes one request per item (AddLinks), placed under downloads.defaultDir and keeping the
// importer's source "import". Requests are added paused when the add dialog is on, else autoStart
// decides. Errors: FileError for a file that cannot be read; the importer's own errors; "no link
// found in <base name>" on "file"; those of add and AddLinks.
[[nodiscard]] core::Result<void> HandleFile(const core::Context& ctx, const HandleArg& arg,
                                            const AddFunc& add, const core::Settings& settings);

// Adds the requests in order. A duplicate counts as neither success nor failure; other failures
// are counted and the first kMaxLinkCauses kept as "<redacted url>: <cause>". Error: the context's
// error when it ends between two requests, else "<failed> of <total> links could not be added:
// <causes, one a line>" when any failed.
[[nodiscard]] core::Result<void> AddLinks(const core::Context& ctx,
                                          const std::vector<core::AddRequest>& requests,
                                          const AddFunc& add);

}  // namespace dovrik::handle
