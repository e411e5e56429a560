// The one place every entry of an import list passes: the format parsers only find entries and
// hand them to a builder, which normalizes and checks them, drops duplicates within the list,
// enforces the item, mirror and header limits and records what it refused as ItemErrors. A
// builder belongs to one parse and one thread.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/url.h"
#include "importer/internal/item.h"

namespace dovrik::importer {

// One entry as a format parser found it, before any check.
struct RawItem {
  int64_t line = 0;
  std::string text;  // for error entries; url when empty
  std::string url;
  std::vector<std::string> mirrors;
  std::string name;
  std::string dir;
  std::string subdir;                 // relative, appended to dir
  std::string checksum;               // digest text, optionally with an algorithm prefix
  std::string algo;                   // algorithm of checksum, may be empty
  std::optional<core::Checksum> sum;  // takes precedence over checksum
  std::vector<std::pair<std::string, std::string>> headers;
};

class Builder {
 public:
  Builder(core::Context ctx, const ParseOptions& options, std::string format);
  Builder(const Builder&) = delete;  // seen_ points into res_
  Builder& operator=(const Builder&) = delete;

  // Takes one entry; false once the item limit is reached (then nothing more is taken).
  bool add(const RawItem& raw);
  // Records an ItemError: the first 999, then one notice, then nothing.
  void fail(int64_t line, std::string_view text, std::string message);
  // The context's error on every 256th call once it was cancelled; parsers call it per unit.
  core::Result<void> tick();

  // Room for about n items (at most the limit), so the list is not moved as it grows.
  void reserve(size_t n) {
    n = std::min(n, static_cast<size_t>(max_));
    res_.items.reserve(n);
    seen_.reserve(n);
  }
  bool full() const { return full_; }
  const core::URL* base() const { return base_ ? &*base_ : nullptr; }
  void SetBase(std::optional<core::URL> base) { base_ = std::move(base); }
  ParseResult& result() { return res_; }
  const core::Context& ctx() const { return ctx_; }

 private:
  core::Context ctx_;
  std::optional<core::URL> base_;
  int max_;
  ParseResult res_;
  // The accepted URLs, as positions in res_.Items: the set holds no second copy of each URL.
  struct SeenHash {
    using is_transparent = void;
    const std::vector<Item>* items;
    size_t operator()(size_t i) const { return (*this)((*items)[i].url); }
    size_t operator()(std::string_view url) const { return std::hash<std::string_view>()(url); }
  };
  struct SeenEqual {
    using is_transparent = void;
    const std::vector<Item>* items;
    std::string_view url(size_t i) const { return (*items)[i].url; }
    std::string_view url(std::string_view u) const { return u; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return url(a) == url(b);
    }
  };
  std::unordered_set<size_t, SeenHash, SeenEqual> seen_;
  int64_t err_count_ = 0;
  uint64_t ops_ = 0;
  bool full_ = false;
};

}  // namespace dovrik::importer
