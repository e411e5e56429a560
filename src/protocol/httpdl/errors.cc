#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/classify.h"
#include "core/text.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {

const core::Error ErrHeaderTimeout = core::Error::New("timed out waiting for response headers");
const core::Error ErrStalled = core::Error::New("stalled");
const core::Error ErrRemoteChanged = core::Error::New("remote file changed");
const core::Error ErrNoRanges = core::Error::New("server does not honour byte ranges");
const core::Error ErrRetryNow = core::Error::New("retry now");
const core::Error ErrPreempted = core::Error::New("preempted by a faster source");
const core::Error ErrWebPage =
    core::Error::New("the server answered with a web page instead of the file");

namespace {

std::string_view NormalHost(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return h;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool SameHost(std::string_view a, std::string_view b) {
  return core::EqualFoldAscii(NormalHost(a), NormalHost(b));
}

std::string RedactURL(std::string_view text) {
  if (text.empty()) return "";
  auto parsed = core::ParseURL(text);
  if (!parsed) return "<invalid url>";
  core::URL u = std::move(*parsed);
  u.user.reset();
  u.fragment.clear();
  u.raw_fragment.clear();
  if (!u.raw_query.empty()) {
    auto query = core::ParseQuery(u.raw_query);
    if (!query) {
      u.raw_query = "REDACTED";
    } else {
      std::vector<std::string> names;
      for (const auto& [name, value] : query->Pairs()) names.push_back(core::QueryEscape(name));
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      std::string out;
      for (const auto& n : names) {
        if (!out.empty()) out += '&';
        out += n + "=REDACTED";
      }
      u.raw_query = std::move(out);
    }
    u.force_query = false;
  }
  return u.String();
}

std::string RedactURLsIn(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
      size_t end = i;
      while (end < text.size() && !IsSpace(text[end]) && text[end] != '"') ++end;
      out += RedactURL(text.substr(i, end - i));
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool IsResetOrRefused(const core::Error& err) {
  return core::Walk(err, [](const core::Error& e) {
    auto sys = std::dynamic_pointer_cast<core::SysError>(e.Detail());
    return sys && (sys->code == ECONNRESET || sys->code == ECONNREFUSED);
  });
}

}  // namespace dovrik::httpdl
