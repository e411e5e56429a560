// Reference resolution with the plain relative fast path.
#include "media/fetch/resolver.h"

#include "core/text.h"

namespace dovrik::media::fetch {

namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool Plain(std::string_view ref) {
  const size_t q = ref.find('?');
  const std::string_view path = ref.substr(0, q);
  if (path.empty() || path[0] == '/') return false;
  size_t seg_start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view seg = path.substr(seg_start, i - seg_start);
      if (seg == "." || seg == "..") return false;
      seg_start = i + 1;
    } else if (!Unreserved(path[i])) {
      return false;
    }
  }
  if (q == std::string_view::npos) return true;
  for (char c : ref.substr(q + 1)) {
    if (c <= ' ' || c >= 0x7f || c == '#') return false;
  }
  return true;
}

}  // namespace

Resolver::Resolver(std::optional<core::URL> base) : base_(std::move(base)) {
  if (!base_) return;
  // The directory, learnt by resolving a one-letter name the way every plain reference resolves.
  std::string joined = base_->ResolveReference(*core::ParseURL("x")).String();
  if (joined.ends_with('x')) {
    joined.pop_back();
    dir_ = std::move(joined);
    fast_ = true;
  }
}

std::optional<std::string> Resolver::operator()(std::string_view ref) const {
  ref = core::TrimSpace(ref);
  if (fast_ && Plain(ref)) {
    std::string out;
    out.reserve(dir_.size() + ref.size());
    out += dir_;
    out += ref;
    return out;
  }
  auto u = core::ParseURL(ref);
  if (!u) return std::nullopt;
  return base_ ? base_->ResolveReference(*u).String() : u->String();
}

}  // namespace dovrik::media::fetch
