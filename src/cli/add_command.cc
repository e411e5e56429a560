// dovrik add: one download per URL, pattern URL or .torrent / Metalink file (named by its flag or
// as an argument).
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "cli/add_requests.h"
#include "cli/client_commands.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/text_forms.h"
#include "cli/with_client.h"
#include "client/errors.h"
#include "core/errors.h"
#include "core/events.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/json.h"
#include "security/redact.h"

namespace dovrik::cli {
namespace {

constexpr const char* kAddLongHelp =
    "Add one download per URL (http, https, ftp, sftp, magnet...), or per .torrent,\n"
    ".metalink or .meta4 file named as an argument. With --torrent-file or\n"
    "--metalink-file, the file describes the download and at most one URL may be\n"
    "given.\n"
    "\n"
    "--pattern expands a URL pattern into one download per URL. Groups are read in\n"
    "the path and the query of the URL:\n"
    "  [1-100]              the numbers from 1 to 100 ([10-1] counts down)\n"
    "  [001-100]            the same, padded with zeros\n"
    "  [1-100:5]            one number out of 5\n"
    "  [a-z]                the letters from a to z ([A-Z], [a-z:2])\n"
    "  {intro,part1,part2}  each alternative\n"
    "  \\[ \\] \\{ \\} \\, \\\\    the character itself\n"
    "Several groups give every combination, the rightmost group changing first.\n"
    "URLs given as arguments are never expanded.\n"
    "\n"
    "Examples:\n"
    "  dovrik add https://example.org/debian.iso --dir ~/ISO --connections 8\n"
    "  dovrik add https://example.org/tool.tar.gz --checksum sha256:9f86d0818...\n"
    "  dovrik add https://example.org/a.pdf --header 'Authorization: Bearer abc'\n"
    "  dovrik add --pattern 'https://example.org/img[001-100].jpg' --dir ~/Photos\n"
    "  dovrik add ubuntu.torrent\n"
    "  dovrik add --torrent-file ubuntu.torrent --paused";

// Links the command's flags to its action. The action captures this struct before the flags exist,
// and RegisterAddCommand fills the pointers afterwards, so they may be followed only once
// registration is complete.
struct AddFlagHandles {
  const Flag<std::string>* dir;
  const Flag<std::string>* name;
  const Flag<std::string>* queue;
  const Flag<std::string>* priority;
  const Flag<int64_t>* connections;
  const Flag<std::string>* speed_limit;
  const Flag<std::string>* checksum;
  const Flag<std::vector<std::string>>* headers;
  const Flag<std::string>* referer;
  const Flag<bool>* start;
  const Flag<bool>* paused;
  const Flag<std::string>* schedule;
  const Flag<std::vector<std::string>>* mirrors;
  const Flag<std::vector<std::string>>* patterns;
  const Flag<std::string>* torrent_file;
  const Flag<std::string>* metalink_file;
  const Flag<std::string>* credential;

  // Reads every handle, so none may be null. Designated initialisers must follow the order in
  // which AddFlags declares its members; a new field has to go in at its matching place.
  AddFlags Values() const {
    return AddFlags{.dir = dir->value(),
                    .name = name->value(),
                    .queue = queue->value(),
                    .priority = priority->value(),
                    .speed_limit = speed_limit->value(),
                    .checksum = checksum->value(),
                    .referer = referer->value(),
                    .schedule = schedule->value(),
                    .torrent_file = torrent_file->value(),
                    .metalink_file = metalink_file->value(),
                    .credential = credential->value(),
                    .connections = connections->value(),
                    .start = start->value(),
                    .paused = paused->value(),
                    .headers = headers->value(),
                    .mirrors = mirrors->value(),
                    .patterns = patterns->value()};
  }
};

// Whether the daemon may read the request as a Metalink document, whose further files it adds
// after the answer.
bool MayBeMetalink(const core::AddRequest& request) {
  // A stated kind is taken at its word: the URL is examined only when the request names no kind. A
  // yes makes RunAdd open an event stream before adding; after a no, it never waits for further
  // files, and their failures would not reach the exit status.
  return request.kind == core::Kind::kMetalink || !request.metalink_file.empty() ||
         (request.kind == core::Kind::kNone && !request.url.empty() &&
          core::DetectKind(request.url) == core::Kind::kMetalink);
}

// Whether the task is the first of a document whose further files are told by an event.
bool ReportFollows(const core::Task& task) {
  // The value is a count kept as text. Missing, empty, "0" and "1" mean that no other file is
  // coming, so waiting would be pointless; "3" means that a report on the others will follow.
  auto it = task.meta.find(core::meta::kMetalinkFiles);
  return it != task.meta.end() && it->second != "" && it->second != "0" && it->second != "1";
}

// What became of the further files of the document of first, told once they are all in.
core::Result<core::MetalinkFiles> AwaitFiles(const core::Context& ctx, client::EventStream& stream,
                                             const core::TaskID& first) {
  // The stream carries events of other kinds and of other tasks, so both the type and the first
  // task's id must match. An event without data is passed over as well, but data that cannot be
  // parsed ends the wait with an error. The wait has no time limit of its own beyond the context.
  while (auto ev = stream.Events().Receive(ctx)) {
    if (ev->type != core::kEventMetalinkFiles || ev->task_id != first || !ev->data) continue;
    auto files = core::FromJson<core::MetalinkFiles>(*ev->data);
    if (!files) return core::Fail(files.error());
    return std::move(*files);
  }
  // The loop also ends when the context does, so this is checked first; otherwise a cancelled
  // command would be told that the stream had ended.
  if (ctx.Err()) return core::Fail(ctx.Err());
  return core::Fail(core::Error::New("the daemon's event stream ended"));
}

std::string FileShown(const std::string& name, const std::string& url) {
  return name.empty() ? url : name;
}

// Flushing makes each line visible at once, while later requests are still being added. Failures
// to write here are ignored, unlike those on the normal output, which PrintAdded returns.
void PrintErr(const Invocation& inv, const std::string& line) {
  fmt::print(inv.err, "{}\n", TerminalSafe(line));
  std::fflush(inv.err);
}

// The result line goes to the normal output and the copy warning to the error output, so a script
// reading the former sees only added tasks. An error means that the line could not be written, not
// that the add failed.
core::Result<void> PrintAdded(const Invocation& inv, const core::Task& task,
                              const std::string& shown) {
  if (auto printed = PrintText(inv.out, TerminalSafe(fmt::format("Added {}  {}  ({})\n", task.id,
                                                                 task.name, StatusText(task))));
      !printed) {
    return printed;
  }
  // The duplicate policy let a second copy in: say so, as the task's warning does.
  if (std::find(task.warnings.begin(), task.warnings.end(), "duplicate_url") !=
      task.warnings.end()) {
    PrintErr(inv, fmt::format("Warning: {} was already in the list: {} is a copy", shown, task.id));
  }
  return {};
}

// Serves two cases: files skipped within a document that was partly added, and the list that comes
// with a duplicate error when the add was refused.
void PrintListed(const Invocation& inv, const std::vector<core::ListedFile>& listed) {
  for (const auto& f : listed) {
    PrintErr(inv, fmt::format("Skipped {}: already in the list as {}", FileShown(f.name, f.url),
                              f.existing_id));
  }
}

// The lines of the further files; false when any of them was not added.
core::Result<bool> PrintFiles(const Invocation& inv, const core::MetalinkFiles& files) {
  // Each further file is a task with its own URL, so that URL, redacted, stands for it in a copy
  // warning instead of the document's.
  for (const auto& t : files.tasks) {
    if (auto printed = PrintAdded(inv, t, security::RedactURL(t.url)); !printed) {
      return core::Fail(printed.error());
    }
  }
  PrintListed(inv, files.skipped);
  for (const auto& f : files.errors) {
    PrintErr(inv, fmt::format("Failed {}: {}", FileShown(f.name, f.url), f.error));
  }
  // A skipped file counts against success just as a refused duplicate does in RunAdd. A false is
  // thus an ordinary outcome, while an error result means that output failed.
  return files.skipped.empty() && files.errors.empty();
}

}  // namespace

// Adds the requests one after another and keeps going when one fails: the failure is noted in its
// JSON element and in the failed flag, which sets the exit status at the end. Three things stop
// the run at once: a finished context, an unreachable daemon and output that cannot be written.
// Tasks added before such a stop are not taken back.
core::Result<void> RunAdd(const core::Context& ctx, client::Client& client,
                          const std::vector<core::AddRequest>& requests, const Invocation& inv) {
  core::Json results = core::Json::array();
  bool failed = false;
  for (const auto& request : requests) {
    // From here on messages and JSON use this redacted form, so a password in the URL is not
    // echoed. A request made from a file alone may have no URL and is shown as "(file)".
    std::string shown = security::RedactURL(request.url);
    if (shown.empty()) shown = "(file)";
    core::Json element = core::Json::object();
    element["url"] = shown;
    // Open before the add, so that the report of the document's further files cannot pass by.
    std::unique_ptr<client::EventStream> stream;
    if (MayBeMetalink(request)) {
      // Failing to open the stream does not stop the add. The pointer then stays null, and the
      // wait for further files below is skipped.
      if (auto s = client.Events(ctx)) stream = std::move(*s);
    }
    auto task = client.Tasks().AddTask(ctx, request);
    if (task) {
      element["task"] = core::ToJson(*task);
      if (!inv.json()) {
        if (auto printed = PrintAdded(inv, *task, shown); !printed) return printed;
      }
      // Waiting needs both an open stream and a count above one. A document with a single file
      // sends the command straight on to the next request.
      if (stream && ReportFollows(*task)) {
        auto files = AwaitFiles(ctx, *stream, task->id);
        if (!files) {
          if (ctx.Err()) return core::Fail(ctx.Err());
          // The first file is in the list already, so the element keeps its "task" and gains an
          // "error" beside it. The request still counts as failed, because the fate of the other
          // files is unknown.
          failed = true;
          element["error"] = fmt::format("the other files were not reported: {}",
                                         ErrorText(files.error()));
          if (!inv.json()) PrintErr(inv, fmt::format("Failed {}: {}", shown, element["error"]
                                                                          .get<std::string>()));
        } else {
          element["metalink"] = core::ToJson(*files);
          if (inv.json()) {
            // With JSON output the element carries the details, so only the status is worked out
            // here, by the same test that PrintFiles applies to its lists.
            failed = failed || !files->skipped.empty() || !files->errors.empty();
          } else {
            auto all = PrintFiles(inv, *files);
            if (!all) return core::Fail(all.error());
            // PrintFiles has already run, so its lines appear even when an earlier request has
            // failed.
            failed = failed || !*all;
          }
        }
      }
      results.push_back(std::move(element));
      continue;
    }
    const core::Error& err = task.error();
    // Handled ahead of the context check and the general failure: a duplicate is a definite answer
    // from the daemon, and it may name the task that is already there.
    if (core::Is(err, core::ErrDuplicate)) {
      failed = true;
      std::string existing;
      std::vector<core::ListedFile> listed;
      // The API error may be wrapped in others, so the chain is searched for it. Its fields are
      // copied out; when none is found both stay empty and the output below leaves those details
      // out.
      core::Walk(err, [&](const core::Error& e) {
        auto* api = dynamic_cast<const client::APIError*>(e.Detail().get());
        if (api != nullptr) {
          existing = api->existing_id;
          listed = api->skipped;
        }
        return api != nullptr;
      });
      if (!existing.empty()) element["existingId"] = existing;
      element["error"] = ErrorText(err);
      if (!listed.empty()) {
        // Uses the same key and shape as a document that was added, with only the skipped list
        // filled, so a reader of the JSON finds skipped files in one place.
        element["metalink"] = core::ToJson(core::MetalinkFiles{.skipped = listed});
      }
      if (!inv.json()) {
        // The listed files already name themselves and their existing tasks, so the general line
        // is printed only when there is no such list.
        if (!listed.empty()) {
          PrintListed(inv, listed);
        } else {
          std::string line = fmt::format("Skipped {}: already in the list", shown);
          if (!existing.empty()) line += " as " + existing;
          PrintErr(inv, line);
        }
      }
      results.push_back(std::move(element));
      continue;
    }
    // These two would defeat every later request as well, so the run ends instead of repeating one
    // failure per URL. Returning here also skips the JSON array, which is printed only after the
    // loop.
    if (ctx.Err()) return core::Fail(ctx.Err());
    if (core::Is(err, client::ErrDaemonUnreachable)) return core::Fail(err);
    failed = true;
    element["error"] = ErrorText(err);
    if (!inv.json()) PrintErr(inv, fmt::format("Failed {}: {}", shown, ErrorText(err)));
    results.push_back(std::move(element));
  }
  // The array is printed even when some requests failed, since their elements hold the errors. It
  // must come before the failure return below.
  if (inv.json()) {
    if (auto printed = PrintJSON(inv.out, results); !printed) return printed;
  }
  // Each failure has been told by now, on the error output or in the JSON, so this error only
  // carries the exit status.
  if (failed) return core::Fail(SilentExitError(kExitFailure));
  return {};
}

// The handles are created first because the action needs them when the command is registered,
// while the flags can be added only to the command that this returns. The action's copy of the
// shared pointer keeps them alive after this function ends.
void RegisterAddCommand(Command& root) {
  auto flags = std::make_shared<AddFlagHandles>();
  Command& cmd = root.AddCommand(CommandInfo{
      .name = "add",
      .short_help = "Add downloads to the daemon",
      .long_help = kAddLongHelp,
      .usage = "URL|FILE...",
      .action = [flags](Invocation& inv) -> core::Result<void> {
        // Requests are built before a client is asked for, so a mistake in the arguments is
        // reported as a usage error even when no daemon is running.
        auto requests = BuildAddRequests(inv.args, flags->Values());
        if (!requests) return core::Fail(UsageError(requests.error()));
        return WithClient(inv,
                          [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
                            // One lookup turns the queue's name or id into an id for all the
                            // requests. When it fails nothing has been added yet. Without the
                            // flag, the requests keep the queue they were built with.
                            if (!flags->queue->value().empty()) {
                              auto queue = ResolveQueueID(ctx, c, flags->queue->value());
                              if (!queue) return core::Fail(queue.error());
                              for (auto& request : *requests) request.queue_id = *queue;
                            }
                            return RunAdd(ctx, c, *requests, inv);
                          });
      },
  });
  // Every member of the struct must be assigned in this block: Values follows all of them, so one
  // forgotten pointer would break each run of the command, even when that flag is not given.
  flags->dir =
      &cmd.AddStringFlag("dir", 0, "destination directory (default: the settings and rules)");
  flags->name = &cmd.AddStringFlag("name", 0, "output file name (one URL only)");
  flags->queue = &cmd.AddStringFlag("queue", 0, "queue id or name (default: main)");
  flags->priority = &cmd.AddStringFlag("priority", 0, "priority: low, normal, high or critical");
  flags->connections =
      &cmd.AddIntFlag("connections", 0, "connections for this download (default: the settings)");
  flags->speed_limit = &cmd.AddStringFlag(
      "speed-limit", 0, "speed limit for this download, e.g. 500K or 2M (bytes per second)");
  flags->checksum = &cmd.AddStringFlag(
      "checksum", 0,
      "expected checksum, algo:value (md5, sha1, sha256, sha512, crc32, blake2b-256...)");
  flags->headers = &cmd.AddListFlag("header", 0, "extra request header 'Name: value' (repeatable)");
  flags->referer = &cmd.AddStringFlag("referer", 0, "Referer sent to the server");
  flags->start = &cmd.AddBoolFlag("start", 0, "start now, even when downloads.autoStart is off");
  flags->paused = &cmd.AddBoolFlag("paused", 0, "add the download paused");
  flags->schedule = &cmd.AddStringFlag(
      "schedule", 0, "start at this time (RFC 3339, e.g. 2026-11-09T02:00:00+01:00)");
  // Like header and pattern, this is a list flag: each use adds a value, where the string flags
  // hold a single one.
  flags->mirrors = &cmd.AddListFlag("mirror", 0, "mirror URL of the same file (repeatable)");
  flags->patterns = &cmd.AddListFlag("pattern", 0,
                                     "URL pattern expanded into one download per URL, e.g. "
                                     "https://photos.example.org/img[001-100].jpg (repeatable)");
  flags->torrent_file =
      &cmd.AddStringFlag("torrent-file", 0, "add the download described by this .torrent file");
  flags->metalink_file = &cmd.AddStringFlag(
      "metalink-file", 0, "add the downloads described by this .metalink/.meta4 file");
  flags->credential = &cmd.AddStringFlag(
      "credential", 0, "id of the stored credential to log in with (default: by host and user)");
}

}  // namespace dovrik::cli
