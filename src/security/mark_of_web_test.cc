#include "security/mark_of_web.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "platform/sys_error.h"
#include "platform/xattr.h"

namespace dovrik::security {
namespace {

namespace fs = std::filesystem;

// A temporary folder on a file system that keeps user attributes (the system's temporary folder,
// else /dev/shm); the tests skip where neither does.
class MarkOfWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string base : {std::string(), std::string("/dev/shm")}) {
      auto tmp = std::make_unique<platform::ScopedTempDir>("dovrik-motw", base);
      if (tmp->Path().empty() || !platform::SetXattr(tmp->Path(), "user.dovrik.probe", "1"))
        continue;
      tmp_ = std::move(tmp);
      dir_ = tmp_->Path();
      break;
    }
    if (dir_.empty()) GTEST_SKIP() << "no file system here keeps user extended attributes";
    file_ = dir_ + "/file.bin";
    std::ofstream(file_) << "content";
  }
  // The attribute's value, or "<unset>".
  static std::string Attr(const std::string& path, const char* name) {
    auto value = platform::GetXattr(path, name);
    return value ? *value : "<unset>";
  }
  std::unique_ptr<platform::ScopedTempDir> tmp_;
  std::string dir_;
  std::string file_;
};

TEST_F(MarkOfWebTest, WritesCleanedURLsAndReplacesAnEarlierMark) {
  struct Row {
    const char* name;
    std::string source, referrer;
    std::string want_origin, want_referrer;
  } rows[] = {
      {"both", "https://example.com/a.zip", "https://example.com/page", "https://example.com/a.zip",
       "https://example.com/page"},
      {"password and secret query masked", " https://bob:hunter2@example.com/a.zip?token=abc&x=1 ",
       "", "https://bob:***@example.com/a.zip?token=REDACTED&x=1", "<unset>"},
      {"line breaks dropped", "https://example.com/a\r\nb.zip", "https://example.com/\npage",
       "https://example.com/ab.zip", "https://example.com/page"},
      {"blank removes the old mark", "  ", "\t", "<unset>", "<unset>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(MarkOrigin(file_, row.source, row.referrer).has_value());
    EXPECT_EQ(Attr(file_, kOriginURLAttr), row.want_origin);
    EXPECT_EQ(Attr(file_, kReferrerURLAttr), row.want_referrer);
  }
  std::ifstream in(file_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
}

TEST_F(MarkOfWebTest, GetfattrShowsTheRedactedOrigin) {
  if (::access("/usr/bin/getfattr", X_OK) != 0) GTEST_SKIP() << "getfattr is not installed";
  ASSERT_TRUE(MarkOrigin(file_, "https://bob:hunter2@example.com/a.zip", "").has_value());
  platform::LimitedBuffer out(4096);
  auto exit = platform::RunProcess(
      core::Context::Background(),
      {.argv = {"/usr/bin/getfattr", "--only-values", "-n", kOriginURLAttr, file_}, .out = &out});
  ASSERT_TRUE(exit.has_value()) << exit.error().Message();
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_EQ(out.String(), "https://bob:***@example.com/a.zip");
}

TEST_F(MarkOfWebTest, DirectoriesAreMarkedSpecialFilesRefused) {
  ASSERT_TRUE(MarkOrigin(dir_, "https://example.com/", "").has_value());
  EXPECT_EQ(Attr(dir_, kOriginURLAttr), "https://example.com/");

  auto dev = MarkOrigin("/dev/null", "https://example.com/", "");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().Message(), "mark origin: /dev/null is not a regular file");

  std::string missing = dir_ + "/missing";
  auto gone = MarkOrigin(missing, "https://example.com/", "");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "mark origin: stat " + missing + ": no such file or directory");
  EXPECT_TRUE(platform::IsNotExist(gone.error()));
}

TEST(MarkOfWeb, AFileSystemWithoutUserAttributesIsSuccess) {
  // procfs keeps no user attributes; its files are regular files.
  const std::string path = "/proc/self/stat";
  auto probe = platform::SetXattr(path, "user.dovrik.probe", "1");
  if (probe || !platform::XattrUnsupported(probe.error()))
    GTEST_SKIP() << "procfs takes attributes";
  EXPECT_TRUE(MarkOrigin(path, "https://example.com/a", "https://example.com/").has_value());
}

}  // namespace
}  // namespace dovrik::security
