#include "archive/internal/decoders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/internal/archive_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::archive::internal {
namespace {

// Streams made by gzip and zstd themselves, decoded in reads of several sizes: every read but the
// last fills the caller's buffer, the bytes are those packed, and the decoder's last held output
// still comes out when its input has all been taken.
TEST(DecodersTest, ReadsFillTheBufferUpToTheEndOfTheData) {
  platform::ScopedTempDir tmp("archive-decoders");
  ASSERT_TRUE(RunShell("cd '" + tmp.Path() +
                       "' && head -c 700000 /dev/urandom > r && seq 1 400000 > t && cat r t > whole && "
                       "gzip -n -c r > m.gz && gzip -n -9 -c t >> m.gz && "
                       "zstd -q -c r > m.zst && zstd -q -19 --no-check -c t >> m.zst && "
                       "zstd -q --no-check -c t > t.zst"));
  std::string whole = ReadFile(tmp.Path() + "/whole");
  std::string text = ReadFile(tmp.Path() + "/t");
  struct Row {
    const char* file;
    const std::string* want;
  };
  const Row rows[] = {{"m.gz", &whole}, {"m.zst", &whole}, {"t.zst", &text}};
  for (const Row& row : rows) {
    for (size_t size : {size_t{1000}, size_t{65536}, size_t{262144}, size_t{3} << 20}) {
      // The compressed side arrives in uneven pieces, as from a buffered file.
      SCOPED_TRACE(std::string(row.file) + " in reads of " + std::to_string(size));
      StringReader in(ReadFile(tmp.Path() + "/" + row.file), 5000);
      std::string name;
      auto decoder = std::string_view(row.file).ends_with(".gz") ? NewGzipReader(in, name)
                                                                 : NewZstdReader(in);
      ASSERT_TRUE(decoder);
      std::string got, buf(size, '\0');
      size_t short_reads = 0;
      while (true) {
        auto n = (*decoder)->Read(buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().Message();
        if (*n == 0) break;
        if (*n < size) ++short_reads;
        got.append(buf.data(), *n);
      }
      EXPECT_LE(short_reads, 1u);
      EXPECT_TRUE(got == *row.want) << got.size() << " bytes against " << row.want->size();
    }
  }
}

struct Decoded {
  std::string bytes;
  core::Error err;
};

Decoded DecodeXZ(const std::string& packed, XZThreads threading) {
  StringReader in(packed, 65536);
  Decoded out;
  auto decoder = NewXZReader(in, threading);
  if (!decoder) {
    out.err = decoder.error();
    return out;
  }
  std::string buf(65536, '\0');
  while (true) {
    auto n = (*decoder)->Read(buf.data(), buf.size());
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf.data(), *n);
  }
}

size_t ThreadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Files of many blocks that record their sizes (as xz -T makes them) decode on several threads
// to the same bytes and the same errors as on one: whole, as two streams, with a damaged block
// in the middle, cut short, and with a threading memory limit that no block fits. Before an error
// they may give different amounts of output (the threads hand over whole pieces of a block, the
// single decoder what it had decoded when it met the damage); the extraction drops it anyway.
TEST(DecodersTest, XZOnSeveralThreadsGivesWhatOneThreadGives) {
  platform::ScopedTempDir tmp("archive-xz-threads");
  ASSERT_TRUE(RunShell("cd '" + tmp.Path() +
                       "' && head -c 1000000 /dev/urandom > whole && seq 1 300000 >> whole && "
                       "xz -T4 --block-size=131072 -c whole > multi.xz && "
                       "xz -T1 -c whole > single.xz && cat multi.xz multi.xz > two.xz"));
  const std::string whole = ReadFile(tmp.Path() + "/whole");
  const std::string multi = ReadFile(tmp.Path() + "/multi.xz");
  std::string damaged = multi;
  damaged[damaged.size() / 2] ^= 0x55;
  struct Row {
    const char* name;
    std::string packed;
    std::string want;  // the bytes of a file that decodes
    const core::Error* fails_with;
  };
  const Row rows[] = {
      {"many blocks", multi, whole, nullptr},
      {"one block", ReadFile(tmp.Path() + "/single.xz"), whole, nullptr},
      {"two streams", ReadFile(tmp.Path() + "/two.xz"), whole + whole, nullptr},
      {"a damaged block", damaged, "", &ErrBadData},
      {"cut short", multi.substr(0, multi.size() / 2), "", &ErrUnexpectedEnd},
  };
  const std::pair<const char*, XZThreads> threadings[] = {
      {"four threads", {.threads = 4, .memlimit_threading = kXZThreadingMemory}},
      {"threads by cores", XZThreadsByCores()},
      {"no block within the threading limit", {.threads = 4, .memlimit_threading = 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Decoded one = DecodeXZ(row.packed, {});
    if (row.fails_with == nullptr) {
      ASSERT_FALSE(one.err) << one.err.Message();
      EXPECT_TRUE(one.bytes == row.want)
          << one.bytes.size() << " bytes against " << row.want.size();
    } else {
      ASSERT_TRUE(core::Is(one.err, *row.fails_with)) << one.err.Message();
    }
    for (const auto& [label, threading] : threadings) {
      SCOPED_TRACE(label);
      Decoded several = DecodeXZ(row.packed, threading);
      EXPECT_EQ(several.err.Message(), one.err.Message());
      if (row.fails_with == nullptr) {
        EXPECT_TRUE(several.bytes == one.bytes)
            << several.bytes.size() << " bytes against " << one.bytes.size();
      } else {
        EXPECT_TRUE(core::Is(several.err, *row.fails_with)) << several.err.Message();
      }
    }
  }
}

// The threads are really there: a file of many blocks has decoding threads beside the reader
// once output comes.
TEST(DecodersTest, XZDecodesBlocksOnThreadsOfItsOwn) {
  platform::ScopedTempDir tmp("archive-xz-workers");
  ASSERT_TRUE(RunShell("cd '" + tmp.Path() +
                       "' && seq 1 2000000 > whole && "
                       "xz -T4 --block-size=262144 -c whole > multi.xz"));
  StringReader in(ReadFile(tmp.Path() + "/multi.xz"), 65536);
  const size_t before = ThreadsOfProcess();
  auto decoder = NewXZReader(in, {.threads = 4, .memlimit_threading = kXZThreadingMemory});
  ASSERT_TRUE(decoder);
  std::string buf(65536, '\0');
  auto n = (*decoder)->Read(buf.data(), buf.size());
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0u);
  EXPECT_GE(ThreadsOfProcess(), before + 2);
}

}  // namespace
}  // namespace dovrik::archive::internal
