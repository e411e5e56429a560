// Fills a daemon's database with a number of tasks for bench/daemon_bench.sh: completed, failed
// and paused downloads (none that would start), their links on a closed loopback port.
//
// Usage: dovrik_bench_daemon_fill <dovrik.db> <count>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/id.h"
#include "core/task.h"
#include "store/store.h"

int main(int argc, char** argv) {
  using namespace dovrik;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dovrik.db> <count>\n", argv[0]);
    return 2;
  }
  // A count of 0, which is also what text without a leading number parses to, saves nothing and
  // still opens and closes the store.
  const int count = std::atoi(argv[2]);
  auto st = store::Store::Open(core::Context::Background(), argv[1], {.logger = core::Logger()});
  if (!st) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], st.error().Message().c_str());
    return 1;
  }
  // Repeating kCompleted sets the mix: of 1,000 tasks, 600 are completed, 200 failed and 200
  // paused. The index i % 5 below must match this array's length.
  const core::Status statuses[] = {core::Status::kCompleted, core::Status::kCompleted,
                                   core::Status::kCompleted, core::Status::kFailed,
                                   core::Status::kPaused};
  const core::Time t0 = core::Time(std::chrono::seconds(1'700'000'000));
  std::vector<core::Task> batch;
  for (int i = 0; i < count; ++i) {
    core::Task t;
    t.id = core::NewID();
    t.kind = core::Kind::kHTTP;
    t.url = fmt::format("http://127.0.0.1:1/files/{}.bin", i);
    t.name = fmt::format("file-{}.bin", i);
    t.dir = "/tmp";
    t.queue_id = "main";
    t.status = statuses[i % 5];
    t.size = 1 << 20;
    // Unfinished tasks stand at half their size, 524,288 of 1,048,576 bytes.
    t.downloaded = t.status == core::Status::kCompleted ? t.size : t.size / 2;
    // One second apart, so creation times are distinct and rise with i.
    t.created_at = t0 + std::chrono::seconds(i);
    t.updated_at = t.created_at;
    if (t.status == core::Status::kCompleted) t.completed_at = t.created_at;
    batch.push_back(std::move(t));
    // Saves full batches of 1,000 and whatever remains at the last task: a count of 2,500 is saved
    // as 1,000, 1,000 and 500.
    if (batch.size() == 1000 || i + 1 == count) {
      if (auto r = (*st)->Tasks().SaveTasks(core::Context::Background(), batch); !r) {
        std::fprintf(stderr, "save: %s\n", r.error().Message().c_str());
        return 1;
      }
      // Without this the next save would repeat the tasks already stored.
      batch.clear();
    }
  }
  return (*st)->Close() ? 0 : 1;
}
