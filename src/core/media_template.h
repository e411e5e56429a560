// Where a media file name template (yt-dlp's output template, media.filenameTemplate) may lead:
// its components ("/" and "\" separate them) name folders below the task's folder, so it must
// neither begin at a root nor climb out. The settings' validator and the yt-dlp runner share
// these checks. Pure functions, safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace dovrik::core {

// The template's components in order, split at every "/" and "\" (empty ones kept).
std::vector<std::string_view> MediaTemplateComponents(std::string_view tmpl);

// Whether the trimmed template begins with "/", "\" or "~", or has ":" as its second byte (a
// drive).
bool MediaTemplateIsAbsolute(std::string_view tmpl);

// Whether a component of the template is ".." once trimmed of white space.
bool MediaTemplateClimbs(std::string_view tmpl);

}  // namespace dovrik::core
