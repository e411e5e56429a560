// dovrik import and dovrik export: the daemon's importer parses and writes the link formats; these
// commands only carry bytes and batches.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "cli/abs_dir.h"
#include "cli/client_commands.h"
#include "cli/exit_error.h"
#include "cli/import_report.h"
#include "cli/output.h"
#include "cli/with_client.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/fs.h"

namespace dovrik::cli {
namespace {

constexpr int64_t kImportLimitMiB = 16;
constexpr size_t kImportLimit = size_t{kImportLimitMiB} << 20;

struct ImportFlags {
  const Flag<bool>* start = nullptr;
  const Flag<std::string>* dir = nullptr;
  const Flag<std::string>* group = nullptr;
  const Flag<std::string>* format = nullptr;
};

// The input of an import: a file, or the command's standard input.
struct ImportInput {
  std::string name;
  std::FILE* file = nullptr;
  bool owned = false;

  ImportInput() = default;
  ImportInput(const ImportInput&) = delete;
  ImportInput& operator=(const ImportInput&) = delete;
  ~ImportInput() {
    if (owned && file != nullptr) std::fclose(file);
  }
};

core::Result<void> OpenInput(const Invocation& inv, const std::string& arg, ImportInput& input) {
  if (arg == "-") {
    input.name = "stdin.txt";
    input.file = inv.in;
    return {};
  }
  input.file = std::fopen(arg.c_str(), "rb");
  if (input.file == nullptr) {
    return core::Fail(core::Errorf("open {}: {}", arg, std::strerror(errno)));
  }
  input.owned = true;
  input.name = arg.substr(arg.find_last_of('/') + 1);
  return {};
}

// At most kImportLimit + 1 bytes, so that a larger input shows.
core::Result<std::string> ReadInput(std::FILE* file) {
  std::string data;
  std::array<char, 64 * 1024> buf;
  while (data.size() <= kImportLimit) {
    size_t want = std::min(buf.size(), kImportLimit + 1 - data.size());
    size_t n = std::fread(buf.data(), 1, want, file);
    data.append(buf.data(), n);
    if (n < want) {
      if (std::ferror(file)) return core::Fail(core::Errorf("read: {}", std::strerror(errno)));
      break;
    }
  }
  return data;
}

core::Result<client::ImportResult> Parse(const core::Context& ctx, client::Client& c,
                                         const ImportInput& input, const std::string& data,
                                         const std::string& format, const std::string& dir) {
  if (core::ValidUtf8(data)) {
    return c.Imports().ImportParse(
        ctx, {.text = data, .format = format, .filename = input.name, .dir = dir});
  }
  std::istringstream bytes(data);
  return c.Imports().ImportParseFile(ctx, input.name, bytes, format);
}

core::Result<void> RunImport(const Invocation& inv, const ImportFlags& flags) {
  std::string dir;
  if (!flags.dir->value().empty()) {
    auto abs = AbsDir(flags.dir->value());
    if (!abs) return core::Fail(UsageError(core::Wrap(abs.error(), "--dir")));
    dir = std::move(*abs);
  }
  ImportInput input;
  if (auto opened = OpenInput(inv, inv.args.front(), input); !opened) return opened;

  ImportSummary summary;
  core::Result<void> imported =
      WithClient(inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
        auto data = ReadInput(input.file);
        if (!data) return core::Fail(MakeOpError("import", data.error()));
        if (data->size() > kImportLimit) {
          return core::Fail(UsageError("the import file is larger than {} MiB", kImportLimitMiB));
        }
        auto parsed = Parse(ctx, c, input, *data, flags.format->value(), dir);
        if (!parsed) return core::Fail(MakeOpError("import", parsed.error()));
        summary = ImportSummary{.format = parsed->format,
                                .found = static_cast<int64_t>(parsed->items.size()),
                                .invalid = std::move(parsed->errors)};
        if (summary.format == "txt" && core::ValidUtf8(*data)) {
          summary.invalid = WithLinesNotLinks(*data, parsed->items, std::move(summary.invalid),
                                              parsed->duplicates);
        }
        core::BatchAddRequest common{
            .group_name = std::string(core::TrimSpace(flags.group->value())), .dir = dir};
        if (flags.start->value()) common.start = true;
        auto sent = SendImportBatches(
            ImportRequests(parsed->items), common, summary,
            [&](const core::BatchAddRequest& batch) { return c.Tasks().AddTasks(ctx, batch); });
        if (!sent) return core::Fail(MakeOpError("import", sent.error()));
        return {};
      });
  if (!imported) return imported;
  // The JSON report carries the refusals for the program that reads it; the text one ends with
  // the status that says some were refused.
  if (inv.json()) return PrintJSON(inv.out, core::ToJson(summary));
  if (auto printed = PrintText(inv.out, TerminalSafe(ImportReportText(summary))); !printed) {
    return printed;
  }
  if (!summary.errors.empty()) return core::Fail(SilentExitError(kExitFailure));
  return {};
}

core::Result<size_t> ReadBody(client::ResponseBody& body, std::span<char> buf) {
  return body.Read(buf);
}

core::Result<void> RunExport(const Invocation& inv, const std::string& format,
                             const std::string& output, const ListFlags& list) {
  if (format != "json" && format != "csv" && format != "txt") {
    return core::Fail(UsageError("--format must be json, csv or txt"));
  }
  auto filter = list.Filter();
  if (!filter) return core::Fail(UsageError(filter.error()));
  if (!list.all->value()) filter->archived = false;
  return WithClient(inv, [&](const core::Context& ctx, client::Client& c) -> core::Result<void> {
    auto body = c.Imports().Export(ctx, format, *filter);
    if (!body) return core::Fail(MakeOpError("export", body.error()));
    struct Closer {
      client::ResponseBody& b;
      ~Closer() { b.Close(); }
    } closer{**body};
    std::array<char, 64 * 1024> buf;
    if (output.empty() || output == "-") {
      while (true) {
        auto n = ReadBody(**body, buf);
        if (!n) return core::Fail(n.error());
        if (*n == 0) return {};
        if (auto printed = PrintText(inv.out, std::string_view(buf.data(), *n)); !printed) {
          return printed;
        }
      }
    }
    auto written = platform::WriteFileAtomicFrom(
        output,
        [&]() -> core::Result<std::string_view> {
          auto n = ReadBody(**body, buf);
          if (!n) return core::Fail(n.error());
          return std::string_view(buf.data(), *n);
        },
        0600);
    if (!written) return core::Fail(written.error());
    return {};
  });
}

}  // namespace

void RegisterImportExportCommands(Command& root) {
  auto flags = std::make_shared<ImportFlags>();
  Command& import = root.AddCommand(CommandInfo{
      .name = "import",
      .short_help = "Import the links of a file (text, CSV, JSON, HTML, metalink, session)",
      .long_help = "Extract the download links of a file (\"-\" reads the standard input)\n"
                   "with the daemon's importer and add them.",
      .usage = "FILE",
      .args = ExactArgs(1),
      .action = [flags](Invocation& inv) { return RunImport(inv, *flags); },
  });
  flags->start = &import.AddBoolFlag(
      "start", 0, "start the imported downloads now (default: downloads.autoStart)");
  flags->dir = &import.AddStringFlag("dir", 0, "destination directory of the imported downloads");
  flags->group =
      &import.AddStringFlag("group", 0, "put the imported downloads in a new group with this name");
  flags->format = &import.AddStringFlag(
      "format", 0, "input format: auto, txt, csv, json, html, metalink or session (default auto)");

  auto list = std::make_shared<ListFlags>();
  auto format = std::make_shared<const Flag<std::string>*>();
  auto output = std::make_shared<const Flag<std::string>*>();
  Command& exp = root.AddCommand(CommandInfo{
      .name = "export",
      .short_help = "Export the download list (JSON, CSV or plain text)",
      .args = ExactArgs(0),
      .action =
          [list, format, output](Invocation& inv) {
            return RunExport(inv, (*format)->value(), (*output)->value(), *list);
          },
  });
  *format = &exp.AddStringFlag("format", 0, "json, csv or txt (one URL per line)", "json");
  *output = &exp.AddStringFlag("output", 'o', "write to this file instead of the standard output");
  list->Register(exp, "include archived tasks (history)",
                 "maximum number of tasks (default: every matching task)");
}

}  // namespace dovrik::cli
