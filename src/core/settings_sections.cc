// The JSON codecs of the settings sections, compiled once for every user.
#include "core/settings_api.h"
#include "core/settings_assistant.h"
#include "core/settings_automation.h"
#include "core/settings_bandwidth.h"
#include "core/settings_browser.h"
#include "core/settings_downloads.h"
#include "core/settings_general.h"
#include "core/settings_media.h"
#include "core/settings_network.h"
#include "core/settings_organize.h"
#include "core/settings_plugins.h"
#include "core/settings_privacy.h"
#include "core/settings_security.h"
#include "core/settings_torrent.h"
#include "core/settings_updates.h"

#include "core/json.h"

// The settings headers list their types with DOVRIK_JSON_CODEC, and each of those types has its
// counterpart among the lines below. A new section type needs both lines.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::NotificationSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::GeneralSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RetrySettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::DownloadSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::SpeedRule);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::BandwidthSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ProxySettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::DNSSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MeteredSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::NetworkSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RulePostAction);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RuleMatch);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RuleActions);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Rule);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TrashSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::OrganizeSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Schedule);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::OffPeakSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::QuotaSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::WatchFolder);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::CommandSpec);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::PowerSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::AutomationSettings);
// A default object writes only mode and scanExecutablesOnly, since command and args are empty and
// carry kOmitEmpty.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::AVSettings);
// The avScan field nests the AVSettings object, so this codec builds on the one above.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::SecuritySettings);
// No field here is omitted when empty or zero, so a retention of 0 is still written out.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::PrivacySettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaSettings);
// The comparison is defaulted and covers every member, while Fields is a list kept by hand: a
// member added without a Fields line would compare but not be saved.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TorrentSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::BrowserSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RemoteSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::APISettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::AssistantSettings);
// The feed URL is written even when it equals the default, while an unset last_check leaves no
// key.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::UpdateSettings);
// All three fields are omitted when empty, so a default object becomes {}.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::PluginSettings);
