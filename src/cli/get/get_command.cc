/*
 * Registers the get subcommand: its help text, its flags and the action that runs a download in
 * this process. The action copies the flag values into GetFlags, has PrepareGet turn them and the
 * URL into a job, resolves the paths and hands the result to RunGet. Registration and action meet
 * in a shared Flags struct, filled in once the command exists and read when the command runs.
 */
#include "cli/get/get_command.h"

#include "cli/exit_error.h"
#include "cli/program_paths.h"
#include "cli/signals.h"
#include "cli/get/prepare.h"
#include "cli/get/run.h"
#include "platform/memory.h"

namespace dovrik::get {

namespace {

// Keep the exit statuses at the end in step with cli::ExitCode and with the UsageError in the
// action, which yields the 2.
constexpr const char* kLongHelp =
    "Download one http(s) URL in this process, with the Dovrik engine (several\n"
    "connections, retries, checksum verification) but without the daemon.\n"
    "\n"
    "The download goes into --dir (default: the current directory) under the name\n"
    "given by the server, or into the file given with -o (replaced when it\n"
    "exists). Ctrl-C pauses it: running the same command again resumes it, or\n"
    "starts it over when the server cannot resume (both runs say which). The\n"
    "resume state lives in the Dovrik cache directory and is removed once the\n"
    "download completed.\n"
    "\n"
    "Exit status: 0 downloaded, 1 the download failed, 2 usage error,\n"
    "130 interrupted.";

constexpr const char* kExamples =
    "  dovrik get https://releases.example.org/os/installer-24.04.iso\n"
    "  dovrik get https://example.com/t.tgz -o /tmp/t.tgz --checksum sha256:9f86...\n"
    "  dovrik get https://example.net/dataset.bin --connections 16 --dir ~/Downloads";

}  // namespace

void RegisterGetCommand(cli::Command& root) {
  // Pointers, not values: the action reads the flags through them when it runs, whereas a value
  // copied at registration would miss what the user typed.
  struct Flags {
    const cli::Flag<std::string>* dir;
    const cli::Flag<std::string>* output;
    const cli::Flag<int64_t>* connections;
    const cli::Flag<std::string>* checksum;
    const cli::Flag<std::string>* speed_limit;
    const cli::Flag<std::vector<std::string>>* headers;
    const cli::Flag<bool>* quiet;
    const cli::Flag<bool>* verbose;
  };
  // Shared with the action's lambda, which is kept beyond this function; a local struct captured
  // by reference would dangle.
  auto flags = std::make_shared<Flags>();
  // Flags are added to the command that this call returns, so the action is registered while the
  // pointers are still null. They are all set before this function returns, and a new member of
  // Flags must be set there too.
  cli::Command& cmd = root.AddCommand({
      .name = "get",
      .short_help = "Download one file now, without the daemon",
      .long_help = std::string(kLongHelp) + "\n\nExamples:\n" + kExamples,
      .usage = "URL",
      .args = cli::ExactArgs(1),
      .action = [flags](cli::Invocation& inv) -> core::Result<void> {
        // Each connection's thread would keep an arena of its own.
        platform::LimitAllocatorArenas(platform::kAllocatorArenas);
        GetFlags f{.dir = flags->dir->value(),
                   .output = flags->output->value(),
                   .checksum = flags->checksum->value(),
                   .speed_limit = flags->speed_limit->value(),
                   .connections = flags->connections->value(),
                   .quiet = flags->quiet->value(),
                   .verbose = flags->verbose->value(),
                   .headers = flags->headers->value()};
        auto job = PrepareGet(inv.args[0], f);
        // Whatever PrepareGet rejects counts as wrong usage and exits with 2, while a failure of
        // ResolvePaths is passed on unchanged and gets its status from cli::ExitCode.
        if (!job) return core::Fail(cli::UsageError(job.error()));
        auto paths = cli::ResolvePaths();
        if (!paths) return core::Fail(paths.error());
        // RestoreDefaultSignals is handed over as a function and not called here; when it runs is
        // up to RunGet.
        return RunGet(inv.ctx, *job,
                      {.out = inv.out, .err = inv.err, .json = inv.json(), .process_ends = true},
                      cli::RestoreDefaultSignals, *paths);
      },
  });
  // The second argument is the one-letter form, as in -o for "output"; 0 stands for none.
  flags->dir = &cmd.AddStringFlag("dir", 0, "destination directory (default: the current directory)");
  flags->output = &cmd.AddStringFlag("output", 'o', "output file (replaced when it exists)");
  flags->connections = &cmd.AddIntFlag(
      "connections", 0, "number of connections (default: downloads.defaultConnections)");
  flags->checksum = &cmd.AddStringFlag(
      "checksum", 0, "expected checksum, algo:value (md5, sha1, sha256, sha512, crc32, blake2b-256...)");
  flags->speed_limit =
      &cmd.AddStringFlag("speed-limit", 0, "speed limit, e.g. 500K or 2M (bytes per second)");
  flags->headers = &cmd.AddListFlag("header", 0, "extra request header 'Name: value' (repeatable)");
  flags->quiet = &cmd.AddBoolFlag("quiet", 'q', "print nothing but errors");
  flags->verbose = &cmd.AddBoolFlag("verbose", 'v', "log the engine activity on the standard error");
}

}  // namespace dovrik::get
