// The probe record's views and the small helpers the transfers share with the probe.
#include <charconv>

#include "core/classify.h"
#include "core/text.h"
#include "core/url.h"
#include "protocol/httpdl/probe.h"
#include "security/redact.h"

namespace dovrik::httpdl {

namespace {

// The URL without user information and fragment, printed again; the text itself when it does not
// parse.
std::string Normalised(const std::string& text) {
  auto u = core::ParseURL(text);
  if (!u) return text;
  u->user.reset();
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

std::optional<int64_t> ParseInt(std::string_view s) {
  s = core::TrimSpace(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: "12x", an empty text and a value beyond int64_t are all
  // refused. A minus sign does parse, so callers check for negatives themselves.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ProbeInfo::~ProbeInfo() { CloseBody(); }

// The members start out empty, so the CloseBody inside the assignment finds nothing to end.
ProbeInfo::ProbeInfo(ProbeInfo&& other) noexcept { *this = std::move(other); }

ProbeInfo& ProbeInfo::operator=(ProbeInfo&& other) noexcept {
  if (this == &other) return *this;
  // Ends the answer this record still holds; overwriting cancel first would lose the only way to
  // return its slot.
  CloseBody();
  // Moves only the ProbeFacts part, so other.resp and other.cancel are still intact for the next
  // two lines.
  ProbeFacts::operator=(std::move(other));
  resp = std::move(other.resp);
  cancel = std::move(other.cancel);
  // The kept answer has one owner: the moved-from record must not end it.
  other.resp.reset();
  other.cancel = nullptr;
  return *this;
}

void ProbeInfo::CloseBody() {
  if (!resp) return;
  if (resp->body) resp->body->Close();
  // Harmless after an earlier Cancel, since the function acts only once.
  if (cancel) cancel(core::Error());
  resp.reset();
  cancel = nullptr;
}

core::StringMap ProbeInfo::Meta() const {
  core::StringMap m;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) m[key] = v;
  };
  put("etag", etag);
  put("lastModified", last_modified);
  put("contentType", content_type);
  put("server", server);
  put("acceptRanges", accept_ranges);
  put("finalUrl", FinalURLIfRedirected());
  return m;
}

bool ProbeInfo::Redirected() const {
  if (final_url.empty()) return false;
  if (requested.empty()) return true;
  return Normalised(final_url) != Normalised(requested);
}

std::string ProbeInfo::FinalURLIfRedirected() const {
  return Redirected() ? security::RedactURLStrict(final_url) : std::string();
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  std::string_view v = core::TrimSpace(value);
  if (!v.starts_with("bytes ") && !v.starts_with("bytes=")) return std::nullopt;
  // Both accepted prefixes are six characters long. "bytes 0-0/1234" leaves "0-0/1234", which
  // gives first 0, last 0 and total 1234.
  std::string_view rest = core::TrimSpace(v.substr(6));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = rest.substr(0, slash);
  std::string_view total_text = rest.substr(slash + 1);
  ContentRange cr;
  if (total_text == "*") {
    cr.total = -1;
  } else {
    auto t = ParseInt(total_text);
    if (!t || *t < 0) return std::nullopt;
    cr.total = *t;
  }
  if (range == "*") {
    if (cr.total < 0) return std::nullopt;
    cr.first = cr.last = -1;
    return cr;
  }
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = ParseInt(range.substr(0, dash));
  auto last = ParseInt(range.substr(dash + 1));
  if (!first || !last || *first < 0 || *last < *first) return std::nullopt;
  // Positions count from 0: with total 10, "0-9" passes and "0-10" does not. A total of 0
  // therefore allows no range but "*".
  if (cr.total != -1 && *last >= cr.total) return std::nullopt;
  cr.first = *first;
  cr.last = *last;
  return cr;
}

bool SleepCtx(const core::Context& ctx, core::Duration d) {
  if (d <= core::Duration{0}) return !ctx.Err();
  return core::SystemClock().Sleep(ctx, d);
}

core::Error AcquireErr(const core::Context& ctx, const core::Error& err, const Source& src) {
  // Comes first so that a wait for a slot cut short by cancellation is not reported as a network
  // error.
  if (core::Error done = ctx.Err()) return done;
  auto te = core::ClassifyNetError(err, "connect", src.acquire_host);
  // An error that cannot be classified is passed on unchanged.
  if (!te) return err;
  return te;
}

}  // namespace dovrik::httpdl
