/*
 * Instantiates the JSON codec of each import record, next to json.h's full templates.
 */
#include "core/import_records.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ImportRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ImportItem);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ImportItemError);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ImportResult);
