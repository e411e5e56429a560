// The JSON codecs of the records in queues.h, compiled once for every user.
#include "core/queues.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Queue);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::QueuePatch);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Group);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::GroupPatch);
