// The member table of a record type, as the settings tree walks it: which kind of JSON value each
// member takes. Describe<T>() builds a type's table on first use (config/tree_codec.h holds the
// template); the settings' table is built in settings_tree.cc, so readers of it include only this.
// Tables are read-only once built; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace dovrik::core {
struct Settings;
}  // namespace dovrik::core

namespace dovrik::config {

// What kind of JSON value a type takes, its element type (lists, maps) and its members (records).
// Times and raw JSON values take any value.
struct TypeDesc {
  enum class Kind { kAny, kBool, kNumber, kString, kList, kMap, kRecord };
  Kind kind = Kind::kAny;
  const TypeDesc* elem = nullptr;
  std::map<std::string, const TypeDesc*, std::less<>> fields;
};

// "boolean", "number", "string", "array", "object", or "value" for a type that takes any.
std::string_view JsonTypeName(const TypeDesc& type);

template <class T>
const TypeDesc& Describe();

}  // namespace dovrik::config

extern template const dovrik::config::TypeDesc& dovrik::config::Describe<dovrik::core::Settings>();
