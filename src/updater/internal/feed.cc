#include "updater/internal/feed.h"

#include <fmt/format.h>

#include "core/case_fold.h"
#include "core/chars.h"
#include "core/text.h"
#include "core/url.h"
#include "updater/version.h"

namespace dovrik::updater {

namespace {

using config::JsonValue;

constexpr size_t kMaxURLBytes = 4096;
constexpr size_t kMaxNameChars = 32;
constexpr size_t kMaxLanguageBytes = 16;

bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameChars) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

bool ValidSHA256(std::string_view s) { return s.size() == 64 && core::DecodeHex(s).has_value(); }

core::Error WantKind(const std::string& path, std::string_view want, const JsonValue& got) {
  return core::Errorf("{}: want {}, got {}", path, want, config::KindName(got));
}

// Visits the members of an object whose names fold like one of fields, with the field's index;
// a null member is skipped, leaving its field as it was.
template <size_t N, class Fn>
core::Error EachField(const JsonValue& object, const std::string_view (&fields)[N], Fn&& fn) {
  for (const auto& [name, value] : object.object) {
    std::string folded = core::FoldCase(name);
    for (size_t i = 0; i < N; ++i) {
      if (folded != core::FoldCase(fields[i])) continue;
      if (value.is_null()) break;
      if (core::Error e = fn(i, value)) return e;
      break;
    }
  }
  return {};
}

core::Error DecodeString(const JsonValue& v, const std::string& path, std::string& out) {
  if (v.kind != JsonValue::Kind::kString) return WantKind(path, "a string", v);
  out = v.text;
  return {};
}

core::Error DecodeInteger(const JsonValue& v, const std::string& path, int64_t& out) {
  if (v.kind != JsonValue::Kind::kNumber) return WantKind(path, "an integer", v);
  if (config::IntegerLiteral(v.text, out)) return {};
  if (v.text.find_first_of(".eE") != std::string::npos) {
    return core::Errorf("{}: {} is not an integer", path, v.text);
  }
  return core::Errorf("{}: {} is out of range", path, v.text);
}

core::Error DecodeAsset(const JsonValue& v, const std::string& path, Asset& out) {
  if (!v.is_object()) return WantKind(path, "an object", v);
  static constexpr std::string_view kFields[] = {"os", "arch", "kind", "url", "sha256", "size"};
  std::string* texts[] = {&out.os, &out.arch, &out.kind, &out.url, &out.sha256};
  return EachField(v, kFields, [&](size_t i, const JsonValue& value) {
    std::string member = path + "." + std::string(kFields[i]);
    if (i == 5) return DecodeInteger(value, member, out.size);
    return DecodeString(value, member, *texts[i]);
  });
}

core::Error DecodeNotes(const JsonValue& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return WantKind("notes", "an object", v);
  for (const auto& [lang, text] : v.object) {
    std::string& slot = out[lang];
    if (text.is_null()) continue;
    if (core::Error e = DecodeString(text, "notes." + lang, slot)) return e;
  }
  return {};
}

core::Error DecodeAssets(const JsonValue& v, std::vector<Asset>& out) {
  if (v.kind != JsonValue::Kind::kArray) return WantKind("assets", "an array", v);
  out.resize(v.array.size());
  for (size_t i = 0; i < v.array.size(); ++i) {
    if (v.array[i].is_null()) continue;
    if (core::Error e = DecodeAsset(v.array[i], fmt::format("assets[{}]", i), out[i])) return e;
  }
  return {};
}

core::Error DecodeTime(const JsonValue& v, core::OffsetTime& out) {
  if (v.kind != JsonValue::Kind::kString) return WantKind("publishedAt", "an RFC 3339 string", v);
  auto t = core::ParseRFC3339Offset(v.text);
  if (!t) return core::Wrap(t.error(), "publishedAt");
  out = *t;
  return {};
}

}  // namespace

core::Error CheckHTTPS(std::string_view text) {
  if (text.empty()) return core::Error::New("required");
  if (text.size() > kMaxURLBytes) {
    return core::Errorf("longer than {} characters", kMaxURLBytes);
  }
  auto u = core::ParseURL(text);
  if (!u) return core::Error::New("not a valid URL");
  if (u->scheme != "https") return core::Error::New("only https URLs are accepted");  // lower-cased
  if (u->Hostname().empty()) return core::Error::New("host required");
  if (u->user) return core::Error::New("credentials in URLs are not accepted");
  return {};
}

core::Error Asset::Validate() const {
  if (!ValidName(os)) return core::Errorf("os: invalid value {}", core::Quote(os));
  if (!ValidName(arch)) return core::Errorf("arch: invalid value {}", core::Quote(arch));
  if (kind != "archive" && kind != "installer" && kind != "binary") {
    return core::Errorf("kind: {} is not archive, installer or binary", core::Quote(kind));
  }
  if (core::Error e = CheckHTTPS(url)) return core::Wrap(e, "url");
  if (!ValidSHA256(sha256)) return core::Error::New("sha256: want 64 hexadecimal characters");
  if (size < 1 || size > kMaxAssetSize) {
    return core::Errorf("size: must be between 1 and {} bytes", kMaxAssetSize);
  }
  return {};
}

core::Error Feed::Validate() const {
  if (auto v = ParseVersion(version); !v) return core::Wrap(v.error(), "version");
  if (channel != "stable" && channel != "beta") {
    return core::Errorf("channel: {} is not {} or {}", core::Quote(channel), core::Quote("stable"),
                        core::Quote("beta"));
  }
  if (published_at.utc == core::Time{}) return core::Error::New("publishedAt: required (RFC 3339)");
  for (const auto& [lang, text] : notes) {
    if (lang.empty() || lang.size() > kMaxLanguageBytes) {
      return core::Errorf("notes: invalid language {}", core::Quote(lang));
    }
    if (text.size() > kMaxNoteBytes) {
      return core::Errorf("notes.{}: longer than {} bytes", lang, kMaxNoteBytes);
    }
  }
  if (assets.empty()) return core::Error::New("assets: at least one asset is required");
  if (assets.size() > kMaxAssets) return core::Errorf("assets: more than {} assets", kMaxAssets);
  for (size_t i = 0; i < assets.size(); ++i) {
    if (core::Error e = assets[i].Validate()) return core::Wrapf(e, "assets[{}]", i);
  }
  return {};
}

core::Result<Feed> DecodeFeed(const JsonValue& root) {
  if (!root.is_object()) return core::Fail(WantKind("feed", "an object", root));
  static constexpr std::string_view kFields[] = {"version", "channel", "publishedAt", "notes",
                                                 "assets"};
  Feed out;
  core::Error err = EachField(root, kFields, [&](size_t i, const JsonValue& value) {
    switch (i) {
      case 0:
        return DecodeString(value, "version", out.version);
      case 1:
        return DecodeString(value, "channel", out.channel);
      case 2:
        return DecodeTime(value, out.published_at);
      case 3:
        return DecodeNotes(value, out.notes);
      default:
        return DecodeAssets(value, out.assets);
    }
  });
  if (err) return core::Fail(err);
  return out;
}

}  // namespace dovrik::updater
