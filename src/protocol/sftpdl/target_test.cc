/*
 * Checks link reading and link building on fixed strings, with no server or network. Two tables
 * drive ParseTarget, one with the fields accepted links must give and one with the exact refusals.
 * The other tests parse a link first and then check what Addr, Resource and EntryURL make of the
 * result, so they also depend on parsing being right.
 */
#include "protocol/sftpdl/target.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace dovrik::sftpdl {
namespace {

TEST(Target, LinkForms) {
  struct Case {
    const char* link;
    std::string host, port, path;
    bool home = false;
    bool is_dir = false;
  };
  // Rows leave home and is_dir out where false is expected. "/~/.." cleans to ".." and is not
  // marked as a folder, since only a final slash or an empty path does that. "/~x" is an ordinary
  // absolute path, and the SCP row covers outer spaces and an upper-case scheme together.
  for (const Case& c : {
           Case{.link = "sftp://h/~", .host = "h", .port = "22", .path = "", .home = true,
                .is_dir = true},
           Case{.link = "sftp://h/~/", .host = "h", .port = "22", .path = "", .home = true,
                .is_dir = true},
           Case{.link = "sftp://h", .host = "h", .port = "22", .path = "", .home = true,
                .is_dir = true},
           Case{.link = "sftp://h/~/a/../b.txt", .host = "h", .port = "22", .path = "b.txt",
                .home = true},
           Case{.link = "sftp://h/~/sub/", .host = "h", .port = "22", .path = "sub", .home = true,
                .is_dir = true},
           Case{.link = "sftp://h/~/..", .host = "h", .port = "22", .path = "..", .home = true},
           Case{.link = "sftp://h/data/", .host = "h", .port = "22", .path = "/data",
                .is_dir = true},
           Case{.link = "sftp://h//data//x", .host = "h", .port = "22", .path = "/data/x"},
           Case{.link = "sftp://h/~x", .host = "h", .port = "22", .path = "/~x"},
           Case{.link = " SCP://u@h:2222/f ", .host = "h", .port = "2222", .path = "/f"},
           Case{.link = "sftp://[2001:db8::1]/f", .host = "2001:db8::1", .port = "22",
                .path = "/f"},
       }) {
    SCOPED_TRACE(c.link);
    auto t = ParseTarget(c.link);
    // Stops the test at the first link that fails to parse, because the lines below dereference t;
    // the field checks after it report every difference of a row.
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->home, c.home);
    EXPECT_EQ(t->is_dir, c.is_dir);
  }
}

TEST(Target, RefusedLinks) {
  struct Case {
    const char* link;
    core::ErrorKind kind;
    const char* message;
  };
  // 0 and 65536 are the nearest values outside the accepted port range. The raw control character
  // is refused while the link is parsed, whereas the percent-encoded ones parse well and are
  // refused by the later path check, hence the different messages.
  for (const Case& c : {
           Case{"sftp://h/a b\x01", core::ErrorKind::kInvalidInput, "invalid SFTP URL"},
           Case{"ftp://h/f", core::ErrorKind::kUnsupported, "not an sftp:// URL"},
           Case{"sftp:///f", core::ErrorKind::kInvalidInput, "missing host in SFTP URL"},
           Case{"sftp://h:0/f", core::ErrorKind::kInvalidInput, "invalid port in SFTP URL"},
           Case{"sftp://h:65536/f", core::ErrorKind::kInvalidInput, "invalid port in SFTP URL"},
           Case{"sftp://h/a%0Ab", core::ErrorKind::kInvalidInput, "invalid characters in SFTP path"},
           Case{"sftp://h/a%0Db", core::ErrorKind::kInvalidInput, "invalid characters in SFTP path"},
           Case{"sftp://h/a%00b", core::ErrorKind::kInvalidInput, "invalid characters in SFTP path"},
       }) {
    SCOPED_TRACE(c.link);
    auto t = ParseTarget(c.link);
    ASSERT_FALSE(t);
    // The kind, message and op are fields of the task error, so the error must convert before they
    // can be compared.
    auto te = core::As<core::TaskError>(t.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->message, c.message);
    EXPECT_EQ(te->op, "probe");
  }
}

TEST(Target, AddressAndResourceIdentity) {
  auto v6 = ParseTarget("sftp://[2001:db8::1]/f");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Addr(), "[2001:db8::1]:22");

  // The identity always starts with "sftp", whatever the link's scheme, and drops the password but
  // keeps the user name and port.
  auto scp = ParseTarget("scp://u:secret@h:2222/f");
  ASSERT_TRUE(scp);
  EXPECT_EQ(scp->Resource(), "sftp://u@h:2222/f");

  // Scheme, an explicit default port and path forms that cleaning removes make no difference.
  for (const char* a : {"sftp://h/~/x/../f.bin", "scp://h:22/~/f.bin", "sftp://h/~/./f.bin"}) {
    SCOPED_TRACE(a);
    auto t = ParseTarget(a);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Resource(), "sftp://h:22/~/f.bin");
  }
}

TEST(Target, EntryLinks) {
  struct Case {
    const char* link;
    const char* name;
    bool is_dir;
    const char* want;
  };
  // The first row loses password, query and fragment and gets "/~/" for its missing path. In the
  // third the nameless user information disappears, and the slash inside the name becomes "%2F",
  // so the name stays one segment. The second and last rows show that a slash is added to the
  // folder only when it has none.
  for (const Case& c : {
           Case{"sftp://u:pw@h?q=1#frag", "what?.txt", false, "sftp://u@h/~/what%3F.txt"},
           Case{"sftp://h", "sub", true, "sftp://h/~/sub/"},
           Case{"sftp://:pw@h/data", "a;b,c/d", false, "sftp://h/data/a%3Bb%2Cc%2Fd"},
           Case{"sftp://h/data/", "x y", false, "sftp://h/data/x%20y"},
       }) {
    SCOPED_TRACE(c.link);
    auto t = ParseTarget(c.link);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(EntryURL(*t, c.name, c.is_dir), c.want);
  }
}

}  // namespace
}  // namespace dovrik::sftpdl
