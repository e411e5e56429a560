/*
 * Deletes repeated main files and the side files that went with them. DropCopies first collects
 * sizes, then hashes files that share one, in list order, so the earliest of equal files stays.
 * With the kept and removed lists complete, SideOfAny weighs each side file by the longest stem
 * that claims it on either side.
 */
#include "media/internal/copies.h"

#include <filesystem>
#include <map>
#include <system_error>

namespace dovrik::media {
namespace {

namespace fs = std::filesystem;

// The length of the stem of owner when side is named after it in the same folder, else -1.
ptrdiff_t ClaimOf(const fs::path& side, const std::string& owner) {
  const fs::path o(owner);
  if (o.parent_path() != side.parent_path()) return -1;
  const std::string stem = o.stem().string();
  const std::string name = side.filename().string();
  // The dot keeps "Talk" from claiming "Talkshow.en.vtt". For "Talk.f137.en.vtt", Talk.mp4 claims
  // 4 and Talk.f137.mp4 claims 9.
  if (stem.empty() || !name.starts_with(stem + ".")) return -1;
  return static_cast<ptrdiff_t>(stem.size());
}

ptrdiff_t BestClaim(const fs::path& side, const std::vector<std::string>& owners) {
  ptrdiff_t best = -1;
  for (const auto& o : owners) best = std::max(best, ClaimOf(side, o));
  return best;
}

}  // namespace

bool SideOfAny(const std::string& side, const std::vector<std::string>& removed,
               const std::vector<std::string>& kept) {
  const fs::path s(side);
  const ptrdiff_t claim = BestClaim(s, removed);
  // A tie goes to the kept file.
  return claim >= 0 && BestClaim(s, kept) < claim;
}

int DropCopies(const core::Context& ctx, ytdlp::Output& output, const FileDigest& digest) {
  std::map<std::string, int64_t> sizes;
  std::map<int64_t, int> per_size;
  for (const auto& f : output.main) {
    std::error_code ec;
    // Links are not followed; they get no size and so stay listed.
    auto st = fs::symlink_status(f, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    auto n = fs::file_size(f, ec);
    if (ec) continue;
    sizes[f] = static_cast<int64_t>(n);
    ++per_size[static_cast<int64_t>(n)];
  }
  std::vector<std::string> kept, removed;
  std::map<int64_t, std::vector<std::string>> digests;  // of kept files, by size
  for (const auto& f : output.main) {
    auto it = sizes.find(f);
    if (it == sizes.end() || per_size[it->second] < 2 || ctx.IsDone()) {
      kept.push_back(f);
      continue;
    }
    auto d = digest(ctx, f);
    if (!d) {
      // Without a digest the file counts as different, and later files cannot match it.
      kept.push_back(f);
      continue;
    }
    auto& known = digests[it->second];
    if (std::find(known.begin(), known.end(), *d) != known.end()) {
      std::error_code ec;
      if (fs::remove(f, ec) && !ec) {
        removed.push_back(f);
        continue;
      }
    } else {
      known.push_back(*d);
    }
    kept.push_back(f);
  }
  // Copied, not moved: SideOfAny still needs kept below.
  output.main = kept;
  if (!removed.empty()) {
    std::vector<std::string> sides;
    for (const auto& s : output.extra) {
      if (SideOfAny(s, removed, kept)) {
        std::error_code ec;
        fs::remove(s, ec);
        // A side file that was already gone raises no error and leaves the list as well.
        if (!ec) continue;
      }
      sides.push_back(s);
    }
    output.extra = std::move(sides);
  }
  return static_cast<int>(removed.size());
}

}  // namespace dovrik::media
