// Duplicate outputs of a yt-dlp run: some pages hand yt-dlp the same video twice (two formats that
// turn out to be one file). DropCopies keeps the first of every set of identical main files and
// deletes the others with the side files (subtitles, thumbnails) that belong to them only. Files
// are hashed only when another main file has exactly the same size.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/ytdlp/runner.h"

namespace dovrik::media {

// The content digest of a file; fails with the context's error once it ended.
using FileDigest =
    std::function<core::Result<std::string>(const core::Context& ctx, const std::string& path)>;

// Removes from output.main every regular file equal (size and digest) to an earlier kept one,
// deletes it, and deletes the side files of the removed files (SideOfAny). Hashing stops once ctx
// is cancelled: the files not compared by then stay. A file that cannot be deleted stays listed.
// Returns the number of main files removed.
int DropCopies(const core::Context& ctx, ytdlp::Output& output, const FileDigest& digest);

// Whether side belongs to a removed file: it lies in the removed file's folder and its name begins
// with that file's name without extension and a dot, and no kept main file of that folder claims
// it with a stem as long or longer (Talk.f137.en.vtt stays with a kept Talk.f137.mp4 when the copy
// Talk.mp4 goes).
bool SideOfAny(const std::string& side, const std::vector<std::string>& removed,
               const std::vector<std::string>& kept);

}  // namespace dovrik::media
