/*
 * Checks the decrypting writer against ciphertext made by the openssl command line, so the
 * expected result does not come from the code under test. The first tests drive the writer
 * directly through Decrypt, with a string as its destination. The last one passes the same wrap
 * function to a fetch client and downloads encrypted bodies from a local HTTP server. The tests
 * need an openssl program that the shell can find.
 */
#include "media/fetch/aes.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/text.h"
#include "media/fetch/client.h"
#include "media/fetch/fetch_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"

namespace dovrik::media::fetch {
namespace {

const std::string kKey("0123456789abcdef");
const std::string kIV("fedcba9876543210");

// Two lowercase digits per byte, high half first, so 'a' (0x61) becomes "61". The loop variable is
// unsigned because a negative char would shift to a negative index.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The ciphertext of plain made by the openssl command line (nopad: no padding added).
std::string OpenSSLEncrypt(const platform::ScopedTempDir& dir, const std::string& plain,
                           bool nopad = false) {
  const std::string in = dir.Path() + "/plain", out = dir.Path() + "/cipher";
  // The temporary stream dies at the end of this statement, which flushes and closes the file
  // before openssl reads it.
  std::ofstream(in, std::ios::binary) << plain;
  const std::string cmd = "openssl enc -aes-128-cbc -K " + Hex(kKey) + " -iv " + Hex(kIV) +
                          (nopad ? " -nopad" : "") + " -in " + in + " -out " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return testing::ReadWhole(out);
}

class StringWriter final : public Writer {
 public:
  core::Result<void> Write(std::span<const char> p) override {
    data.append(p.data(), p.size());
    return {};
  }
  std::string data;
};

// Feeds the cipher in pieces of the given size and returns null on success. A failed write returns
// early and leaves plain untouched; a failed Close still hands over what had been written.
std::shared_ptr<const core::TaskError> Decrypt(const std::string& cipher, size_t piece,
                                               std::string& plain) {
  auto wrap = AES128(kKey, kIV);
  EXPECT_TRUE(wrap);
  StringWriter sink;
  // The writer keeps a reference to sink, so sink has to outlive it.
  auto w = (*wrap)(sink);
  for (size_t off = 0; off < cipher.size(); off += piece) {
    auto r =
        w->Write(std::span<const char>(cipher).subspan(off, std::min(piece, cipher.size() - off)));
    if (!r) return core::AsTaskError(r.error());
  }
  auto c = w->Close();
  plain = sink.data;
  return c ? nullptr : core::AsTaskError(c.error());
}

TEST(AES128, DecryptsOpenSSLOutputAtAnyWriteSize) {
  platform::ScopedTempDir dir;
  // The lengths sit on and around block borders. Padding is always added: 15 bytes encrypt to 16,
  // but 16 bytes encrypt to 32, the last block being padding alone.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u, 70000u}) {
    const std::string plain = testsupport::GeneratedBytes(len, 0, len);
    const std::string cipher = OpenSSLEncrypt(dir, plain);
    // Pieces of 1 and 7 bytes make blocks span several writes. A first piece of 33 bytes decrypts
    // one block and holds 17 bytes back.
    for (size_t piece : {1u, 7u, 16u, 33u, 32768u}) {
      SCOPED_TRACE(fmt::format("len {} piece {}", len, piece));
      std::string got;
      auto err = Decrypt(cipher, piece, got);
      ASSERT_FALSE(err) << err->message;
      EXPECT_EQ(got, plain);
    }
  }
}

TEST(AES128, RefusesBadKeysTruncationAndPadding) {
  for (auto [key, iv] :
       {std::pair<std::string, std::string>{"short", kIV}, {kKey, "short"}, {kKey + "x", kIV}}) {
    auto r = AES128(key, iv);
    ASSERT_FALSE(r);
    auto te = core::AsTaskError(r.error());
    EXPECT_EQ(te->kind, core::ErrorKind::kCorrupted);
    EXPECT_EQ(te->op, "read");
    EXPECT_EQ(te->message, "AES-128 key and IV must be 16 bytes");
  }

  platform::ScopedTempDir dir;
  const std::string plain = testsupport::GeneratedBytes(5, 0, 100);
  const std::string cipher = OpenSSLEncrypt(dir, plain);
  const std::string block_msg =
      "encrypted segment is not a multiple of the AES block size (wrong key or truncated)";
  const std::string pad_msg = "invalid AES-128 padding (wrong key or IV)";
  // One block whose last byte is outside the valid padding range of 1 to 16. It is encrypted
  // without padding, so that byte is what Close finds at the end.
  std::string zero_pad_block(15, 'a');
  zero_pad_block += '\0';
  std::string big_pad_block(15, 'a');
  big_pad_block += '\x11';
  struct Row {
    std::string name, cipher, message;
  };
  // The 100 plain bytes encrypt to 112. Cutting 5 leaves 107, not a multiple of 16; cutting 16
  // leaves 96, which passes the size check but ends in plain data instead of padding.
  const Row rows[] = {
      {"empty", "", block_msg},
      {"truncated", cipher.substr(0, cipher.size() - 5), block_msg},
      {"a block short", cipher.substr(0, cipher.size() - 16), pad_msg},
      {"padding byte 0", OpenSSLEncrypt(dir, zero_pad_block, true), pad_msg},
      {"padding byte 17", OpenSSLEncrypt(dir, big_pad_block, true), pad_msg},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got;
    auto err = Decrypt(row.cipher, 16, got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, core::ErrorKind::kCorrupted);
    EXPECT_EQ(err->message, row.message);
  }
}

// Encrypted segments served over HTTP decrypt byte-exact into the file; a bad one fails the
// download and is not retried.
TEST(AES128, ToFileDecryptsServedSegments) {
  platform::ScopedTempDir dir;
  const std::string plain = testsupport::GeneratedBytes(11, 0, 300000);
  const std::string cipher = OpenSSLEncrypt(dir, plain);
  auto server = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(server) << core::ErrorText(server);
  ASSERT_TRUE((*server)->SetRoute({{"path", "/seg.ts"}, {"body_b64", core::Base64Encode(cipher)}}));
  ASSERT_TRUE((*server)->SetRoute(
      {{"path", "/cut.ts"}, {"body_b64", core::Base64Encode(cipher.substr(0, 1000))}}));
  testing::LoopbackFetch lb;
  Config cfg = lb.Base();
  // Retries are allowed here so that the single request counted for the cut segment proves that
  // corruption is not retried.
  cfg.max_retries = 2;
  auto c = lb.Make(cfg);
  auto wrap = AES128(kKey, kIV);
  ASSERT_TRUE(wrap);
  const std::string out = dir.Path() + "/seg";
  auto n = c->ToFile(core::Context::Background(), (*server)->Url("/seg.ts"), std::nullopt, out,
                     *wrap, nullptr);
  ASSERT_TRUE(n) << core::ErrorText(n);
  // The result is the size of the decrypted file: 300000 is a multiple of 16, so the served body
  // is 300016 bytes long.
  EXPECT_EQ(*n, 300000);
  EXPECT_EQ(testing::ReadWhole(out), plain);

  auto cut = c->ToFile(core::Context::Background(), (*server)->Url("/cut.ts"), std::nullopt, out,
                       *wrap, nullptr);
  ASSERT_FALSE(cut);
  EXPECT_EQ(core::AsTaskError(cut.error())->message,
            "encrypted segment is not a multiple of the AES block size (wrong key or truncated)");
  EXPECT_EQ((*server)->RequestCount("/cut.ts"), 1u);
}

}  // namespace
}  // namespace dovrik::media::fetch
