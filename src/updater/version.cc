#include "updater/version.h"

#include <charconv>

#include "core/text.h"

namespace dovrik::updater {

namespace {

// A byte as a character between single quotes, with the escapes of Quote.
std::string QuoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  core::AppendRune(utf8, c);
  std::string quoted = core::Quote(utf8);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

bool AllDigits(std::string_view s) {
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

core::Result<void> CheckIdentifiers(std::string_view text, bool prerelease) {
  if (text.empty()) return core::Fail(core::Error::New("empty identifier list"));
  for (std::string_view id : SplitDots(text)) {
    if (id.empty()) return core::Fail(core::Error::New("empty identifier"));
    for (char c : id) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
      if (!ok)
        return core::Fail(
            core::Errorf("invalid character {}", QuoteByte(static_cast<unsigned char>(c))));
    }
    if (prerelease && id.size() > 1 && id[0] == '0' && AllDigits(id)) {
      return core::Fail(core::Errorf("numeric identifier {} has a leading zero", core::Quote(id)));
    }
  }
  return {};
}

core::Result<uint64_t> ParseNumeric(std::string_view field) {
  if (field.empty()) return core::Fail(core::Error::New("empty numeric field"));
  if (field.size() > 1 && field[0] == '0') {
    return core::Fail(core::Errorf("numeric field {} has a leading zero", core::Quote(field)));
  }
  if (!AllDigits(field)) {
    return core::Fail(core::Errorf("numeric field {} is not a number", core::Quote(field)));
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) {
    return core::Fail(core::Errorf("parsing {}: value out of range", core::Quote(field)));
  }
  return v;
}

// A digits-only identifier past 64 bits is no number: it compares as text.
bool Numeric(std::string_view id, uint64_t& value) {
  if (id.empty() || !AllDigits(id)) return false;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  return ec == std::errc() && end == id.data() + id.size();
}

int CompareIdentifier(std::string_view a, std::string_view b) {
  uint64_t na = 0, nb = 0;
  bool a_numeric = Numeric(a, na), b_numeric = Numeric(b, nb);
  if (a_numeric && b_numeric) return na < nb ? -1 : na > nb ? 1 : 0;
  if (a_numeric) return -1;
  if (b_numeric) return 1;
  int c = a.compare(b);  // unsigned bytes
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

template <class T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

int Version::Compare(const Version& other) const {
  if (int c = Order(major, other.major)) return c;
  if (int c = Order(minor, other.minor)) return c;
  if (int c = Order(patch, other.patch)) return c;
  if (prerelease.empty() || other.prerelease.empty()) {
    return Order(prerelease.empty(), other.prerelease.empty());
  }
  for (size_t i = 0; i < prerelease.size() && i < other.prerelease.size(); ++i) {
    if (int c = CompareIdentifier(prerelease[i], other.prerelease[i])) return c;
  }
  return Order(prerelease.size(), other.prerelease.size());
}

core::Result<Version> ParseVersion(std::string_view text) {
  if (text.size() > kMaxVersionBytes) {
    return core::Fail(core::Errorf("version longer than {} characters", kMaxVersionBytes));
  }
  const std::string quoted = core::Quote(text);
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  Version out;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (auto r = CheckIdentifiers(build, false); !r) {
      return core::Fail(core::Wrapf(r.error(), "invalid build metadata in {}", quoted));
    }
    out.build = build;
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (auto r = CheckIdentifiers(pre, true); !r) {
      return core::Fail(core::Wrapf(r.error(), "invalid pre-release in {}", quoted));
    }
    for (std::string_view id : SplitDots(pre)) out.prerelease.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> fields = SplitDots(rest);
  if (fields.size() != 3) {
    return core::Fail(core::Errorf("invalid version {}: want MAJOR.MINOR.PATCH", quoted));
  }
  uint64_t* targets[] = {&out.major, &out.minor, &out.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = ParseNumeric(fields[i]);
    if (!n) return core::Fail(core::Wrapf(n.error(), "invalid version {}", quoted));
    *targets[i] = *n;
  }
  return out;
}

}  // namespace dovrik::updater
