// The normalization every settings value undergoes before it is validated and stored: path members
// trimmed, "~" expanded against the home folder and (when absolute) cleaned; extension lists without
// dots and lower-cased; host, site and MIME lists lower-cased; schemes without their colon; the
// per-host bandwidth keys trimmed and lower-cased; a rule's rename dialect dropped when it has no
// template. Used by the settings loader and by every change
// the settings manager commits. Pure functions of their arguments, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/list.h"
#include "core/settings.h"

namespace dovrik::config {

// Normalizes s in place; home may be empty (no tilde expansion then). Sets version to the current one.
void Normalize(core::Settings& s, const std::string& home);

// A path member: trimmed, tilde-expanded, and cleaned when absolute; an empty value stays empty.
std::string NormalizePath(std::string_view path, const std::string& home);

// Each entry trimmed (Unicode white space), stripped of every leading ".", lower-cased (Unicode).
// Entries are never removed, even when they become empty.
void NormExts(core::List<std::string>& list);

// Each entry trimmed and lower-cased (Unicode).
void LowerAll(core::List<std::string>& list);

}  // namespace dovrik::config
