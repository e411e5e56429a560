/*
 * Instantiates the JSON codec that the header declares for MediaInfoRequest.
 */
#include "core/media_request.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaInfoRequest);
