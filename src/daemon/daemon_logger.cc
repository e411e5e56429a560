/*
 * Builds the daemon's logger as a chain of handlers and turns level names into levels. A record
 * meets the redacting handler first, then the level gate, then the JSON log file and, when a
 * terminal is given, a text handler beside it. The gate reads a level variable shared with the
 * caller, so a value stored there later takes effect without rebuilding the logger.
 */
#include "daemon/daemon_logger.h"

#include <sys/stat.h>

#include "core/text.h"
#include "platform/fs.h"
#include "security/redacting_handler.h"

namespace dovrik::daemon {

// Case and surrounding blanks don't matter: " Warning " gives kWarn, and blank text counts as
// info. The error quotes the text as it was passed in.
core::Result<core::Level> ParseLogLevel(std::string_view text) {
  std::string t = core::AsciiLower(core::TrimSpace(text));
  if (t.empty() || t == "info") return core::Level::kInfo;
  if (t == "debug") return core::Level::kDebug;
  if (t == "warn" || t == "warning") return core::Level::kWarn;
  if (t == "error") return core::Level::kError;
  return core::Fail(
      core::Errorf("invalid log level {} (debug, info, warn or error)", core::Quote(text)));
}

namespace {

class LevelHandler final : public core::Handler {
 public:
  LevelHandler(std::shared_ptr<const LevelVar> level, std::shared_ptr<core::Handler> inner)
      : level_(std::move(level)), inner_(std::move(inner)) {}

  bool Enabled(const core::Context& ctx, core::Level level) const override {
    // Loaded anew on each call; the inner handler can still refuse a level that passes here.
    return static_cast<int>(level) >= static_cast<int>(level_->load(std::memory_order_relaxed)) &&
           inner_->Enabled(ctx, level);
  }
  // Doesn't compare the level again: filtering rests on Enabled being asked first.
  core::Result<void> Handle(const core::Context& ctx, const core::Record& record) const override {
    return inner_->Handle(ctx, record);
  }
  std::shared_ptr<core::Handler> WithAttrs(std::vector<core::Attr> attrs) const override {
    // The derived handler keeps the same level variable, so loggers with added attributes follow
    // later changes too.
    return std::make_shared<LevelHandler>(level_, inner_->WithAttrs(std::move(attrs)));
  }
  std::shared_ptr<core::Handler> WithGroup(std::string name) const override {
    return std::make_shared<LevelHandler>(level_, inner_->WithGroup(std::move(name)));
  }

 private:
  std::shared_ptr<const LevelVar> level_;
  std::shared_ptr<core::Handler> inner_;
};

}  // namespace

std::shared_ptr<core::Handler> NewLevelHandler(std::shared_ptr<const LevelVar> level,
                                               std::shared_ptr<core::Handler> inner) {
  return std::make_shared<LevelHandler>(std::move(level), std::move(inner));
}

core::Result<DaemonLogger> NewDaemonLogger(const std::string& log_dir,
                                           std::shared_ptr<const LevelVar> level,
                                           std::FILE* terminal,
                                           platform::RotationOptions rotation) {
  if (log_dir.empty()) return core::Fail(core::Error::New("no log directory"));
  if (auto made = platform::MakeDirs(log_dir, 0700); !made) {
    return core::Fail(core::Wrap(made.error(), "create the log directory"));
  }
  const std::string path = log_dir + "/dovrik.log";
  struct stat st {};
  // Narrows an existing file before it is opened: 0644 & 077 leaves 044, so it becomes 0600. With
  // no file yet, stat fails and this is skipped.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
  auto file = platform::RotatingFileWriter::Open(path, rotation);
  if (!file) return core::Fail(file.error());

  // The inner handlers pass everything; the shared level decides in front of them.
  const core::HandlerOptions all{.level = core::Level::kDebug};
  std::shared_ptr<core::Handler> handler = core::NewJSONHandler(*file, all);
  if (terminal != nullptr) {
    handler = core::NewFanoutHandler(
        {handler, core::NewTextHandler(core::NewFdWriter(::fileno(terminal)), all)});
  }
  // Redaction wraps the fan-out, so file and terminal both sit behind it.
  handler = security::NewRedactingHandler(NewLevelHandler(std::move(level), std::move(handler)));
  return DaemonLogger{.logger = core::Logger(std::move(handler)), .file = std::move(*file)};
}

}  // namespace dovrik::daemon
