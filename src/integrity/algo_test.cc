/*
 * Checks name and digest normalization through tables of spellings and expected results, then
 * checks Equal on top of both. In the tables an empty expected text stands for refusal, so one
 * loop body covers accepted and refused rows. The sha256 rows that are accepted all spell the same
 * 32 bytes and must come out as the same text.
 */
#include "integrity/algo.h"

#include <gtest/gtest.h>

namespace dovrik::integrity {
namespace {

// SHA-256 of the three bytes "abc"; the long base64 texts below encode the same digest.
constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(NormalizeAlgo, Spellings) {
  struct Row {
    const char* name;
    const char* want;  // "" for unknown
  } rows[] = {
      {"SHA-256", "sha256"},
      {"sha_256", "sha256"},
      {"Sha2-256", "sha256"},
      {"sha.256", "sha256"},
      {"SHA2/256", "sha256"},
      {" sha 256 ", "sha256"},
      {"BLAKE2b", "blake2b-512"},
      {"b2-256", "blake2b-256"},
      {"BLAKE2b-256", "blake2b-256"},
      {"CRC-32C", "crc32c"},
      {"CRC", "crc32"},
      {"crc32-ieee", "crc32"},
      {"SHA", "sha1"},
      {"SHA2-224", "sha224"},
      {"MD5", "md5"},
      {"SHA3-256", ""},
      {"", ""},
      {"sha256x", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The lookup result is checked twice, as name and as flag, so an unknown name must give both
    // an empty text and false.
    auto [canonical, known] = NormalizeAlgo(row.name);
    EXPECT_EQ(canonical, row.want);
    EXPECT_EQ(known, row.want[0] != '\0');
  }
}

TEST(Supported, AscendingCanonicalNames) {
  EXPECT_EQ(Supported(),
            (std::vector<std::string>{"blake2b-256", "blake2b-512", "crc32", "crc32c", "md5",
                                      "sha1", "sha224", "sha256", "sha384", "sha512"}));
  for (const auto& name : Supported()) {
    SCOPED_TRACE(name);
    // Each canonical name must map to itself; this catches a row added to the size table without a
    // matching alias.
    EXPECT_EQ(NormalizeAlgo(name).first, name);
    EXPECT_GT(DigestSize(name), 0u);
  }
}

TEST(NormalizeDigestValue, Forms) {
  std::string upper = kAbcSha256;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The refused rows fail for different reasons: 65 characters fit neither hexadecimal length (64
  // or 66) and no base64 length, the mixed text breaks both alphabets, and the md5 row decodes
  // cleanly but to 32 bytes instead of 16.
  struct Row {
    const char* name;
    std::string algo;
    std::string value;
    std::string want;  // "" when refused
    // The default lets accepted rows leave the error out.
    std::string error = "";
  } rows[] = {
      {"upper hex", "sha256", upper, kAbcSha256},
      {"0x prefix", "SHA-256", "0x" + upper, kAbcSha256},
      {"0X prefix", "sha256", std::string("0X") + kAbcSha256, kAbcSha256},
      {"65 characters", "sha256", std::string(kAbcSha256) + "a", "",
       "integrity: invalid sha256 digest value"},
      {"padded base64", "sha256", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", kAbcSha256},
      {"unpadded base64", "sha256", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0", kAbcSha256},
      {"url-safe unpadded", "sha256", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0", kAbcSha256},
      {"url-safe padded", "sha256", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=", kAbcSha256},
      {"structured field", "sha256", ":ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:", kAbcSha256},
      {"quoted", "sha256", " \"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\" ", kAbcSha256},
      {"mixed alphabets", "sha256", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0", "",
       "integrity: invalid sha256 digest value"},
      {"wrong length base64", "md5", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", "",
       "integrity: invalid md5 digest value"},
      {"crc32 hex", "crc32", "CBF43926", "cbf43926"},
      {"crc32c base64", "crc32c", "4waSgw==", "e3069283"},
      {"unknown algo", "sha3-256", kAbcSha256, "",
       "integrity: unsupported hash algorithm \"sha3-256\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = NormalizeDigestValue(row.algo, row.value);
    if (row.want.empty()) {
      // ASSERT leaves the whole test at once, so error() is not read from a success; the rows
      // after it do not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    }
  }
}

TEST(Equal, HexAgainstBase64) {
  EXPECT_TRUE(Equal("sha256", kAbcSha256, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="));
  EXPECT_FALSE(Equal("sha256", kAbcSha256, "not a digest"));
  EXPECT_FALSE(Equal("sha3-256", kAbcSha256, kAbcSha256));
  // Sixty-four zeros are a valid sha256 value, so this compares two parsed digests, while the two
  // checks above are false because normalization fails.
  EXPECT_FALSE(Equal("sha256", kAbcSha256, std::string(64, '0')));
}

}  // namespace
}  // namespace dovrik::integrity
