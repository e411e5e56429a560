/*
 * These tests cover both uses of known_hosts data: checking keys against parsed text, and changing
 * or listing a file on disk. The checking tests build text in memory, except one that lets the
 * installed ssh-keygen hash the hosts. The file tests work in a temporary directory and compare
 * the whole content afterwards, so an unwanted change to a neighbouring line fails them too.
 * FakeKey and KnownLine supply the keys and lines.
 */
#include "protocol/sftpdl/known_hosts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"
#include "protocol/sftpdl/sftp_testing.h"
#include "support/child_process.h"

namespace dovrik::sftpdl {
namespace {

using testing::FakeKey;
using testing::KnownLine;
using Verdict = KnownHosts::Verdict;

// kA and kB have the same type and differ only in their blob, so a check that compared types alone
// would confuse them. kR brings in a second type.
const PublicKey kA = FakeKey("ssh-ed25519", 'a');
const PublicKey kB = FakeKey("ssh-ed25519", 'b');
const PublicKey kR = FakeKey("ssh-rsa", 'r');

TEST(KnownHosts, HostPatterns) {
  struct Case {
    const char* name;
    std::string patterns;
    const char* addr;
    bool matches;
  };
  // A bare name stands for port 22 and other ports need the bracketed form, so "h" and "[h]:2222"
  // never match each other's address. A star needs the rest of its pattern to be present:
  // "*.example" fails on "example" for want of the dot.
  for (const Case& c : {
           Case{"plain", "h", "h:22", true},
           Case{"case ignored", "H.Example", "h.example:22", true},
           Case{"bare name is port 22 only", "h", "h:2222", false},
           Case{"bracketed port", "[h]:2222", "h:2222", true},
           Case{"bracketed other port", "[h]:2222", "h:22", false},
           Case{"one of a list", "x,y,h", "h:22", true},
           Case{"star", "*.example", "a.b.example:22", true},
           Case{"star does not match the rest", "*.example", "example:22", false},
           Case{"question mark", "h?", "h1:22", true},
           Case{"question mark is one character", "h?", "h12:22", false},
           Case{"negation wins", "*.example,!bad.example", "bad.example:22", false},
           Case{"negation of others", "*.example,!bad.example", "good.example:22", true},
           Case{"negation alone matches nothing", "!x", "h:22", false},
           Case{"ipv6", "[::1]:2222", "[::1]:2222", true},
       }) {
    SCOPED_TRACE(c.name);
    auto db = KnownHosts::Parse(KnownLine(c.patterns, kA) + "\n");
    auto answer = db.Check(c.addr, kA);
    EXPECT_EQ(answer.verdict == Verdict::kAccepted, c.matches);
    // The same line for another key: the host's recorded keys are listed when it matches.
    auto other = db.Check(c.addr, kB);
    EXPECT_EQ(other.verdict, Verdict::kOther);
    // The verdict is kOther with or without a matching line; only the list of known keys tells a
    // recorded host with another key from an unrecorded one.
    EXPECT_EQ(other.known.size(), c.matches ? 1u : 0u);
  }
}

TEST(KnownHosts, HashedEntriesFromSshKeygen) {
  platform::ScopedTempDir dir("dovrik-kh");
  std::string path = dir.Path("known_hosts");
  // Two ports of one host under different keys show that the port is part of what gets hashed.
  std::ofstream(path) << KnownLine("h", kA) << "\n" << KnownLine("[h]:2222", kB) << "\n";
  // "-H" replaces the host names in the file itself with hashes, so the file is read back only
  // after Stop.
  auto keygen = testsupport::ChildProcess::Start({.argv = {"ssh-keygen", "-q", "-H", "-f", path}});
  ASSERT_TRUE(keygen) << keygen.error().Message();
  keygen->Stop(std::chrono::seconds(30));
  std::string text = testing::ReadAll(path);
  // These two checks make sure that hashed lines are really under test; with plain ones left in
  // place the verdicts below would pass as well.
  ASSERT_EQ(text.find(" h "), std::string::npos) << "ssh-keygen did not hash: " << text;
  ASSERT_NE(text.find("|1|"), std::string::npos);

  auto db = KnownHosts::Parse(text);
  EXPECT_EQ(db.Check("h:22", kA).verdict, Verdict::kAccepted);
  // The hash was made from "[h]:2222", so this holds only if Check normalises "h:2222" before
  // hashing it.
  EXPECT_EQ(db.Check("h:2222", kB).verdict, Verdict::kAccepted);
  // kA is recorded for port 22 only, so for port 2222 it is an unknown key and kB alone is listed.
  EXPECT_EQ(db.Check("h:2222", kA).known, std::vector<PublicKey>{kB});
  EXPECT_TRUE(db.Check("g:22", kA).known.empty());
}

TEST(KnownHosts, Markers) {
  // KnownLine with no patterns begins with a space; substr(1) removes it so that a marker and
  // hosts can be put in front of the type and key.
  std::string text = KnownLine("h", kA) + "\n" +                 //
                     "@revoked * " + KnownLine("", kR).substr(1) + "\n" +  //
                     "@revoked other.example " + KnownLine("", kB).substr(1) + "\n" +
                     "@cert-authority h " + KnownLine("", kR).substr(1) + "\n";
  auto db = KnownHosts::Parse(text);
  // A revocation names a key, whatever hosts the line lists.
  EXPECT_EQ(db.Check("h:22", kB).verdict, Verdict::kRevoked);
  EXPECT_EQ(db.Check("h:22", kR).verdict, Verdict::kRevoked);
  // The revoked "*" line matches this host too, but it holds kR, so it does not touch kA.
  EXPECT_EQ(db.Check("h:22", kA).verdict, Verdict::kAccepted);
  // An authority line vouches for nothing and lists nothing.
  auto unknown = KnownHosts::Parse("@cert-authority h " + KnownLine("", kA).substr(1)).Check("h:22", kA);
  // The authority line holds the very key being presented, for the very host; it would be accepted
  // if the line were treated as a plain entry.
  EXPECT_EQ(unknown.verdict, Verdict::kOther);
  EXPECT_TRUE(unknown.known.empty());
}

TEST(KnownHosts, MalformedLinesAreSkippedAlone) {
  std::vector<std::string> warnings;
  // The text has nine lines: a comment, a blank, five bad lines numbered 3 to 7, then the
  // revocation and the good entry. Each bad line fails for a different reason.
  std::string text = "# comment\n\n" + std::string("h ssh-ed25519\n") +  // too few fields
                     "h ssh-ed25519 !!notbase64\n" +                      //
                     "h ssh-rsa " + core::Base64Encode(kA.blob) + "\n" +  // type mismatch
                     "@bogus h " + KnownLine("", kA).substr(1) + "\n" +   //
                     "|1|bad|hash " + KnownLine("", kA).substr(1) + "\n" + //
                     "@revoked * " + KnownLine("", kB).substr(1) + "\n" + KnownLine("h", kA) + "\n";
  auto db = KnownHosts::Parse(text, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(db.Check("h:22", kB).verdict, Verdict::kRevoked) << "a revocation after bad lines";
  EXPECT_EQ(db.Check("h:22", kA).verdict, Verdict::kAccepted);
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "line 3: missing fields");
  EXPECT_EQ(warnings[3], "line 6: unknown marker \"@bogus\"");
}

TEST(DropHost, Lines) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
    bool stays;
  };
  // Not a usable key, and it need not be: DropHost splits a line into fields without decoding
  // them.
  const std::string k = "ssh-ed25519 AAAA";
  // The host removed is "[h]:2222" throughout. The comment, revocation and hashed cases stay
  // although two of them name it. In "some patterns stay" the double space and the tab become
  // single spaces, because an edited line is joined anew.
  for (const Case& c : {
           Case{"blank", "", "", false},
           Case{"white space", "  \t", "", false},
           Case{"comment", "# [h]:2222 " + k, "# [h]:2222 " + k, true},
           Case{"revocation", "@revoked [h]:2222 " + k, "@revoked [h]:2222 " + k, true},
           Case{"hashed", "|1|abc|def " + k, "|1|abc|def " + k, true},
           Case{"one field", "[h]:2222", "[h]:2222", true},
           Case{"other host", "g " + k, "g " + k, true},
           Case{"only this host", "[h]:2222 " + k + " comment", "", false},
           Case{"some patterns stay", "a,b,[h]:2222  " + k + "\tc", "a,b " + k + " c", true},
           Case{"bare h is port 22", "h " + k, "h " + k, true},
       }) {
    SCOPED_TRACE(c.name);
    auto [out, stays] = DropHost(c.line, "[h]:2222");
    EXPECT_EQ(stays, c.stays);
    // The text returned for a line that goes has no meaning to the caller, so it is not compared.
    if (stays) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(WriteKnownHost, ReplacesPlainEntriesOfTheHostOnly) {
  platform::ScopedTempDir dir("dovrik-kh");
  std::string path = dir.Path("data/known_hosts");
  std::filesystem::create_directories(dir.Path("data"));
  // The hashed line is only carried along; a rewrite cannot tell which host it names, so it must
  // come out unchanged.
  std::string hashed = "|1|c2FsdA==|aGFzaGhhc2hoYXNoaGFzaGhhc2g= " + KnownLine("", kA).substr(1);
  std::string revoked = "@revoked [h]:2222 " + KnownLine("", kR).substr(1);
  std::ofstream(path) << "# mine\n" << KnownLine("a,b,[h]:2222", kA) << "\n   \n"
                      << hashed << "\n" << revoked << "\n" << KnownLine("[h]:2222", kA) << "\n";
  ASSERT_TRUE(WriteKnownHost(path, "h:2222", kB));
  // "[h]:2222" leaves the first entry, whose other patterns keep kA. The blank line and the last
  // entry go, the revocation stays, and the new entry with kB stands at the end.
  EXPECT_EQ(testing::ReadAll(path), "# mine\n" + KnownLine("a,b", kA) + "\n" + hashed + "\n" +
                                        revoked + "\n" + KnownLine("[h]:2222", kB) + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode is that of the rewritten file, readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path("data"))) {
    EXPECT_EQ(entry.path().filename(), "known_hosts") << "no temporary file is left";
  }
}

TEST(WriteKnownHost, NewFileAndFailures) {
  platform::ScopedTempDir dir("dovrik-kh");
  std::string path = dir.Path("new/deeper/known_hosts");
  // Neither "new" nor "deeper" exists yet, so the write has to create both directories as well as
  // the file.
  ASSERT_TRUE(WriteKnownHost(path, "h:22", kA));
  EXPECT_EQ(testing::ReadAll(path), KnownLine("h", kA) + "\n");

  std::ofstream(dir.Path("file")) << "x";
  // A regular file stands where the parent directory should be, so the rewrite stops at its first
  // step.
  auto blocked = WriteKnownHost(dir.Path("file/known_hosts"), "h:22", kA);
  ASSERT_FALSE(blocked);
  auto te = core::As<core::TaskError>(blocked.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kIO);
  EXPECT_EQ(te->op, "write");
  EXPECT_EQ(te->message, "cannot create the data directory");

  // Here the parent directory is fine but the path itself is a directory. Reading it is an error
  // other than "does not exist", so it must not pass for an empty file.
  std::filesystem::create_directories(dir.Path("isdir/known_hosts"));
  auto unreadable = WriteKnownHost(dir.Path("isdir/known_hosts"), "h:22", kA);
  ASSERT_FALSE(unreadable);
  te = core::As<core::TaskError>(unreadable.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->message, "cannot read known_hosts");
}

// The listing shows each plain host pattern with its key; a removal takes one host out of the lines
// that name it and leaves everything else (and a file that does not name it) as it was.
TEST(KnownHostsFile, ListAndRemove) {
  platform::ScopedTempDir dir("dovrik-kh");
  std::string path = dir.Path("known_hosts");
  auto none = ListKnownHosts(path);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  std::string hashed = "|1|c2FsdA==|aGFzaGhhc2hoYXNoaGFzaGhhc2g= " + KnownLine("", kA).substr(1);
  std::string revoked = "@revoked [h]:2222 " + KnownLine("", kR).substr(1);
  // The first entry ends in "\r\n" and one line is malformed. The listing must cope with the
  // ending and pass over the bad line, while a removal must keep that line.
  std::ofstream(path) << "# mine\n"
                      << KnownLine("a,!b,[h]:2222", kA) << "\r\n"
                      << hashed << "\n"
                      << revoked << "\n"
                      << "broken line\n"
                      << KnownLine("c", kR) << "\n";
  auto listed = ListKnownHosts(path);
  ASSERT_TRUE(listed) << listed.error().Message();
  std::vector<std::string> rows;
  for (const auto& e : *listed) rows.push_back(e.host + " " + e.key_type + " " + e.fingerprint);
  // One row for each positive pattern, in file order: the negated "b" is missing, and so are the
  // hashed, revoked and broken lines.
  EXPECT_EQ(rows, (std::vector<std::string>{"a ssh-ed25519 " + Fingerprint(kA),
                                            "[h]:2222 ssh-ed25519 " + Fingerprint(kA),
                                            "c ssh-rsa " + Fingerprint(kR)}));

  const std::string before = testing::ReadAll(path);
  // "h:22" normalises to "h", which no pattern equals. The "\r\n" is still there afterwards, which
  // shows that nothing was rewritten.
  auto absent = RemoveKnownHost(path, "h:22");
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(*absent, 0u);
  EXPECT_EQ(testing::ReadAll(path), before);

  // The count is of lines, not patterns. This line stays with "a,!b", and the rewrite turns its
  // "\r\n" into "\n".
  auto removed = RemoveKnownHost(path, "h:2222");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 1u);
  // The normalised form is accepted as well as "host:port". "c" was the only pattern of its line,
  // so the whole line goes.
  removed = RemoveKnownHost(path, "c");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(testing::ReadAll(path), "# mine\n" + KnownLine("a,!b", kA) + "\n" + hashed + "\n" +
                                        revoked + "\nbroken line\n");

  std::filesystem::create_directories(dir.Path("isdir/known_hosts"));
  auto unreadable = ListKnownHosts(dir.Path("isdir/known_hosts"));
  ASSERT_FALSE(unreadable);
  auto te = core::As<core::TaskError>(unreadable.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->message, "cannot read known_hosts");
}

}  // namespace
}  // namespace dovrik::sftpdl
