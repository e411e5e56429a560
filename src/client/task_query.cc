/*
 * Turns a task filter into request parameters by passing its members through small writers for
 * text, flags, numbers and times, which drop unset values. Lists are first folded into one
 * comma-separated string, so an empty list falls out by the same rule as empty text. A filter with
 * ids is refused before anything is built.
 */
#include "client/task_query.h"

#include "core/enum_names.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::client {

namespace {

template <class E>
std::string JoinNames(const std::vector<E>& values) {
  std::string out;
  for (const auto& value : values) {
    if (!out.empty()) out += ',';
    out += core::ToString(value);
  }
  return out;
}

}  // namespace

core::Result<Query> TaskQuery(const core::TaskFilter& filter) {
  if (!filter.ids.empty()) {
    return core::Fail(core::InvalidError("ids", "cannot be used to list tasks; use a bulk action"));
  }
  Query query;
  auto text = [&](const char* name, const std::string& value) {
    if (!value.empty()) query[name] = {value};
  };
  // Tests the optional, not the bool inside: an explicit false is sent as "false".
  auto flag = [&](const char* name, const std::optional<bool>& value) {
    if (value) query[name] = {*value ? "true" : "false"};
  };
  // Zero and negative values count as unset, so an offset of 0 sends nothing.
  auto number = [&](const char* name, int64_t value) {
    if (value > 0) query[name] = {std::to_string(value)};
  };
  auto time = [&](const char* name, const std::optional<core::Time>& value) {
    if (value) query[name] = {core::FormatRFC3339(*value)};
  };
  text("status", JoinNames(filter.statuses));
  text("kind", JoinNames(filter.kinds));
  text("queue", filter.queue_id);
  text("group", filter.group_id);
  text("category", filter.category);
  text("q", filter.query);
  text("domain", filter.domain);
  text("source", filter.source);
  text("sort", filter.sort);
  text("order", filter.order);
  std::string exts;
  for (const auto& raw : filter.exts) {
    std::string_view ext = core::TrimSpace(raw);
    // " .MP4" gives "mp4", "..gz" gives ".gz", and a lone "." adds nothing, not even a comma.
    if (ext.starts_with('.')) ext.remove_prefix(1);
    if (ext.empty()) continue;
    if (!exts.empty()) exts += ',';
    exts += core::AsciiLower(ext);
  }
  text("ext", exts);
  flag("favorite", filter.favorite);
  flag("hasError", filter.has_error);
  // Written directly because flag would drop the unset case.
  query["archived"] = {filter.archived ? (*filter.archived ? "true" : "false") : "all"};
  number("minSize", filter.min_size);
  number("maxSize", filter.max_size);
  number("offset", filter.offset);
  number("limit", filter.limit);
  time("since", filter.since);
  time("until", filter.until);
  return query;
}

}  // namespace dovrik::client
