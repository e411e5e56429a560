#include "protocol/torrent/internal/redacting_handler.h"

#include <re2/re2.h>

#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "security/redact.h"

namespace dovrik::torrent {

namespace {

const RE2& URLFinder() {
  static const RE2 re(R"((?i)\b(?:(?:https?|udp|wss?)://|magnet:\?)[^\s"'<>]+)");
  return re;
}

const RE2& TokenSegment() {
  static const RE2 re(R"(^[A-Za-z0-9_\-]{16,}$)");
  return re;
}

std::vector<core::Attr> RedactAll(const std::vector<core::Attr>& attrs) {
  std::vector<core::Attr> out;
  out.reserve(attrs.size());
  for (const core::Attr& a : attrs) out.push_back(RedactAttr(a));
  return out;
}

class RedactingHandler final : public core::Handler {
 public:
  RedactingHandler(std::shared_ptr<core::Handler> next, core::Level min)
      : next_(std::move(next)), min_(min) {}

  bool Enabled(const core::Context& ctx, core::Level level) const override {
    if (static_cast<int>(level) < static_cast<int>(min_)) return false;
    return next_->Enabled(ctx, level);
  }
  core::Result<void> Handle(const core::Context& ctx, const core::Record& record) const override {
    core::Record out{record.time, record.level, RedactText(record.message), record.source,
                     RedactAll(record.attrs)};
    return next_->Handle(ctx, out);
  }
  std::shared_ptr<core::Handler> WithAttrs(std::vector<core::Attr> attrs) const override {
    return std::make_shared<RedactingHandler>(next_->WithAttrs(RedactAll(attrs)), min_);
  }
  std::shared_ptr<core::Handler> WithGroup(std::string name) const override {
    return std::make_shared<RedactingHandler>(next_->WithGroup(std::move(name)), min_);
  }

 private:
  std::shared_ptr<core::Handler> next_;
  core::Level min_;
};

}  // namespace

std::shared_ptr<core::Handler> NewRedactingHandler(std::shared_ptr<core::Handler> next,
                                                   core::Level min) {
  return std::make_shared<RedactingHandler>(next ? std::move(next) : core::Logger().handler(), min);
}

core::Attr RedactAttr(const core::Attr& attr) {
  const std::string& key = attr.key();
  core::Value v = attr.value().Resolve();
  switch (v.kind()) {
    case core::Value::Kind::kString:
      return core::Attr(key, RedactText(v.str()));
    case core::Value::Kind::kGroup:
      return core::Attr(key, core::Value(RedactAll(v.group())));
    case core::Value::Kind::kAny: {
      if (v.any() == nullptr) return core::Attr(key, std::move(v));
      std::string text = v.any()->Text();
      std::string redacted = RedactText(text);
      if (redacted != text) return core::Attr(key, std::move(redacted));
      return core::Attr(key, std::move(v));
    }
    default:
      return core::Attr(key, std::move(v));
  }
}

std::string RedactText(std::string_view text) {
  std::string rewritten;
  if (text.find("://") != std::string_view::npos ||
      core::AsciiLower(text).find("magnet:") != std::string::npos) {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    size_t pos = 0;
    while (pos <= text.size() &&
           URLFinder().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
      size_t start = static_cast<size_t>(match.data() - text.data());
      rewritten.append(text.substr(pos, start - pos));
      rewritten += RedactTrackerURL(std::string_view(match.data(), match.size()));
      pos = start + match.size();
    }
    rewritten.append(text.substr(std::min(pos, text.size())));
  } else {
    rewritten.assign(text);
  }
  return security::RedactString(rewritten);
}

std::string RedactTrackerURL(std::string_view text) {
  if (core::AsciiLower(text).starts_with("magnet:")) return "magnet:?redacted";
  auto parsed = core::ParseURL(text);
  if (!parsed) return "[redacted-url]";
  core::URL u = std::move(*parsed);
  if (u.user) u.user = core::Userinfo::User("redacted");
  if (!u.raw_query.empty()) u.raw_query = "redacted";
  u.fragment.clear();
  u.raw_fragment.clear();
  std::string path;
  size_t start = 0;
  for (;;) {
    size_t slash = u.path.find('/', start);
    std::string_view seg = std::string_view(u.path).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    path += RE2::FullMatch(seg, TokenSegment()) ? std::string_view("redacted") : seg;
    if (slash == std::string::npos) break;
    path += '/';
    start = slash + 1;
  }
  u.path = std::move(path);
  u.raw_path.clear();
  return u.String();
}

core::Error RedactErr(core::Error err) {
  auto te = core::As<core::TaskError>(err);
  if (!te) return err;
  std::string red = RedactText(te->message);
  if (red == te->message) return err;
  return core::Error(te->With([&](core::TaskError& t) { t.message = std::move(red); }));
}

}  // namespace dovrik::torrent
