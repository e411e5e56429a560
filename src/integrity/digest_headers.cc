/*
 * Gathers checksums from response headers in a fixed order of precedence and hands them to a
 * Collector, which normalizes them and keeps the first valid value for each algorithm. Precedence
 * therefore lies in the order of the blocks in ParseDigestHeaders, not in the arrival order of the
 * headers. Dictionary headers are read from all their lines, the single-value ones from the first
 * matching line only.
 */
#include "integrity/digest_headers.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/text.h"
#include "integrity/algo.h"

namespace dovrik::integrity {
namespace {

// The views point into the strings of header, which must outlive them unchanged.
std::vector<std::string_view> Values(const HeaderLines& header, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : header) {
    if (core::EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string_view> First(const HeaderLines& header, std::string_view name) {
  for (const auto& [k, v] : header) {
    if (core::EqualFoldAscii(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

class Collector {
 public:
  void Add(std::string_view name, std::string_view value) {
    auto [canonical, known] = NormalizeAlgo(name);
    if (!known) return;
    for (const auto& c : out_) {
      if (c.algo == canonical) return;
    }
    auto hex = NormalizeDigestValue(canonical, value);
    // A bad value leaves no entry, so a later header can still supply this algorithm.
    if (!hex) return;
    out_.push_back(core::Checksum{canonical, *hex});
  }

  // A dictionary line: members split at commas, parameters after ';' dropped, name=value pairs.
  void AddDictionary(std::string_view line) {
    size_t pos = 0;
    // With <=, an empty line or a trailing comma gives one last empty member, which is skipped;
    // pos then becomes size + 1 and ends the loop.
    while (pos <= line.size()) {
      size_t comma = line.find(',', pos);
      if (comma == std::string_view::npos) comma = line.size();
      std::string_view member = core::TrimSpace(line.substr(pos, comma - pos));
      pos = comma + 1;
      if (member.empty()) continue;
      // Cut before looking for '=', so that a '=' inside a parameter is not taken for the
      // separator.
      member = member.substr(0, member.find(';'));
      // The first '=' separates name and value; later ones are padding, so "crc32c=4waSgw==" gives
      // "4waSgw==".
      size_t eq = member.find('=');
      if (eq == std::string_view::npos) continue;
      Add(core::TrimSpace(member.substr(0, eq)), core::TrimSpace(member.substr(eq + 1)));
    }
  }

  // Moves the list out, so it is the last call on a collector.
  std::vector<core::Checksum> Take() { return std::move(out_); }

 private:
  std::vector<core::Checksum> out_;
};

}  // namespace

std::vector<core::Checksum> ParseDigestHeaders(const HeaderLines& header, bool partial) {
  Collector c;
  for (std::string_view name : {"Repr-Digest", "Digest", "X-Goog-Hash"}) {
    for (std::string_view line : Values(header, name)) c.AddDictionary(line);
  }
  auto type = First(header, "X-Amz-Checksum-Type");
  // A missing type counts as a whole-object checksum; a composite one rules out all four headers.
  if (!type || !core::EqualFoldAscii(core::TrimSpace(*type), "COMPOSITE")) {
    for (std::string_view algo : {"crc32", "crc32c", "sha1", "sha256"}) {
      auto value = First(header, "X-Amz-Checksum-" + std::string(algo));
      if (!value) continue;
      std::string_view v = core::TrimSpace(*value);
      // A hyphen marks a checksum of the parts of a multipart upload, not of the whole object.
      if (!v.empty() && v.find('-') == std::string_view::npos) c.Add(algo, v);
    }
  }
  // Comes last, so these headers only fill in algorithms that nothing above has supplied.
  if (!partial) {
    for (std::string_view line : Values(header, "Content-Digest")) c.AddDictionary(line);
    if (auto md5 = First(header, "Content-MD5")) {
      std::string_view v = core::TrimSpace(*md5);
      if (!v.empty()) c.Add("md5", v);
    }
  }
  return c.Take();
}

}  // namespace dovrik::integrity
