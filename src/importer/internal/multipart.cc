#include "importer/internal/multipart.h"

#include <algorithm>

#include "core/http.h"
#include "core/text.h"

namespace dovrik::importer {

const core::Error ErrBodyLimit = core::Error::New("request body is over the limit");
const core::Error ErrBadMultipart = core::Error::New("invalid multipart body");

namespace {

constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 16 * 1024;

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return core::IsTokenChar(c); });
}

// "; name=value" pairs, values as tokens or quoted strings; none when malformed.
std::optional<std::map<std::string, std::string>> ParseParams(std::string_view rest) {
  std::map<std::string, std::string> params;
  while (true) {
    rest = core::TrimSpace(rest);
    if (rest.empty()) return params;
    if (rest.front() != ';') return std::nullopt;
    rest = core::TrimSpace(rest.substr(1));
    if (rest.empty()) return params;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = core::AsciiLower(core::TrimSpace(rest.substr(0, eq)));
    if (!IsToken(name)) return std::nullopt;
    rest = core::TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (rest.starts_with('"')) {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i);
    } else {
      size_t end = rest.find(';');
      std::string_view token = core::TrimSpace(rest.substr(0, end));
      if (!IsToken(token)) return std::nullopt;
      value = std::string(token);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (!params.emplace(name, value).second) return std::nullopt;
  }
}

}  // namespace

core::Result<MediaType> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view full = core::TrimSpace(value.substr(0, semi));
  size_t slash = full.find('/');
  auto bad = [] { return core::Fail(core::Error::New("invalid media type")); };
  if (slash == std::string_view::npos || !IsToken(full.substr(0, slash)) ||
      !IsToken(full.substr(slash + 1))) {
    return bad();
  }
  auto params = ParseParams(semi == std::string_view::npos ? "" : value.substr(semi));
  if (!params) return bad();
  return MediaType{.type = core::AsciiLower(full), .params = *std::move(params)};
}

MultipartReader::MultipartReader(apiutil::BodyReader* body, std::string boundary, uint64_t limit)
    : body_(body), delimiter_("\r\n--" + boundary), limit_(limit) {
  // The first boundary may start the body, without the line break before it.
  buf_ = "\r\n";
}

core::Result<void> MultipartReader::fill() {
  if (eof_) return {};
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (body_ == nullptr) {
    eof_ = true;
    return {};
  }
  size_t at = buf_.size();
  buf_.resize(at + kReadPiece);
  auto got = body_->Read(std::span<char>(buf_.data() + at, kReadPiece));
  if (!got) {
    buf_.resize(at);
    return core::Fail(got.error());
  }
  buf_.resize(at + *got);
  if (*got == 0) eof_ = true;
  read_ += *got;
  if (read_ > limit_) return core::Fail(ErrBodyLimit);
  return {};
}

core::Result<void> MultipartReader::ReadContent(std::string* sink, size_t max) {
  while (true) {
    size_t found = buf_.find(delimiter_, pos_);
    size_t usable = found != std::string::npos               ? found
                    : buf_.size() > pos_ + delimiter_.size() ? buf_.size() - delimiter_.size()
                                                             : pos_;
    if (usable > pos_) {
      if (sink != nullptr && sink->size() <= max) {
        sink->append(buf_, pos_, std::min(usable - pos_, max + 1 - sink->size()));
      }
      pos_ = usable;
    }
    if (found != std::string::npos) {
      pos_ = found + delimiter_.size();
      in_part_ = false;
      return {};
    }
    if (sink != nullptr && sink->size() > max) return {};
    if (eof_) return core::Fail(ErrBadMultipart);
    if (auto r = fill(); !r) return r;
  }
}

core::Result<bool> MultipartReader::Next(Part& part) {
  if (done_) return false;
  if (!started_) {
    started_ = true;
    in_part_ = true;  // the preamble before the first boundary is dropped like a part
  }
  if (in_part_) {
    if (auto r = ReadContent(nullptr, 0); !r) return core::Fail(r.error());
  }
  // After the boundary: "--" ends the form, else the rest of its line.
  while (buf_.size() - pos_ < 2 && !eof_) {
    if (auto r = fill(); !r) return core::Fail(r.error());
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    done_ = true;
    return false;
  }
  part = Part{};
  bool first_line = true;
  while (true) {
    size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      if (eof_ || buf_.size() - pos_ > kMaxHeaderBytes) return core::Fail(ErrBadMultipart);
      if (auto r = fill(); !r) return core::Fail(r.error());
      continue;
    }
    std::string_view line(buf_.data() + pos_, nl - pos_);
    pos_ = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first_line) {
      first_line = false;
      if (!core::TrimSpace(line).empty()) return core::Fail(ErrBadMultipart);
      continue;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return core::Fail(ErrBadMultipart);
    if (core::EqualFoldAscii(core::TrimSpace(line.substr(0, colon)), "Content-Disposition")) {
      auto disposition =
          ParseMediaType("x/" + std::string(core::TrimSpace(line.substr(colon + 1))));
      if (!disposition) return core::Fail(ErrBadMultipart);
      part.name = disposition->params["name"];
      part.filename = disposition->params["filename"];
    }
  }
  in_part_ = true;
  return true;
}

core::Result<void> MultipartReader::ReadPart(std::string& out, size_t max) {
  out.clear();
  if (!in_part_) return {};
  return ReadContent(&out, max);
}

}  // namespace dovrik::importer
