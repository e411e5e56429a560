// The JSON codecs of the records in settings_media.h, compiled once for every user.
#include "core/settings_media.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TorrentSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::BrowserSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RemoteSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::APISettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::AssistantSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::UpdateSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::PluginSettings);
