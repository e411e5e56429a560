/*
 * Works out a download folder by starting from the default folder and adding one level each for
 * category, site and date. Each step takes the folder so far and returns the next one, so a
 * refused level hands back its input and the later levels still nest below it. The category must
 * already be set on the task when the destination is computed, since it is read from there and not
 * worked out again. Paths are handled as text here, and no folder is created.
 */
#include "organize/internal/folders.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "core/file_path.h"
#include "core/host.h"
#include "core/kind.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/idna.h"
#include "platform/public_suffix.h"
#include "security/safe_path.h"

namespace dovrik::organize {
namespace {

// The match is exact, and the first category with the id wins. The pointer refers into the
// caller's list, so it must not outlive that list.
const core::Category* FindCategory(const core::List<core::Category>& categories,
                                   std::string_view id) {
  for (const core::Category& c : categories) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// base/part when SafeJoin accepts it; otherwise the level is skipped so the others still apply.
std::string JoinLevel(const std::string& base, std::string_view part, std::string_view level,
                      const core::Logger& log) {
  auto joined = security::SafeJoin(base, part);
  if (joined) return *joined;
  log.Warn("organize: folder level skipped", {core::Attr("level", std::string(level)),
                                              core::Attr("error", joined.error().Message())});
  return base;
}

}  // namespace

// The category's own folder takes precedence over its name. With base /d, a folder "Clips" gives
// /d/Clips, "/media/clips" gives /media/clips, and a blank folder with the name "Videos" gives
// /d/Videos.
std::string CategoryDir(const core::List<core::Category>& categories, std::string_view id,
                        const std::string& base, const core::Logger& log) {
  const core::Category* c = FindCategory(categories, id);
  if (c == nullptr) return base;
  const std::string dir(core::TrimSpace(c->dir));
  if (!dir.empty()) {
    if (core::IsAbsFilePath(dir)) return core::CleanFilePath(dir);
    return JoinLevel(base, dir, "category", log);
  }
  // This comes after the folder check, so "general" can still have a folder of its own; without
  // one its files stay in base.
  if (c->id == "general" || core::TrimSpace(c->name).empty()) return base;
  return JoinLevel(base, security::SanitizeFilename(c->name, 0), "category", log);
}

namespace {

// The folder name of the date level for format, or empty when format is none of the three.
std::string DateFolder(std::string_view format, const core::OffsetTime& now) {
  // The civil time follows the offset carried by now, so near midnight the folder shows that
  // zone's date. For 5 March 2024 the three formats give 2024, 2024-03 and 2024-03-05.
  const core::CivilTime at = core::CivilOf(now);
  if (format == "yyyy") return fmt::format("{:04}", at.year);
  if (format == "yyyy-mm") return fmt::format("{:04}-{:02}", at.year, at.month);
  if (format == "yyyy-mm-dd") return fmt::format("{:04}-{:02}-{:02}", at.year, at.month, at.day);
  return {};
}

// The standard text form of an IP literal, or empty when host is none.
std::string IPText(const std::string& host) {
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four. Parsing and printing
  // again gives different spellings of one address the same folder: 2001:0db8:0:0:0:0:0:1 becomes
  // 2001:db8::1.
  unsigned char addr[16];
  char text[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, host.c_str(), addr) == 1 &&
        ::inet_ntop(family, addr, text, sizeof text) != nullptr) {
      return text;
    }
  }
  return {};
}

}  // namespace

bool SamePath(std::string_view a, std::string_view b) {
  return core::CleanFilePath(a) == core::CleanFilePath(b);
}

bool DirUntouched(std::string_view dir, std::string_view default_dir) {
  if (core::TrimSpace(dir).empty()) return true;
  // Without a default folder there is nothing to compare with, so a dir that is not blank counts
  // as chosen by the user.
  if (default_dir.empty()) return false;
  return SamePath(dir, default_dir);
}

std::string Classify(const core::Task& task, std::string_view mime_type,
                     const core::List<core::Category>& categories) {
  std::string c = core::CategoryFor(task.name, mime_type, categories);
  // The media fallback applies only when name and MIME type gave nothing better than "general".
  // Absent media options count as not audio only, so such a task looks for "video".
  if (c == "general" && task.kind == core::Kind::kMedia) {
    const bool audio = task.options.media && task.options.media->audio_only;
    const char* wanted = audio ? "music" : "video";
    if (FindCategory(categories, wanted) != nullptr) return wanted;
  }
  return c;
}

std::string CategoryName(const core::List<core::Category>& categories, std::string_view id) {
  const core::Category* c = FindCategory(categories, id);
  if (c != nullptr && !core::TrimSpace(c->name).empty()) return c->name;
  return std::string(id);
}

std::string Destination(const core::Task& task, const core::Settings& settings,
                        const core::OffsetTime& now, const core::Logger& log) {
  const core::OrganizeSettings& o = settings.organize;
  const std::string date = DateFolder(o.by_date, now);
  // An unknown date format gives an empty date and so counts as switched off. The empty result
  // tells the caller that there is no organized folder to use.
  if (!o.by_category && !o.by_domain && date.empty()) return {};
  const std::string base(core::TrimSpace(settings.downloads.default_dir));
  if (base.empty() || !core::IsAbsFilePath(base)) return {};
  std::string folder = core::CleanFilePath(base);
  // Category comes first because an absolute category folder replaces the base, and site and date
  // must then nest below that folder. With all three on, /d can become
  // /d/Videos/example.co.uk/2024-03.
  if (o.by_category) folder = CategoryDir(o.categories, task.category, folder, log);
  if (o.by_domain) {
    if (std::string domain = RegistrableDomain(task.url); !domain.empty()) {
      const int max = static_cast<int>(settings.security.max_filename_length);
      folder = JoinLevel(folder, security::SanitizeFilename(domain, max), "domain", log);
    }
  }
  if (!date.empty()) folder = JoinLevel(folder, date, "date", log);
  return folder;
}

std::string RegistrableDomain(std::string_view url) {
  auto parsed = core::ParseURL(core::TrimSpace(url));
  if (!parsed) return {};
  std::string host = core::NormalizeHost(parsed->Hostname());
  if (host.empty()) return {};
  // IP literals are settled before the suffix lookup, which is meant for names. Their colons
  // become dashes for use in a folder name.
  if (std::string ip = IPText(host); !ip.empty()) {
    for (char& c : ip) {
      if (c == ':') c = '-';
    }
    return ip;
  }
  if (std::string ascii = platform::HostToASCII(host); !ascii.empty()) host = std::move(ascii);
  // The lookup works on the ASCII form made above. A single label such as "localhost" has no
  // suffix to split off and is kept whole, as is a host for which the lookup returns nothing.
  if (host.find('.') != std::string::npos) {
    if (std::string reg = platform::RegistrableDomain(host); !reg.empty()) host = std::move(reg);
  }
  std::string shown = platform::HostToUnicode(host);
  return shown.empty() ? host : shown;
}

}  // namespace dovrik::organize
