/*
 * Feeds hand-written header lists to ParseDigestHeaders and compares the full result, covering
 * precedence, fallback, skipped members and partial responses. Each table row carries its headers,
 * the partial flag and the expected sums; Parse turns the checksums into plain pairs so that they
 * can be compared directly.
 */
#include "integrity/digest_headers.h"

#include <gtest/gtest.h>

namespace dovrik::integrity {
namespace {

// The same SHA-256 digest in two forms: headers carry the base64 text, results the hexadecimal
// one.
constexpr char kAbc64[] = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
constexpr char kAbcHex[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// SHA-256 of empty input. Being valid but different from the digest above, it shows which of two
// headers won.
constexpr char kEmpty64[] = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
constexpr char kEmptyHex[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kMd5Abc64[] = "kAFQmDzST7DWlj99KOF/cg==";
constexpr char kMd5AbcHex[] = "900150983cd24fb0d6963f7d28e17f72";

using Sums = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of the result, so a row also fixes the order in which sums are reported.
Sums Parse(const HeaderLines& h, bool partial = false) {
  Sums out;
  for (const auto& c : ParseDigestHeaders(h, partial)) out.emplace_back(c.algo, c.value);
  return out;
}

TEST(ParseDigestHeaders, Cases) {
  // Colons around base64 are the structured-field form of a byte sequence.
  std::string abc_sf = std::string(":") + kAbc64 + ":";
  std::string empty_sf = std::string(":") + kEmpty64 + ":";
  // In the first row Digest arrives before repr-digest and still loses, so arrival order does not
  // decide. In the second, "bad" is too short for the 32 bytes of sha256, so the value from Digest
  // is taken. The "4waSgw==-3" row is dropped for its hyphen without any type header, while the
  // composite row is dropped for its type although its value is well formed.
  struct Row {
    const char* name;
    HeaderLines header;
    bool partial;
    // Empty when every announced value must be ignored; parsing reports no error in that case.
    Sums want;
  } rows[] = {
      {"repr-digest wins over digest",
       {{"Digest", std::string("SHA-256=") + kEmpty64}, {"repr-digest", "sha-256=" + abc_sf}},
       false,
       {{"sha256", kAbcHex}}},
      {"invalid repr-digest falls back to digest",
       {{"Repr-Digest", "sha-256=:bad:"}, {"Digest", std::string("SHA-256=") + kAbc64}},
       false,
       {{"sha256", kAbcHex}}},
      {"parameters dropped, member without equals skipped",
       {{"Repr-Digest", "junk, sha-256=" + abc_sf + ";param=1, , md5"}},
       false,
       {{"sha256", kAbcHex}}},
      {"unknown names skipped, several lines",
       {{"Digest", "sha3-256=abc, unixsum=30637"}, {"Digest", std::string("MD5=") + kMd5Abc64}},
       false,
       {{"md5", kMd5AbcHex}}},
      {"goog hash",
       {{"X-Goog-Hash", "crc32c=4waSgw==,md5=" + std::string(kMd5Abc64)}},
       false,
       {{"crc32c", "e3069283"}, {"md5", kMd5AbcHex}}},
      {"amz crc32c", {{"x-amz-checksum-crc32c", " 4waSgw== "}}, false, {{"crc32c", "e3069283"}}},
      {"amz composite",
       {{"X-Amz-Checksum-CRC32C", "4waSgw=="}, {"X-Amz-Checksum-Type", " composite "}},
       false,
       {}},
      {"amz full object type",
       {{"X-Amz-Checksum-CRC32C", "4waSgw=="}, {"X-Amz-Checksum-Type", "FULL_OBJECT"}},
       false,
       {{"crc32c", "e3069283"}}},
      {"amz parts checksum", {{"X-Amz-Checksum-CRC32C", "4waSgw==-3"}}, false, {}},
      {"content digest and md5 on 200",
       {{"Content-Digest", "sha-256=" + empty_sf}, {"Content-MD5", kMd5Abc64}},
       false,
       {{"sha256", kEmptyHex}, {"md5", kMd5AbcHex}}},
      {"content digest and md5 ignored on 206",
       {{"Content-Digest", "sha-256=" + empty_sf}, {"Content-MD5", kMd5Abc64}},
       true,
       {}},
      {"repr-digest used on 206",
       {{"Repr-Digest", "sha-256=" + abc_sf}},
       true,
       {{"sha256", kAbcHex}}},
      {"nothing", {{"Content-Type", "text/plain"}}, false, {}},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since all rows share the one check below.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Parse(row.header, row.partial), row.want);
  }
}

}  // namespace
}  // namespace dovrik::integrity
