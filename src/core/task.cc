/*
 * Answers questions about tasks from their fields, copies them, and instantiates the JSON codecs
 * of the task records. Apart from NewTaskID, the functions only read what they are given and take
 * no lock, so a live task must not change while they run. EffectiveCollision settles a policy from
 * the task, then the setting, then fixed rules.
 */
#include "core/task.h"

#include "core/json.h"

#include <algorithm>

#include "core/id.h"
#include "core/meta_keys.h"

namespace dovrik::core {

TaskID NewTaskID() { return NewID(); }

bool IsTerminal(Status s) { return s == Status::kCompleted || s == Status::kFailed; }

bool IsRunning(Status s) {
  return s == Status::kActive || s == Status::kProcessing || s == Status::kSeeding;
}

int Weight(Priority p) {
  switch (p) {
    case 0: return 1;
    case 2: return 4;
    case 3: return 8;
    default: return 2;
  }
}

bool IsEmpty(const TaskSecrets* secrets) {
  return secrets == nullptr ||
         (secrets->cookies.empty() && secrets->headers.empty() && secrets->url_passwords.empty());
}

bool Task::AwaitsConfirmation() const {
  return status == Status::kPaused && std::ranges::find(tags, "confirm") != tags.end();
}

double Task::Progress() const {
  // Testing size > 0 keeps both the unknown size -1 and a size of 0 away from the division.
  if (size > 0) return std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(size));
  return status == Status::kCompleted ? 1.0 : -1.0;
}

Task Task::Clone() const {
  Task copy = *this;  // values are copied; the shared records get fresh copies below
  // The plain copy above shares the pointers; without a new record here, a write through the clone
  // would reach the original.
  if (secrets) copy.secrets = std::make_shared<TaskSecrets>(*secrets);
  if (error) copy.error = std::make_shared<TaskError>(*error);
  if (torrent) copy.torrent = std::make_shared<TorrentStatus>(*torrent);
  return copy;
}

CollisionPolicy EffectiveCollision(const Task& task, std::string_view setting) {
  CollisionPolicy policy = task.options.collision;
  if (policy == CollisionPolicy::kNone) {
    policy = ParseEnum<CollisionPolicy>(setting).value_or(CollisionPolicy::kRename);
  }
  // kNone is itself named by the empty text, so an empty setting can parse to it and get past
  // value_or.
  if (policy == CollisionPolicy::kNone) policy = CollisionPolicy::kRename;
  // Comes last so that an overwrite from the setting is caught as well as the task's own.
  if (policy == CollisionPolicy::kOverwrite &&
      (task.meta.contains(meta::kRemoteCaller) || task.meta.contains(meta::kRemoteNamed))) {
    policy = CollisionPolicy::kRename;
  }
  return policy;
}

}  // namespace dovrik::core

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Checksum);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::PostAction);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::MediaOptions);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TorrentOptions);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TaskOptions);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TaskSecrets);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TaskFile);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Segment);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TorrentStatus);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Task);
