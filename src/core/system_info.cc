// The JSON codecs of the records in system_info.h, compiled once for every user.
#include "core/system_info.h"

#include "core/json.h"

// Each record named by DOVRIK_JSON_CODEC in the header has its line here, in the same order. A
// record added there needs one here too, where core/json.h is included and not just json_fwd.h.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::DayStats);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::LogEntry);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::NetworkErrorRecord);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::NetInterface);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::NetworkStatus);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::EngineInfo);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::VerifyResult);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ProtocolAssociations);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::FileTypeAssociations);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::IntegrationState);
