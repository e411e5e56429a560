#include "segfile/work_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "core/errors.h"
#include "platform/beneath.h"
#include "segfile/files_testing.h"
#include "segfile/part_file.h"
#include "segfile/resume_state.h"
#include "support/other_user.h"

namespace dovrik::segfile {
namespace {

using testing::PathExists;
using testing::ReadAll;
using testing::TestDir;

constexpr std::string_view kPrecious = "precious";

bool WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Both ways of resolving beneath a folder, each where this kernel has it.
struct Resolution {
  const char* name;
  int force;
};
constexpr Resolution kResolutions[] = {{"openat2", 1}, {"O_NOFOLLOW walk", 0}};

class ResolutionGuard {
 public:
  explicit ResolutionGuard(int force) { platform::ForceOpenat2ForTesting(force); }
  ~ResolutionGuard() { platform::ForceOpenat2ForTesting(-1); }
};

bool Usable(const Resolution& r) { return r.force == 0 || platform::HaveOpenat2(); }

// A shared download folder (0777, no sticky bit) with a file of ours outside it that another user
// would like the daemon to overwrite.
class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    shared_ = dir_.Path() + "/shared";
    victim_ = dir_.Path() + "/victim";
    ASSERT_EQ(::mkdir(shared_.c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::ShareFolder(shared_));
    ASSERT_TRUE(WriteText(victim_, kPrecious));
  }

  // The victim still holds its content.
  void ExpectVictimIntact() { EXPECT_EQ(ReadAll(victim_), kPrecious); }

  TestDir dir_;
  std::string shared_, victim_;
};

TEST(WorkDirRoot, HangsFromTheDownloadFolderOrTheParent) {
  struct Case {
    const char* dir;
    const char* root;
    const char* rel;
  } cases[] = {
      {"/d/.dovrik/t1", "/d", ".dovrik/t1"},
      {"/d/.dovrik/t1/", "/d", ".dovrik/t1"},
      {"/var/tmp/dovrik/t1", "/var/tmp/dovrik", "t1"},
      {"/.dovrik/t1", "/", ".dovrik/t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto [root, rel] = WorkDirRoot(c.dir);
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(rel, c.rel);
  }
}

// What another user plants before a run, and the refusal it meets.
TEST_F(SharedFolder, LinksAndFoldersPlantedByAnotherUserAreRefused) {
  if (auto why = testsupport::CannotActAsOtherUser()) GTEST_SKIP() << *why;
  const std::string v = victim_, s = shared_;
  struct Case {
    const char* name;
    std::string work;                  // the working folder the run asks for
    std::function<bool()> plant;       // run as the other user
    std::function<void()> ours;        // what we made before (as ourselves)
    const char* refusal;
  };
  auto attacker_dir = [s, v](const std::string& id) {
    std::string a = s + "/a";
    return ::mkdir(a.c_str(), 0777) == 0 && ::mkdir((a + "/" + id).c_str(), 0777) == 0 &&
           ::symlink(v.c_str(), (a + "/" + id + "/" + id + ".part").c_str()) == 0;
  };
  Case cases[] = {
      {"the .dovrik folder is a link to the other user's folder", s + "/.dovrik/t1",
       [&] { return attacker_dir("t1") && ::symlink("a", (s + "/.dovrik").c_str()) == 0; },
       nullptr, "/.dovrik is a symbolic link"},
      {"the .dovrik folder is the other user's", s + "/.dovrik/t1",
       [&] {
         std::string d = s + "/.dovrik";
         return ::mkdir(d.c_str(), 0777) == 0 && ::chmod(d.c_str(), 0777) == 0 &&
                ::mkdir((d + "/t1").c_str(), 0777) == 0 &&
                ::symlink(v.c_str(), (d + "/t1/t1.part").c_str()) == 0;
       },
       nullptr, "/.dovrik belongs to another user"},
      {"the working folder in a common temporary folder is a link", s + "/t1",
       [&] { return attacker_dir("t1") && ::symlink("a/t1", (s + "/t1").c_str()) == 0; },
       nullptr, "/t1 is a symbolic link"},
      {"our working folder is writable by others", s + "/.dovrik/t1",
       [&] { return ::symlink(v.c_str(), (s + "/.dovrik/t1/t1.part").c_str()) == 0; },
       [&] {
         ASSERT_EQ(::mkdir((s + "/.dovrik").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((s + "/.dovrik").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((s + "/.dovrik/t1").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((s + "/.dovrik/t1").c_str(), 0777), 0);
       },
       "/.dovrik/t1 is writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(s);
    ASSERT_EQ(::mkdir(s.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(s.c_str(), 0777), 0);
    if (c.ours) c.ours();
    ASSERT_TRUE(testsupport::AsOtherUser(c.plant));
    for (const auto& r : kResolutions) {
      if (!Usable(r)) continue;
      SCOPED_TRACE(r.name);
      ResolutionGuard guard(r.force);
      auto dir = OpenWorkDir(c.work, true);
      ASSERT_FALSE(dir);
      auto te = core::As<core::TaskError>(dir.error());
      ASSERT_TRUE(te);
      EXPECT_EQ(te->kind, core::ErrorKind::kUnsafePath);
      EXPECT_NE(te->message.find(c.refusal), std::string::npos) << te->message;
      const std::string part = c.work + "/t1.part";
      auto created = PartFile::Create(part, 100, "sparse");
      ASSERT_FALSE(created);
      EXPECT_EQ(IOError("write", created.error())->kind, core::ErrorKind::kUnsafePath);
      EXPECT_FALSE(PartFile::Open(part, 100, "sparse"));
      EXPECT_FALSE(WriteFileAtomic(ControlPath(part), "{}"));
      ExpectVictimIntact();
    }
    // Nothing of ours was made in the other user's folder.
    EXPECT_FALSE(PathExists(s + "/a/t1/t1.part.state.json"));
  }
}

// A .dovrik made by an earlier version under umask 002 (0775) is taken back, not refused: the
// downloads of such a folder go on after an upgrade, and the group can no longer write there.
TEST_F(SharedFolder, AParentOfOursThatOthersCouldWriteToIsMadePrivate) {
  const std::string parent = shared_ + "/.dovrik";
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0775), 0);
  auto dir = OpenWorkDir(parent + "/t1", true);
  ASSERT_TRUE(dir) << dir.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(parent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Links at the names inside our own working folder (which nobody else can write to): the part
// file and the resume state are never opened through them.
TEST_F(SharedFolder, LinksAtTheFileNamesAreNeverFollowed) {
  const std::string work = shared_ + "/.dovrik/t1";
  ASSERT_TRUE(OpenWorkDir(work, true));
  const std::string part = work + "/t1.part", control = ControlPath(part);
  for (const auto& r : kResolutions) {
    if (!Usable(r)) continue;
    SCOPED_TRACE(r.name);
    ResolutionGuard guard(r.force);
    ::unlink(part.c_str());
    ::unlink(control.c_str());
    ASSERT_EQ(::symlink(victim_.c_str(), part.c_str()), 0);
    ASSERT_EQ(::symlink(victim_.c_str(), control.c_str()), 0);
    for (auto open : {&PartFile::Create, &PartFile::Open}) {
      auto pf = open(part, 4, "sparse");
      ASSERT_FALSE(pf);
      EXPECT_NE(pf.error().Message().find(part + " is a symbolic link"), std::string::npos)
          << pf.error().Message();
    }
    auto loaded = LoadControlFile(control);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(core::Is(loaded.error(), ErrInvalidResumeState)) << loaded.error().Message();
    // The atomic write replaces the link itself, never what it points to.
    ASSERT_TRUE(WriteFileAtomic(control, "{\"version\":1}"));
    EXPECT_FALSE(IsLink(control));
    EXPECT_EQ(ReadAll(control), "{\"version\":1}");
    ExpectVictimIntact();
  }
}

// The other user swaps the download folder's .dovrik for a link after the run made its working
// folder: every later open walks again and is refused.
TEST_F(SharedFolder, AParentSwappedDuringTheRunIsFoundOut) {
  if (auto why = testsupport::CannotActAsOtherUser()) GTEST_SKIP() << *why;
  const std::string work = shared_ + "/.dovrik/t1", part = work + "/t1.part";
  ASSERT_TRUE(OpenWorkDir(work, true));
  {
    auto pf = PartFile::Create(part, 4, "sparse");
    ASSERT_TRUE(pf) << pf.error().Message();
    ASSERT_TRUE((*pf)->WriteAt("ours", 0));
    ASSERT_TRUE((*pf)->Close());
  }
  ASSERT_TRUE(WriteFileAtomic(ControlPath(part), "{\"version\":1}"));
  const std::string s = shared_, v = victim_;
  ASSERT_TRUE(testsupport::AsOtherUser([&] {
    std::string a = s + "/a";
    return ::rename((s + "/.dovrik").c_str(), (s + "/gone").c_str()) == 0 &&
           ::mkdir(a.c_str(), 0777) == 0 && ::mkdir((a + "/t1").c_str(), 0777) == 0 &&
           ::symlink(v.c_str(), (a + "/t1/t1.part").c_str()) == 0 &&
           ::symlink(v.c_str(), (a + "/t1/t1.part.state.json").c_str()) == 0 &&
           ::symlink("a", (s + "/.dovrik").c_str()) == 0;
  }));
  for (const auto& r : kResolutions) {
    if (!Usable(r)) continue;
    SCOPED_TRACE(r.name);
    ResolutionGuard guard(r.force);
    EXPECT_FALSE(OpenWorkDir(work, true));
    EXPECT_FALSE(PartFile::Open(part, 4, "sparse"));
    EXPECT_FALSE(PartFile::Create(part, 4, "sparse"));
    EXPECT_FALSE(LoadControlFile(ControlPath(part)));
    EXPECT_FALSE(WriteFileAtomic(ControlPath(part), "{\"version\":1}"));
    ExpectVictimIntact();
  }
  EXPECT_TRUE(IsLink(s + "/a/t1/t1.part"));
  EXPECT_EQ(ReadAll(s + "/gone/t1/t1.part"), "ours");
}

// A thread swaps the .dovrik folder for a link to a folder of another user and back, over and
// over, while the run opens and writes its files: each open either reaches our own folder or is
// refused, and the file outside is never written.
TEST_F(SharedFolder, ARaceWithAThreadSwappingTheFolderNeverWritesThroughIt) {
  const std::string work = shared_ + "/.dovrik/t1", part = work + "/t1.part";
  const std::string real = shared_ + "/.dovrik", held = shared_ + "/.held",
                    other = shared_ + "/a";
  ASSERT_TRUE(OpenWorkDir(work, true));
  ASSERT_EQ(::mkdir(other.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((other + "/t1").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(victim_.c_str(), (other + "/t1/t1.part").c_str()), 0);
  ASSERT_EQ(::symlink(victim_.c_str(), (other + "/t1/t1.part.state.json").c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(other.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    ASSERT_EQ(::lchown((other + "/t1").c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::rename(real.c_str(), held.c_str()) != 0) continue;
      (void)::symlink("a", real.c_str());
      swaps.fetch_add(1);
      (void)::unlink(real.c_str());
      (void)::rename(held.c_str(), real.c_str());
    }
  });
  constexpr int kRounds = 2000;
  int opened = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (auto pf = PartFile::Open(part, -1, "none")) {
      ++opened;
      EXPECT_TRUE((*pf)->WriteAt("ours", 0));
      EXPECT_TRUE((*pf)->Close());
    }
    (void)WriteFileAtomic(ControlPath(part), "{\"version\":1}");
    (void)LoadControlFile(ControlPath(part));
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  ExpectVictimIntact();
  EXPECT_TRUE(IsLink(other + "/t1/t1.part"));
  EXPECT_TRUE(IsLink(other + "/t1/t1.part.state.json"));
  if (opened > 0) {
    EXPECT_EQ(ReadAll(part), "ours");
  }
}

}  // namespace
}  // namespace dovrik::segfile
