#include "core/events.h"

#include "core/json.h"

namespace dovrik::core {

std::shared_ptr<const Json> RemovedData(std::string_view id) {
  auto data = std::make_shared<Json>(Json::object());
  (*data)["id"] = std::string(id);
  return data;
}

}  // namespace dovrik::core
