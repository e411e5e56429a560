/*
 * Instantiates the JSON codec for Health, whose fields the header lists.
 */
#include "core/health.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Health);
