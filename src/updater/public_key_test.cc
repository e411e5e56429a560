/*
 * Checks signature verification and key parsing against fixed byte strings. The vectors go through
 * VerifyEd25519 intact and with one part damaged, and their keys through ParsePublicKey as padded
 * text. Two tables then pin the exact error texts, one for points that decode badly or have small
 * order, one for faults in the text or its length. Hex turns the literals into bytes, and the last
 * test derives its bad inputs from the first vector's key.
 */
#include "updater/public_key.h"

#include <gtest/gtest.h>

#include "core/chars.h"
#include "core/text.h"
#include "updater/verify.h"

namespace dovrik::updater {
namespace {

std::string Hex(std::string_view hex) { return core::DecodeHex(hex).value(); }

// RFC 8032, section 7.1, tests 1 to 3.
struct Rfc8032Vector {
  const char* name;
  const char* public_key;
  const char* message;
  const char* signature;
};
const Rfc8032Vector kVectors[] = {
    {"test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(VerifyEd25519, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    std::string key = Hex(v.public_key), msg = Hex(v.message), sig = Hex(v.signature);
    EXPECT_TRUE(VerifyEd25519(key, msg, sig));
    EXPECT_FALSE(VerifyEd25519(key, msg + "x", sig));
    std::string bent = sig;
    // One flipped bit in byte 5 falls in the first half of the 64-byte signature, the encoded
    // point R; the second half, S, stays as it was.
    bent[5] ^= 1;
    EXPECT_FALSE(VerifyEd25519(key, msg, bent));
    // 63 bytes: a short signature must give false, not a read past its end.
    EXPECT_FALSE(VerifyEd25519(key, msg, sig.substr(0, 63)));
    // The space and the newline check that white space is trimmed on both sides before decoding.
    auto parsed = ParsePublicKey(" " + core::Base64Encode(key) + "\n");
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(*parsed, key);
  }
}

TEST(ParsePublicKey, RefusesPointsOfSmallOrderAndBadEncodings) {
  struct Row {
    const char* name;
    const char* hex;
    const char* want;
  };
  const char* weak = "public key: weak key: point of small order";
  // Keys are little-endian: the low 255 bits hold y and the top bit of the last byte the sign of
  // x, so 7f becomes ff when the sign is set. With p = 2^255 - 19, ed ff .. 7f is p itself and
  // reduces to y = 0, and ee ff .. 7f to y = 1. At y = 1 and y = -1 x is 0, which has no negative,
  // hence the other error when those rows set the sign bit.
  const Row rows[] = {
      {"all zero (y = 0, order 4)",
       "0000000000000000000000000000000000000000000000000000000000000000", weak},
      {"y = 0 with the sign bit (order 4)",
       "0000000000000000000000000000000000000000000000000000000000000080", weak},
      {"neutral point y = 1", "0100000000000000000000000000000000000000000000000000000000000000",
       weak},
      {"y = -1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       weak},
      {"order 8, first", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", weak},
      {"order 8, first, negated x",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", weak},
      {"order 8, second", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", weak},
      {"order 8, second, negated x",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", weak},
      {"y = 0 written as p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       weak},
      {"y = 0 written as p, sign bit",
       "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", weak},
      {"y = 1 written as p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       weak},
      {"y = 1 with the sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080",
       "public key: invalid point encoding"},
      {"y = -1 with the sign bit",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "public key: invalid point encoding"},
      {"y = p + 1 with the sign bit",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "public key: invalid point encoding"},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000",
       "public key: not a point of the curve"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::ErrorText(ParsePublicKey(core::Base64Encode(Hex(row.hex)))), row.want);
  }
}

TEST(ParsePublicKey, TextAndLengthErrors) {
  // 44 characters, the last one '=': 32 bytes are ten groups of three plus two.
  std::string good = core::Base64Encode(Hex(kVectors[0].public_key));
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // 31 bytes also encode to 44 characters, so that row passes the base64 step and is caught by the
  // byte count; the text cut to 43 characters fails earlier, on the multiple of 4.
  const Row rows[] = {
      {"43 characters", good.substr(0, 43),
       "public key: invalid base64: illegal base64 data: length is not a multiple of 4"},
      {"not the alphabet", "*" + good.substr(1),
       "public key: invalid base64: illegal base64 data at input byte 0"},
      {"31 bytes", core::Base64Encode(Hex(kVectors[0].public_key).substr(0, 31)),
       "public key: want 32 bytes, got 31"},
      {"empty", "", "public key: want 32 bytes, got 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::ErrorText(ParsePublicKey(row.text)), row.want);
  }
  // Called directly, the point check gives its bare message; ParsePublicKey puts "public key: " in
  // front.
  EXPECT_EQ(core::ErrorText(CheckPublicPoint("short")), "not a 32-byte key");
}

}  // namespace
}  // namespace dovrik::updater
