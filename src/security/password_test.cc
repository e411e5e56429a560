/*
 * Checks password hashing from several sides: its own round trip, texts made by the argon2
 * library's encoder, and, where it is installed, the argon2 command-line tool in both directions.
 * A table of damaged texts pins the bounds of the verifier, and the last tests cover random tokens
 * and the derivation slots. The shell helper returns an empty text when the command cannot be
 * started, so the caller's comparison fails instead of crashing.
 */
#include "security/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/text.h"
#include "support/wait.h"

namespace dovrik::security {
namespace {

std::string RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  // fgets stores up to 255 characters and a NUL, so a longer output line arrives in pieces that
  // the loop joins again.
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A reference text made by the library's own encoder.
std::string Encoded(std::string_view password, std::string_view salt, uint32_t t, uint32_t m,
                    uint32_t p, size_t len) {
  // The buffer starts as all NULs and is larger than the encoded texts made here; the first NUL
  // then marks where the text ends, and the resize below cuts there.
  std::string out(512, '\0');
  EXPECT_EQ(argon2id_hash_encoded(t, m, p, password.data(), password.size(), salt.data(),
                                  salt.size(), len, out.data(), out.size()),
            ARGON2_OK);
  out.resize(out.find('\0'));
  return out;
}

bool HaveArgon2Tool() { return std::system("command -v argon2 >/dev/null 2>&1") == 0; }

TEST(HashPassword, FormAndVerification) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a && b) << ErrorText(a);
  // 31 characters up to the '$' before the salt, 22 of salt, one '$' and 43 of key make 97.
  EXPECT_EQ(a->size(), 97u);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=65536,t=3,p=4$"));
  // The same password gives two different texts because each call draws its own salt, yet both
  // must verify.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifyPassword("correct horse", *a).value());
  EXPECT_TRUE(VerifyPassword("correct horse", *b).value());
  EXPECT_FALSE(VerifyPassword("correct horsE", *a).value());

  auto empty = HashPassword("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(VerifyPassword("", *empty).value());
  EXPECT_FALSE(VerifyPassword("x", *empty).value());
}

TEST(VerifyPassword, AgreesWithTheArgon2Tool) {
  if (!HaveArgon2Tool()) GTEST_SKIP() << "argon2 command-line tool not installed";
  // The tool reads -m as a power of two: 10 means 2^10 = 1024 KiB, which the text shows as m=1024.
  std::string tool =
      RunShell("printf '%s' 'pa ss' | argon2 somesaltsomesalt -id -t 2 -m 10 -p 2 -l 32 -e");
  ASSERT_TRUE(tool.starts_with("$argon2id$v=19$m=1024,t=2,p=2$")) << tool;
  EXPECT_TRUE(VerifyPassword("pa ss", tool).value());
  EXPECT_FALSE(VerifyPassword("pass", tool).value());

  // And the other way: the tool derives the same text from our hash's salt. The salt passes
  // through the command line, so draw until it holds no NUL and no line feed.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string ours = HashPassword("pa ss").value();
    // The salt begins after the 31 characters of the fixed prefix. Its 22 characters carry 16
    // bytes without fill, so "==" brings them to 24, a multiple of four, for the decoder.
    std::string salt_b64 = ours.substr(31, 22) + "==";
    std::string salt = core::Base64Decode(salt_b64).value();
    // A command argument cannot hold a NUL, and $(...) strips trailing line feeds, so such a salt
    // would reach the tool changed.
    if (salt.find('\0') != std::string::npos || salt.find('\n') != std::string::npos) continue;
    std::string escaped;
    // Three octal digits for each byte keep a following digit from joining the escape, and keep
    // quotes and '%' away from the shell and printf: the byte 'A' becomes \101.
    for (unsigned char c : salt) escaped += fmt::format("\\{:03o}", c);
    // Here -k gives the memory directly in KiB. Equal texts mean that parameters, salt and key all
    // agree, not only that the password verifies.
    std::string theirs = RunShell("printf '%s' 'pa ss' | argon2 \"$(printf '" + escaped +
                                  "')\" -id -t 3 -k 65536 -p 4 -l 32 -e");
    EXPECT_EQ(theirs, ours);
    return;
  }
  // A random 16-byte salt is usable with a chance of about 88% (254/256 to the power 16), so 50
  // failed draws in a row point to a real fault.
  FAIL() << "no usable salt drawn";
}

TEST(VerifyPassword, OtherParametersAndOrders) {
  const std::string base = Encoded("pw", "saltsalt", 1, 64, 1, 16);
  ASSERT_NE(base.find("m=64,t=1,p=1"), std::string::npos) << base;
  EXPECT_TRUE(VerifyPassword("pw", base).value());
  EXPECT_FALSE(VerifyPassword("pW", base).value());
  std::string reordered = base;
  // 12 is the length of "m=64,t=1,p=1"; only the order of the parameters changes, so the key must
  // still match.
  reordered.replace(reordered.find("m=64,t=1,p=1"), 12, "t=1,m=64,p=1");
  EXPECT_TRUE(VerifyPassword("pw", reordered).value());
  std::string repeated = base;
  // With m given twice the last value counts: m=9 would derive another key, so a match proves that
  // 64 was used.
  repeated.replace(repeated.find("m=64,t=1,p=1"), 12, "m=9,t=1,p=1,m=64");
  EXPECT_TRUE(VerifyPassword("pw", repeated).value());
  // A longer stored key is derived at its own length.
  EXPECT_TRUE(VerifyPassword("pw", Encoded("pw", std::string(64, 's'), 2, 256, 2, 128)).value());
}

TEST(VerifyPassword, RefusesUnusableTexts) {
  const std::string salt = "$c2FsdHNhbHQ";             // 8 bytes
  const std::string key = "$" + std::string(22, 'A');  // 16 bytes
  // Each row departs in one point from a text of acceptable form, mostly just past a bound: m=31
  // with 4 lanes misses 8 per lane by one, 4294967296 is 2^32 and no longer fits 32 bits, and 172
  // key characters decode to 129 bytes.
  struct Row {
    std::string name, text;
  } rows[] = {
      {"version 16", "$argon2id$v=16$m=64,t=1,p=1" + salt + key},
      {"argon2i", "$argon2i$v=19$m=64,t=1,p=1" + salt + key},
      {"argon2d", "$argon2d$v=19$m=64,t=1,p=1" + salt + key},
      {"seventh field", "$argon2id$v=19$m=64,t=1,p=1" + salt + key + "$x"},
      {"piece x=1", "$argon2id$v=19$m=64,t=1,p=1,x=1" + salt + key},
      {"piece without =", "$argon2id$v=19$m=64,t=1,p" + salt + key},
      {"memory 7", "$argon2id$v=19$m=7,t=1,p=1" + salt + key},
      {"memory below 8 per lane", "$argon2id$v=19$m=31,t=1,p=4" + salt + key},
      {"memory 262145", "$argon2id$v=19$m=262145,t=1,p=1" + salt + key},
      {"17 passes", "$argon2id$v=19$m=64,t=17,p=1" + salt + key},
      {"65 lanes", "$argon2id$v=19$m=1024,t=1,p=65" + salt + key},
      {"missing passes", "$argon2id$v=19$m=64,p=1" + salt + key},
      {"number too large", "$argon2id$v=19$m=4294967296,t=1,p=1" + salt + key},
      {"salt of 7 bytes", "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbA" + key},
      {"salt with fill", "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ=" + key},
      {"key of 15 bytes", "$argon2id$v=19$m=64,t=1,p=1" + salt + "$" + std::string(20, 'A')},
      {"key of 129 bytes", "$argon2id$v=19$m=64,t=1,p=1" + salt + "$" + std::string(172, 'A')},
      {"key with fill", "$argon2id$v=19$m=64,t=1,p=1" + salt + "$" + std::string(22, 'A') + "=="},
      {"empty", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = VerifyPassword("pw", row.text);
    // An assertion, not an expectation, because the lines below read the error.
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidPasswordHash));
    EXPECT_EQ(r.error().Message(), "security: invalid password hash");
  }
}

TEST(RandomToken, Lengths) {
  // Each byte becomes two hexadecimal digits: 8 gives 16 characters, and 0 and -5 fall back to 32
  // bytes, hence 64.
  for (auto [n, want] : {std::pair{0, 64}, {-5, 64}, {8, 16}, {1, 2}}) {
    auto token = RandomToken(n);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), size_t(want));
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(RandomToken(16).value(), RandomToken(16).value());
}

TEST(DerivationSlots, BoundSimultaneousDerivations) {
  DerivationSlots& slots = ProcessDerivationSlots();
  EXPECT_GE(slots.capacity(), 2);
  EXPECT_LE(slots.capacity(), 4);
  auto hash = HashPassword("pw").value();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(VerifyPassword("pw", hash).value()); });
  }
  // Destroying a jthread joins it, so the peak is read after all ten verifications have ended.
  threads.clear();
  EXPECT_LE(slots.Peak(), slots.capacity());
  // Relies on at least two of the ten derivations overlapping in time.
  EXPECT_GE(slots.Peak(), 2);
}

TEST(DerivationSlots, ThirdWaitsForAFreeSlot) {
  // An instance of its own, so the exact peak checked below is not touched by derivations of other
  // tests.
  DerivationSlots slots(2);
  slots.Acquire();
  slots.Acquire();
  std::atomic<bool> got{false};
  std::jthread third([&] {
    slots.Acquire();
    got = true;
    slots.Release();
  });
  // Once Waiting() is 1 the third thread is known to be blocked inside Acquire; without this wait,
  // got could be false merely because the thread had not started.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return slots.Waiting() == 1; }));
  EXPECT_FALSE(got.load());
  slots.Release();
  third.join();
  EXPECT_TRUE(got.load());
  slots.Release();
  // The third caller took over a freed slot, so three were never held at once.
  EXPECT_EQ(slots.Peak(), 2);
}

}  // namespace
}  // namespace dovrik::security
