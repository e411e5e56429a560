// Test helpers for code that runs FFmpeg: the real tools from the search path, small media files
// made at test time from FFmpeg's own test sources (nothing is downloaded), and stand-in tools
// (shell scripts) that record their arguments or misbehave on purpose.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "media/ffmpeg/runner.h"
#include "media/internal/proc/command.h"
#include "media/internal/proc/tail.h"
#include "platform/env.h"
#include "platform/process.h"

namespace dovrik::media::ffmpeg::testing {

// The real FFmpeg and ffprobe (scripts/setup installs them); empty paths when absent.
inline Runner RealRunner() {
  std::string path = platform::Getenv("PATH");
  Runner r;
  if (auto p = platform::LookPath("ffmpeg", path)) r.ffmpeg = *p;
  if (auto p = platform::LookPath("ffprobe", path)) r.ffprobe = *p;
  return r;
}

// Runs the real FFmpeg with args after "-hide_banner -loglevel error -y"; the error text on
// failure.
inline std::string Generate(const std::vector<std::string>& args) {
  Runner r = RealRunner();
  if (r.ffmpeg.empty()) return "ffmpeg not found";
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  proc::Process p = proc::Command(core::Context::Background(), r.ffmpeg, all);
  proc::Tail err;
  p.options.err = &err;
  auto exit = p.Run();
  if (!exit.has_value()) return exit.error().Message();
  if (proc::ExitError(*exit)) return "ffmpeg failed: " + err.String();
  return {};
}

// The inputs of a 160x120 test picture at 10 fps and a 440 Hz tone, cut to seconds; encoders and
// the output follow.
inline std::vector<std::string> TestSource(int seconds) {
  return {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
          "sine=frequency=440", "-t", std::to_string(seconds)};
}

// One second of a test picture and a tone, encoded as the codecs give.
inline std::string MakeClip(const std::string& path, const std::vector<std::string>& codecs) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1",
                                   "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
  args.insert(args.end(), codecs.begin(), codecs.end());
  args.push_back(path);
  return Generate(args);
}

inline std::string MakeTS(const std::string& path) {
  return MakeClip(path, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts"});
}
inline std::string MakeMP4(const std::string& path) {
  return MakeClip(path, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}
inline std::string MakeWebM(const std::string& path) {
  return MakeClip(path, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"});
}
// Audio only (AAC in ADTS framing).
inline std::string MakeAAC(const std::string& path) {
  return Generate({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", path});
}
// Picture only.
inline std::string MakeVideoOnly(const std::string& path) {
  return Generate({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1", "-c:v", "libx264",
                   "-pix_fmt", "yuv420p", path});
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Expects the file, read by the real ffprobe, to hold an h264 and an aac stream in this order and
// to last seconds (within 0.1 s).
inline void ExpectH264AndAAC(const Runner& real, const std::string& path, double seconds) {
  auto info = real.Probe(core::Context::Background(), path);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->streams.size(), 2u);
  EXPECT_EQ(info->streams[0].codec_name, "h264");
  EXPECT_EQ(info->streams[1].codec_name, "aac");
  EXPECT_NEAR(std::stod(info->format.duration), seconds, 0.1);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A text subtitle file of one cue.
inline void MakeSrt(const std::string& path, const std::string& text) {
  WriteText(path, "1\n00:00:00,000 --> 00:00:00,900\n" + text + "\n\n");
}

// An executable shell script at path.
inline void WriteScript(const std::string& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A stand-in FFmpeg that writes each argument on a line of argv_file and succeeds.
inline void WriteRecorder(const std::string& path, const std::string& argv_file) {
  WriteScript(path, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv_file + "'\n");
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace dovrik::media::ffmpeg::testing
