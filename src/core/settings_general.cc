// The JSON codecs of the records in settings_general.h, compiled once for every user.
#include "core/settings_general.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::NotificationSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::GeneralSettings);
// From here on the records come from settings_downloads.h, settings_bandwidth.h and
// settings_network.h. A nested record such as RetrySettings has its own line besides that of
// DownloadSettings, which contains it.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RetrySettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::DownloadSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::SpeedRule);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::BandwidthSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ProxySettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::DNSSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MeteredSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::NetworkSettings);
