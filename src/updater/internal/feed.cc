/*
 * Turns a parsed JSON tree into a Feed and, as a separate step, checks the values. DecodeFeed and
 * its helpers look at JSON types and not at content: a missing or null member simply leaves its
 * field at the default. Feed::Validate then refuses unusable values, going down into each Asset,
 * so a decoded feed must be validated before its values are relied on. Both steps stop at the
 * first failure and name the member at fault in the error.
 */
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

// Accepts 1 to 32 characters of lower-case ASCII, digits, "_" and "-", so "amd64" passes and
// "Linux" does not.
bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameChars) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// The length is tested as well because a shorter run of hex digits could also decode; 64 digits
// make the 32 bytes of a SHA-256.
bool ValidSHA256(std::string_view s) { return s.size() == 64 && core::DecodeHex(s).has_value(); }

core::Error WantKindError(const std::string& path, std::string_view want, const JsonValue& got) {
  return core::Errorf("{}: want {}, got {}", path, want, config::KindName(got));
}

// Visits the members of an object whose names fold like one of fields, with the field's index;
// a null member is skipped, leaving its field as it was.
template <size_t N, class Fn>
core::Result<void> EachField(const JsonValue& object, const std::string_view (&fields)[N],
                             Fn&& fn) {
  // Names that match no field are passed over without an error, so a feed may carry extra members.
  for (const auto& [name, value] : object.object) {
    std::string folded = core::FoldCase(name);
    for (size_t i = 0; i < N; ++i) {
      // Two spellings that fold alike, such as "url" and "URL", both reach fn for the same field,
      // and the later one overwrites a text or number.
      if (folded != core::FoldCase(fields[i])) continue;
      if (value.is_null()) break;
      if (auto r = fn(i, value); !r) return core::Fail(r.error());
      break;
    }
  }
  return {};
}

core::Result<void> DecodeString(const JsonValue& v, const std::string& path, std::string& out) {
  if (v.kind != JsonValue::Kind::kString) return core::Fail(WantKindError(path, "a string", v));
  out = v.text;
  return {};
}

core::Result<void> DecodeInteger(const JsonValue& v, const std::string& path, int64_t& out) {
  if (v.kind != JsonValue::Kind::kNumber) return core::Fail(WantKindError(path, "an integer", v));
  // Works on the literal's text, so large sizes are not rounded through a floating-point value. A
  // refused literal is then sorted by spelling: 1.5 has a dot and "is not an integer", while a row
  // of twenty nines "is out of range".
  if (config::IntegerLiteral(v.text, out)) return {};
  if (v.text.find_first_of(".eE") != std::string::npos) {
    return core::Fail(core::Errorf("{}: {} is not an integer", path, v.text));
  }
  return core::Fail(core::Errorf("{}: {} is out of range", path, v.text));
}

core::Result<void> DecodeAsset(const JsonValue& v, const std::string& path, Asset& out) {
  if (!v.is_object()) return core::Fail(WantKindError(path, "an object", v));
  static constexpr std::string_view kFields[] = {"os", "arch", "kind", "url", "sha256", "size"};
  // Has to keep the order of the first five names in kFields, as the same index selects from both.
  std::string* texts[] = {&out.os, &out.arch, &out.kind, &out.url, &out.sha256};
  return EachField(v, kFields, [&](size_t i, const JsonValue& value) {
    std::string member = path + "." + std::string(kFields[i]);
    // Index 5 is "size" and must be handled before the lookup below, whose array ends at index 4.
    if (i == 5) return DecodeInteger(value, member, out.size);
    return DecodeString(value, member, *texts[i]);
  });
}

core::Result<void> DecodeNotes(const JsonValue& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return core::Fail(WantKindError("notes", "an object", v));
  // Language keys are taken exactly as written, without the case folding that member names get.
  for (const auto& [lang, text] : v.object) {
    // Creates the entry before the null test, so a language given as null is kept with an empty
    // text.
    std::string& slot = out[lang];
    if (text.is_null()) continue;
    if (auto r = DecodeString(text, "notes." + lang, slot); !r) return core::Fail(r.error());
  }
  return {};
}

core::Result<void> DecodeAssets(const JsonValue& v, std::vector<Asset>& out) {
  if (v.kind != JsonValue::Kind::kArray) return core::Fail(WantKindError("assets", "an array", v));
  // Sized up front so that each asset keeps its index from the document, which the error paths
  // use. A null element stays a default Asset, and validation later refuses it for its empty os.
  out.resize(v.array.size());
  for (size_t i = 0; i < v.array.size(); ++i) {
    if (v.array[i].is_null()) continue;
    if (auto r = DecodeAsset(v.array[i], fmt::format("assets[{}]", i), out[i]); !r)
      return core::Fail(r.error());
  }
  return {};
}

core::Result<void> DecodeTime(const JsonValue& v, core::OffsetTime& out) {
  if (v.kind != JsonValue::Kind::kString)
    return core::Fail(WantKindError("publishedAt", "an RFC 3339 string", v));
  // Keeps the offset along with the instant; a text that does not parse is reported under the
  // member's name.
  auto t = core::ParseRFC3339Offset(v.text);
  if (!t) return core::Fail(core::Wrap(t.error(), "publishedAt"));
  out = *t;
  return {};
}

}  // namespace

core::Result<void> CheckHTTPS(std::string_view text) {
  if (text.empty()) return core::Fail(core::Error::New("required"));
  // Bounds the input before it is parsed; exactly 4096 bytes are still accepted.
  if (text.size() > kMaxURLBytes) {
    return core::Fail(core::Errorf("longer than {} characters", kMaxURLBytes));
  }
  auto u = core::ParseURL(text);
  if (!u) return core::Fail(core::Error::New("not a valid URL"));
  if (u->scheme != "https")
    return core::Fail(core::Error::New("only https URLs are accepted"));  // lower-cased
  if (u->Hostname().empty()) return core::Fail(core::Error::New("host required"));
  if (u->user) return core::Fail(core::Error::New("credentials in URLs are not accepted"));
  return {};
}

core::Result<void> Asset::Validate() const {
  if (!ValidName(os)) return core::Fail(core::Errorf("os: invalid value {}", core::Quote(os)));
  if (!ValidName(arch))
    return core::Fail(core::Errorf("arch: invalid value {}", core::Quote(arch)));
  // A closed list, unlike os and arch, where any well-formed name passes and an unfamiliar
  // platform does not make the feed invalid.
  if (kind != "archive" && kind != "installer" && kind != "binary") {
    return core::Fail(
        core::Errorf("kind: {} is not archive, installer or binary", core::Quote(kind)));
  }
  if (auto r = CheckHTTPS(url); !r) return core::Fail(core::Wrap(r.error(), "url"));
  if (!ValidSHA256(sha256))
    return core::Fail(core::Error::New("sha256: want 64 hexadecimal characters"));
  // Both ends are inclusive: 0 and negative sizes are refused, kMaxAssetSize itself is accepted.
  if (size < 1 || size > kMaxAssetSize) {
    return core::Fail(core::Errorf("size: must be between 1 and {} bytes", kMaxAssetSize));
  }
  return {};
}

core::Result<void> Feed::Validate() const {
  if (auto v = ParseVersion(version); !v) return core::Fail(core::Wrap(v.error(), "version"));
  if (channel != "stable" && channel != "beta") {
    return core::Fail(core::Errorf("channel: {} is not {} or {}", core::Quote(channel),
                                   core::Quote("stable"), core::Quote("beta")));
  }
  // The default time stands for a publishedAt that was absent or null, which decoding lets
  // through.
  if (published_at.utc == core::Time{})
    return core::Fail(core::Error::New("publishedAt: required (RFC 3339)"));
  // Notes are optional, as an empty map passes. Both limits count bytes, so text outside ASCII
  // reaches them with fewer characters.
  for (const auto& [lang, text] : notes) {
    if (lang.empty() || lang.size() > kMaxLanguageBytes) {
      return core::Fail(core::Errorf("notes: invalid language {}", core::Quote(lang)));
    }
    if (text.size() > kMaxNoteBytes) {
      return core::Fail(core::Errorf("notes.{}: longer than {} bytes", lang, kMaxNoteBytes));
    }
  }
  if (assets.empty()) return core::Fail(core::Error::New("assets: at least one asset is required"));
  // Comes after decoding, so it limits what is accepted and not what DecodeAssets allocates.
  if (assets.size() > kMaxAssets)
    return core::Fail(core::Errorf("assets: more than {} assets", kMaxAssets));
  for (size_t i = 0; i < assets.size(); ++i) {
    if (auto r = assets[i].Validate(); !r)
      return core::Fail(core::Wrapf(r.error(), "assets[{}]", i));
  }
  return {};
}

core::Result<Feed> DecodeFeed(const JsonValue& root) {
  if (!root.is_object()) return core::Fail(WantKindError("feed", "an object", root));
  static constexpr std::string_view kFields[] = {"version", "channel", "publishedAt", "notes",
                                                 "assets"};
  Feed out;
  // The case numbers are positions in kFields. EachField passes indexes 0 to 4, so default stands
  // for "assets"; a new name in the list needs its own case, or it would be decoded as assets.
  auto decoded = EachField(root, kFields, [&](size_t i, const JsonValue& value) {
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
  if (!decoded) return core::Fail(decoded.error());
  return out;
}

}  // namespace dovrik::updater
