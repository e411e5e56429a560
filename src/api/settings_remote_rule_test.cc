// Every member of the settings tree changed by a session of the real remote listener, each answered
// as the remote rule decides for it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/server_testing.h"
#include "api/settings_guard.h"
#include "config/json_tree.h"
#include "config/settings_tree.h"
#include "config/type_desc.h"
#include "core/json.h"

namespace dovrik::api {
namespace {

using config::JsonValue;
using config::TypeDesc;

enum class Verdict {
  kProtected,  // refused with "<entry> can only be changed from the local machine"
  kAllowed,    // passes the rule (the settings manager may still refuse a value)
  kKept,       // passes, but the settings manager keeps the stored value whatever is sent
};

// The rule's verdict for every member of the settings tree: an entry covers the member of its key
// and, for protected entries only, everything below it. A member no entry covers has no verdict,
// and the walk fails on it, so that every new setting is given one here.
const std::map<std::string, Verdict, std::less<>>& RemoteVerdicts() {
  using enum Verdict;
  static const std::map<std::string, Verdict, std::less<>> verdicts = {
      {"version", kKept},  // every stored tree is brought to the current version
      // general: the interfaces' preferences, except what starts at login or reads the clipboard.
      {"general.language", kAllowed},
      {"general.theme", kAllowed},
      {"general.startOnLogin", kProtected},
      {"general.startMinimized", kAllowed},
      {"general.closeToTray", kAllowed},
      {"general.keepEngineRunning", kAllowed},
      {"general.confirmDelete", kAllowed},
      {"general.showAddDialog", kAllowed},
      {"general.notifications.onComplete", kAllowed},
      {"general.notifications.onError", kAllowed},
      {"general.notifications.onAdd", kAllowed},
      {"general.notifications.sound", kAllowed},
      {"general.firstRunDone", kAllowed},
      {"general.clipboardMonitor", kProtected},
      // downloads: how transfers run, but not the folders they write to.
      {"downloads.defaultDir", kProtected},
      {"downloads.tempDir", kProtected},
      {"downloads.maxActive", kAllowed},
      {"downloads.defaultConnections", kAllowed},
      {"downloads.maxConnectionsPerTask", kAllowed},
      {"downloads.maxConnectionsPerHost", kAllowed},
      {"downloads.minSegmentSize", kAllowed},
      {"downloads.adaptiveConnections", kAllowed},
      {"downloads.preallocate", kAllowed},
      {"downloads.autoStart", kAllowed},
      {"downloads.retry.maxRetries", kAllowed},
      {"downloads.retry.taskRetries", kAllowed},
      {"downloads.retry.baseDelayMs", kAllowed},
      {"downloads.retry.maxDelayMs", kAllowed},
      {"downloads.retry.retryOnHttp", kAllowed},
      {"downloads.collision", kProtected},
      {"downloads.duplicatePolicy", kAllowed},
      {"downloads.verifyChecksums", kAllowed},
      {"downloads.computeSha256", kAllowed},
      {"downloads.userAgent", kAllowed},
      {"downloads.stateSaveIntervalMs", kAllowed},
      {"downloads.writeBufferKb", kAllowed},
      {"downloads.minFreeDiskMb", kAllowed},
      {"downloads.stallTimeoutSec", kAllowed},
      {"bandwidth.globalLimit", kAllowed},
      {"bandwidth.globalUploadLimit", kAllowed},
      {"bandwidth.perHost", kAllowed},
      {"bandwidth.perSource", kAllowed},
      {"bandwidth.schedule", kAllowed},
      // network: timeouts and limits, but not where the traffic goes or whom it trusts.
      {"network.proxy.mode", kProtected},
      {"network.proxy.url", kProtected},
      {"network.proxy.credentialId", kProtected},
      {"network.proxy.bypass", kProtected},
      {"network.connectTimeoutSec", kAllowed},
      {"network.readTimeoutSec", kAllowed},
      {"network.tlsHandshakeTimeoutSec", kAllowed},
      {"network.ipMode", kAllowed},
      {"network.dns", kProtected},
      {"network.perHostRequestsPerSec", kAllowed},
      {"network.metered.mode", kAllowed},
      {"network.metered.maxConnections", kAllowed},
      {"network.metered.speedLimit", kAllowed},
      {"network.metered.pauseQueues", kAllowed},
      {"network.connectivityCheckUrl", kProtected},
      {"network.customCaFile", kProtected},
      {"network.slowServerBps", kAllowed},
      {"network.enableHttp2", kAllowed},
      // organize: categories and rules pass, their new folders and program actions do not (those
      // checks have tests of their own); the trash and the temporary-folder cleanup keep data.
      {"organize.categories", kAllowed},
      {"organize.byCategory", kAllowed},
      {"organize.byDomain", kAllowed},
      {"organize.byDate", kAllowed},
      {"organize.renameTemplate", kAllowed},
      {"organize.rules", kAllowed},
      {"organize.fixIncoherentNames", kAllowed},
      {"organize.hashDedupe", kAllowed},
      {"organize.trash", kProtected},
      {"organize.cleanupTempAfterDays", kProtected},
      // automation: speeds and quotas, but nothing that runs programs, powers off or acts alone.
      {"automation.schedules", kProtected},
      {"automation.offPeak.enabled", kAllowed},
      {"automation.offPeak.start", kAllowed},
      {"automation.offPeak.end", kAllowed},
      {"automation.offPeak.days", kAllowed},
      {"automation.offPeak.queueIds", kAllowed},
      {"automation.quotas.dailyLimitBytes", kAllowed},
      {"automation.quotas.monthlyLimitBytes", kAllowed},
      {"automation.quotas.action", kAllowed},
      {"automation.quotas.limitSpeed", kAllowed},
      {"automation.folderWatch", kProtected},
      {"automation.allowedCommands", kProtected},
      {"automation.power", kProtected},
      {"automation.autoResumeOnNetwork", kAllowed},
      {"automation.resumeOnStartup", kAllowed},
      // security: every safeguard, except the length of file names.
      {"security.avScan", kProtected},
      {"security.markOfTheWeb", kProtected},
      {"security.warnExecutables", kProtected},
      {"security.allowedSchemes", kProtected},
      {"security.requireHttpsForCredentials", kProtected},
      {"security.maxFilenameLength", kAllowed},
      {"privacy", kProtected},
      // media: preferences of format and quality, but not the tools, their updates, the browser's
      // cookies or the file names that pages fill in.
      {"media.ytDlpPath", kProtected},
      {"media.ffmpegPath", kProtected},
      {"media.defaultEngine", kAllowed},
      {"media.preferredMaxHeight", kAllowed},
      {"media.preferredContainer", kAllowed},
      {"media.preferredVideoCodec", kAllowed},
      {"media.audioFormat", kAllowed},
      {"media.audioQuality", kAllowed},
      {"media.subtitleLanguages", kAllowed},
      {"media.embedSubtitles", kAllowed},
      {"media.embedMetadata", kAllowed},
      {"media.embedThumbnail", kAllowed},
      {"media.embedChapters", kAllowed},
      {"media.filenameTemplate", kProtected},
      {"media.concurrentFragments", kAllowed},
      {"media.autoUpdateYtDlp", kProtected},
      {"media.cookiesFromBrowser", kProtected},
      {"media.cookiesPolicy", kAllowed},
      // torrent: seeding and peers, but not the ports, mappings and discovery it opens.
      {"torrent.enabled", kProtected},
      {"torrent.listenPort", kProtected},
      {"torrent.dht", kProtected},
      {"torrent.pex", kProtected},
      {"torrent.upnp", kProtected},
      {"torrent.encryption", kAllowed},
      {"torrent.maxPeers", kAllowed},
      {"torrent.maxActiveSeeds", kAllowed},
      {"torrent.seedRatio", kAllowed},
      {"torrent.seedTimeMinutes", kAllowed},
      {"torrent.uploadLimit", kAllowed},
      {"browser.interceptEnabled", kAllowed},
      {"browser.minSize", kAllowed},
      {"browser.fileTypes", kAllowed},
      {"browser.excludedSites", kAllowed},
      {"browser.mediaDetection", kAllowed},
      {"browser.sendCookies", kAllowed},
      {"browser.skipWithAltKey", kAllowed},
      // api: the listeners themselves; the password hash and the certificate's fingerprint are
      // the daemon's own.
      {"api.port", kProtected},
      {"api.remote.enabled", kProtected},
      {"api.remote.bindAddress", kProtected},
      {"api.remote.port", kProtected},
      {"api.remote.passwordHash", kKept},
      {"api.remote.sessionTtlHours", kProtected},
      {"api.remote.certFingerprint", kKept},
      // assistant: its model, but not the service, its credential and what is sent there.
      {"assistant.enabled", kAllowed},
      {"assistant.provider", kProtected},
      {"assistant.endpoint", kProtected},
      {"assistant.model", kAllowed},
      {"assistant.credentialId", kProtected},
      {"assistant.consent", kProtected},
      {"assistant.sendUrls", kProtected},
      // updates: what the daemon installs of itself; the time of the last check is only a time.
      {"updates.autoCheck", kProtected},
      {"updates.channel", kProtected},
      {"updates.feedUrl", kProtected},
      {"updates.lastCheck", kAllowed},
      {"plugins", kProtected},
      {"ui", kAllowed},
  };
  return verdicts;
}

struct Member {
  std::string key;
  const TypeDesc* type;
};

// The members below records, depth first; lists, maps and values end a key.
void Members(const TypeDesc& type, const std::string& prefix, std::vector<Member>& out) {
  for (const auto& [name, member] : type.fields) {
    std::string key = prefix.empty() ? name : prefix + "." + name;
    if (member->kind == TypeDesc::Kind::kRecord) {
      Members(*member, key, out);
    } else {
      out.push_back({key, member});
    }
  }
}

// The entry that rules on key: its own, or a protected one of a member above it.
const std::string* VerdictEntry(const std::string& key) {
  const auto& verdicts = RemoteVerdicts();
  if (auto it = verdicts.find(key); it != verdicts.end()) return &it->first;
  for (size_t dot = key.rfind('.'); dot != std::string::npos; dot = key.rfind('.', dot - 1)) {
    auto it = verdicts.find(std::string_view(key).substr(0, dot));
    if (it != verdicts.end() && it->second == Verdict::kProtected) return &it->first;
    if (dot == 0) break;
  }
  return nullptr;
}

core::Json Sample(const TypeDesc& type) {
  switch (type.kind) {
    case TypeDesc::Kind::kBool:
      return true;
    case TypeDesc::Kind::kNumber:
      return 7;
    case TypeDesc::Kind::kString:
      return "x";
    case TypeDesc::Kind::kList:
      return core::Json::array({Sample(*type.elem)});
    case TypeDesc::Kind::kMap:
      return core::Json{{"k", Sample(*type.elem)}};
    case TypeDesc::Kind::kRecord:
      return core::Json::object();
    case TypeDesc::Kind::kAny:
      return "2031-01-02T03:04:05Z";
  }
  return nullptr;
}

// A value of the member's type that differs from the one it holds.
core::Json Changed(const TypeDesc& type, const core::Json* now) {
  switch (type.kind) {
    case TypeDesc::Kind::kBool:
      return !(now != nullptr && now->is_boolean() && now->get<bool>());
    case TypeDesc::Kind::kNumber:
      if (now != nullptr && now->is_number_integer()) return now->get<int64_t>() + 1;
      return now != nullptr && now->is_number() ? now->get<double>() + 0.5 : 1.0;
    case TypeDesc::Kind::kString:
      return (now != nullptr && now->is_string() ? now->get<std::string>() : "") + "x";
    case TypeDesc::Kind::kList: {
      core::Json list = now != nullptr && now->is_array() ? *now : core::Json::array();
      if (type.elem->kind == TypeDesc::Kind::kRecord && !list.empty()) return core::Json::array();
      list.push_back(Sample(*type.elem));
      return list;
    }
    default:
      return Sample(type);
  }
}

const core::Json* At(const core::Json& tree, const std::string& key) {
  const core::Json* at = &tree;
  for (const std::string& part : config::PathKeys(key)) {
    if (!at->is_object() || !at->contains(part)) return nullptr;
    at = &(*at)[part];
  }
  return at;
}

core::Json PatchOf(const std::string& key, core::Json value) {
  std::vector<std::string> parts = config::PathKeys(key);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) value = core::Json{{*it, value}};
  return value;
}

// The stored member as the settings file holds it (the hash included), "null" when absent.
std::string StoredText(const ServerHome& h, const std::string& key) {
  auto tree = config::ToTree(h.home.settings->Get());
  if (!tree) return "<" + tree.error().Message() + ">";
  const JsonValue* at = LookupTree(*tree, key);
  return EmptyJSON(at) ? "empty" : config::DumpJsonTree(*at);
}

TEST(RemoteSettingsRule, EveryMemberOfTheTreeAsTheRuleDecides) {
  ServerHome h;
  RemoteLogin remote(h);
  ASSERT_FALSE(remote.token.empty());

  std::vector<Member> members;
  Members(config::Describe<core::Settings>(), "", members);
  ASSERT_GT(members.size(), 150u);
  for (const Member& m : members) {
    SCOPED_TRACE(m.key);
    const std::string* entry = VerdictEntry(m.key);
    if (entry == nullptr) {
      ADD_FAILURE() << "no verdict of the remote rule for " << m.key;
      continue;
    }
    const Verdict verdict = RemoteVerdicts().at(*entry);
    FetchResult before = h.Call("GET", "/api/v1/settings");
    ASSERT_EQ(before.status, 200) << before.body;
    const core::Json shown = core::Json::parse(before.body);
    const std::string stored = StoredText(h, m.key);
    const core::Json value = Changed(*m.type, At(shown, m.key));

    FetchResult got = remote.Call("PATCH", "/api/v1/settings", PatchOf(m.key, value).dump());
    core::Json answer = core::Json::parse(got.body, nullptr, false);
    if (verdict == Verdict::kProtected) {
      EXPECT_EQ(got.status, 403) << got.body;
      EXPECT_EQ(answer.value("error", ""), "forbidden");
      EXPECT_EQ(answer.value("field", ""), *entry);
      EXPECT_EQ(answer.value("message", ""),
                *entry + " can only be changed from the local machine");
      EXPECT_EQ(StoredText(h, m.key), stored);
      continue;
    }
    if (verdict == Verdict::kKept) {
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(StoredText(h, m.key), stored);
      continue;
    }
    // Allowed: stored, or refused by the settings manager for the value itself, never by the rule.
    if (got.status == 200) {
      EXPECT_NE(StoredText(h, m.key), stored) << "sent " << value.dump();
    } else {
      EXPECT_EQ(got.status, 400) << got.body;
      EXPECT_TRUE(answer.value("field", "").starts_with(m.key)) << got.body;
    }
  }
}

}  // namespace
}  // namespace dovrik::api
