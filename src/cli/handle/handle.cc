/*
 * Turns one parsed argument into calls to the two functions passed in, add and open. The argument
 * is parsed before either is called; a show request ends at open, a link is handled in place, and
 * a file goes through HandleFile, which sends a document as one request and a link list through
 * AddLinks. With the add dialog on, a link tries the window first and is added only as the
 * fallback, while a file is added first and the window opened after. No state is kept between
 * calls, so what was added before an error stays added.
 */
#include "cli/handle/handle.h"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/errors.h"
#include "importer/file_import.h"
#include "platform/fs.h"
#include "security/redact.h"

namespace dovrik::handle {

namespace {

constexpr char kSource[] = "shell";

// With the add dialog on, what is added waits paused for the user; otherwise autoStart decides.
std::optional<bool> StartFor(const core::Settings& settings) {
  // False is an explicit "paused"; nullopt sends no choice, so the two must not be merged into one
  // value.
  if (settings.general.show_add_dialog) return false;
  return std::nullopt;
}

// The tag of a download that waits for the user's word in the interface.
constexpr char kConfirmTag[] = "confirm";

core::Result<core::Task> AddDocument(const core::Context& ctx, const HandleArg& arg,
                                     const AddFunc& add, const core::Settings& settings) {
  // The read is capped at kMaxHandleFile, so an oversized file ends in FileError before any
  // request is built.
  auto data = platform::ReadBounded(arg.path, kMaxHandleFile);
  if (!data) return core::Fail(FileError(arg.path, data.error()));
  core::AddRequest request{.start = StartFor(settings), .source = kSource};
  // A torrent is one download, which its confirmation shows whole (name, size, files); a
  // Metalink document may become many.
  if (arg.kind == ArgKind::kTorrent && settings.general.show_add_dialog) {
    request.tags = {kConfirmTag};
  }
  // Only one of the two byte fields is filled, chosen by kind; HandleFile passes no kind but
  // kTorrent and kMetalink here.
  core::Bytes& target =
      arg.kind == ArgKind::kTorrent ? request.torrent_file : request.metalink_file;
  target.assign(data->begin(), data->end());
  return add(ctx, request);
}

core::Result<void> AddLinkList(const core::Context& ctx, const HandleArg& arg, const AddFunc& add,
                               const core::Settings& settings) {
  // Tested before the importer is called, so a directory named list.txt is refused here as
  // "list.txt cannot be read: not a regular file".
  auto regular = IsRegularFile(arg.path);
  if (!regular) return core::Fail(FileError(arg.path, regular.error()));
  if (!*regular) return core::Fail(FileError(arg.path, core::Error::New("not a regular file")));
  auto list = importer::ImportFile(ctx, arg.path);
  if (!list) return core::Fail(list.error());
  // Without this test an empty list would reach AddLinks, count zero failures and be reported as
  // success.
  if (list->items.empty()) {
    return core::Fail(core::InvalidError("file", "no link found in {}",
                                         std::filesystem::path(arg.path).filename().string()));
  }
  std::vector<core::AddRequest> requests;
  requests.reserve(list->items.size());
  for (const importer::Item& item : list->items) {
    core::AddRequest request = importer::AddRequestOf(item, settings.downloads.default_dir);
    // Replaces whatever start the importer's request carried, so imported links follow the dialog
    // setting like other files.
    request.start = StartFor(settings);
    requests.push_back(std::move(request));
  }
  return AddLinks(ctx, requests, add);
}

}  // namespace

core::Result<std::optional<Unseen>> Handle(const core::Context& ctx, std::string_view arg,
                                           const AddFunc& add, const OpenFunc& open,
                                           const core::Settings& settings) {
  auto parsed = ParseHandleArg(arg, ProcessWorkingDir, settings);
  if (!parsed) return core::Fail(parsed.error());
  if (parsed->kind == ArgKind::kShow) {
    // Show is settled before add is checked, so it works with an empty add function; an empty open
    // has to be tested, since calling an empty std::function throws.
    if (!open) {
      return core::Fail(
          core::Annotate(core::ErrFeatureNotAvailable, "the Dovrik window cannot be opened"));
    }
    if (auto shown = open(ctx, "show", "", ""); !shown) return core::Fail(shown.error());
    return std::nullopt;
  }
  if (!add) return core::Fail(core::Error::New("osint: Handle needs an add function"));
  const bool dialog = settings.general.show_add_dialog;
  auto no_window = [] {
    return core::Annotate(core::ErrFeatureNotAvailable, "the Dovrik window cannot be opened");
  };
  if (parsed->kind == ArgKind::kLink) {
    core::AddRequest request{.url = parsed->link, .name = parsed->name, .source = kSource};
    core::Error why;
    if (dialog) {
      // The add dialog takes over when it opens; when it cannot, the link waits paused.
      auto opened = open ? open(ctx, "add", parsed->link, parsed->name)
                         : core::Result<void>(core::Fail(no_window()));
      // Returning here keeps the link from being added a second time beside the dialog that now
      // holds it. Past this point the opener's error is kept for the result and the request is
      // forced to paused.
      if (opened) return std::nullopt;
      why = opened.error();
      request.start = false;
    }
    auto task = add(ctx, request);
    if (!task) return core::Fail(task.error());
    if (!dialog) return std::nullopt;
    return Unseen{.task = std::move(*task), .why = std::move(why)};
  }
  auto added = HandleFile(ctx, *parsed, add, settings);
  if (!added) return core::Fail(added.error());
  if (!dialog) return std::nullopt;
  // Only a torrent with a task id can be shown at "confirm". Metalink files and link lists go to
  // the plain "show" view, and for a list the optional is empty, hence the test before the id is
  // read.
  const bool confirm = parsed->kind == ArgKind::kTorrent && *added && !(*added)->id.empty();
  auto shown = !open    ? core::Result<void>(core::Fail(no_window()))
               : confirm ? open(ctx, "confirm", (*added)->id, "")
                         : open(ctx, "show", "", "");
  // A failed "show" is not reported, because the downloads were already added; only a torrent left
  // waiting for confirmation yields an Unseen.
  if (shown || !confirm) return std::nullopt;
  return Unseen{.task = std::move(**added), .why = shown.error()};
}

core::Result<std::optional<core::Task>> HandleFile(const core::Context& ctx, const HandleArg& arg,
                                                   const AddFunc& add,
                                                   const core::Settings& settings) {
  switch (arg.kind) {
    case ArgKind::kTorrent:
    case ArgKind::kMetalink: {
      auto task = AddDocument(ctx, arg, add, settings);
      if (!task) return core::Fail(task.error());
      return std::optional<core::Task>(std::move(*task));
    }
    case ArgKind::kLinkList:
      if (auto r = AddLinkList(ctx, arg, add, settings); !r) return core::Fail(r.error());
      // A list may create many tasks, so no single one is returned; the empty optional still means
      // success.
      return std::optional<core::Task>();
    default:
      return core::Fail(core::InvalidError("arg", "unsupported argument"));
  }
}

core::Result<void> AddLinks(const core::Context& ctx, const std::vector<core::AddRequest>& requests,
                            const AddFunc& add) {
  size_t failures = 0;
  std::vector<core::Error> causes;
  for (const core::AddRequest& request : requests) {
    // An ended context returns its own error at once, and the failures counted so far are not
    // reported with it.
    if (core::Error err = ctx.Err()) return core::Fail(err);
    auto task = add(ctx, request);
    // A duplicate is skipped but still counts in the total: of 10 links with 2 duplicates and 3
    // failures, the message says "3 of 10".
    if (task || core::Is(task.error(), core::ErrDuplicate)) continue;
    ++failures;
    // The count goes on after the causes stop: 7 failures give 5 causes but are still reported as
    // 7.
    if (causes.size() < kMaxLinkCauses) {
      causes.push_back(core::Wrap(task.error(), security::RedactURL(request.url)));
    }
  }
  if (failures == 0) return {};
  return core::Fail(core::Wrapf(core::Join(std::move(causes)), "{} of {} links could not be added",
                                failures, requests.size()));
}

}  // namespace dovrik::handle
