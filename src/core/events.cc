/*
 * Builds the payload of removal events and runs the codec instantiation macro once for each type
 * the header lists under its codec macro.
 */
#include "core/events.h"

#include "core/json.h"

namespace dovrik::core {

std::shared_ptr<const Json> RemovedData(std::string_view id) {
  // For the id q1 the result is {"id":"q1"}.
  auto data = std::make_shared<Json>(Json::object());
  (*data)["id"] = std::string(id);
  return data;
}

}  // namespace dovrik::core

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Notification);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::FileError);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MetalinkFiles);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Progress);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::SpeedSample);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::GlobalStats);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Event);
