/*
 * Implements the parts of logging between a caller and the formatted line: level names, attribute
 * values and their text, line writers, the fan-out and discarding handlers, and the Logger itself.
 * A Logger asks its handler whether a level is enabled, builds a Record stamped by its clock and
 * passes it to Handle; a formatting handler then gives the finished line to a LogWriter. Loggers
 * and handlers are not changed after construction, so deriving one makes a new object and needs no
 * lock. The mutable state is the memory writer's text and the process default, each behind its own
 * mutex.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::core {

namespace {

// Gives Value::group() something to refer to when its pointer is null, as in a value that was
// moved from.
const std::vector<Attr>& EmptyGroup() {
  static const std::vector<Attr> empty;
  return empty;
}

}  // namespace

// The names cover ranges: a level belongs to the highest name not above it, and anything below
// info counts from DEBUG. So 2 gives "INFO+2", -1 gives "DEBUG+3", -6 gives "DEBUG-2" and 12 gives
// "ERROR+4"; the "+" in the format forces the sign.
std::string LevelName(Level level) {
  int v = static_cast<int>(level);
  auto named = [&](std::string_view name, int base) {
    return v == base ? std::string(name) : fmt::format("{}{:+d}", name, v - base);
  };
  if (v < static_cast<int>(Level::kInfo)) return named("DEBUG", -4);
  if (v < static_cast<int>(Level::kWarn)) return named("INFO", 0);
  if (v < static_cast<int>(Level::kError)) return named("WARN", 4);
  return named("ERROR", 8);
}

// Accepts plain names, not the "INFO+2" form that LevelName writes for levels in between. The
// error quotes the text as it was given, before trimming and lower-casing.
Result<Level> ParseLevel(std::string_view text) {
  std::string lower = AsciiLower(TrimSpace(text));
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Fail(Errorf("unknown log level {}", Quote(text)));
}

// ---- Value ----

Value::Value(std::vector<Attr> group)
    : v_(std::make_shared<const std::vector<Attr>>(std::move(group))) {}

// Relies on the enumerators of Kind standing in the same order as the alternatives of v_: kAny is
// index 0, kLogValuer index 9. A kind added or moved in one list must change in the other, or the
// accessors are asked for the wrong alternative and std::get throws.
Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

const std::vector<Attr>& Value::group() const {
  const auto& g = std::get<GroupPtr>(v_);
  return g ? *g : EmptyGroup();
}

// Uses get_if, so a value of another kind gives null here instead of the exception the other
// accessors throw.
const AnyValue* Value::any() const {
  const auto* p = std::get_if<std::shared_ptr<const AnyValue>>(&v_);
  return p ? p->get() : nullptr;
}

// The result is never of kind kLogValuer, which Text() depends on: it calls itself on the result
// and would otherwise recurse without end.
Value Value::Resolve() const {
  Value v = *this;
  for (int i = 0; i < 100 && v.kind() == Kind::kLogValuer; ++i) {
    const auto& valuer = std::get<std::shared_ptr<const LogValuer>>(v.v_);
    if (!valuer) return Value();
    // The new value is complete before the assignment replaces v, so the valuer stays alive while
    // its LogValue() runs.
    v = valuer->LogValue();
  }
  if (v.kind() == Kind::kLogValuer) return Value("LogValue loop");
  return v;
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::kAny:
      return any() ? any()->Text() : "<nil>";
    case Kind::kBool:
      return boolean() ? "true" : "false";
    case Kind::kDuration:
      return FormatDuration(duration());
    case Kind::kFloat:
      return fmt::format("{}", floating());
    case Kind::kInt:
      return fmt::format("{}", integer());
    case Kind::kUint:
      return fmt::format("{}", uinteger());
    case Kind::kString:
      return str();
    case Kind::kTime:
      return FormatRFC3339(time());
    case Kind::kGroup: {
      std::string out = "[";
      for (const Attr& a : group()) {
        // The opening bracket alone has size 1, so the first member gets no space before it: a=1
        // and b=2 become "[a=1 b=2]".
        if (out.size() > 1) out += ' ';
        out += a.key() + "=" + a.value().Text();
      }
      return out + "]";
    }
    case Kind::kLogValuer:
      return Resolve().Text();
  }
  return "";
}

// ---- writers ----

namespace {

// Has no lock of its own and relies on the handler to serialize its calls.
class FdWriter final : public LogWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return Fail(Errorf("write log: {}", std::strerror(errno)));
      }
      // write() may take fewer bytes than offered: if 60 of 100 are accepted, the loop goes on
      // with the last 40.
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<LogWriter> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

Result<void> MemoryWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  data_.append(line);
  return {};
}

std::string MemoryWriter::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::vector<std::string> MemoryWriter::Lines() const {
  // Works on a copy, so the lock is held just while copying. Contents() takes mu_ itself and the
  // mutex is not recursive, so it must not be held here.
  std::string all = Contents();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    // A last line without its newline still counts. After a final newline start equals the size
    // and the loop ends, so "a\nb\n" gives two lines and no empty third.
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// ---- fan-out ----

namespace {

// The list is fixed at construction and its entries are called unchecked, so none may be null.
class FanoutHandler final : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> handlers)
      : handlers_(std::move(handlers)) {}

  bool Enabled(const Context& ctx, Level level) const override {
    for (const auto& h : handlers_) {
      if (h->Enabled(ctx, level)) return true;
    }
    return false;
  }
  Result<void> Handle(const Context& ctx, const Record& record) const override {
    Result<void> first;
    for (const auto& h : handlers_) {
      // Enabled() is true as soon as one handler wants the level, so each is asked again here;
      // otherwise a handler set to info would receive the debug records meant for its neighbour.
      if (!h->Enabled(ctx, record.level)) continue;
      auto r = h->Handle(ctx, record);
      // Keeps the first failure and goes on, so one broken output does not keep the record from
      // the others.
      if (!r && first) first = std::move(r);
    }
    return first;
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<std::shared_ptr<Handler>> next;
    // Every handler gets its own copy; moving attrs would leave nothing for the second.
    for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
    return std::make_shared<FanoutHandler>(std::move(next));
  }
  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    std::vector<std::shared_ptr<Handler>> next;
    for (const auto& h : handlers_) next.push_back(h->WithGroup(name));
    return std::make_shared<FanoutHandler>(std::move(next));
  }

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// A handler that drops everything: the default logger's.
class DiscardHandler final : public Handler {
 public:
  // Makes the Logger return before it builds a record.
  bool Enabled(const Context&, Level) const override { return false; }
  Result<void> Handle(const Context&, const Record&) const override { return {}; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override {
    return std::make_shared<DiscardHandler>();
  }
};

}  // namespace

std::shared_ptr<Handler> NewFanoutHandler(std::vector<std::shared_ptr<Handler>> handlers) {
  return std::make_shared<FanoutHandler>(std::move(handlers));
}

// ---- Logger ----

Logger::Logger() : handler_(std::make_shared<DiscardHandler>()), clock_(&SystemClock()) {}

// Replacing null here keeps handler_ and clock_ usable without checks in every method. The clock
// is not owned and must outlive this logger and those derived from it.
Logger::Logger(std::shared_ptr<Handler> handler, const Clock* clock)
    : handler_(handler ? std::move(handler) : std::make_shared<DiscardHandler>()),
      clock_(clock ? clock : &SystemClock()) {}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)), clock_);
}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)), clock_);
}

bool Logger::Enabled(Level level, const Context& ctx) const {
  return handler_->Enabled(ctx, level);
}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs,
                 std::source_location source) const {
  // Passes source on explicitly, as the default argument would name this line instead of the
  // caller's.
  LogContext(Context::Background(), level, message, std::move(attrs), source);
}

void Logger::LogContext(const Context& ctx, Level level, std::string_view message,
                        std::vector<Attr> attrs, std::source_location source) const {
  // Comes first so that a dropped record costs neither a clock reading nor a copy of the message.
  if (!handler_->Enabled(ctx, level)) return;
  Record record{clock_->Now(), level, std::string(message), source, std::move(attrs)};
  (void)handler_->Handle(ctx, record);
}

// ---- the process default ----

namespace {

std::mutex g_default_mu;  // guards g_default
// A plain pointer needs no constructor at startup, so logging works from other static initializers
// too.
Logger* g_default = nullptr;

}  // namespace

Logger DefaultLogger() {
  std::lock_guard lock(g_default_mu);
  // Built on first use and never destroyed: records logged during static destruction still land.
  if (g_default == nullptr) g_default = new Logger(NewTextHandler(NewFdWriter(2)));
  // Returns a copy made under the lock. It shares ownership of its handler, so it stays valid, and
  // unchanged, when SetDefaultLogger installs another logger later.
  return *g_default;
}

// If this runs before the first DefaultLogger() call, the standard error logger is never built.
void SetDefaultLogger(Logger logger) {
  std::lock_guard lock(g_default_mu);
  if (g_default == nullptr) {
    g_default = new Logger(std::move(logger));
  } else {
    *g_default = std::move(logger);
  }
}

}  // namespace dovrik::core
