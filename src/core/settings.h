// The settings tree: every user-adjustable behaviour in one record, the content of settings.json,
// the body of the settings routes and the snapshot every subsystem reads. A setting is named by its
// dotted key, the path of JSON member names from the root ("downloads.retry.maxRetries").
//
// Settings and its sections are plain values; a copy shares nothing. The settings manager hands out
// copies, so nobody changes a tree another thread reads. Each section is in settings_<section>.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json_fwd.h"
#include "core/list.h"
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

namespace dovrik::core {

inline constexpr int64_t kSettingsVersion = 2;

struct Settings {
  int64_t version = kSettingsVersion;
  GeneralSettings general;
  DownloadSettings downloads;
  BandwidthSettings bandwidth;
  NetworkSettings network;
  OrganizeSettings organize;
  AutomationSettings automation;
  SecuritySettings security;
  PrivacySettings privacy;
  MediaSettings media;
  TorrentSettings torrent;
  BrowserSettings browser;
  APISettings api;
  AssistantSettings assistant;
  UpdateSettings updates;
  PluginSettings plugins;
  // Free members of the user interfaces, kept exactly as sent and never validated.
  std::map<std::string, RawJson> ui;

  friend bool operator==(const Settings&, const Settings&) = default;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("general", general);
    v("downloads", downloads);
    v("bandwidth", bandwidth);
    v("network", network);
    v("organize", organize);
    v("automation", automation);
    v("security", security);
    v("privacy", privacy);
    v("media", media);
    v("torrent", torrent);
    v("browser", browser);
    v("api", api);
    v("assistant", assistant);
    v("updates", updates);
    v("plugins", plugins);
    v("ui", ui, kOmitEmpty);
  }
};

// The complete default tree with downloads.defaultDir set to default_dir unchanged (it may be
// empty). Every call builds new lists. Safe from any thread.
Settings DefaultSettings(std::string_view default_dir);

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::Settings);
