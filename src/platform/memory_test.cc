#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>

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
// Read-only data the file holds (no relocation): a page of it is copied below, as a debugger's
// breakpoint copies a page of code.
alignas(16384) const char kFilePage[16384] = "as in the file";

// What the program wrote and what the loader relocated stays; only pages that come back from the
// file as they were are let go.
TEST(ReleaseCodePages, LeavesDataCodeAndLibrariesWorking) {
  written_at_run_time = 42;
  built_at_run_time = fmt::format("{}-{}", "pages", 7);
  std::unique_ptr<Shape> shape = MakeShape();

  ReleaseCodePages();
  ReleaseCodePages();  // what the first let go is not needed by the second

  EXPECT_EQ(written_at_run_time, 42);
  EXPECT_EQ(built_at_run_time, "pages-7");
  EXPECT_EQ(shape->Sides(), 4);               // through the relocated vtable
  EXPECT_EQ(std::to_string(12345), "12345");  // a shared library's code, through the GOT
  EXPECT_THROW(throw std::runtime_error("unwound"), std::runtime_error);  // the unwind tables
  int seen = 0;
  std::thread([&] { seen = MakeShape()->Sides(); }).join();
  EXPECT_EQ(seen, 4);
}

TEST(ReleaseCodePages, KeepsAPageTheProcessChangedInReadOnlyData) {
  const auto page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto* page = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(kFilePage) & ~(page_size - 1));
  ASSERT_EQ(::mprotect(page, page_size, PROT_READ | PROT_WRITE), 0);
  volatile char* text = const_cast<char*>(kFilePage);
  text[0] = 'A';
  ASSERT_EQ(::mprotect(page, page_size, PROT_READ), 0);

  ReleaseCodePages();

  EXPECT_EQ(text[0], 'A');
  EXPECT_EQ(text[1], 's');
}

}  // namespace
}  // namespace dovrik::platform
