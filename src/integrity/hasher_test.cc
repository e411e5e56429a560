/*
 * Checks the hashes against fixed digests and against each other. Digest gives the one-shot result
 * for an algorithm, which the later tests use as the reference for data written in pieces, for
 * sums taken midway and for restarts. The remaining tests cover CRC-32C chaining, name handling
 * and the error texts of the factories.
 */
#include "integrity/hasher.h"

#include <gtest/gtest.h>

#include "core/chars.h"
#include "integrity/algo.h"
#include "integrity/crc32c.h"

namespace dovrik::integrity {
namespace {

std::string Digest(std::string_view algo, std::string_view data) {
  auto h = NewHasher(algo);
  EXPECT_TRUE(h) << h.error().Message();
  (*h)->Write(data);
  return core::HexLower((*h)->Sum());
}

// Each row is one algorithm, an input and its expected lower-case hexadecimal digest. "BLAKE2b"
// without a size is among the names, and its digest is the 512-bit one.
TEST(Hasher, TestVectors) {
  std::string zeros(32, '\0'), ones(32, '\xff'), ascending;
  for (int i = 0; i < 32; ++i) ascending += static_cast<char>(i);
  struct Row {
    const char* name;
    const char* algo;
    std::string data;
    const char* want;
  } rows[] = {
      {"sha256 empty", "sha256", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", "sha256", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 two blocks", "sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"blake2b-512 empty", "blake2b-512", "",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934"
       "eb"
       "04b903a685b1448b755d56f701afe9be2ce"},
      {"blake2b-512 abc", "BLAKE2b", "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de453"
       "3c"
       "c9518d38aa8dbf1925ab92386edd4009923"},
      {"blake2b-256 empty", "blake2b-256", "",
       "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {"blake2b-256 abc", "blake2b-256", "abc",
       "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {"crc32c check", "crc32c", "123456789", "e3069283"},
      {"crc32c zeros", "crc32c", zeros, "8a9136aa"},
      {"crc32c ones", "crc32c", ones, "62a8ab43"},
      {"crc32c ascending", "crc32c", ascending, "46dd794e"},
      {"crc32 check", "crc32", "123456789", "cbf43926"},
      {"md5 abc", "md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1 abc", "sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Digest(row.algo, row.data), row.want);
  }
}

// Takes lengths 0, 13, 26 and so on up to 299, which also gives many that are not multiples of a
// machine word. For each, the portable result must equal Crc32c over the whole and over two
// chained parts; length 299 is split into 99 and 200 bytes.
TEST(Crc32c, HardwareMatchesTableAtEveryLengthAndSplit) {
  std::string data;
  // Only the low byte is kept: 7, 138, 13 and so on. As 131 is odd, the values run through all 256
  // bytes before they repeat.
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 131 + 7);
  for (size_t len = 0; len <= data.size(); len += 13) {
    std::string_view d(data.data(), len);
    uint32_t whole = Crc32cPortable(0, d);
    EXPECT_EQ(Crc32c(0, d), whole) << len;
    size_t half = len / 3;
    EXPECT_EQ(Crc32c(Crc32c(0, d.substr(0, half)), d.substr(half)), whole) << len;
  }
}

// The sum taken between "ab" and "c" must not disturb the state, so the end result is that of
// "abc". After Reset it is the digest of empty input, with nothing left from before.
TEST(Hasher, SumKeepsRunningAndResetRestarts) {
  auto h = NewHasher("sha-256");
  ASSERT_TRUE(h);
  (*h)->Write("ab");
  (void)(*h)->Sum();
  (*h)->Write("c");
  EXPECT_EQ(core::HexLower((*h)->Sum()), Digest("sha256", "abc"));
  (*h)->Reset();
  EXPECT_EQ(core::HexLower((*h)->Sum()), Digest("sha256", ""));
  EXPECT_EQ((*h)->Size(), 32u);
}

TEST(NewHasher, Unknown) {
  auto h = NewHasher("SHA3-256");
  ASSERT_FALSE(h);
  // The message quotes the name as the caller spelled it, not in a normalised form.
  EXPECT_EQ(h.error().Message(), "integrity: unsupported hash algorithm \"SHA3-256\"");
}

TEST(MultiHasher, Requests) {
  auto one = NewMultiHasher({"sha256", "SHA-256"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Algos(), std::vector<std::string>{"sha256"});

  auto none = NewMultiHasher({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "integrity: no hash algorithm requested");

  // A known name ahead of the unknown one does not help: the whole request fails, and the message
  // names "foo".
  auto bad = NewMultiHasher({"md5", "foo"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "integrity: unsupported hash algorithm \"foo\"");
}

TEST(MultiHasher, FeedsEveryHashInOnePass) {
  auto m = NewMultiHasher({"crc32c", "md5", "blake2b-256"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Algos(), (std::vector<std::string>{"crc32c", "md5", "blake2b-256"}));
  // The pieces join to "123456789", whose CRC-32C is e3069283, so a hash that restarted at each
  // Write would fail here.
  ASSERT_TRUE(m->Write("1234"));
  ASSERT_TRUE(m->Write("56789"));
  auto sums = m->Sums();
  EXPECT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums["crc32c"], "e3069283");
  EXPECT_EQ(sums["md5"], Digest("md5", "123456789"));
  EXPECT_EQ(sums["blake2b-256"], Digest("blake2b-256", "123456789"));
  m->Reset();
  EXPECT_EQ(m->Sums()["md5"], Digest("md5", ""));
}

}  // namespace
}  // namespace dovrik::integrity
