// The fixture of the store's tests: a store on a fresh file in a temporary folder, with a real
// cipher, a fake clock and a logger that keeps its lines, and small task builders.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "store/store_testing.h"
#include "store/store.h"

namespace dovrik::store::testing {

// A store on a fresh file in a temporary folder, on a fake clock, logging into memory.
struct StoreFixture {
  TempDir dir;
  std::string path = dir / "dovrik.db";
  core::FakeClock clock;
  CapturedLog log;
  std::unique_ptr<Store> s = [this] {
    auto r = Store::Open(
        core::Context::Background(), path,
        {.cipher = std::make_shared<TestCipher>(9), .logger = log.logger, .clock = &clock});
    if (!r) ADD_FAILURE() << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }();
};

// The ids of tasks, in order.
inline std::vector<std::string> IDs(const std::vector<core::Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

}  // namespace dovrik::store::testing
