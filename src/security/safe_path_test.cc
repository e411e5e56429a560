/*
 * Exercises the path checks against real temporary folders, with links that stay inside the root,
 * lead out of it or dangle. Tables pin the name rules and the exact refusal texts, which SafeJoin,
 * SafeJoinLexical and SafeJoiner must share. The OpenBeneath tests run each way of opening over
 * the same tree and then look at the disk for files created outside. A final random test combines
 * names, links and separators to look for a path that the tables do not list.
 */
#include "security/safe_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "core/errors.h"
#include "platform/scoped_temp_dir.h"
#include "security/internal/beneath.h"

namespace dovrik::security {
namespace {

namespace fs = std::filesystem;

using TempDir = platform::ScopedTempDir;

// Checks the whole shape of a refusal, not just its text. The ASSERT macros leave only this
// helper, so the calling test goes on with its next row.
void ExpectRefusal(const core::Result<std::string>& r, std::string_view message) {
  ASSERT_FALSE(r.has_value()) << "accepted as " << *r;
  auto te = core::As<core::TaskError>(r.error());
  ASSERT_NE(te, nullptr) << r.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsafePath);
  EXPECT_EQ(te->op, "path");
  EXPECT_EQ(te->message, message);
  EXPECT_FALSE(te->retryable);
}

TEST(SafeJoin, LexicalRules) {
  TempDir root;
  const std::string r = root.Path();
  struct Row {
    const char* name;
    std::string rel;
    std::string want;  // the joined path, or the refusal message when refused is set
    bool refused = false;
  };
  // Several rows come in near pairs that mark the edge of a rule: C:\x is absolute but C:x is a
  // volume name, COM1 is reserved but COM10 is not, and a/../b stays inside while a/../../b does
  // not. The NUL row passes its length of 3, as a plain literal would end after the a.
  const Row rows[] = {
      {"empty", "", r},
      {"dot", ".", r},
      {"dots and doubled separators", "a/./b//c", r + "/a/b/c"},
      {"backslashes", "a\\b", r + "/a/b"},
      {"dotdot inside", "a/../b", r + "/b"},
      {"dotdot above", "../b", "path escapes its root directory", true},
      {"dotdot above later", "a/../../b", "path escapes its root directory", true},
      {"backslash absolute", "\\x", "absolute paths are not allowed", true},
      {"slash absolute", "/x", "absolute paths are not allowed", true},
      {"drive absolute", "C:\\x", "absolute paths are not allowed", true},
      {"drive relative", "C:x", "volume names are not allowed", true},
      {"stream", "file.txt:stream/a?b", "':' is not allowed in names (alternate data streams)",
       true},
      {"reserved char", "a?b", "name contains characters reserved on Windows", true},
      {"pipe", "dir/a|b", "name contains characters reserved on Windows", true},
      {"CON", "CON", "reserved device name", true},
      {"con.txt", "x/con.txt", "reserved device name", true},
      {"NUL .log", "NUL .log", "reserved device name", true},
      {"COM1", "COM1", "reserved device name", true},
      {"LPT superscript", "LPT\u00B9.txt", "reserved device name", true},
      {"CONSOLE", "CONSOLE", r + "/CONSOLE"},
      {"COM10", "COM10", r + "/COM10"},
      {"trailing dot", "name.", "names ending with a dot or a space are not allowed on Windows",
       true},
      {"trailing space", "name ", "names ending with a dot or a space are not allowed on Windows",
       true},
      {"NUL in rel", std::string("a\0b", 3), "path contains a NUL character", true},
  };
  // The root is an empty folder without links, so the full and the lexical join must agree on
  // every row.
  for (auto join : {&SafeJoin, &SafeJoinLexical}) {
    SCOPED_TRACE(join == &SafeJoin ? "SafeJoin" : "SafeJoinLexical");
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto got = join(r, row.rel);
      if (row.refused) {
        ExpectRefusal(got, row.want);
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, row.want);
      }
    }
    ExpectRefusal(join("", "a"), "empty root directory");
    // The length of 6 keeps the NUL and the x behind it in the string.
    ExpectRefusal(join(std::string("/tmp\0x", 6), "a"), "path contains a NUL character");
  }
}

// root holds real/sub, and the links out (to outside), in (to real) and dangling.
void MakeLinks(const TempDir& root, const TempDir& outside) {
  // missing is deliberately never created, which is what makes the last link dangle.
  fs::create_directories(root / "real/sub");
  fs::create_symlink(outside.Path(), root / "out");
  fs::create_symlink(root / "real", root / "in");
  fs::create_symlink(root / "missing", root / "dangling");
}

TEST(SafeJoin, SymbolicLinks) {
  TempDir root, outside;
  MakeLinks(root, outside);
  // Relative links start from the folder that holds them: from real, the first .. is the root and
  // the second is the folder above it.
  fs::create_symlink("../..", root / "real/up");

  // The link stays inside the root, so the path is accepted, and the answer keeps the name in
  // instead of its target real.
  EXPECT_EQ(SafeJoin(root.Path(), "in/sub/file").value(), root / "in/sub/file");
  // Neither new nor deeper exists, so the link check falls back to real.
  EXPECT_EQ(SafeJoin(root.Path(), "real/new/deeper").value(), root / "real/new/deeper");
  ExpectRefusal(SafeJoin(root.Path(), "out/file"),
                "path goes through a symbolic link leaving its root directory");
  // A link that is itself the last name is refused just like one on the way.
  ExpectRefusal(SafeJoin(root.Path(), "out"),
                "path goes through a symbolic link leaving its root directory");
  ExpectRefusal(SafeJoin(root.Path(), "real/up/x"),
                "path goes through a symbolic link leaving its root directory");
  ExpectRefusal(SafeJoin(root.Path(), "dangling/x"), "path goes through a dangling symbolic link");
  // The lexical join leaves links to the open.
  EXPECT_EQ(SafeJoinLexical(root.Path(), "out/file").value(), root / "out/file");

  // A root that does not exist yet: nothing to test for links.
  EXPECT_EQ(SafeJoin(root / "not/yet", "a/b").value(), root / "not/yet/a/b");
  // A root reached through a link is the caller's choice and is accepted.
  EXPECT_EQ(SafeJoin(root / "in", "sub/x").value(), root / "in/sub/x");
}

TEST(SafeJoiner, AnswersAsSafeJoinOnEveryJoin) {
  TempDir root, outside;
  MakeLinks(root, outside);
  SafeJoiner joiner(root.Path());
  // The first round fills the memo and the second is answered with its help; both must match
  // SafeJoin, which remembers nothing.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const char* rel : {"in/sub/file", "real/sub/file", "real/new/deeper", "file"}) {
      EXPECT_EQ(joiner.Join(rel).value(), SafeJoin(root.Path(), rel).value()) << rel;
    }
    // Refused paths are never stored as clean, so the second round has to refuse them afresh.
    ExpectRefusal(joiner.Join("out/file"),
                  "path goes through a symbolic link leaving its root directory");
    ExpectRefusal(joiner.Join("dangling/x"), "path goes through a dangling symbolic link");
    ExpectRefusal(joiner.Join("../x"), "path escapes its root directory");
  }
  // A folder it joined under before, now a link leading out.
  fs::remove_all(root / "real/sub");
  fs::create_symlink(outside.Path(), root / "real/sub");
  // sub was remembered as a folder, but lstat now reports a link, so the remembered answer is not
  // used.
  ExpectRefusal(joiner.Join("real/sub/file"),
                "path goes through a symbolic link leaving its root directory");

  // A root made after the first join: its links count from then on.
  SafeJoiner later(root / "not/yet");
  // The root does not exist at this join, so its resolved form is not kept and the joiner looks
  // again next time.
  EXPECT_EQ(later.Join("a/b").value(), root / "not/yet/a/b");
  fs::create_directories(root / "not/yet");
  fs::create_symlink(outside.Path(), root / "not/yet/a");
  ExpectRefusal(later.Join("a/b"), "path goes through a symbolic link leaving its root directory");
}

TEST(IsWithin, Containment) {
  EXPECT_TRUE(IsWithin("/data", "/data"));
  EXPECT_TRUE(IsWithin("/data", "/data/x/y"));
  EXPECT_TRUE(IsWithin("/data/", "/data/./x"));
  // A shared prefix is not enough; the match must end at a separator.
  EXPECT_FALSE(IsWithin("/data", "/data2"));
  // The .. is folded before comparing, which turns the target into /etc.
  EXPECT_FALSE(IsWithin("/data", "/data/../etc"));
  // The relation has a direction: a parent does not lie within its child.
  EXPECT_FALSE(IsWithin("/data/x", "/data"));
  EXPECT_TRUE(IsWithin("/", "/anything"));
  // Linux file names are case-sensitive, so letter case is not folded here.
  EXPECT_FALSE(IsWithin("/Data", "/data/x"));
}

TEST(SanitizeFilename, Cases) {
  struct Row {
    const char* name;
    std::string in;
    int max;
    std::string want;
  };
  // Long enough to pass the default limit of 200 bytes with room to spare.
  const std::string letters300(300, 'a');
  std::string two_byte;
  // Each letter takes two bytes in UTF-8, so 150 of them make 300 bytes and 100 fit the default
  // limit.
  for (int i = 0; i < 150; ++i) two_byte += "\u00E9";
  // The length rows count bytes. With .txt kept, 196 letters + 4 make 200. An a before two-byte
  // letters puts byte 200 in the middle of a letter, so the cut falls back to 1 + 198 = 199. Where
  // the extension is too long to keep, the name is simply cut: abcdef.jpeg at 10 gives abcdef.jpe.
  // Even the substitute name obeys the limit, so download at 5 becomes downl.
  const Row rows[] = {
      {"empty", "", 0, "download"},
      {"dots only", "...", 0, "download"},
      {"directory", "dir/", 0, "download"},
      {"short max", "", 5, "downl"},
      {"traversal", "..\\..\\evil.exe", 0, "evil.exe"},
      {"reserved chars", "a<b>c", 0, "a_b_c"},
      {"rtl override", "invoice\u202Eexe.pdf", 0, "invoiceexe.pdf"},
      {"zero width and controls", "a\u200Bb\tc\x7f", 0, "abc"},
      {"invalid byte", "a\xffz", 0, "a_z"},
      {"device name", "con.txt", 0, "_con.txt"},
      {"option", "-rf", 0, "_-rf"},
      {"option after spaces and dots", " ..--help.txt", 0, "_--help.txt"},
      {"dash inside", "a-b.txt", 0, "a-b.txt"},
      {"leading dots", "..hidden", 0, "hidden"},
      {"profile", ".profile", 0, ".profile"},
      {"trailing dots and spaces", "report. . .", 0, "report"},
      {"leading spaces", "   x.txt", 0, "x.txt"},
      {"nfc", "e\u0301.txt", 0, "\u00E9.txt"},
      {"long with extension", letters300 + ".txt", 0, std::string(196, 'a') + ".txt"},
      {"long extension", letters300 + "." + std::string(20, 'b'), 0, letters300.substr(0, 200)},
      {"extension too long for max", "abcdef.jpeg", 10, "abcdef.jpe"},
      {"two-byte letters", two_byte, 0, two_byte.substr(0, 200)},
      {"cut inside a letter", "a" + two_byte, 0, "a" + two_byte.substr(0, 198)},
      {"only an extension survives", ". . . . . . . .abc", 10, "abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SanitizeFilename(row.in, row.max), row.want);
  }
}

TEST(IsWindowsReserved, Names) {
  // Covers letter case, several extensions, spaces before the dot and a superscript digit.
  for (const char* yes :
       {"CON", "con", "Aux.tar.gz", "NUL  .x", "COM0", "lpt9", "COM\u00B2", "CONIN$"}) {
    EXPECT_TRUE(IsWindowsReserved(yes)) << yes;
  }
  // Near misses: a longer word, two digits, no digit, a letter in front, and superscript four,
  // which is not among the reserved digits.
  for (const char* no : {"CONSOLE", "COM10", "LPT", "xCON", "COM\u2074", ""}) {
    EXPECT_FALSE(IsWindowsReserved(no)) << no;
  }
}

TEST(OpenBeneath, RefusesLinksAtTheMomentOfUse) {
  // The two ways OpenBeneath opens, and a held root, which opens as the first.
  enum class Way { kOpenat2, kWalk, kHeldRoot };
  for (Way way : {Way::kOpenat2, Way::kWalk, Way::kHeldRoot}) {
    SCOPED_TRACE(static_cast<int>(way));
    TempDir root, outside;
    fs::create_directories(root / "d");
    fs::create_symlink(outside.Path(), root / "out");
    // Unlike SafeJoin, which accepts links that stay inside, OpenBeneath must refuse this one too.
    fs::create_symlink(root / "d", root / "inner");
    // Opened in every round to keep the setup equal, but used only for kHeldRoot.
    auto held = BeneathRoot::Open(root.Path());
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    auto open = [&](std::string_view rel, int flags, int mode) {
      if (way == Way::kHeldRoot) return held->Open(rel, flags, mode);
      return internal::OpenBeneathWith(root.Path(), rel, flags, mode, way == Way::kOpenat2);
    };
    {
      // O_EXCL makes the open fail if the file is already there, so success proves that this call
      // created it. The block closes the descriptor before the checks that follow.
      auto f = open("d/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_TRUE(f.has_value()) << f.error().Message();
      ASSERT_EQ(::write(f->Get(), "hi", 2), 2);
    }
    EXPECT_TRUE(fs::exists(root / "d/new.txt"));
    // One path leaves the root, the other reaches the file just written through an inner link.
    // O_EXCL is left out, so an existing file cannot be the reason for the failure.
    for (const char* rel : {"out/x", "inner/new.txt"}) {
      auto f = open(rel, O_WRONLY | O_CREAT, 0600);
      ASSERT_FALSE(f.has_value()) << rel;
      auto te = core::As<core::TaskError>(f.error());
      ASSERT_NE(te, nullptr) << f.error().Message();
      EXPECT_EQ(te->message, "path goes through a symbolic link");
    }
    // A refusal must also leave no trace: O_CREAT through the link would have made this file.
    EXPECT_FALSE(fs::exists(outside / "x"));
    // An ordinary failure is reported with its path and system text, not as a refusal.
    auto missing = open("nope/x", O_RDONLY, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(),
              "open " + (root / "nope/x") + ": No such file or directory");
    // The name rules answer first, with the same message that SafeJoin gives.
    auto above = open("../x", O_RDONLY, 0);
    ASSERT_FALSE(above.has_value());
    EXPECT_EQ(core::As<core::TaskError>(above.error())->message, "path escapes its root directory");
  }
}

TEST(BeneathRoot, StaysOnTheFolderItOpened) {
  TempDir parent, outside;
  fs::create_directories(parent / "root");
  auto held = BeneathRoot::Open((parent / "root"));
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  // The root's path now leads out: opens still land in the folder that was opened.
  fs::rename(parent / "root", parent / "moved");
  fs::create_symlink(outside.Path(), parent / "root");
  auto f = held->Open("f", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_TRUE(fs::exists(parent / "moved/f"));
  EXPECT_TRUE(fs::is_empty(outside.Path()));

  // A root that is missing fails here already, not at the first file opened beneath it.
  auto missing = BeneathRoot::Open((parent / "none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open " + (parent / "none") + ": No such file or directory");
}

// Random relative paths over a tree with links inside and outside the root: whatever SafeJoin
// accepts must resolve inside the root, and OpenBeneath must never create anything outside.
TEST(SafeJoin, RandomPathsNeverEscape) {
  TempDir root, outside;
  fs::create_directories(root / "a/b");
  fs::create_directories(outside / "o");
  fs::create_symlink(outside.Path(), root / "a/out");
  fs::create_symlink(outside / "o", root / "oo");
  // Leads from a/b back to a, so it stays inside and can form cycles with b.
  fs::create_symlink("..", root / "a/b/up");
  // Leads from a/b past a and the root to the folder above the root, so a join through it has to
  // be refused.
  fs::create_symlink("../../..", root / "a/b/up3");
  fs::create_symlink(root / "a", root / "ina");
  fs::create_symlink("b", root / "a/rel");
  fs::create_symlink(root / "nowhere", root / "dang");
  // Mixes real folders, the links above, names that do not exist, and names refused by rule. The
  // empty piece produces leading, doubled and trailing separators.
  const std::vector<std::string> pieces = {"a",    "b",  "out", "oo", "up", "up3", "ina", "rel",
                                           "dang", "..", ".",   "",   "x",  "new", "C:",  "con"};
  // The fixed seed gives the same paths on every run. The standard defines the output of mt19937,
  // and plain % is used because the distributions may differ between libraries.
  std::mt19937 rng(20261215);
  // The temporary folder may itself be reached through a link, so resolved paths are compared with
  // the resolved root.
  std::string resolved_root = fs::canonical(root.Path()).string();
  int accepted = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string rel;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      // Both separators are mixed, since SafeJoin accepts either.
      if (i) rel += (rng() % 2) ? "/" : "\\";
      rel += pieces[rng() % pieces.size()];
    }
    auto joined = SafeJoin(root.Path(), rel);
    // Refusals are not judged here; the count below makes sure that enough paths were accepted for
    // the test to mean something.
    if (!joined) continue;
    ++accepted;
    SCOPED_TRACE(rel);
    ASSERT_TRUE(IsWithin(root.Path(), *joined)) << *joined;
    // The deepest existing ancestor, resolved, stays inside the resolved root.
    fs::path p = *joined;
    std::error_code ec;
    // symlink_status does not follow the last link, so a dangling link counts as existing. The
    // canonical call below would then fail and expose a join that wrongly accepted it.
    while (!fs::exists(fs::symlink_status(p, ec)) && p.has_parent_path() && p != p.parent_path()) {
      p = p.parent_path();
    }
    auto canon = fs::canonical(p, ec);
    ASSERT_FALSE(ec) << p;
    ASSERT_TRUE(IsWithin(resolved_root, canon.string())) << canon;
  }
  // Opening beneath the root, with creation, never reaches outside whatever the path says.
  for (bool openat2 : {true, false}) {
    // Results are ignored because success and refusal are both fine; only what is left on disk
    // counts. Each path is also tried with /f added, to create a file inside whatever folder it
    // names.
    for (int iter = 0; iter < 2000; ++iter) {
      std::string rel;
      int n = 1 + static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) {
        if (i) rel += "/";
        rel += pieces[rng() % pieces.size()];
      }
      (void)internal::OpenBeneathWith(root.Path(), rel, O_WRONLY | O_CREAT, 0600, openat2);
      (void)internal::OpenBeneathWith(root.Path(), rel + "/f", O_WRONLY | O_CREAT, 0600, openat2);
    }
  }
  // Guards against a SafeJoin that refuses nearly everything, which would pass the loop without
  // testing it.
  EXPECT_GT(accepted, 100);
  EXPECT_TRUE(fs::is_empty(outside / "o"));
  // o was made by the setup and is the only entry allowed here.
  for (const auto& entry : fs::recursive_directory_iterator(outside.Path())) {
    if (entry.path() != outside / "o")
      ADD_FAILURE() << "created outside the root: " << entry.path();
  }
  // Creating a file through the dangling link dang would have brought its target into being.
  EXPECT_FALSE(fs::exists(root / "nowhere"));
}

}  // namespace
}  // namespace dovrik::security
