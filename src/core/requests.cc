/*
 * Checks values that requests carry and instantiates the JSON codecs of the request records. The
 * checks change nothing: each reports a bad value as a validation error naming its field, and the
 * caller decides when to run it.
 */
#include "core/requests.h"

#include <algorithm>

#include "core/json.h"
#include "core/timefmt.h"

namespace dovrik::core {

// The comparison is exact, so "host" is not found where "Host" is; put the name in canonical form
// first.
bool IsRefusedHeader(std::string_view canonical) {
  return std::find(kRefusedHeaders.begin(), kRefusedHeaders.end(), canonical) !=
         kRefusedHeaders.end();
}

Result<void> CheckPriority(std::string field, std::optional<int64_t> priority) {
  if (!priority || (*priority >= kMinPriority && *priority <= kMaxPriority)) return {};
  return Fail(
      InvalidError(std::move(field), "must be between {} and {}", kMinPriority, kMaxPriority));
}

Result<void> CheckItemCount(const BatchAddRequest& request) {
  if (request.items.empty()) return Fail(InvalidError("items", "at least one item is required"));
  // Exactly 10,000 items still pass; 10,001 are refused.
  if (request.items.size() > kMaxBatchItems) {
    return Fail(InvalidError("items", "at most {} items per batch", kMaxBatchItems));
  }
  return {};
}

// The Result tells whether the text was valid, the optional inside it whether a time is set.
// Success without a time is therefore not an error.
Result<std::optional<Time>> ParseScheduledAt(std::string_view text) {
  if (text.empty()) return std::optional<Time>();
  auto at = ParseRFC3339(text);
  // The parser's message goes in as an argument, not as the format, so braces in it stay plain
  // text.
  if (!at) return Fail(InvalidError("scheduledAt", "{}", at.error().Message()));
  return std::optional<Time>(*at);
}

}  // namespace dovrik::core

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::AddRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::BatchAddRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::SkippedItem);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ItemError);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::BatchAddResult);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TaskPatch);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TaskFilter);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TaskPage);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RemoveOptions);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::BulkActionRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::BulkActionResult);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::FileSelection);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ProbeRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::ProbeResult);
