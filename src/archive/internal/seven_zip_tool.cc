#include "archive/internal/seven_zip_tool.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>

#include "archive/archive.h"
#include "archive/internal/check_reader.h"
#include "archive/internal/zip_reader.h"
#include "platform/child.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::archive::internal {

namespace {

constexpr size_t kMaxListing = 64 << 20;
constexpr size_t kMaxStderr = 64 * 1024;

struct ToolEntry {
  std::string name;
  uint64_t size = 0;
  bool dir = false;
  bool link = false;
  uint32_t mode = 0;
  uint32_t crc = 0;
  FileTime mtime;
};

// One run of 7zz: the password written to its standard input, its standard output read through a
// pipe, its standard error kept in a memory file (so it can never fill a pipe and stall the child).
class ToolRun {
 public:
  // A child that never reads its input (an archive without encrypted headers, when listing) must
  // not end this process with SIGPIPE: the signal is blocked on this thread around the write and a
  // pending one consumed, leaving the process's own disposition alone.
  static void WritePassword(int fd, const std::string& line) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t put = ::write(fd, line.data(), line.size());
    if (put < 0 && errno == EPIPE) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  ~ToolRun() { Stop(); }

  core::Result<void> Start(const std::vector<std::string>& argv, const std::string& password) {
    err_ = platform::UniqueFd(::memfd_create("7zz-stderr", MFD_CLOEXEC));
    if (!err_) return core::Fail(platform::Errno("memfd_create", ""));
    auto child = platform::Child::Start({.argv = argv,
                                         .env = platform::EnvironmentWith({}),
                                         .input_pipe = true,
                                         .err_fd = err_.Get(),
                                         .output_pipe = true});
    if (!child) return core::Fail(child.error());
    child_ = *std::move(child);
    out_ = child_->TakeStdout();
    platform::UniqueFd in = child_->TakeStdin();
    WritePassword(in.Get(), password + "\n");
    return {};
  }

  int Out() const { return out_.Get(); }

  // Waits for the child (killing it first when asked) and gives its exit status.
  int Wait(bool kill_first) {
    if (!child_) return status_;
    if (kill_first) child_->Kill();
    // A child still writing gets a broken pipe instead of blocking.
    out_.Reset();
    auto exit = child_->Wait(core::Context::Background());
    child_.reset();
    if (!exit) return status_;
    status_ = exit->signal != 0 ? 128 + exit->signal : exit->exit_code;
    return status_;
  }

  std::string Stderr() const {
    std::string text(kMaxStderr, '\0');
    ssize_t got = ::pread(err_.Get(), text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
  }

  void Stop() {
    if (child_) Wait(true);
  }

 private:
  std::optional<platform::Child> child_;
  int status_ = -1;
  platform::UniqueFd out_;
  platform::UniqueFd err_;
};

// The last line of 7-Zip's error output that says something.
std::string ToolMessage(const std::string& stderr_text) {
  std::istringstream lines(stderr_text);
  std::string line, best;
  while (std::getline(lines, line)) {
    if (line.rfind("ERROR: ", 0) == 0) {
      best = line.substr(7);
      break;
    }
    if (!line.empty()) best = line;
  }
  return best.empty() ? "7zz failed" : best;
}

core::Error ToolError(const ToolRun& run, bool split) {
  std::string message = ToolMessage(run.Stderr());
  if (message.find("Wrong password") != std::string::npos) {
    return core::Annotate(ErrWrongPassword, message);
  }
  if (split) {
    return core::WithMessage(ErrMissingVolume, fmt::format("{} (or corrupted archive): {}",
                                                           ErrMissingVolume.Message(), message));
  }
  return core::Annotate(ErrCorrupted, message);
}

// Exactly `left` bytes of the child's output.
class PipeReader final : public Reader {
 public:
  PipeReader(int fd, uint64_t left) : fd_(fd), left_(left) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (n == 0) return 0;
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return core::Fail(platform::Errno("read", "7zz output"));
      if (got == 0) return core::Fail(ErrUnexpectedEnd);
      left_ -= static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  uint64_t left_;
};

FileTime ParseModified(const std::string& text) {
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return std::nullopt;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

uint32_t ParsePermissions(const std::string& attributes, bool& dir, bool& link) {
  // "A -rw-r--r--", "D drwxr-xr-x", or Windows letters only.
  size_t space = attributes.rfind(' ');
  std::string perms = space == std::string::npos ? "" : attributes.substr(space + 1);
  if (attributes.find('D') == 0) dir = true;
  if (perms.size() != 10) return dir ? 0755 : 0644;
  if (perms[0] == 'd') dir = true;
  if (perms[0] == 'l') link = true;
  uint32_t mode = 0;
  for (int i = 0; i < 9; ++i) {
    if (perms[1 + i] != '-') mode |= 1u << (8 - i);
  }
  return mode;
}

std::vector<ToolEntry> ParseListing(const std::string& listing) {
  std::vector<ToolEntry> entries;
  std::istringstream lines(listing);
  std::string line;
  bool in_entries = false;
  ToolEntry* current = nullptr;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "----------") {
      in_entries = true;
      continue;
    }
    if (!in_entries) continue;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (line.rfind("Path =", 0) == 0) eq = 4;  // an empty value ends in "= "
      else continue;
    }
    std::string key = line.substr(0, eq);
    std::string value = eq + 3 <= line.size() ? line.substr(eq + 3) : "";
    if (key == "Path") {
      entries.emplace_back();
      current = &entries.back();
      current->name = value;
    } else if (current == nullptr) {
      continue;
    } else if (key == "Size") {
      current->size = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "Folder") {
      current->dir = current->dir || value == "+";
    } else if (key == "Attributes") {
      current->mode = ParsePermissions(value, current->dir, current->link);
    } else if (key == "CRC") {
      current->crc = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
    } else if (key == "Modified") {
      current->mtime = ParseModified(value);
    }
  }
  return entries;
}

}  // namespace

core::Result<void> Extract7zWithTool(Extractor& writer, const std::vector<std::string>& volumes,
                                     bool split) {
  const char* path_env = std::getenv("PATH");
  auto tool = platform::LookPath("7zz", path_env ? path_env : "");
  if (!tool) {
    return core::Fail(core::Annotate(
        ErrUnsupported, "encrypted 7z archives need the 7-Zip program (7zz), which was not found"));
  }
  const std::string& password = writer.Opts().password;
  const std::string& archive = volumes.front();

  // The listing, read whole (bounded).
  std::string listing;
  {
    ToolRun list;
    if (auto r = list.Start({*tool, "l", "-slt", "-bd", "--", archive}, password); !r)
      return core::Fail(r.error());
    char buf[65536];
    while (true) {
      ssize_t got = ::read(list.Out(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      listing.append(buf, static_cast<size_t>(got));
      if (listing.size() > kMaxListing) {
        list.Wait(true);
        return core::Fail(core::Annotate(ErrLimit, "the 7z listing is too long"));
      }
    }
    if (list.Wait(false) != 0) return core::Fail(ToolError(list, split));
  }
  std::vector<ToolEntry> entries = ParseListing(listing);
  if (static_cast<int64_t>(entries.size()) > writer.MaxFiles()) {
    return core::Fail(core::Annotate(
        ErrLimit, fmt::format("{} entries, the limit is {}", entries.size(), writer.MaxFiles())));
  }
  uint64_t total = 0;
  for (const ToolEntry& e : entries) {
    if (e.size > kMaxZipEntryBytes) {
      return core::Fail(
          core::Annotate(ErrLimit, fmt::format("{} declares {} bytes", QuoteName(e.name), e.size)));
    }
    total += e.size;
  }
  if (auto r = writer.Declare(static_cast<int64_t>(total)); !r) return core::Fail(r.error());

  ToolRun run;
  if (auto r = run.Start({*tool, "x", "-so", "-bd", "--", archive}, password); !r)
    return core::Fail(r.error());
  for (const ToolEntry& e : entries) {
    core::Error err = writer.Ctx().Err();
    if (!err) {
      if (e.dir) {
        if (auto r = writer.Dir(e.name, e.mode); !r) err = r.error();
      } else {
        PipeReader data(run.Out(), e.size);
        if (e.link) {
          std::string target(std::min<uint64_t>(e.size, 4097), '\0');
          size_t have = 0;
          while (!err && have < target.size()) {
            auto got = data.Read(target.data() + have, target.size() - have);
            if (!got) err = got.error();
            else if (*got == 0) break;
            else have += *got;
          }
          // Whatever is left of a long target is read past.
          char sink[4096];
          while (!err) {
            auto got = data.Read(sink, sizeof sink);
            if (!got) err = got.error();
            else if (*got == 0) break;
          }
          target.resize(have);
          if (auto r = err ? core::Result<void>() : writer.Symlink(e.name, target); !r) {
            err = r.error();
          }
        } else {
          CheckReader checked(data, e.crc, e.crc != 0, static_cast<int64_t>(e.size), nullptr);
          auto r = writer.File(e.name, e.mode, static_cast<int64_t>(e.size), e.mtime, checked);
          if (!r) err = r.error();
        }
      }
    }
    if (err) {
      // The child's own failure (a wrong password, damage) explains a short stream best.
      bool short_stream = core::Is(err, ErrUnexpectedEnd) || core::Is(err, ErrChecksumMismatch);
      int status = run.Wait(!short_stream);
      if (short_stream && status != 0) return core::Fail(ToolError(run, split));
      if (core::Is(err, ErrChecksumMismatch))
        return core::Fail(ChecksumError(/*password=*/true, err));
      if (core::Is(err, ErrUnexpectedEnd))
        return core::Fail(core::Annotate(ErrCorrupted, err.Message()));
      return core::Fail(err);
    }
  }
  if (run.Wait(false) != 0) return core::Fail(ToolError(run, split));
  return {};
}

}  // namespace dovrik::archive::internal
