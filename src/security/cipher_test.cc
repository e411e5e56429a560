/*
 * Checks the sealed-blob layout and its refusals by round trips through NewCipher and Aead under
 * fixed keys. One blob is damaged byte by byte, and the two labels are tried against each other
 * under a single key.
 */
#include "security/cipher.h"

#include <gtest/gtest.h>

#include <string>

namespace dovrik::security {
namespace {

const std::string kKey(32, 'k');

core::Bytes B(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

TEST(Cipher, SealsWithFreshNonceAndOpens) {
  auto cipher = NewCipher(kKey);
  ASSERT_TRUE(cipher) << ErrorText(cipher);
  auto a = (*cipher)->Seal(B("cookie=secret"));
  auto b = (*cipher)->Seal(B("cookie=secret"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 13 + kBlobOverhead);
  EXPECT_EQ((*a)[0], 1);
  EXPECT_EQ((*cipher)->Open(*a).value(), B("cookie=secret"));
  EXPECT_EQ((*cipher)->Open(*b).value(), B("cookie=secret"));

  auto empty = (*cipher)->Seal({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 29u);
  EXPECT_TRUE((*cipher)->Open(*empty).value().empty());
}

TEST(Cipher, RefusesDamagedBlobsWithOneError) {
  auto cipher = NewCipher(kKey);
  auto blob = (*cipher)->Seal(B("payload"));
  ASSERT_TRUE(blob);
  // 28 bytes is one short of the overhead, so the blob is too small even for an empty text,
  // although its first byte is the right version.
  std::vector<std::pair<std::string, core::Bytes>> cases = {
      {"28 bytes", core::Bytes(28, 1)},
      {"version 2",
       [&] {
         auto b = *blob;
         b[0] = 2;
         return b;
       }()},
  };
  // The blob has 36 bytes: index 0 is the version, 1 to 12 the nonce, 13 to 19 the text and 20 to
  // 35 the tag. A single flipped bit in any of them must be refused.
  for (size_t i = 0; i < blob->size(); ++i) {
    auto b = *blob;
    b[i] ^= 0x01;
    cases.push_back({"byte " + std::to_string(i), b});
  }
  auto other = NewCipher(std::string(32, 'x'));
  cases.push_back({"other key", (*other)->Seal(B("payload")).value()});
  for (const auto& [name, b] : cases) {
    SCOPED_TRACE(name);
    auto opened = (*cipher)->Open(b);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(),
              "security: cannot decrypt data (wrong key or corrupted data)");
    EXPECT_TRUE(core::Is(opened.error(), ErrDecrypt));
  }
}

TEST(Cipher, LabelsBindThePurpose) {
  auto aead = Aead::New(kKey);
  ASSERT_TRUE(aead);
  auto cipher = NewCipher(kKey);
  auto task_blob = (*cipher)->Seal(B("x")).value();
  // With the key equal, the label alone makes the tag check fail.
  EXPECT_FALSE(aead->Open(std::string(task_blob.begin(), task_blob.end()), kVaultFileLabel));
  auto vault_blob = aead->Seal("x", kVaultFileLabel).value();
  EXPECT_FALSE((*cipher)->Open(B(vault_blob)));
  EXPECT_EQ(aead->Open(vault_blob, kVaultFileLabel).value(), "x");
  EXPECT_EQ(kTaskSecretsLabel.size(), 23u);
  EXPECT_EQ(kVaultFileLabel.size(), 20u);
}

TEST(Cipher, KeyLengthAndMissingKey) {
  auto short_key = NewCipher(std::string(16, 'k'));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Message(), "security: key must be 32 bytes, got 16");
  Cipher unkeyed;
  EXPECT_EQ(ErrorText(unkeyed.Seal(B("x"))), "security: cipher has no key");
  // One byte is also too short for a blob, yet the missing key is what gets reported.
  EXPECT_EQ(ErrorText(unkeyed.Open(B("x"))), "security: cipher has no key");
}

}  // namespace
}  // namespace dovrik::security
