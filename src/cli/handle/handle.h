// What `dovrik handle` does with its argument once a daemon answers: adds the link or the file's
// downloads, or opens the user interface. The API stays outside: adding and opening come in as
// functions, so this knows nothing of clients or routes.
//
// Runs on the caller's thread; a link list is added one request at a time, in file order, with the
// context tested before each. Nothing is rolled back: what was added before a failure stays.
#pragma once

#include <functional>
#include <optional>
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
// Shows the user interface at a view ("show" with no target, "add" with a link and the file name
// asked for, "confirm" with the id of a task that waits for the user's word).
using OpenFunc = std::function<core::Result<void>(const core::Context&, std::string_view view,
                                                  std::string_view target, std::string_view name)>;

// A download added paused for the user's word while the interface that asks for it could not be
// shown: the command says so, and where to find it.
struct Unseen {
  core::Task task;
  core::Error why;  // the opener's failure
};

// Parses arg against settings (general.showAddDialog, security.allowedSchemes,
// security.maxFilenameLength, downloads.defaultDir) and the process's working directory, then:
// dovrik://show opens the window (without open: ErrFeatureNotAvailable, "...: the Dovrik window
// cannot be opened"); a link, with the add dialog on, goes to open("add", link, name) and is added
// paused only when that fails; files go through HandleFile, after which, with the add dialog on,
// a torrent (added paused, tagged "confirm") is shown at open("confirm", its id) and other files at
// open("show"). Every kind but show needs add ("osint: Handle needs an add function"). The result
// names the task added paused when its opening failed (nothing when there was none to open, or it
// opened). Errors: the parse's ValidationErrors, add's and open's errors as they came.
[[nodiscard]] core::Result<std::optional<Unseen>> Handle(const core::Context& ctx,
                                                         std::string_view arg, const AddFunc& add,
                                                         const OpenFunc& open,
                                                         const core::Settings& settings);

// The file kinds of a parsed argument. Torrent and Metalink files (at most kMaxHandleFile bytes,
// regular files only) become one request with source "shell" (a torrent waiting for confirmation,
// tagged "confirm", when the add dialog is on); the task added is the result's; a link list is read by the importer
// and becomes one request per item (AddLinks), placed under downloads.defaultDir and keeping the
// importer's source "import". Requests are added paused when the add dialog is on, else autoStart
// decides. Errors: FileError for a file that cannot be read; the importer's own errors; "no link
// found in <base name>" on "file"; those of add and AddLinks.
[[nodiscard]] core::Result<std::optional<core::Task>> HandleFile(const core::Context& ctx,
                                                                 const HandleArg& arg,
                                                                 const AddFunc& add,
                                                                 const core::Settings& settings);

// Adds the requests in order. A duplicate counts as neither success nor failure; other failures
// are counted and the first kMaxLinkCauses kept as "<redacted url>: <cause>". Error: the context's
// error when it ends between two requests, else "<failed> of <total> links could not be added:
// <causes, one a line>" when any failed.
[[nodiscard]] core::Result<void> AddLinks(const core::Context& ctx,
                                          const std::vector<core::AddRequest>& requests,
                                          const AddFunc& add);

}  // namespace dovrik::handle
