#include "archive/internal/decoders.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dovrik::archive::internal
