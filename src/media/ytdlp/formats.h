// A media task's options in yt-dlp's own vocabulary: the format selector ("-f"), the sort order
// ("--format-sort"), the subtitle languages ("--sub-langs") and the output template ("-o").
// Every value reaches yt-dlp verbatim, so each must first match a narrow pattern; refusals are
// validation errors on the option's field (templates: unsafe_path task errors). Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace dovrik::media::ytdlp {

inline constexpr std::string_view kDefaultTemplate = "%(title)s [%(id)s].%(ext)s";

// The template trimmed and checked (at most 512 bytes, no control characters, no output-type
// prefix, relative, no component ".."), with ".%(ext)s" appended when it names no extension; the
// default for an empty one. Its components ("/" and "\\" separate them) name folders below the
// task's folder. Error: unsafe_path "invalid media file name template: <reason>".
[[nodiscard]] core::Result<std::string> ValidateTemplate(std::string_view tmpl);

// Each path component of the template with its weighted fields limited in bytes ("%(title).111B")
// so that the file names stay within max bytes (1-255; anything else means 255).
std::string BoundTemplate(std::string_view tmpl, int max);
// One component of BoundTemplate.
std::string BoundComponent(std::string_view component, int limit);

// The byte that begins each folder yt-dlp makes for a template: a page's field then cannot make
// a folder "." or "..", since none is only what the fields filled in, and no field's value holds
// it (yt-dlp drops control characters from them, and ValidateTemplate refuses them in templates).
// The runner takes it off again with the folder's name made safe by our own rules.
inline constexpr char kFolderMark = '\x01';

// tmpl with each folder component (all but the last) begun with kFolderMark, empty components
// left out and the separators written "/"; a template without folders unchanged.
std::string MarkFolders(std::string_view tmpl);

// Filters of yt-dlp's format syntax for a codec or language option; empty for an empty option.
[[nodiscard]] core::Result<std::string> VideoCodecFilter(std::string_view codec);
[[nodiscard]] core::Result<std::string> AudioCodecFilter(std::string_view codec);
[[nodiscard]] core::Result<std::string> LangFilter(std::string_view lang);

// A filter leaving out the formats with these ids (at most 64, each 1-256 bytes of UTF-8 without
// control characters).
[[nodiscard]] core::Result<std::string> ExcludeFilter(const std::vector<std::string>& ids);

// The selector for the options: the explicit format id, or alternatives from the best match down
// to any format, each narrowed by the exclusion filter. Without FFmpeg no alternative merges two
// formats, and an explicit merge is a tool_missing error.
[[nodiscard]] core::Result<std::string> FormatSelector(bool have_ffmpeg, std::string_view exclude,
                                                       const core::MediaOptions& options);

// "lang,quality,res,fps,vcodec:h264", or empty when the options choose the format themselves.
std::string FormatSort(const core::MediaOptions& options);

// The subtitle languages as yt-dlp patterns ("en.*,pt-BR.*"), "all,-live_chat" when one is "all".
[[nodiscard]] core::Result<std::string> SubLangs(const std::vector<std::string>& langs);

}  // namespace dovrik::media::ytdlp
