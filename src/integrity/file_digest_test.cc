/*
 * Runs file hashing end to end against real files in a temporary folder. Each test writes its own
 * input through the fixture, calls FileDigests or HashFile, and compares either the digests or the
 * kind and text of the task error found in the result. The multi-hasher serves as the reference
 * where no digest is written down. Failures are covered for the file, the algorithm name, the
 * context and the sink.
 */
#include "integrity/file_digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "integrity/hasher.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::integrity {
namespace {

class FileDigestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Write(const std::string& name, const std::string& data) {
    return tmp_.Write(name, data);
  }
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its value from tmp_.
  platform::ScopedTempDir tmp_{"dovrik-integrity"};
  std::string dir_ = tmp_.Path();
};

TEST_F(FileDigestTest, DefaultIsSha256) {
  auto got = FileDigests(core::Context::Background(), Write("a.bin", "abc"), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            (std::map<std::string, std::string>{
                {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));
}

TEST_F(FileDigestTest, SeveralAlgorithmsAcrossBufferBoundaries) {
  // Three buffers and a bit, so the running state crosses reads.
  std::string data(3 * (1 << 20) + 5, 'x');
  // Changes one byte in every 4097 to the low byte of its index (4097 gives 1, 8194 gives 2). The
  // marks fall at different places in each 1 MiB stretch, so a buffer that was repeated, skipped
  // or swapped would change the digests.
  for (size_t i = 0; i < data.size(); i += 4097) data[i] = static_cast<char>(i);
  auto got = FileDigests(core::Context::Background(), Write("big.bin", data), {"md5", "crc32c"});
  ASSERT_TRUE(got);
  // The reference takes the whole string in a single Write, so it has no buffer boundaries of its
  // own.
  auto m = NewMultiHasher({"md5", "crc32c"});
  ASSERT_TRUE(m->Write(data));
  EXPECT_EQ(*got, m->Sums());
}

TEST_F(FileDigestTest, Errors) {
  std::string unreadable = Write("secret.bin", "x");
  ::chmod(unreadable.c_str(), 0);
  // Permission bits do not stop the superuser, so the mode 0 file would be readable and its row
  // could not fail as expected.
  bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    std::string path;
    std::vector<std::string> algos;
    core::ErrorKind kind;
    std::string message;
  } rows[] = {
      {"missing", dir_ + "/nope.bin", {}, core::ErrorKind::kIO, "file not found: nope.bin"},
      {"unsupported",
       Write("a.bin", "a"),
       {"sha3-256"},
       core::ErrorKind::kUnsupported,
       "integrity: unsupported hash algorithm \"sha3-256\""},
      {"folder", dir_, {}, core::ErrorKind::kIO, "read " + dir_ + ": is a directory"},
      {"permission",
       unreadable,
       {},
       core::ErrorKind::kPermission,
       "permission denied reading secret.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (root && row.kind == core::ErrorKind::kPermission) continue;  // root reads anything
    auto got = FileDigests(core::Context::Background(), row.path, row.algos);
    ASSERT_FALSE(got);
    auto te = core::As<core::TaskError>(got.error());
    // Stops before the dereferences below when the error carries no task error.
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->op, "verify");
    EXPECT_EQ(te->message, row.message);
  }
}

TEST_F(FileDigestTest, CanceledAndSinkFailure) {
  std::string path = Write("a.bin", "abc");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Canceling before the call makes the outcome independent of timing. The sink accepts
  // everything, so only the context can be the cause of the failure.
  cancel();
  auto got = HashFile(ctx, path, [](std::string_view) -> core::Result<void> { return {}; });
  ASSERT_FALSE(got);
  EXPECT_EQ(core::As<core::TaskError>(got.error())->kind, core::ErrorKind::kCanceled);
  EXPECT_EQ(core::As<core::TaskError>(got.error())->message, "hashing canceled");
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled));

  auto sink =
      HashFile(core::Context::Background(), path, [](std::string_view) -> core::Result<void> {
        return core::Fail(core::Error::New("sink is full"));
      });
  ASSERT_FALSE(sink);
  EXPECT_EQ(core::As<core::TaskError>(sink.error())->kind, core::ErrorKind::kInternal);
  EXPECT_EQ(core::As<core::TaskError>(sink.error())->message, "sink is full");
}

}  // namespace
}  // namespace dovrik::integrity
