// The JSON codecs of the records in records.h, compiled once for every user.
#include "store/records.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::store::TrashItem);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::store::DuplicateSet);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::store::DataCounts);
