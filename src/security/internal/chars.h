// Character classes shared by the file-name, URL and content rules of the package: UTF-8 decoding
// that reports invalid bytes, the invisible characters and the bidirectional controls. Pure, any
// thread.
#pragma once

#include <string_view>

#include "core/text.h"

namespace dovrik::security::internal {

using core::DecodeRune;

// The characters Windows refuses in file names.
inline constexpr std::string_view kWindowsReserved = "<>:\"/\\|?*";

// Characters that display as nothing or reorder text: C0 and C1 controls, delete, the Arabic letter
// mark, the Mongolian vowel separator, zero-width characters, directional marks, embeddings,
// overrides and isolates, the line and paragraph separators, the word joiner and the byte-order
// mark. The names of queues, groups, tags and categories drop the same ones.
inline bool IsInvisible(char32_t c) { return core::IsInvisibleRune(c); }

// The bidirectional controls that can reverse how a name is displayed.
using core::IsBidiControl;

// Unicode white space (the White_Space property).
bool IsUnicodeSpace(char32_t c);

}  // namespace dovrik::security::internal
