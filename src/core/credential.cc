// The JSON codecs of the records in credential.h, compiled once for every user.
#include "core/credential.h"

#include "core/json.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Credential);
