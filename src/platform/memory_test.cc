#include "platform/memory.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace dovrik::platform {
namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual int Sides() const = 0;
};
struct Square : Shape {
  int Sides() const override { return 4; }
};

[[gnu::noinline]] std::unique_ptr<Shape> MakeShape() { return std::make_unique<Square>(); }

int written_at_run_time = 1;
std::string built_at_run_time;

// What the program wrote and what the loader relocated stays; only pages that come back from the
// file as they were are let go.
TEST(ReleaseStartupPages, LeavesDataCodeAndLibrariesWorking) {
  written_at_run_time = 42;
  built_at_run_time = fmt::format("{}-{}", "pages", 7);
  std::unique_ptr<Shape> shape = MakeShape();

  ReleaseStartupPages();
  ReleaseStartupPages();  // what the first let go is not needed by the second

  EXPECT_EQ(written_at_run_time, 42);
  EXPECT_EQ(built_at_run_time, "pages-7");
  EXPECT_EQ(shape->Sides(), 4);                    // through the relocated vtable
  EXPECT_EQ(std::to_string(12345), "12345");       // a shared library's code, through the GOT
  EXPECT_THROW(throw std::runtime_error("unwound"), std::runtime_error);  // the unwind tables
  int seen = 0;
  std::thread([&] { seen = MakeShape()->Sides(); }).join();
  EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace dovrik::platform
