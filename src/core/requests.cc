#include "core/requests.h"

#include "core/timefmt.h"

namespace dovrik::core {

Error CheckItemCount(const BatchAddRequest& request) {
  if (request.items.empty()) return Invalid("items", "at least one item is required");
  if (request.items.size() > kMaxBatchItems) {
    return Invalid("items", "at most {} items per batch", kMaxBatchItems);
  }
  return {};
}

Result<std::optional<Time>> ParseScheduledAt(std::string_view text) {
  if (text.empty()) return std::optional<Time>();
  auto at = ParseRFC3339(text);
  if (!at) return Fail(Invalid("scheduledAt", "{}", at.error().Message()));
  return std::optional<Time>(*at);
}

}  // namespace dovrik::core
