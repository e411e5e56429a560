/*
 * Checks the WinZip AES code against independent implementations. Key derivation is compared with
 * OpenSSL's own PBKDF2. Archives made by the 7zz command are extracted whole through Extract, and
 * one stored entry is also cut out of its archive by hand and fed straight to AesCtrReader in
 * varying read sizes. The archive tests work in a temporary directory and need 7zz and a Unix
 * shell.
 */
#include "archive/internal/zip_crypto.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/internal/archive_testing.h"
#include "archive/internal/zip_reader.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::archive::internal {
namespace {

TEST(ZipCryptoTest, KeyDerivationMatchesOpenSsl) {
  struct Case {
    std::string password;
    size_t salt, length;
  };
  // 34, 50 and 66 bytes are what the three AES strengths need: two keys of 16, 24 or 32 bytes and
  // a 2-byte password verifier. 20 bytes is exactly one SHA-1 digest, so no partial block is
  // copied.
  const std::vector<Case> cases = {
      {"", 8, 34},
      {"Secret", 12, 50},
      {"Secret", 16, 66},
      {std::string(64, 'k'), 16, 66},  // a key of exactly one block
      {std::string(65, 'k'), 16, 66},  // longer keys are hashed first
      {std::string(300, 'p'), 8, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("password of {}, salt of {}, {} bytes", c.password.size(), c.salt, c.length));
    std::string salt(c.salt, '\0');
    // A fixed pattern of differing bytes: 5, 42, 79 and so on, cut to 8 bits.
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<char>(i * 37 + 5);
    std::string want(c.length, '\0');
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()),
                                static_cast<int>(salt.size()), 1000, EVP_sha1(),
                                static_cast<int>(want.size()),
                                reinterpret_cast<unsigned char*>(want.data())),
              1);
    auto got = DeriveWinZipKeys(c.password, salt, c.length);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == want);
  }
}

// Entries of sizes around the AES block and the readers' buffers, from 7-Zip: stored (the
// decryptor's output is the file) and deflated, with all three key sizes.
class AesZipTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it. The && keeps the
  // command from running elsewhere if cd fails.
  void Sh(const std::string& command) {
    ASSERT_TRUE(RunShell("cd '" + tmp_.Path() + "' && " + command)) << command;
  }
  std::string P(const std::string& name) const { return tmp_.Path() + "/" + name; }

  platform::ScopedTempDir tmp_{"archive-aes"};
  // The sizes sit on and beside the 16-byte block and 64 KiB, then go past several buffers; 65536
  // * 3 + 9 and 1000003 both end in a partial block.
  const std::vector<size_t> sizes_ = {1,      15, 16, 17, 4095, 65535, 65536, 65537, 65536 * 3 + 9,
                                      1000003};
};

TEST_F(AesZipTest, EntriesOfEverySizeComeOutWhole) {
  std::string files;
  Sh("mkdir src");
  for (size_t n : sizes_) {
    Sh(fmt::format("head -c {} /dev/urandom > src/r{}", n, n));
    files += fmt::format(" r{}", n);
  }
  // Text-like data compresses: the deflated entries then span several encrypted buffers each.
  Sh("seq 1 200000 > src/text.txt");
  files += " text.txt";
  for (const char* options :
       {"-mem=AES256 -mx=0", "-mem=AES192 -mx=0", "-mem=AES128 -mx=5", "-mem=AES256 -mx=9"}) {
    SCOPED_TRACE(options);
    // 7zz would add to an archive that already exists, and files left in out from the previous
    // options could hide a failed extraction.
    std::filesystem::remove(P("a.zip"));
    std::filesystem::remove_all(P("out"));
    // Each name in files begins with a space, which is why the format has none after a.zip.
    Sh(fmt::format("cd src && 7zz a -tzip -pSecret {} ../a.zip{} >/dev/null", options, files));
    Options opts;
    opts.password = "Secret";
    auto got = Extract(core::Context::Background(), P("a.zip"), P("out"), opts);
    ASSERT_TRUE(got) << got.error().Message();
    for (size_t n : sizes_) {
      std::string name = fmt::format("r{}", n);
      EXPECT_TRUE(ReadFile(P("out/" + name)) == ReadFile(P("src/" + name))) << name;
    }
    EXPECT_TRUE(ReadFile(P("out/text.txt")) == ReadFile(P("src/text.txt")));
  }
}

// The decryptor keeps the key stream of a partial block between reads: read in pieces of every
// alignment, the stored entry decrypts to the file, and a changed byte fails authentication.
TEST_F(AesZipTest, DecryptsAcrossReadsOfAnySize) {
  // 66543 bytes, which leaves 15 in the last AES block.
  const size_t n = 65536 + 1000 + 7;
  Sh(
      fmt::format("head -c {} /dev/urandom > plain.bin && 7zz a -tzip -pSecret -mem=AES256 -mx=0 "
                  "a.zip plain.bin >/dev/null",
                  n));
  std::string zip = ReadFile(P("a.zip"));
  std::string plain = ReadFile(P("plain.bin"));
  ASSERT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  auto le16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  // The local header is 30 bytes, followed by the name and the extra field, whose lengths it holds
  // at 26 and 28. After them come the salt (16 bytes for AES-256), the 2-byte verifier, the
  // encrypted data and the 10-byte code.
  size_t data = 30 + le16(26) + le16(28);
  std::string salt = zip.substr(data, 16);
  auto keys = DeriveWinZipKeys("Secret", salt, 66);
  ASSERT_TRUE(keys);
  // Checks the offsets and the password before any decryption: the last two derived bytes must
  // equal the stored verifier.
  ASSERT_EQ(zip.substr(data + 16, 2), keys->substr(64, 2));
  std::string encrypted = zip.substr(data + 18, n + 10);

  auto decrypt = [&](const std::string& raw_bytes, size_t piece) -> core::Result<std::string> {
    StringReader raw(raw_bytes, piece);
    auto aes = AesCtrReader::New(raw, n, keys->substr(0, 32), keys->substr(32, 32));
    if (!aes) return core::Fail(aes.error());
    std::string out;
    // Read sizes that cycle through every offset within a block.
    const size_t wants[] = {1, 5, 16, 33, 4096, 7, 15, 17, 65536, 3};
    // A wrong code surfaces inside this loop: the read that reaches the end still returns its
    // bytes, and the next one fails. No entry of wants may exceed the size of buf.
    for (size_t i = 0;; ++i) {
      char buf[65536];
      auto got = (*aes)->Read(buf, wants[i % std::size(wants)]);
      if (!got) return core::Fail(got.error());
      if (*got == 0) break;
      out.append(buf, *got);
    }
    if (auto r = (*aes)->Drain(); !r) return core::Fail(r.error());
    return out;
  };
  for (size_t piece : {size_t{7}, size_t{16}, size_t{100000}}) {
    SCOPED_TRACE(piece);
    auto got = decrypt(encrypted, piece);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == plain);
  }
  std::string changed = encrypted;
  // In counter mode a flipped bit changes just that bit of the plaintext, so nothing but the
  // authentication code can notice it.
  changed[n / 2] ^= 1;
  auto bad = decrypt(changed, 7);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), ErrCorrupted)) << bad.error().Message();
  // Truncated data also fails with ErrCorrupted; only the message shows that the comparison itself
  // failed.
  EXPECT_EQ(bad.error().Message(), "archive: corrupted archive: AES authentication failed");
}

}  // namespace
}  // namespace dovrik::archive::internal
