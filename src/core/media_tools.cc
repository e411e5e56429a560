/*
 * Instantiates the JSON codecs of the media tool records, whose header includes only the forward
 * declarations.
 */
#include "core/media_tools.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaTool);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaToolsProgress);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaTools);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaToolUpdate);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaToolsInstall);
