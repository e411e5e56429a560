// Structured logging: records of a message, a level and key/value attributes, written by handlers.
//
// A Logger is a cheap value around a shared Handler. With() and WithGroup() return derived loggers
// whose handler carries the added attributes or group; the handler they came from is never changed.
// Handlers turn records into output: JSONHandler writes one JSON object per line, TextHandler one
// key=value line, FanoutHandler hands each record to several handlers. Formatting and writing are
// split: a handler formats a line and gives it to a LogWriter (standard error, a file, a rotating
// log file later), so a wrapper such as the redacting handler can sit in front of any of them.
//
// Thread-safety: Logger, Attr and Value are immutable once made and may be shared between threads.
// The handlers here are safe from any thread; their writer is called under the handler's own lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/sparse.h"

namespace dovrik::core {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two names is written as the lower name plus the
// distance ("INFO+2").
std::string LevelName(Level level);
// Reads "debug", "info", "warn"/"warning" and "error" in any case.
Result<Level> ParseLevel(std::string_view text);

class Attr;
class Value;

// An object logged as itself. Handlers and wrappers look at its type with As<T>(); Text() is its
// default text form: its String() method when it has one, its fmt form when fmt can print it,
// otherwise its members by name ("{name:value ...}") when it lists them with Fields.
class AnyValue {
 public:
  virtual ~AnyValue() = default;
  virtual const std::type_info& Type() const = 0;
  virtual std::string Text() const = 0;

  template <class T>
  const T* As() const {
    return Type() == typeid(T) ? static_cast<const T*>(Get()) : nullptr;
  }

 protected:
  virtual const void* Get() const = 0;
};

// A value that computes what it logs only when a handler asks (for costly values).
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

namespace log_internal {

template <class T>
concept DetailPtr = requires {
  typename T::element_type;
}
&&std::derived_from<typename T::element_type, ErrorDetail>;

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// Member-by-name text of a record listing its members with Fields.
class FieldsText {
 public:
  template <class T>
  void operator()(const char* name, const T& value, FieldOptions = {}) {
    out += first ? "" : " ";
    first = false;
    out += name;
    out += ':';
    if constexpr (HasStringMethod<T>) {
      out += value.String();
    } else if constexpr (fmt::is_formattable<T>::value) {
      out += fmt::format("{}", value);
    } else {
      out += "?";
    }
  }
  std::string out;
  bool first = true;
};

template <class T>
std::string DefaultText(const T& v) {
  if constexpr (HasStringMethod<T>) {
    return v.String();
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else if constexpr (requires(T & t, FieldsText & f) { t.Fields(f); }) {
    FieldsText f;
    const_cast<T&>(v).Fields(f);  // Fields only reads; it is declared non-const for decoding
    return "{" + f.out + "}";
  } else {
    return fmt::format("<{}>", typeid(T).name());
  }
}

template <class T>
class AnyBox final : public AnyValue {
 public:
  explicit AnyBox(T v) : v_(std::move(v)) {}
  const std::type_info& Type() const override { return typeid(T); }
  std::string Text() const override { return DefaultText(v_); }

 private:
  const void* Get() const override { return &v_; }
  T v_;
};

}  // namespace log_internal

// One attribute value: any of the kinds below. Copying shares texts, groups and objects.
class Value {
 public:
  enum class Kind {
    kAny,
    kBool,
    kDuration,
    kFloat,
    kInt,
    kString,
    kTime,
    kUint,
    kGroup,
    kLogValuer
  };

  // The empty value (kind any, no object).
  Value() = default;
  Value(bool v) : v_(v) {}  // NOLINT: values convert implicitly so attributes read {"n", 3}
  Value(const char* v) : v_(std::make_shared<const std::string>(v)) {}             // NOLINT
  Value(std::string_view v) : v_(std::make_shared<const std::string>(v)) {}        // NOLINT
  Value(std::string v) : v_(std::make_shared<const std::string>(std::move(v))) {}  // NOLINT
  Value(const SparseText& v) : Value(v.value()) {}                                 // NOLINT
  Value(const Error& err) : Value(Any(err)) {}                                     // NOLINT
  template <class T>
  requires std::derived_from<T, ErrorDetail> Value(std::shared_ptr<T> detail)
      : Value(Any(Error(std::move(detail)))) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  template <class T>
  requires std::is_floating_point_v<T> Value(T v) : v_(static_cast<double>(v)) {}  // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(Time t) : v_(t) {}         // NOLINT
  Value(std::vector<Attr> group);  // NOLINT
  template <class T>
  requires std::derived_from<T, LogValuer> Value(std::shared_ptr<T> valuer)  // NOLINT
      : v_(std::shared_ptr<const LogValuer>(std::move(valuer))) {}

  // An object logged as itself (a header set, a URL, an error, a record).
  template <class T>
  static Value Any(T v) {
    using D = std::decay_t<T>;
    if constexpr (log_internal::DetailPtr<D>) {
      // A detail record (a task error, a validation error) is logged as the error it is.
      return Any(Error(std::move(v)));
    } else {
      Value out;
      out.v_ = std::shared_ptr<const AnyValue>(
          std::make_shared<const log_internal::AnyBox<D>>(std::move(v)));
      return out;
    }
  }

  Kind kind() const;
  bool IsEmpty() const { return kind() == Kind::kAny && !any(); }

  // Accessors for the value's own kind; asking for another kind is a programming error.
  bool boolean() const { return std::get<bool>(v_); }
  Duration duration() const { return std::get<Duration>(v_); }
  double floating() const { return std::get<double>(v_); }
  int64_t integer() const { return std::get<int64_t>(v_); }
  uint64_t uinteger() const { return std::get<uint64_t>(v_); }
  const std::string& str() const { return *std::get<StrPtr>(v_); }
  Time time() const { return std::get<Time>(v_); }
  const std::vector<Attr>& group() const;
  // The object of a kAny value; null for the empty value.
  const AnyValue* any() const;

  // A LogValuer's value, asked repeatedly until the answer is no LogValuer (at most 100 times).
  Value Resolve() const;

  // The value as a line of text shows it: texts as they are, durations as "1m30s", times in RFC
  // 3339, groups as "[k=v ...]", objects by their text form, the empty value as "<nil>".
  std::string Text() const;

 private:
  using StrPtr = std::shared_ptr<const std::string>;
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  std::variant<std::shared_ptr<const AnyValue>, bool, Duration, double, int64_t, StrPtr, Time,
               uint64_t, GroupPtr, std::shared_ptr<const LogValuer>>
      v_;
};

// A key and its value. The key may be empty: a group without key has its members inlined.
class Attr {
 public:
  Attr() = default;
  Attr(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}

  static Attr Group(std::string key, std::vector<Attr> members) {
    return Attr(std::move(key), Value(std::move(members)));
  }
  template <class T>
  static Attr Any(std::string key, T v) {
    return Attr(std::move(key), Value::Any(std::move(v)));
  }

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

// One log event. Handlers receive it by reference and must copy what they keep.
struct Record {
  Time time{};
  Level level = Level::kInfo;
  std::string message;
  std::source_location source;
  std::vector<Attr> attrs;
};

// What a logger writes through. Implementations must be safe from any thread and never change
// themselves in WithAttrs/WithGroup; they return a new handler instead.
class Handler {
 public:
  virtual ~Handler() = default;
  // Whether records of this level are handled at all (checked before a record is built).
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  // Writes the record; a failure is the writer's.
  virtual Result<void> Handle(const Context& ctx, const Record& record) const = 0;
  // A handler that adds these attributes to every record (inside the current groups).
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts the attributes added after it under the group name.
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// Where formatted lines go. Write receives one whole line, newline included; handlers serialize
// their calls, but a writer shared by several handlers must lock on its own.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Result<void> Write(std::string_view line) = 0;
};

// Writes to a file descriptor it does not own (2 for standard error).
std::shared_ptr<LogWriter> NewFdWriter(int fd);

// Keeps every line in memory; for tests and for showing recent lines.
class MemoryWriter final : public LogWriter {
 public:
  Result<void> Write(std::string_view line) override;
  // Everything written so far.
  std::string Contents() const;
  // The lines written so far, without their newlines.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;  // guards data_
  std::string data_;
};

struct HandlerOptions {
  Level level = Level::kInfo;  // records below it are dropped
  bool add_source = false;     // write the call site as "source": "file:line"
};

// {"time":"…","level":"INFO","msg":"…",…attributes…}: groups become nested objects, durations are
// numbers of nanoseconds, times RFC 3339 texts, objects their JSON form (lists of texts, maps) or
// their text form.
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<LogWriter> writer,
                                        HandlerOptions options = {});
// time=… level=INFO msg="…" key=value group.key=value: values with spaces, quotes or "=" are
// quoted.
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<LogWriter> writer,
                                        HandlerOptions options = {});
// Hands each record to every handler that is enabled for it; the first error is returned.
std::shared_ptr<Handler> NewFanoutHandler(std::vector<std::shared_ptr<Handler>> handlers);

// The front of logging: builds records and hands them to its handler.
class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> handler, const Clock* clock = &SystemClock());

  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;
  const std::shared_ptr<Handler>& handler() const { return handler_; }

  bool Enabled(Level level, const Context& ctx = Context::Background()) const;
  // Builds the record and hands it on; handler errors are dropped (logging never fails its caller).
  void Log(Level level, std::string_view message, std::vector<Attr> attrs = {},
           std::source_location source = std::source_location::current()) const;
  void LogContext(const Context& ctx, Level level, std::string_view message,
                  std::vector<Attr> attrs = {},
                  std::source_location source = std::source_location::current()) const;

  void Debug(std::string_view message, std::vector<Attr> attrs = {},
             std::source_location source = std::source_location::current()) const {
    Log(Level::kDebug, message, std::move(attrs), source);
  }
  void Info(std::string_view message, std::vector<Attr> attrs = {},
            std::source_location source = std::source_location::current()) const {
    Log(Level::kInfo, message, std::move(attrs), source);
  }
  void Warn(std::string_view message, std::vector<Attr> attrs = {},
            std::source_location source = std::source_location::current()) const {
    Log(Level::kWarn, message, std::move(attrs), source);
  }
  void Error(std::string_view message, std::vector<Attr> attrs = {},
             std::source_location source = std::source_location::current()) const {
    Log(Level::kError, message, std::move(attrs), source);
  }

 private:
  std::shared_ptr<Handler> handler_;
  const Clock* clock_;
};

// The process-wide logger for code that was handed none. Until SetDefaultLogger it writes text
// records of level info and above to standard error. Safe from any thread.
Logger DefaultLogger();
// Makes logger the process-wide default (the daemon installs its redacting logger here).
void SetDefaultLogger(Logger logger);

}  // namespace dovrik::core
