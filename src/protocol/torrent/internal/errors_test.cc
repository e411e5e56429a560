/*
 * Checks the error classifiers row by row and the fields NewErr fills in. One set of sample errors
 * feeds two tables, one for layout failures and one for storage failures, so the same error can be
 * seen to get a different kind from each. Null input and errors that are already task errors are
 * checked apart from the tables.
 */
#include "protocol/torrent/internal/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/classify.h"
#include "platform/sys_error.h"
#include "protocol/torrent/internal/layout.h"

namespace dovrik::torrent {
namespace {

using K = core::ErrorKind;

// One case: the input error and the kind, retry flag and exact message expected for it.
struct Row {
  const char* name;
  core::Error err;
  K kind;
  bool retryable;
  std::string message;
};

TEST(ClassifyErrors, LayoutAndIO) {
  // Retryable and of a kind neither table expects, so a classifier that built a new error would be
  // noticed.
  auto existing = NewErr(K::kCorrupted, "verify", true, {}, "hash mismatch");
  core::Error wrapped_task = core::Wrap(core::Error(existing), "open storage");
  // Each sample is wrapped at least once where the classifier must look along the chain, and the
  // wrapping text has to show up in the message.
  core::Error unsafe = core::Wrap(UnsafePathError("empty path component"), "file 2");
  core::Error v2 = core::Wrap(ErrV2OnlyTorrent, "decode");
  core::Error count = core::Error::New("piece count does not match file lengths");
  core::Error denied = core::Wrap(platform::Errno("open", "/x", EACCES), "create payload");
  core::Error full = core::Wrap(platform::Errno("write", "/x", ENOSPC), "write piece");
  core::Error quota = core::SysErr("write", EDQUOT);
  // Carries no errno, so only the word search in IsDiskFull can recognise it.
  core::Error words = core::Error::New("There is not enough space on the disk");

  // The full sample is invalid_input here and a retryable disk_full in the second table, because
  // only the storage classifier asks about disk space.
  for (const Row& row : std::vector<Row>{
           {"unsafe", unsafe, K::kUnsafePath, false,
            "file 2: unsafe path in torrent: empty path component"},
           {"v2 only", v2, K::kUnsupported, false,
            "decode: BitTorrent v2-only torrents are not supported"},
           {"other", count, K::kInvalidInput, false,
            "invalid torrent metadata: piece count does not match file lengths"},
           {"disk full is no layout failure", full, K::kInvalidInput, false,
            "invalid torrent metadata: write piece: write /x: no space left on device"},
       }) {
    SCOPED_TRACE(row.name);
    auto te = ClassifyLayoutErr(row.err, "open");
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->retryable, row.retryable);
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(te->op, "open");
    // The cause must be the whole wrapped error, not just its innermost part.
    EXPECT_EQ(te->err, row.err);
  }
  for (const Row& row : std::vector<Row>{
           {"unsafe", unsafe, K::kUnsafePath, false,
            "file 2: unsafe path in torrent: empty path component"},
           {"access denied", denied, K::kPermission, false,
            "create payload: open /x: permission denied"},
           {"disk full", full, K::kDiskFull, true,
            "write piece: write /x: no space left on device"},
           {"quota", quota, K::kDiskFull, true, quota.Message()},
           {"words", words, K::kDiskFull, true, "There is not enough space on the disk"},
           {"other", count, K::kIO, false, "piece count does not match file lengths"},
       }) {
    SCOPED_TRACE(row.name);
    auto te = ClassifyIOErr(row.err, "write");
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->retryable, row.retryable);
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(te->op, "write");
  }
  // An existing task error wins over any classification, in both.
  EXPECT_EQ(ClassifyLayoutErr(wrapped_task, "open"), existing);
  // Compares pointers: the very same object has to come back, with its op still "verify".
  EXPECT_EQ(ClassifyIOErr(wrapped_task, "write"), existing);
  EXPECT_EQ(ClassifyIOErr({}, "write"), nullptr);
}

TEST(NewErr, KeepsTheCallersRetryFlag) {
  auto e = NewErrf(K::kInvalidInput, "probe", true, core::Error::New("x"), "bad {} of {}", 1, 2);
  EXPECT_EQ(e->message, "bad 1 of 2");
  EXPECT_TRUE(e->retryable);
  EXPECT_EQ(e->code, 0);
  EXPECT_TRUE(e->host.empty());
  // The clock reading cannot be predicted, so the test only asks that some time was set.
  EXPECT_NE(e->at, core::Time{});
}

}  // namespace
}  // namespace dovrik::torrent
