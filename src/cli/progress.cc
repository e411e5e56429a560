#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/text_forms.h"
#include "core/contracts.h"
#include "core/errors.h"
#include "core/meta_keys.h"
#include "core/timefmt.h"
#include "platform/env.h"

namespace dovrik::cli {
namespace {

// The widest forms of HumanBytes ("1023 KiB"), HumanSpeed and an ETA below 100 days ("23h59m").
constexpr int kBytesWidth = 8;
constexpr int kSpeedWidth = 10;
constexpr int kETAWidth = 6;

int FallbackColumns() {
  std::string text = platform::Getenv("COLUMNS");
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= 40 && value <= 1000) {
    return value;
  }
  return 80;
}

}  // namespace

int TermColumns(std::FILE* w) {
  if (w == nullptr) return 0;
  int fd = ::fileno(w);
  if (fd < 0) return 0;
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

ProgressFigures MakeProgressFigures(const core::Task& task) {
  ProgressFigures f;
  f.bytes = HumanBytes(task.downloaded);
  if (task.size > 0) f.bytes += " / " + HumanBytes(task.size);
  f.speed = HumanSpeed(task.speed);
  f.eta = task.speed > 0 ? HumanETA(task) : "-";
  return f;
}

std::string StateLabel(const core::Task& task) {
  if (task.status == core::Status::kActive) {
    return task.phase == "downloading" ? std::string() : task.phase.value();
  }
  if (task.status == core::Status::kProcessing && !task.phase.empty()) return task.phase;
  // A full bar says it, and the last frame keeps the width of the others.
  if (task.status == core::Status::kCompleted) return {};
  return StatusText(task);
}

std::string RetryNote(const core::Task& task, core::Time now) {
  auto it = task.meta.find(core::meta::kRetryAt);
  if (it == task.meta.end() || !task.error) return {};
  auto at = core::ParseRFC3339(it->second);
  if (!at) return {};
  const double left = std::chrono::duration<double>(*at - now).count();
  const auto seconds = static_cast<int64_t>(std::ceil(std::max(left, 0.0)));
  return fmt::format("retrying in {} s: {}", seconds, TaskErrorText(task));
}

std::string PlainProgressLine(const core::Task& task, std::string_view note) {
  ProgressFigures f = MakeProgressFigures(task);
  std::string line =
      fmt::format("{}: {} {}, {}, ", task.name, HumanProgress(task), f.bytes, f.speed);
  if (!note.empty()) return line + std::string(note);
  line += "ETA " + f.eta;
  std::string label = StateLabel(task);
  if (!label.empty()) line += fmt::format(" [{}]", label);
  return line;
}

std::string BarProgressLine(const core::Task& task, int width, std::string_view note) {
  // Each figure keeps its width from frame to frame (the widest its form takes), also when the
  // size becomes known, so that neither the bar nor the figures after it move while the numbers
  // change.
  std::string bytes =
      task.size > 0 ? fmt::format("{:>{}} / {:<{}}", HumanBytes(task.downloaded), kBytesWidth,
                                  HumanBytes(task.size), kBytesWidth)
                    : fmt::format("{:>{}}", HumanBytes(task.downloaded), 2 * kBytesWidth + 3);
  ProgressFigures f = MakeProgressFigures(task);
  std::string tail = fmt::format(" {}  {:>{}}  ", bytes, f.speed, kSpeedWidth);
  // A state (queued, connecting, verifying) or a note takes the place of the ETA, which means
  // nothing then; the bar makes room only for what is longer than the ETA's field.
  std::string last = note.empty() ? StateLabel(task) : std::string(note);
  if (last.empty()) last = fmt::format("ETA {:>{}}", f.eta, kETAWidth);
  const int last_width = std::max<int>(static_cast<int>(CharCount(last)), 4 + kETAWidth);
  tail += last;
  std::string head = fmt::format("{} {:>4} ", Truncate(task.name, 32), HumanProgress(task));
  // The brackets, and the columns kept free at the end.
  int cells = width - static_cast<int>(CharCount(head)) -
              static_cast<int>(CharCount(tail) - CharCount(last)) - last_width - 2 - kFreeColumns;
  cells = std::min(cells, 40);
  if (cells < 10) {
    std::string_view bare = head;
    while (!bare.empty() && bare.front() == ' ') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ' ') bare.remove_suffix(1);
    return std::string(bare) + tail;
  }
  return head + "[" + Bar(cells, task.Progress()) + "]" + tail;
}

std::string Bar(int n, double fraction) {
  if (n <= 0) return {};
  if (fraction < 0) return std::string(n, '-');
  double scaled = std::floor(fraction * n);
  if (scaled >= n) return std::string(n, '=');
  int filled = static_cast<int>(scaled);
  return std::string(filled, '=') + ">" + std::string(n - filled - 1, ' ');
}

ProgressPrinter::ProgressPrinter(std::FILE* w, bool tty, core::Time now)
    : w_(w), tty_(tty), columns_(FallbackColumns()), last_(now) {}

int ProgressPrinter::Width() const {
  int n = term_columns ? term_columns(w_) : 0;
  return n < 1 ? columns_ : n;
}

void ProgressPrinter::Update(const core::Task& task, core::Time now) {
  // A retry that begins is shown at once, whatever the pace of the lines: a wait may be shorter
  // than the time between two plain lines.
  const bool retrying = !RetryNote(task, now).empty();
  const bool retry_began = retrying && !retrying_;
  retrying_ = retrying;
  auto since = now - last_;
  if (tty_) {
    if (since < std::chrono::milliseconds(200) && drawn_ && !retry_began) return;
  } else if (since < std::chrono::seconds(5) && !retry_began) {
    return;
  }
  Draw(task, now);
}

void ProgressPrinter::Last(const core::Task& task, core::Time now) {
  if (tty_) Draw(task, now);
}

void ProgressPrinter::Draw(const core::Task& task, core::Time now) {
  last_ = now;
  drawn_ = true;
  // The safe form first: a control character removed later would shorten the line and leave old
  // cells visible.
  auto flat = [](std::string_view text) {
    std::string safe = TerminalSafe(text);
    for (char& c : safe) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    return safe;
  };
  core::Task shown = task;
  shown.name = flat(task.name);
  shown.phase = flat(task.phase);
  const std::string note = flat(RetryNote(task, now));
  if (!tty_) {
    fmt::print(w_, "{}\n", PlainProgressLine(shown, note));
    std::fflush(w_);
    return;
  }
  int n = Width();
  const int room = std::max(n - kFreeColumns, 0);
  std::string line = Truncate(BarProgressLine(shown, n, note), room);
  size_t len = CharCount(line);
  if (last_len_ > static_cast<size_t>(room)) last_len_ = room;
  std::string pad(len < last_len_ ? last_len_ - len : 0, ' ');
  last_len_ = len;
  fmt::print(w_, "\r{}{}", line, pad);
  std::fflush(w_);
}

void ProgressPrinter::Finish() {
  if (tty_ && drawn_) {
    fmt::print(w_, "\n");
    std::fflush(w_);
  }
  drawn_ = false;
}

}  // namespace dovrik::cli
