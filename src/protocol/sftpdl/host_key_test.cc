/*
 * These tests pin the text forms that the host-key code reads and prints: fingerprints, public-key
 * lines, host and port forms, and refusal messages. Most run a table of cases through one
 * function, with a trace naming the case that failed. The first test instead takes its expected
 * value from the installed ssh-keygen, so it needs that program to run.
 */
#include "protocol/sftpdl/host_key.h"

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"
#include "protocol/sftpdl/sftp_testing.h"
#include "support/child_process.h"

namespace dovrik::sftpdl {
namespace {

TEST(Fingerprint, MatchesOpenSSH) {
  platform::ScopedTempDir dir("dovrik-fp");
  auto key = testing::FakeKey("ssh-ed25519", 'f');
  std::string path = dir.Path("k.pub");
  // With no host patterns the known_hosts line begins with the separating space; substr(1) drops
  // it and leaves "type base64", the form of a .pub file.
  std::ofstream(path) << testing::KnownLine("", key).substr(1) << " c\n";
  auto keygen = testsupport::ChildProcess::Start(
      {.argv = {"ssh-keygen", "-l", "-E", "sha256", "-f", path}, .pipe_stdout = true});
  ASSERT_TRUE(keygen) << keygen.error().Message();
  auto line = keygen->ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(line) << line.error().Message();
  // "256 SHA256:... c (ED25519)"
  auto first = line->find(' ');
  auto second = line->find(' ', first + 1);
  // The fingerprint is the second field, so it lies between the first two spaces: in "256
  // SHA256:..." the first space is at 3 and the copy starts at 4.
  EXPECT_EQ(Fingerprint(key), line->substr(first + 1, second - first - 1));
}

TEST(Fingerprint, Normalisation) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The prefix may differ in case but the base64 may not. "SHA256:==" has nothing left once the
  // padding is removed, so it is no fingerprint, and two invalid texts do not compare equal even
  // when they are identical.
  for (const Case& c : {
           Case{"sha256:AbC+/1=", "SHA256:AbC+/1", true},
           Case{"  SHA256:AbC  ", "SHA256:AbC", true},
           Case{"SHA256:abc", "SHA256:ABC", false},
           Case{"SHA256:", "SHA256:", false},
           Case{"SHA256:==", "SHA256:", false},
           Case{"MD5:ab", "MD5:ab", false},
       }) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(FingerprintEqual(c.a, c.b), c.equal);
  }
  EXPECT_EQ(NormalizeFingerprint("sha256:xy==").first, "SHA256:xy");
  EXPECT_FALSE(NormalizeFingerprint("SHA256:").second);
}

TEST(PublicKeyLine, Forms) {
  auto key = testing::FakeKey("ssh-ed25519", 'k');
  std::string b64 = core::Base64Encode(key.blob);
  // The accepted lines differ in what surrounds the type and key: a comment, leading options, a
  // tab, outer blanks. Each must give the same key.
  for (std::string line : {"ssh-ed25519 " + b64, "ssh-ed25519 " + b64 + " me@host",
                           "no-pty,from=\"x\" ssh-ed25519 " + b64 + " comment",
                           "  ssh-ed25519\t" + b64 + "  "}) {
    SCOPED_TRACE(line);
    auto parsed = ParseAuthorizedKey(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, key);
  }
  // "ssh-rsa" stands before a blob whose own first string is "ssh-ed25519", so that line fails
  // although its base64 is good.
  for (std::string line : {std::string("SHA256:abc"), "ssh-rsa " + b64, std::string("ssh-ed25519 !!!"), std::string()}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseAuthorizedKey(line)) << "type and key must agree";
  }
}

TEST(HostForms, HostPortForTrust) {
  struct Case {
    const char* in;
    const char* want;  // null: error below
    const char* error = nullptr;
  };
  // An unbracketed "2001:db8::1" is taken as a host without a port, so it gains brackets and
  // ":22". Brackets around a plain "h" are dropped. 0 and 65536 lie just outside the port range.
  for (const Case& c : {
           Case{"h", "h:22"},
           Case{" h:22 ", "h:22"},
           Case{"[h]:22", "h:22"},
           Case{"[h]", "h:22"},
           Case{"[h]:2222", "h:2222"},
           Case{"2001:db8::1", "[2001:db8::1]:22"},
           Case{"[2001:db8::1]:2222", "[2001:db8::1]:2222"},
           Case{"", nullptr, "empty host"},
           Case{":22", nullptr, "empty host"},
           Case{"h:0", nullptr, "invalid port"},
           Case{"h:65536", nullptr, "invalid port"},
           Case{"h:x", nullptr, "invalid port"},
       }) {
    SCOPED_TRACE(c.in);
    auto got = HostPort(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(NormalizeHost("h:22"), "h");
  EXPECT_EQ(NormalizeHost("h:2222"), "[h]:2222");
  EXPECT_EQ(NormalizeHost("[::1]:2222"), "[::1]:2222");
}

TEST(HostKeyError, Messages) {
  struct Case {
    HostKeyStatus status;
    const char* want;
  };
  for (const Case& c : {
           Case{HostKeyStatus::kUnknown,
                "unknown SSH host key for h (ssh-ed25519 SHA256:x): verify the fingerprint and "
                "pin it to connect"},
           Case{HostKeyStatus::kChanged,
                "SSH host key of h has CHANGED (presented ssh-ed25519 SHA256:x): possible "
                "man-in-the-middle attack, connection refused"},
           Case{HostKeyStatus::kRevoked, "SSH host key of h (ssh-ed25519 SHA256:x) is revoked"},
           Case{HostKeyStatus::kMismatch,
                "SSH host key of h (ssh-ed25519 SHA256:x) does not match the pinned fingerprint"},
       }) {
    // StatusName returns a string_view, hence the explicit std::string for the trace.
    SCOPED_TRACE(std::string(StatusName(c.status)));
    EXPECT_EQ(NewHostKeyError("h", "ssh-ed25519", "SHA256:x", c.status).Message(), c.want);
  }
}

}  // namespace
}  // namespace dovrik::sftpdl
