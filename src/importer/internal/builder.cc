/*
 * Turns raw entries into the items and error entries of one ParseResult. add settles the URL
 * first, then duplicates, then the item limit, and only then the optional fields. A bad URL loses
 * the entry, while a bad directory, checksum, mirror or header loses just that field and is
 * reported through fail.
 */
#include "importer/internal/builder.h"

#include <algorithm>

#include "core/file_path.h"
#include "core/text.h"
#include "importer/internal/normalize.h"

namespace dovrik::importer {
namespace {

// The messages below spell out 64 and 999 as text, so they must change together with these
// constants.
constexpr size_t kMaxMirrors = 64;
constexpr size_t kMaxHeaders = 64;
constexpr int64_t kMaxErrors = 999;

}  // namespace

// The hash and equality objects keep the address of res_.items and look URLs up by position.
// Changing or reordering items through result() while entries are still being added would break
// the set.
Builder::Builder(core::Context ctx, const ParseOptions& options, std::string format)
    : ctx_(std::move(ctx)),
      base_(ParseBase(options.base_url)),
      max_(options.MaxItems()),
      seen_(16, SeenHash{&res_.items}, SeenEqual{&res_.items}) {
  res_.format = std::move(format);
}

void Builder::fail(int64_t line, std::string_view text, std::string message) {
  ++err_count_;
  if (err_count_ <= kMaxErrors) {
    res_.errors.push_back(
        {.line = line, .text = TruncateText(text, 200), .error = std::move(message)});
  } else if (err_count_ == kMaxErrors + 1) {
    res_.errors.push_back({.line = line,
                           .text = "",
                           .error = "more than 999 errors, further errors are not reported"});
  }
}

// The count rises before the test, so the context is first looked at on call 256, not on call 1.
core::Result<void> Builder::tick() {
  ++ops_;
  if (ops_ % 256 == 0) {
    if (core::Error err = ctx_.Err()) return core::Fail(err);
  }
  return {};
}

// The return value says whether to go on, not whether the entry was taken: a refused URL and a
// duplicate both give true.
bool Builder::add(const RawItem& raw) {
  if (full_) return false;
  std::string_view text = raw.text.empty() ? std::string_view(raw.url) : std::string_view(raw.text);
  auto url = NormalizeURL(raw.url, base());
  if (!url) {
    fail(raw.line, text, "invalid URL: " + url.error().Message());
    return true;
  }
  // Duplicates are tested before the limit, so with a limit of 2 the list A, B, A counts one
  // duplicate and is not marked truncated.
  if (seen_.find(std::string_view(*url)) != seen_.end()) {
    ++res_.duplicates;
    return true;
  }
  if (res_.items.size() >= static_cast<size_t>(max_)) {
    full_ = true;
    res_.truncated = true;
    fail(raw.line, text, fmt::format("item limit reached ({}), remaining entries ignored", max_));
    return false;
  }
  Item item{.url = *url, .name = CleanName(raw.name), .line = raw.line};
  if (!raw.dir.empty()) {
    auto dir = CleanDir(raw.dir);
    if (dir) {
      item.dir = *dir;
    } else {
      fail(raw.line, raw.dir, "directory ignored: " + dir.error().Message());
    }
  }
  if (!raw.subdir.empty()) {
    auto sub = CleanDir(raw.subdir);
    if (!sub) {
      fail(raw.line, raw.subdir, "sub-directory ignored: " + sub.error().Message());
    } else if (core::IsAbsFilePath(*sub)) {
      fail(raw.line, raw.subdir, "sub-directory ignored: sub-directory must be relative");
    } else if (!sub->empty()) {
      item.dir = item.dir.empty() ? *sub : core::JoinFilePath(item.dir, *sub);
    }
  }
  auto sum = raw.sum                ? NormalizeChecksum(raw.sum)
             : raw.checksum.empty() ? core::Result<std::optional<core::Checksum>>()
                                    : ParseChecksum(raw.checksum, raw.algo);
  if (sum) {
    item.checksum = *sum;
  } else {
    fail(raw.line, text, "checksum ignored: " + sum.error().Message());
  }
  for (const auto& written : raw.mirrors) {
    if (core::TrimSpace(written).empty()) continue;
    auto mirror = NormalizeURL(written, base());
    if (!mirror) {
      fail(raw.line, written, "mirror ignored: " + mirror.error().Message());
      continue;
    }
    // Both sides are normalized, so different spellings of one address collapse. A repeat is
    // skipped before the cap is tested and causes no notice.
    if (*mirror == item.url ||
        std::find(item.mirrors.begin(), item.mirrors.end(), *mirror) != item.mirrors.end()) {
      continue;
    }
    if (item.mirrors.size() >= kMaxMirrors) {
      fail(raw.line, written, "more than 64 mirrors, extra mirrors ignored");
      break;
    }
    item.mirrors.push_back(*std::move(mirror));
  }
  for (const auto& [name, value] : raw.headers) {
    auto header = CheckHeader(name, value);
    if (!header) {
      fail(raw.line, name, "header ignored: " + header.error().Message());
      continue;
    }
    // A repeated name takes the later value even at the cap, which is why the loop goes on past 64
    // headers where the mirror loop stops.
    auto it = item.headers.find(header->name);
    if (it != item.headers.end()) {
      it->second = header->value;
    } else if (item.headers.size() >= kMaxHeaders) {
      fail(raw.line, header->name, "more than 64 headers, extra headers ignored");
    } else {
      item.headers.emplace(header->name, header->value);
    }
  }
  // The item must be stored before its position is inserted, because hashing the position reads
  // that item's URL.
  res_.items.push_back(std::move(item));
  seen_.insert(res_.items.size() - 1);
  return true;
}

}  // namespace dovrik::importer
