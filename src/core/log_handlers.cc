// The JSON-lines and text handlers. Both keep the attributes and groups added by
// WithAttrs/WithGroup as frames and write them before the record's own attributes, innermost group
// last.
#include <cmath>
#include <map>

#include "core/json_string.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::core {

namespace {

// Whether an attribute is written at all: an empty key with an empty value, and an empty group, are
// not.
bool Visible(const std::string& key, const Value& v) {
  // A group is judged by its member list alone, so an empty group is dropped even when it has a
  // key, while a keyed empty string is kept.
  if (v.kind() == Value::Kind::kGroup) return !v.group().empty();
  return !(key.empty() && v.IsEmpty());
}

// Objects the log layer knows how to write as structures; others are written by their text form.
template <class Emit>
bool KnownObject(const AnyValue& any, Emit&& emit) {
  // The comma expression runs emit, drops its result and returns true. On false nothing was
  // written, and the caller must use the text form.
  if (auto* list = any.As<std::vector<std::string>>()) return emit(*list), true;
  if (auto* map = any.As<std::map<std::string, std::string>>()) return emit(*map), true;
  if (auto* multi = any.As<std::map<std::string, std::vector<std::string>>>())
    return emit(*multi), true;
  return false;
}

// Frame 0 takes attributes added before any group; each WithGroup appends a frame, and later
// WithAttrs calls fill the newest. Adding app, then group task, then id gives {"", [app]},
// {"task", [id]}.
struct Frame {
  std::string group;  // empty for the top frame
  std::vector<Attr> attrs;
};

// State shared by derived handlers: the writer and the lock serializing writes to it.
struct Output {
  std::shared_ptr<LogWriter> writer;
  std::mutex mu;  // guards calls into writer
};

// Holds the level check, the locking and the frames for both formats; a subclass supplies only
// Format. The constructor puts in the top frame and nothing removes frames, so frames_.back() and
// frames_.size() - 1 are valid throughout.
class FormatHandler : public Handler {
 public:
  FormatHandler(std::shared_ptr<Output> out, HandlerOptions options)
      : out_(std::move(out)), options_(options), frames_{Frame{}} {}

  bool Enabled(const Context&, Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(options_.level);
  }

  Result<void> Handle(const Context&, const Record& record) const override {
    std::string line = Format(record);
    // The line is built before the lock is taken, so threads format in parallel and wait for each
    // other only during the write.
    std::lock_guard lock(out_->mu);
    return out_->writer->Write(line);
  }

 protected:
  virtual std::string Format(const Record& record) const = 0;

  // The deepest frame that holds anything to write; groups below it are not opened.
  size_t DeepestFrame(const Record& record) const {
    if (!record.attrs.empty()) return frames_.size() - 1;
    // Runs from the last index down to 1, since frame 0 needs no opening. With frames top, a, b
    // and c where only b has attributes, the result is 2: a and b are opened, c is not.
    for (size_t i = frames_.size(); i-- > 1;) {
      if (!frames_[i].attrs.empty()) return i;
    }
    return 0;
  }

  std::shared_ptr<Output> out_;
  HandlerOptions options_;
  std::vector<Frame> frames_;
};

// Derivation shared by the concrete handlers: a copy with one more frame or more attributes.
template <class Self>
class Derived : public FormatHandler {
 public:
  using FormatHandler::FormatHandler;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    // Self must be the concrete class, since the cast is unchecked. The copy shares out_, and with
    // it the lock, but owns its frames_, so this handler stays unchanged and usable by other
    // threads.
    auto h = std::make_shared<Self>(static_cast<const Self&>(*this));
    auto& last = h->frames_.back().attrs;
    for (Attr& a : attrs) last.push_back(std::move(a));
    return h;
  }
  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    auto h = std::make_shared<Self>(static_cast<const Self&>(*this));
    h->frames_.push_back(Frame{std::move(name), {}});
    return h;
  }
};

// ---- JSON ----

class JSONHandler final : public Derived<JSONHandler> {
 public:
  using Derived::Derived;

 protected:
  std::string Format(const Record& r) const override {
    std::string out = "{";
    bool first = true;
    if (r.time != Time{}) {
      Key(out, "time", first);
      AppendJsonString(out, FormatRFC3339(r.time));
    }
    Key(out, "level", first);
    AppendJsonString(out, LevelName(r.level));
    if (options_.add_source && r.source.file_name()[0] != '\0') {
      Key(out, "source", first);
      AppendJsonString(out, fmt::format("{}:{}", r.source.file_name(), r.source.line()));
    }
    Key(out, "msg", first);
    AppendJsonString(out, r.message);
    size_t deepest = DeepestFrame(r);
    for (size_t i = 0; i <= deepest; ++i) {
      if (i > 0) {
        Key(out, frames_[i].group, first);
        out += '{';
        // The object just opened has no members, so its first key gets no comma. The outer flag
        // need not be saved: nothing more is added to the outer object after this one closes.
        first = true;
      }
      for (const Attr& a : frames_[i].attrs) WriteAttr(out, a, first);
      if (i == frames_.size() - 1) {
        for (const Attr& a : r.attrs) WriteAttr(out, a, first);
      }
    }
    // One brace for each group opened above; the next line closes the record itself. With deepest
    // 2 the line ends in }}}.
    for (size_t i = 1; i <= deepest; ++i) out += '}';
    out += "}\n";
    return out;
  }

 private:
  // first belongs to the object being written, so the same flag must be passed for all members of
  // one object.
  static void Key(std::string& out, std::string_view key, bool& first) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
  }

  static void WriteAttr(std::string& out, const Attr& a, bool& first) {
    // A lazy value's kind and emptiness are known only once it is resolved.
    Value v = a.value().Resolve();
    if (!Visible(a.key(), v)) return;
    if (v.kind() == Value::Kind::kGroup && a.key().empty()) {
      // A group without a key is merged into the enclosing object; passing on the caller's flag
      // keeps the commas right.
      for (const Attr& m : v.group()) WriteAttr(out, m, first);
      return;
    }
    Key(out, a.key(), first);
    WriteValue(out, v);
  }

  static void WriteValue(std::string& out, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kBool:
        out += v.boolean() ? "true" : "false";
        return;
      case Value::Kind::kInt:
        out += fmt::format("{}", v.integer());
        return;
      case Value::Kind::kUint:
        out += fmt::format("{}", v.uinteger());
        return;
      case Value::Kind::kDuration:
        out += fmt::format("{}", v.duration().count());
        return;
      case Value::Kind::kFloat:
        // JSON has no literal for NaN or infinity, so these go out as strings such as "nan" to
        // keep the line parseable.
        if (std::isfinite(v.floating())) {
          out += fmt::format("{}", v.floating());
        } else {
          AppendJsonString(out, fmt::format("{}", v.floating()));
        }
        return;
      case Value::Kind::kGroup: {
        out += '{';
        bool first = true;
        for (const Attr& m : v.group()) WriteAttr(out, m, first);
        out += '}';
        return;
      }
      case Value::Kind::kAny:
        if (!v.any()) {
          out += "null";
          return;
        }
        if (KnownObject(*v.any(), [&](const auto& obj) { WriteObject(out, obj); })) return;
        AppendJsonString(out, v.any()->Text());
        return;
      default:
        AppendJsonString(out, v.Text());
        return;
    }
  }

  static void WriteObject(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      AppendJsonString(out, list[i]);
    }
    out += ']';
  }
  template <class Map>
  static void WriteObject(std::string& out, const Map& map) {
    out += '{';
    bool first = true;
    for (const auto& [k, val] : map) {
      Key(out, k, first);
      // decay_t strips the binding's const, without which the comparison with std::string would be
      // false. A vector value goes to the array overload, giving {"k":["a","b"]}.
      if constexpr (std::is_same_v<std::decay_t<decltype(val)>, std::string>) {
        AppendJsonString(out, val);
      } else {
        WriteObject(out, val);
      }
    }
    out += '}';
  }
};

// ---- text ----

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) return true;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuote(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

class TextHandler final : public Derived<TextHandler> {
 public:
  using Derived::Derived;

 protected:
  std::string Format(const Record& r) const override {
    std::string out;
    if (r.time != Time{}) out += "time=" + FormatRFC3339(r.time) + " ";
    out += "level=" + LevelName(r.level);
    if (options_.add_source && r.source.file_name()[0] != '\0') {
      out += " source=";
      AppendText(out, fmt::format("{}:{}", r.source.file_name(), r.source.line()));
    }
    out += " msg=";
    AppendText(out, r.message);
    std::string prefix;
    // Unlike the JSON form, this visits every frame: a group without attributes only lengthens the
    // prefix and leaves nothing in the line.
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (i > 0) prefix += frames_[i].group + ".";
      for (const Attr& a : frames_[i].attrs) WriteAttr(out, prefix, a);
      if (i == frames_.size() - 1) {
        for (const Attr& a : r.attrs) WriteAttr(out, prefix, a);
      }
    }
    out += '\n';
    return out;
  }

 private:
  static void WriteAttr(std::string& out, const std::string& prefix, const Attr& a) {
    Value v = a.value().Resolve();
    if (!Visible(a.key(), v)) return;
    if (v.kind() == Value::Kind::kGroup) {
      // With prefix "req." and key g, members get "req.g."; a group without a key leaves the
      // prefix as it is.
      std::string inner = a.key().empty() ? prefix : prefix + a.key() + ".";
      for (const Attr& m : v.group()) WriteAttr(out, inner, m);
      return;
    }
    out += ' ';
    AppendText(out, prefix + a.key());
    out += '=';
    AppendText(out, v.Text());
  }
};

}  // namespace

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<LogWriter> writer, HandlerOptions options) {
  // The lock lives in this Output, so it orders writes among this handler and those derived from
  // it, not between separately created handlers.
  auto out = std::make_shared<Output>();
  out->writer = std::move(writer);
  return std::make_shared<JSONHandler>(std::move(out), options);
}

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<LogWriter> writer, HandlerOptions options) {
  auto out = std::make_shared<Output>();
  out->writer = std::move(writer);
  return std::make_shared<TextHandler>(std::move(out), options);
}

}  // namespace dovrik::core
