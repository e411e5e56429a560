// The JSON value type, without the cost of the full library header. Record headers include this; code
// that encodes or decodes includes core/json.h.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dovrik::core {

// How a record's member list (its Fields method) marks a member; see core/json.h.
struct FieldOptions {
  bool omit_empty = false;
};
inline constexpr FieldOptions kOmitEmpty{.omit_empty = true};

// Bytes travel as standard padded base64, as Go-era peers expect of byte fields.
using Bytes = std::vector<uint8_t>;

// Objects keep their members in insertion order, so records encode in their documented order.
using Json = nlohmann::ordered_json;
}  // namespace dovrik::core
