/*
 * Decides whether a plugin folder can be used and compares versions. LoadManifest reads
 * plugin.json, decodes it strictly, passes the result to Validate, compares the id with the folder
 * name and resolves the entry for the running system; the first failure ends this path.
 * ManifestJson and EntryJson go the other way and write a manifest as JSON. ParseSemver and
 * CompareSemver serve CheckAppVersion, which tests the running application against a minimum. The
 * functions share only constant tables and patterns.
 */
#include "plugin/internal/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "security/safe_path.h"

namespace dovrik::plugin {
namespace {

constexpr size_t kMaxManifestBytes = 65536;
constexpr size_t kMaxPermissions = 32;
constexpr size_t kMaxEntryPath = 1024;

// Allows 2 to 64 characters. It still lets "a..b" and "a." through, which ValidID refuses
// separately.
const RE2& IDPattern() {
  static const RE2 re("[a-z0-9][a-z0-9.-]{1,63}");
  return re;
}
const RE2& SchemePattern() {
  static const RE2 re("[a-z][a-z0-9+.-]{0,31}");
  return re;
}
const RE2& VersionPattern() {
  // The groups are major, minor, patch, pre-release and build: "1.2.3-rc.1+b7" gives 1, 2, 3,
  // "rc.1" and "b7", while "01.2.3" fails for its leading zero. ParseSemver reads the first four
  // by position, so their order must stay.
  static const RE2 re(
      R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");
  return re;
}

constexpr std::array<std::string_view, 24> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com0", "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt0", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Compared exactly and in lower case. The size is part of the type: an entry too many does not
// compile, and one too few leaves an empty name at the end.
constexpr std::array<std::string_view, 19> kReservedSchemes = {
    "http", "https", "ftp",  "ftps", "sftp",       "scp",  "magnet", "webdav", "webdavs", "dav",
    "davs", "s3",    "file", "data", "javascript", "blob", "about",  "mailto", "dovrik"};

// Carriage return counts: a name must not move the cursor back over what was shown.
bool IsControl(char32_t r) {
  // Tabs and line breaks are allowed in text. Bidirectional controls are not, as they can change
  // the order in which text is shown.
  if (r == U'\t' || r == U'\n') return false;
  return core::IsControlRune(r) || core::IsBidiControl(r);
}

bool ValidVersion(std::string_view v) { return RE2::FullMatch(v, VersionPattern()); }

core::Result<void> ReadLimited(int fd, std::string& out) {
  // One byte more than the limit, so that the caller can tell a file of exactly 65536 bytes from a
  // longer one without reading the rest.
  out.resize(kMaxManifestBytes + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A signal interrupted the read before any data came, so it is simply repeated. Short reads
    // are handled by the loop, which goes on until the end of the file or a full buffer.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(platform::Errno("read", "plugin.json"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return {};
}

}  // namespace

std::string ClipText(std::string_view text, size_t max) {
  return core::CutUtf8(text, max, core::kCutMark);
}

std::string Entry::For(std::string_view os_key) const {
  // A common path wins over the system ones. An unknown system gives an empty path, which Validate
  // reports as a missing entry.
  if (!all.empty()) return all;
  if (os_key == "windows") return windows;
  if (os_key == "linux") return linux_path;
  if (os_key == "darwin") return darwin;
  return {};
}

namespace {
// Lends an Entry the member names of the JSON object form, where "linux" fills linux_path. It
// writes straight through the pointer, so the Entry must outlive it.
struct EntryObject {
  Entry* entry;
  template <class V>
  void Fields(V& v) {
    v("windows", entry->windows);
    v("linux", entry->linux_path);
    v("darwin", entry->darwin);
  }
};
}  // namespace

core::Result<void> Assign(const JsonNode& node, Entry& out, DecodeMode) {
  if (node.type == JsonNode::Type::kString) {
    // Replaces the whole entry, so system paths from an earlier value do not survive.
    out = Entry{.all = node.text};
    return {};
  }
  // Decoded into a local first, so that a failure leaves out unchanged.
  Entry parsed;
  EntryObject object{&parsed};
  // The object form is always strict: a member of another system is a mistake, not an extension.
  if (auto r = Assign(node, object, DecodeMode{.strict = true}); !r) {
    return core::Fail(
        core::Wrap(r.error(), R"(entry must be a path or {"windows","linux","darwin"})"));
  }
  out = parsed;
  return {};
}

// Writes the forms that Assign reads: a plain string for a common path, otherwise an object
// without the empty systems. With only a Linux path "bin/run" it gives {"linux":"bin/run"}.
std::string EntryJson(const Entry& entry) {
  if (!entry.all.empty()) return QuoteJson(entry.all);
  std::string out = "{";
  auto add = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    // A size above 1 means that a member already follows the brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += QuoteJson(name) + ":" + QuoteJson(value);
  };
  add("windows", entry.windows);
  add("linux", entry.linux_path);
  add("darwin", entry.darwin);
  return out + "}";
}

std::string ManifestJson(const Manifest& m) {
  std::string out = "{";
  auto text = [&](std::string_view name, const std::string& value, bool always) {
    if (value.empty() && !always) return;
    if (out.size() > 1) out += ',';
    out += QuoteJson(name) + ":" + QuoteJson(value);
  };
  text("id", m.id, true);
  text("name", m.name, true);
  text("version", m.version, true);
  text("description", m.description, false);
  text("author", m.author, false);
  text("homepage", m.homepage, false);
  text("license", m.license, false);
  // The comma can be fixed here because id, name and version are written even when empty. The
  // permissions are likewise written when there are none, as [].
  out += ",\"entry\":" + EntryJson(m.entry);
  text("interpreter", m.interpreter, false);
  out += ",\"permissions\":[";
  for (size_t i = 0; i < m.permissions.size(); ++i) {
    if (i > 0) out += ',';
    out += QuoteJson(m.permissions[i]);
  }
  out += "]";
  text("minAppVersion", m.min_app_version, false);
  text("$schema", m.schema, false);
  return out + "}";
}

bool Manifest::HasPermission(std::string_view name) const {
  return std::find(permissions.begin(), permissions.end(), name) != permissions.end();
}

LoadedManifest LoadManifest(const std::string& dir) {
  LoadedManifest out;
  std::string path = dir + "/plugin.json";
  // Non-blocking, so that a FIFO answers at once instead of waiting for a writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    out.err = platform::Errno("open", path);
    return out;
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked is the one read, even if the
  // path is replaced in between.
  if (::fstat(fd.Get(), &st) != 0) {
    out.err = platform::Errno("stat", path);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err = core::Error::New("plugin.json is not a regular file");
    return out;
  }
  std::string data;
  if (auto r = ReadLimited(fd.Get(), data); !r) {
    out.err = r.error();
    return out;
  }
  if (data.size() > kMaxManifestBytes) {
    out.err = core::Error::New("plugin.json is too large");
    return out;
  }
  std::string_view text = data;
  // Skips a UTF-8 byte order mark, which some editors put in front of the text and which is not
  // part of the JSON.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  JsonReadError read_error;
  std::optional<JsonNode> node = ReadJson(text, &read_error);
  if (!node) {
    out.err = core::Errorf("invalid plugin.json: {}", read_error.message);
    return out;
  }
  auto manifest = Decode<Manifest>(*node, DecodeMode{.strict = true});
  if (!manifest) {
    out.err = core::Wrap(manifest.error(), "invalid plugin.json");
    return out;
  }
  // Stored before validation, so from here on a result can hold a manifest and an error together.
  // Callers must look at err and not take a present manifest as success.
  out.manifest = std::move(*manifest);
  const Manifest& m = *out.manifest;
  if (auto r = Validate(m); !r) {
    out.err = r.error();
    return out;
  }
  // Trailing slashes have to go, because the file name of "/plugins/foo/" is empty while that of
  // "/plugins/foo" is "foo".
  std::string clean = std::filesystem::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  std::string folder = std::filesystem::path(clean).filename().string();
  if (m.id != folder) {
    out.err = core::Errorf("id {} does not match the directory name {}", core::Quote(m.id),
                           core::Quote(folder));
    return out;
  }
  // Only the entry of the running system has to exist; those of the others were checked for their
  // form alone.
  auto entry = ResolveEntry(dir, m.entry.For(kOSKey));
  if (!entry) {
    out.err = entry.error();
    return out;
  }
  out.entry_path = std::move(*entry);
  return out;
}

bool ValidID(std::string_view id) {
  if (!RE2::FullMatch(id, IDPattern())) return false;
  if (id.ends_with('.') || id.find("..") != std::string_view::npos) return false;
  // Windows reserves a device name with an extension too, so "con.tools" is refused like "con". An
  // id without a dot is compared whole.
  std::string_view first = id.substr(0, id.find('.'));
  return std::find(kDeviceNames.begin(), kDeviceNames.end(), first) == kDeviceNames.end();
}

// The result is a view into the argument. It is empty for other permissions and for a bare
// "protocol:" alike, so a caller who must tell them apart checks the prefix itself.
std::string_view ProtocolScheme(std::string_view permission) {
  constexpr std::string_view kPrefix = "protocol:";
  if (!permission.starts_with(kPrefix)) return {};
  return permission.substr(kPrefix.size());
}

core::Result<void> ValidatePermission(std::string_view p) {
  if (p == "notify" || p == "network" || p == "resolve" || p == "postprocess" ||
      p == "read:downloads") {
    return {};
  }
  if (p.starts_with("protocol:")) {
    std::string_view scheme = ProtocolScheme(p);
    // "protocol:foo" passes, "protocol:FOO" fails here for its case, and "protocol:https" fails at
    // the reserved names below.
    if (!RE2::FullMatch(scheme, SchemePattern())) {
      return core::Fail(core::Errorf("invalid scheme in permission {}", core::Quote(p)));
    }
    if (std::find(kReservedSchemes.begin(), kReservedSchemes.end(), scheme) !=
        kReservedSchemes.end()) {
      return core::Fail(core::Errorf("scheme {} is handled by Dovrik and cannot be claimed",
                                     core::Quote(scheme)));
    }
    return {};
  }
  // Cut in the message, as an unknown permission can be of any length.
  return core::Fail(core::Errorf("unknown permission {}", core::Quote(ClipText(p, 64))));
}

core::Result<void> TextField(std::string_view name, std::string_view value, bool required,
                             size_t max) {
  // A value of nothing but white space counts as missing: an error when required, otherwise
  // accepted.
  if (core::TrimSpace(value).empty()) {
    if (required) return core::Fail(core::Errorf("{} is required", name));
    return {};
  }
  if (value.size() > max) return core::Fail(core::Errorf("{} is longer than {} bytes", name, max));
  for (size_t i = 0; i < value.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(value, i, r);
    // Zero means that no character could be decoded; stepping over one byte keeps the loop moving.
    if (n == 0) {
      ++i;
      continue;
    }
    if (IsControl(r)) return core::Fail(core::Errorf("{} contains control characters", name));
    i += n;
  }
  return {};
}

// Checks form only and touches no file, and it reports the first fault it meets. The order thus
// decides which message a manifest with several faults gets.
core::Result<void> Validate(const Manifest& m) {
  if (!ValidID(m.id)) {
    return core::Fail(core::Errorf(
        R"(invalid id {} (expected [a-z0-9][a-z0-9.-]{{1,63}}, no trailing dot, no "..", no Windows device name))",
        core::Quote(ClipText(m.id, 80))));
  }
  if (auto r = TextField("name", m.name, true, 100); !r) return core::Fail(r.error());
  if (!ValidVersion(m.version)) {
    return core::Fail(core::Errorf("version {} is not a semantic version (x.y.z)",
                                   core::Quote(ClipText(m.version, 40))));
  }
  struct Optional {
    std::string_view name;
    const std::string& value;
    size_t max;
  } optional[] = {{"description", m.description, 2000},
                  {"author", m.author, 200},
                  {"homepage", m.homepage, 2000},
                  {"license", m.license, 100}};
  for (const Optional& field : optional) {
    if (auto r = TextField(field.name, field.value, false, field.max); !r)
      return core::Fail(r.error());
  }
  // An empty interpreter is allowed: the entry is then started directly.
  if (!m.interpreter.empty() && m.interpreter != "python3" && m.interpreter != "node") {
    return core::Fail(core::Errorf("unsupported interpreter {} (expected python3 or node)",
                                   core::Quote(ClipText(m.interpreter, 40))));
  }
  // Checked before the loop, which compares each permission with all earlier ones and so relies on
  // a short list.
  if (m.permissions.size() > kMaxPermissions)
    return core::Fail(core::Error::New("too many permissions"));
  for (size_t i = 0; i < m.permissions.size(); ++i) {
    if (auto r = ValidatePermission(m.permissions[i]); !r) return core::Fail(r.error());
    // Searches only the entries before i; reaching position i means no duplicate was found.
    if (std::find(m.permissions.begin(), m.permissions.begin() + static_cast<ptrdiff_t>(i),
                  m.permissions[i]) != m.permissions.begin() + static_cast<ptrdiff_t>(i)) {
      return core::Fail(core::Errorf("duplicate permission {}", core::Quote(m.permissions[i])));
    }
  }
  if (!m.min_app_version.empty() && !ValidVersion(m.min_app_version)) {
    return core::Fail(core::Errorf("minAppVersion {} is not a semantic version",
                                   core::Quote(ClipText(m.min_app_version, 40))));
  }
  // All four paths are checked, so a bad path for another system also makes the manifest invalid.
  for (const std::string* path :
       {&m.entry.all, &m.entry.windows, &m.entry.linux_path, &m.entry.darwin}) {
    if (path->empty()) continue;
    // A zero byte would end the path early once it is passed to a system call as a C string.
    if (path->find('\0') != std::string::npos || path->size() > kMaxEntryPath) {
      return core::Fail(core::Error::New("invalid entry path"));
    }
  }
  if (m.entry.For(kOSKey).empty()) return core::Fail(core::Errorf("no entry for {}", kOSKey));
  return {};
}

namespace {
core::Result<std::string> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it must be freed after the copy.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return core::Fail(platform::Errno("resolve", path));
  std::string out(resolved);
  std::free(resolved);
  return out;
}
}  // namespace

// Judges the path twice: first as text through SafeJoin, then with symbolic links followed. The
// second step refuses a link inside the folder that leads out of it.
core::Result<std::string> ResolveEntry(const std::string& dir, const std::string& path) {
  auto outside = [] {
    return core::Fail(core::Error::New("entry must stay inside the plugin directory"));
  };
  auto not_found = [&] {
    return core::Fail(core::Errorf("entry {} not found", core::Quote(path)));
  };
  if (path.starts_with('/') || path.starts_with('\\')) {
    return core::Fail(core::Error::New("entry must be a path relative to the plugin directory"));
  }
  auto joined = security::SafeJoin(dir, path);
  if (!joined) return outside();
  std::string clean_dir = std::filesystem::path(dir).lexically_normal().string();
  while (clean_dir.size() > 1 && clean_dir.ends_with('/')) clean_dir.pop_back();
  // Both sides must be in the same normal form for this comparison, hence the trimmed slashes
  // above.
  if (*joined == clean_dir) return core::Fail(core::Error::New("entry must name a file"));
  auto real_entry = RealPath(*joined);
  if (!real_entry) return not_found();
  // The folder is resolved too. If it were itself reached through a link, the real path of every
  // entry would otherwise seem to lie outside.
  auto real_dir = RealPath(dir);
  if (!real_dir || !security::IsWithin(*real_dir, *real_entry)) return outside();
  struct stat st {};
  if (::stat(real_entry->c_str(), &st) != 0) return not_found();
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Error::New("entry is not a regular file"));
  return *real_entry;
}

std::optional<Semver> ParseSemver(std::string_view text) {
  text = core::TrimSpace(text);
  // More lenient than the check in Validate: " v1.2.3" is read here as 1.2.3, but a manifest may
  // not write it so.
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string major, minor, patch, pre;
  if (!RE2::FullMatch(text, VersionPattern(), &major, &minor, &patch, &pre)) return std::nullopt;
  Semver out;
  for (auto [digits, target] : {std::pair{&major, &out.major}, std::pair{&minor, &out.minor},
                                std::pair{&patch, &out.patch}}) {
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), *target);
    // A number too large for its field makes the whole version unreadable instead of being stored
    // wrongly.
    if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  }
  if (!pre.empty()) {
    std::string_view rest = pre;
    while (true) {
      size_t dot = rest.find('.');
      // "rc.1" becomes "rc" and "1". After the last dot the search finds nothing, and substr then
      // takes all that is left.
      out.pre.emplace_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  return out;
}

namespace {
bool Numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
int Sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }
}  // namespace

int CompareSemver(const Semver& a, const Semver& b) {
  if (int c = Sign(a.major, b.major)) return c;
  if (int c = Sign(a.minor, b.minor)) return c;
  if (int c = Sign(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases: 1.0.0 is later than 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool nx = Numeric(x), ny = Numeric(y);
    // Compared as text, so numbers of any length work without overflow: "9" is below "10" by
    // length, and "12" is below "15" by its digits.
    if (nx && ny) {
      // Numeric identifiers have no leading zeros, so the longer one is larger.
      if (int c = Sign(x.size(), y.size())) return c;
      if (int c = Sign(x, y)) return c;
      continue;
    }
    // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
    if (nx != ny) return nx ? -1 : 1;
    if (int c = Sign(x, y)) return c;
  }
  // When all shared identifiers are equal, the longer list is later: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return Sign(a.pre.size(), b.pre.size());
}

core::Result<void> CheckAppVersion(std::string_view min, std::string_view running) {
  if (min.empty()) return {};
  std::optional<Semver> have = ParseSemver(running);
  // A running version that cannot be read, such as "dev", passes every minimum; so does an
  // unreadable minimum below.
  if (!have) return {};
  std::optional<Semver> want = ParseSemver(min);
  if (!want) return {};
  // Pre-release parts are dropped on both sides, so a running 2.0.0-beta.1 meets a minimum of
  // 2.0.0, which CompareSemver would otherwise place above it.
  have->pre.clear();
  want->pre.clear();
  if (CompareSemver(*have, *want) < 0) {
    return core::Fail(core::Errorf("requires Dovrik {} or later (running {})", min, running));
  }
  return {};
}

}  // namespace dovrik::plugin
