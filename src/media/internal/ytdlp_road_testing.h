// Test-only: a stand-in yt-dlp for runs of media tasks, which logs what it was asked and writes
// files into the job's temporary folder as a real one would, an FFmpeg-made HLS stream, and the
// lines the yt-dlp road and its fallback write to the task log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "media/ffmpeg/ffmpeg_testing.h"

namespace dovrik::media::testing::road {

inline constexpr std::string_view kRefusedLine =
    "the site refused the request this time: yt-dlp runs once more in a moment";
inline constexpr std::string_view kFallbackLine =
    "the site refused yt-dlp twice: the stream the page loaded is downloaded instead";
inline constexpr std::string_view kPage = "https://video.example/watch?v=42";
inline constexpr std::string_view kFragment403 =
    "WARNING: [download] Got error: HTTP Error 403: Forbidden. Retrying fragment 3 (1/10)...\n"
    "ERROR: fragment 3 not found, unable to continue";

// A stand-in yt-dlp: it answers --version, appends "<mode> <arguments>" to <log>/runs (mode
// "inspect" for -J, else "download"), its process ids to <log>/pids, counts its runs per mode in
// <log>/n_<mode>, finds the "-P home:" folder and then runs body. out NAME TEXT writes a file
// into that folder and lists it as yt-dlp's own file list would.
inline std::string RoadYtDlp(const std::string& log, const std::string& body) {
  return "#!/bin/sh\n"
         "case \"$*\" in *--version*) echo 2025.11.20; exit 0 ;; esac\n"
         "log='" + log + "'\n"
         "echo $$ >> \"$log/pids\"\n"
         "input=$(cat)\n"
         "home=''; prev=''\n"
         "for a in \"$@\"; do\n"
         "  if [ \"$prev\" = -P ]; then case \"$a\" in home:*) home=\"${a#home:}\";; esac; fi\n"
         "  prev=\"$a\"\n"
         "done\n"
         "mode=download; case \" $* \" in *' -J '*) mode=inspect ;; esac\n"
         "n=$(( $(cat \"$log/n_$mode\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$log/n_$mode\"\n"
         "printf '%s %s\\n' \"$mode\" \"$*\" >> \"$log/runs\"\n"
         "out() { printf '%s' \"$2\" > \"$home/$1\"; echo \"$home/$1\" >> "
         "\"$home/dovrik-ytdlp-files.txt\"; }\n" +
         body;
}

// An FFmpeg-made HLS stream of seconds in dir (index.m3u8 and segments of one second); "" or
// the error.
inline std::string MakeHLS(const std::string& dir, int seconds = 3) {
  std::filesystem::create_directories(dir);
  auto args = ffmpeg::testing::TestSource(seconds);
  for (std::string a : {"-c:v", "libx264", "-g", "10", "-c:a", "aac", "-hls_time", "1",
                        "-hls_playlist_type", "vod", "-hls_segment_filename"}) {
    args.push_back(a);
  }
  args.push_back(dir + "/s%03d.ts");
  args.push_back(dir + "/index.m3u8");
  return ffmpeg::testing::Generate(args);
}

// How often the stand-in logging into log ran in mode ("download" or "inspect").
inline int RunsOf(const std::string& log, const std::string& mode) {
  auto lines = ffmpeg::testing::ReadLines(log + "/n_" + mode);
  return lines.empty() ? 0 : std::stoi(lines.back());
}

}  // namespace dovrik::media::testing::road
