// File operations on whole tasks, carried out by the engine: the duplicate list, moving the files
// of many tasks, renaming a task's file. Their requests and answers as the API carries them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json_fwd.h"

namespace dovrik::organize {

inline constexpr size_t kMaxMoveTasks = 1000;

struct MoveRequest {
  std::vector<std::string> task_ids;
  std::string dir;

  template <class V>
  void Fields(V& v) {
    v("taskIds", task_ids);
    v("dir", dir);
  }
};

struct MoveResult {
  int64_t moved = 0;
  std::map<std::string, std::string> failed;  // task id to its localized message

  template <class V>
  void Fields(V& v) {
    v("moved", moved);
    v("failed", failed);
  }
};

struct RenameRequest {
  std::string task_id;
  std::string name;

  template <class V>
  void Fields(V& v) {
    v("taskId", task_id);
    v("name", name);
  }
};

struct SecureDeleteRequest {
  std::string task_id;

  template <class V>
  void Fields(V& v) {
    v("taskId", task_id);
  }
};

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC(dovrik::organize::MoveRequest);
DOVRIK_JSON_CODEC(dovrik::organize::MoveResult);
DOVRIK_JSON_CODEC(dovrik::organize::RenameRequest);
DOVRIK_JSON_CODEC(dovrik::organize::SecureDeleteRequest);
