#include "nativehost/payload.h"

#include "core/host.h"
#include "core/text.h"
#include "core/url.h"
#include "nativehost/wire_error.h"
#include "security/redact.h"

namespace dovrik::nativehost {

core::Error PayloadDecodeError(const core::Error& cause) {
  return NewHostError("bad_request", "invalid payload: " + security::RedactString(cause.Message()));
}

core::Result<core::Json> PayloadObject(std::string_view raw) {
  const std::string_view text = core::TrimSpace(raw);
  if (text.empty() || text == "null") return core::Json::object();
  if (text.front() != '{') {
    return core::Fail(NewHostError("bad_request", "payload must be a JSON object"));
  }
  auto doc = core::ParseJson(text);
  if (!doc) return core::Fail(PayloadDecodeError(doc.error()));
  return doc;
}

core::Result<CheckedURL> CheckURL(std::string_view field, std::string_view value, bool required) {
  const std::string_view text = core::TrimSpace(value);
  auto refuse = [&](std::string_view what) {
    return core::Fail(NewHostError("bad_request", fmt::format("{} {}", field, what)));
  };
  if (text.empty()) {
    if (required) return refuse("is required");
    return CheckedURL{};
  }
  if (text.size() > kMaxURLBytes)
    return refuse(fmt::format("is longer than {} bytes", kMaxURLBytes));
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1) return refuse("contains control characters");
  }
  auto parsed = core::ParseURL(text);
  if (!parsed || parsed->scheme.empty()) return refuse("must be an absolute URL");
  std::string host = core::NormalizeHost(parsed->Hostname());
  return CheckedURL{.url = std::string(text), .host = std::move(host)};
}

bool ValidTaskID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!alnum(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

}  // namespace dovrik::nativehost
