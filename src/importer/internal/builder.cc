#include "importer/internal/builder.h"

#include <algorithm>

#include "core/file_path.h"
#include "core/text.h"
#include "importer/internal/normalize.h"

namespace dovrik::importer {
namespace {

constexpr size_t kMaxMirrors = 64;
constexpr size_t kMaxHeaders = 64;
constexpr int64_t kMaxErrors = 999;

}  // namespace

builder::builder(core::Context ctx, const ParseOptions& options, std::string format)
    : ctx_(std::move(ctx)),
      base_(parseBase(options.BaseURL)),
      max_(options.maxItems()),
      seen_(16, seenHash{&res_.Items}, seenEqual{&res_.Items}) {
  res_.Format = std::move(format);
}

void builder::fail(int64_t line, std::string_view text, std::string message) {
  ++err_count_;
  if (err_count_ <= kMaxErrors) {
    res_.Errors.push_back(
        {.Line = line, .Text = truncateText(text, 200), .Error = std::move(message)});
  } else if (err_count_ == kMaxErrors + 1) {
    res_.Errors.push_back({.Line = line,
                           .Text = "",
                           .Error = "more than 999 errors, further errors are not reported"});
  }
}

core::Error builder::tick() {
  ++ops_;
  if (ops_ % 256 == 0) return ctx_.Err();
  return core::Error();
}

bool builder::add(const rawItem& raw) {
  if (full_) return false;
  std::string_view text = raw.text.empty() ? std::string_view(raw.url) : std::string_view(raw.text);
  auto url = normalizeURL(raw.url, base());
  if (!url) {
    fail(raw.line, text, "invalid URL: " + url.error().Message());
    return true;
  }
  if (seen_.find(std::string_view(*url)) != seen_.end()) {
    ++res_.Duplicates;
    return true;
  }
  if (res_.Items.size() >= static_cast<size_t>(max_)) {
    full_ = true;
    res_.Truncated = true;
    fail(raw.line, text, fmt::format("item limit reached ({}), remaining entries ignored", max_));
    return false;
  }
  Item item{.URL = *url, .Name = cleanName(raw.name), .Line = raw.line};
  if (!raw.dir.empty()) {
    auto dir = cleanDir(raw.dir);
    if (dir) {
      item.Dir = *dir;
    } else {
      fail(raw.line, raw.dir, "directory ignored: " + dir.error().Message());
    }
  }
  if (!raw.subdir.empty()) {
    auto sub = cleanDir(raw.subdir);
    if (!sub) {
      fail(raw.line, raw.subdir, "sub-directory ignored: " + sub.error().Message());
    } else if (core::IsAbsFilePath(*sub)) {
      fail(raw.line, raw.subdir, "sub-directory ignored: sub-directory must be relative");
    } else if (!sub->empty()) {
      item.Dir = item.Dir.empty() ? *sub : core::JoinFilePath(item.Dir, *sub);
    }
  }
  auto sum = raw.sum                ? normalizeChecksum(raw.sum)
             : raw.checksum.empty() ? core::Result<std::optional<core::Checksum>>()
                                    : parseChecksum(raw.checksum, raw.algo);
  if (sum) {
    item.Checksum = *sum;
  } else {
    fail(raw.line, text, "checksum ignored: " + sum.error().Message());
  }
  for (const auto& written : raw.mirrors) {
    if (core::TrimSpace(written).empty()) continue;
    auto mirror = normalizeURL(written, base());
    if (!mirror) {
      fail(raw.line, written, "mirror ignored: " + mirror.error().Message());
      continue;
    }
    if (*mirror == item.URL ||
        std::find(item.Mirrors.begin(), item.Mirrors.end(), *mirror) != item.Mirrors.end()) {
      continue;
    }
    if (item.Mirrors.size() >= kMaxMirrors) {
      fail(raw.line, written, "more than 64 mirrors, extra mirrors ignored");
      break;
    }
    item.Mirrors.push_back(*std::move(mirror));
  }
  for (const auto& [name, value] : raw.headers) {
    auto header = checkHeader(name, value);
    if (!header) {
      fail(raw.line, name, "header ignored: " + header.error().Message());
      continue;
    }
    auto it = item.Headers.find(header->name);
    if (it != item.Headers.end()) {
      it->second = header->value;
    } else if (item.Headers.size() >= kMaxHeaders) {
      fail(raw.line, header->name, "more than 64 headers, extra headers ignored");
    } else {
      item.Headers.emplace(header->name, header->value);
    }
  }
  res_.Items.push_back(std::move(item));
  seen_.insert(res_.Items.size() - 1);
  return true;
}

}  // namespace dovrik::importer
