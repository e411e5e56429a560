// A fixed history for the insights report at its full inputs: 2,000 completed tasks and 1,000
// network errors with duplicates, slow servers, sites saved into their own folders, files piling up
// in the default folder, and every error class the recommendations count. The same rows every
// time; only their order changes with reversed. Only tests and benchmarks include this file.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/settings.h"
#include "core/system_info.h"
#include "core/task.h"

namespace dovrik::assistant::testing {

inline constexpr const char* kHistoryDefaultDir = "/srv/dl";

// The settings the history is read with: the defaults over kHistoryDefaultDir, with sorting into
// category folders and hash deduplication off, so that their recommendations show.
inline core::Settings HistorySettings() {
  core::Settings s = core::DefaultSettings(kHistoryDefaultDir);
  s.organize.by_category = false;
  s.organize.hash_dedupe = false;
  s.downloads.adaptive_connections = false;
  s.downloads.default_connections = 4;
  s.downloads.stall_timeout_sec = 30;
  return s;
}

inline std::vector<core::Task> HistoryTasks(bool reversed = false) {
  static constexpr const char* kSites[] = {"videos.example.com", "cdn.files.example.org",
                                           "mirror.example.net", "www.books.example.fr",
                                           "192.0.2.10",         "archive.example.co.uk"};
  static constexpr const char* kNames[] = {"clip.mp4",  "song.mp3",   "paper.pdf", "setup.exe",
                                           "photo.jpg", "src.tar.gz", "book.epub", "notes"};
  const core::Time epoch{std::chrono::seconds(1'780'000'000)};
  std::vector<core::Task> tasks;
  tasks.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    core::Task t;
    t.id = fmt::format("t{:05}", i);
    t.kind = core::Kind::kHTTP;
    const char* site = kSites[i % 6];
    const char* name = kNames[(i / 6) % 8];
    t.url = fmt::format("https://{}/files/{}/{}", site, i, name);
    t.name = name;
    // Site 0 goes into its own folder; the rest mostly lands in the default one; a few choices
    // were the organizer's and are not learned from.
    if (i % 6 == 0) {
      t.dir = "/srv/media/Clips";
    } else if (i % 10 == 3) {
      t.dir = "/srv/dl/Books";
    } else {
      t.dir = kHistoryDefaultDir;
    }
    if (i % 17 == 0) t.meta["dirSource"] = "organize";
    t.path = t.dir + "/" + t.name;
    t.size = 1000 + (i % 250) * 4096;
    t.downloaded = t.size;
    t.status = core::Status::kCompleted;
    t.queue_id = "main";
    // Duplicates: 60 hashes shared by 2 to 4 tasks, some with letter-case differences.
    if (i % 9 == 0) {
      t.sha256 = fmt::format("{:064x}", (i / 9) % 60);
      if (i % 2 == 0) std::transform(t.sha256.begin(), t.sha256.end(), t.sha256.begin(), ::toupper);
    }
    if (i % 40 == 7) t.warnings = {"slow_server"};
    t.created_at = epoch + std::chrono::seconds(i * 60);
    t.updated_at = t.created_at + std::chrono::seconds(30);
    t.completed_at = t.created_at + std::chrono::seconds(30 + (i * 7919) % 100'000);
    tasks.push_back(std::move(t));
  }
  if (reversed) std::reverse(tasks.begin(), tasks.end());
  return tasks;
}

inline std::vector<core::NetworkErrorRecord> HistoryErrors(bool reversed = false) {
  using core::ErrorKind;
  struct Kind {
    ErrorKind kind;
    int64_t code;
    const char* message;
  };
  static constexpr Kind kKinds[] = {
      {ErrorKind::kRateLimited, 429, "too many requests"},
      {ErrorKind::kTimeout, 0, "transfer stalled for 30s"},
      {ErrorKind::kTimeout, 0, "read timed out"},
      {ErrorKind::kDNS, 0, "no such host"},
      {ErrorKind::kTLS, 0, "certificate expired"},
      {ErrorKind::kProxy, 0, "proxy refused"},
      {ErrorKind::kServerError, 503, "unavailable"},
      {ErrorKind::kNetwork, 0, "connection reset"},
      {ErrorKind::kCanceled, 0, "canceled"},
      {ErrorKind::kNotFound, 404, "gone"},
  };
  static constexpr const char* kHosts[] = {"api.example.com:443", "dl.example.org",
                                           "[2001:db8::5]:8080",  "slow.example.net",
                                           "www.example.fr",      "localhost"};
  const core::Time epoch{std::chrono::seconds(1'790'000'000)};
  std::vector<core::NetworkErrorRecord> out;
  out.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    const Kind& k = kKinds[(i * 7) % 10];
    out.push_back({.time = epoch + std::chrono::milliseconds(i * 1500),
                   .task_id = fmt::format("t{:05}", i),
                   .host = kHosts[(i * 5) % 6],
                   .kind = k.kind,
                   .code = k.code,
                   .message = k.message});
  }
  if (reversed) std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace dovrik::assistant::testing
