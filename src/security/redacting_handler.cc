/*
 * Masks secrets in log records on their way to the wrapped handler. RedactAttr judges an attribute
 * by its key first and then by the kind of its resolved value: groups recurse, strings go through
 * RedactString, and opaque objects go to RedactAny. RedactAny tries concrete types in turn, calls
 * RedactAttr again for the entries of a string map, and falls back to redacting the object's text.
 * RedactingHandler applies this to records and to attached attributes alike.
 */
#include "security/redacting_handler.h"

#include <algorithm>
#include <map>

#include "core/url.h"
#include "security/redact.h"

namespace dovrik::security {

namespace {

constexpr int kMaxDepth = 16;

using core::Attr;
using core::Value;

Value RedactAny(const core::AnyValue* any) {
  if (any == nullptr) return Value();
  if (auto* q = any->As<core::QueryValues>()) {
    std::vector<core::QueryValues::Pair> pairs = q->Pairs();
    // A stable sort keeps the values of a repeated name in their relative order. Added as z=1,
    // sig=abc, a="x y", the query logs as a=x+y&sig=REDACTED&z=1.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    core::QueryValues out;
    for (auto& [name, value] : pairs) {
      bool secret = IsSensitiveParam(name) || IsSensitiveKey(name);
      out.Add(name, secret ? std::string(kRedacted) : RedactString(value));
    }
    return Value(out.Encode());
  }
  if (auto* h = any->As<Header>()) return Value::Any(RedactHeaders(*h));
  if (auto* m = any->As<std::map<std::string, std::string>>()) {
    std::vector<Attr> members;
    members.reserve(m->size());
    // Going through RedactAttr applies the key rules to map keys, so an entry named cookie is
    // masked whatever its value.
    for (const auto& [name, value] : *m) members.push_back(RedactAttr(Attr(name, value), 1));
    return Value(std::move(members));
  }
  if (auto* bytes = any->As<std::vector<uint8_t>>()) {
    return Value(fmt::format("[{} bytes]", bytes->size()));
  }
  if (auto* u = any->As<core::URL>()) return Value(RedactURL(u->String()));
  if (auto* list = any->As<std::vector<std::string>>()) {
    std::vector<std::string> out;
    out.reserve(list->size());
    for (const std::string& s : *list) out.push_back(RedactString(s));
    return Value::Any(std::move(out));
  }
  // A null URL pointer logs as an empty string and is never dereferenced.
  auto url_ref = [](const core::URL* u) {
    return Value(u ? RedactURL(u->String()) : std::string());
  };
  if (auto* p = any->As<const core::URL*>()) return url_ref(*p);
  if (auto* p = any->As<core::URL*>()) return url_ref(*p);
  if (auto* p = any->As<std::shared_ptr<core::URL>>()) return url_ref(p->get());
  if (auto* p = any->As<std::shared_ptr<const core::URL>>()) return url_ref(p->get());
  if (auto* err = any->As<core::Error>()) {
    if (!*err) return Value();
    return Value(RedactString(err->Message()));
  }
  // Any other type is judged by its text alone: a struct printed as {name:pwd=p1 n:3} logs as
  // {name:pwd=REDACTED n:3}.
  return Value(RedactString(any->Text()));
}

std::vector<Attr> RedactAll(const std::vector<Attr>& attrs) {
  std::vector<Attr> out;
  out.reserve(attrs.size());
  for (const Attr& a : attrs) out.push_back(RedactAttr(a, 0));
  return out;
}

class RedactingHandler final : public core::Handler {
 public:
  explicit RedactingHandler(std::shared_ptr<core::Handler> inner) : inner_(std::move(inner)) {}

  bool Enabled(const core::Context& ctx, core::Level level) const override {
    return inner_->Enabled(ctx, level);
  }
  core::Result<void> Handle(const core::Context& ctx, const core::Record& record) const override {
    core::Record out{record.time, record.level, RedactString(record.message), record.source,
                     RedactAll(record.attrs)};
    return inner_->Handle(ctx, out);
  }
  // The inner handler gets the attributes already redacted, and its result is wrapped again so
  // that later records still pass through here.
  std::shared_ptr<core::Handler> WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<RedactingHandler>(inner_->WithAttrs(RedactAll(attrs)));
  }
  std::shared_ptr<core::Handler> WithGroup(std::string name) const override {
    return std::make_shared<RedactingHandler>(inner_->WithGroup(std::move(name)));
  }

 private:
  std::shared_ptr<core::Handler> inner_;
};

}  // namespace

Attr RedactAttr(const Attr& attr, int depth) {
  const std::string& key = attr.key();
  // Tested before the value is resolved, so a secret key masks every kind of value: token=42 logs
  // as the string "REDACTED". An empty key skips to the value rules.
  if (!key.empty() && IsSensitiveKey(key)) return Attr(key, std::string(kRedacted));
  Value v = attr.value().Resolve();
  switch (v.kind()) {
    case Value::Kind::kGroup: {
      if (depth >= kMaxDepth) return Attr(key, "[too deep]");
      std::vector<Attr> members;
      members.reserve(v.group().size());
      for (const Attr& m : v.group()) members.push_back(RedactAttr(m, depth + 1));
      return Attr(key, Value(std::move(members)));
    }
    case Value::Kind::kString:
      return Attr(key, RedactString(v.str()));
    case Value::Kind::kAny:
      return Attr(key, RedactAny(v.any()));
    default:
      return Attr(key, std::move(v));
  }
}

std::shared_ptr<core::Handler> NewRedactingHandler(std::shared_ptr<core::Handler> inner) {
  // The cast of a null pointer is null too, so a null inner falls through to the next line.
  if (std::dynamic_pointer_cast<RedactingHandler>(inner)) return inner;
  return std::make_shared<RedactingHandler>(inner ? std::move(inner) : core::Logger().handler());
}

}  // namespace dovrik::security
