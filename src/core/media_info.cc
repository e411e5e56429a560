// The JSON codecs of the records in media_info.h, compiled once for every user.
#include "core/media_info.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaFormat);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::SubtitleTrack);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::PlaylistEntry);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::PlaylistInfo);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaSource);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaAttempt);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaInfo);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaHint);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaStream);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TorrentInfo);
