// The registrations as a desktop without a desktop environment uses them: Debian's xdg-open
// (its own generic reader of the files) and gio open, run with a home and XDG folders of the
// test's own and nothing but stand-ins as programs, each recording what it was started with.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "desktop/internal/desktop_testing.h"
#include "desktop/internal/integration_state.h"
#include "desktop/internal/registrations.h"
#include "platform/fs.h"
#include "support/wait.h"

namespace dovrik::desktop {
namespace {

class OpenWithTest : public ::testing::Test {
 protected:
  OpenWithTest() {
    std::filesystem::create_directories(Bin());
    std::filesystem::create_directories(home_.Path("home"));
    AddProgram("dovrik");
    AddProgram("editor");
    AddProgram("torrents");
    // The types of files come from the machine's database; the programs only from the test.
    std::filesystem::create_directory_symlink("/usr/share/mime", home_.SystemData() + "/mime");
    SystemEntry("editor.desktop", "Editor", Bin() + "/editor %f", "text/plain;");
    SystemEntry("torrents.desktop", "Torrents", Bin() + "/torrents %f",
                "application/x-bittorrent;");
    // What the package installs, of the same name as the user's entry.
    SystemEntry("dovrik-torrent.desktop", "Torrent file", Bin() + "/dovrik handle -- %f",
                "application/x-bittorrent;");
    RunResult cache = runner_.Run(core::Context::Background(), "update-desktop-database",
                                  {home_.SystemData() + "/applications"});
    EXPECT_FALSE(cache.error) << cache.error.Message();
    Write(File("notes.txt"), "https://example.com/a\n");
    Write(File("x.torrent"), "d8:announce9:http://t/4:infod4:name1:xee");
    Write(File("x.meta4"),
          "<?xml version=\"1.0\"?><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"/>");
  }

  std::string Bin() const { return home_.Path("bin"); }
  std::string File(const std::string& name) const { return home_.Path(name); }
  std::string Record() const { return home_.Path("opened"); }

  static void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(platform::WriteFileAtomic(path, text, 0644));
  }

  // A program that writes "<name>|<arg>|<arg>..." as one line, then exits.
  void AddProgram(const std::string& name) {
    const std::string path = Bin() + "/" + name;
    Write(path, "#!/bin/sh\nline='" + name + "'\nfor a in \"$@\"; do line=\"$line|$a\"; done\n" +
                    "printf '%s\\n' \"$line\" > '" + Record() + ".tmp' && mv '" + Record() +
                    ".tmp' '" + Record() + "'\n");
    ::chmod(path.c_str(), 0755);
  }

  void SystemEntry(const std::string& file, const std::string& name, const std::string& exec,
                   const std::string& types) {
    Write(home_.SystemData() + "/applications/" + file,
          "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
              "\nMimeType=" + types + "\n");
  }

  // What was started when the opener (xdg-open or gio) opened target, or why nothing was.
  std::string Open(const std::string& opener, const std::string& target) {
    std::filesystem::remove(Record());
    std::vector<std::string> args = {
        "-i",
        "PATH=/usr/bin:/bin",
        "HOME=" + home_.Path("home"),
        "XDG_DATA_HOME=" + home_.Data(),
        "XDG_CONFIG_HOME=" + home_.Config(),
        "XDG_DATA_DIRS=" + home_.SystemData(),
        "XDG_CONFIG_DIRS=" + home_.SystemConfig(),
        // xdg-open reads files only where it believes a display is; none is ever contacted.
        "DISPLAY=:99",
    };
    if (opener == "gio") args.push_back("gio");
    args.push_back(opener == "gio" ? "open" : opener);
    args.push_back(target);
    RunResult run = runner_.Run(core::Context::Background(), "env", args);
    if (run.error) return opener + " failed: " + run.error.Message() + "\n" + run.output;
    std::string line;
    testsupport::WaitUntil([&] {
      line = platform::ReadFileLimited(Record(), 1 << 16).value_or("");
      return !line.empty();
    });
    return line;
  }

  core::IntegrationState StatusOf(XdgRegistrations& r) {
    return r.Status(core::Context::Background()).value_or(core::IntegrationState{});
  }

  XdgHome home_;
  FailingStore store_;
  ExecRunner runner_;
};

core::IntegrationState Associations(bool on) {
  core::IntegrationState s;
  s.protocols.magnet = s.protocols.dovrik = on;
  s.file_types.torrent = s.file_types.metalink = on;
  s.context_menu = on;
  return s;
}

TEST_F(OpenWithTest, LinksAndFilesOpenInDovrikOnlyWhileSwitchedOnAndTextStaysTheEditors) {
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a b";
  const std::string torrent = File("x.torrent");
  // The packaged entry is what opens a torrent before anything is switched on.
  EXPECT_EQ(Open("gio", torrent), "dovrik|handle|--|" + torrent + "\n");
  EXPECT_EQ(Open("xdg-open", File("notes.txt")), "editor|" + File("notes.txt") + "\n");

  XdgOptions options = home_.Options(&store_, Bin() + "/dovrik");
  options.runner = &runner_;
  XdgRegistrations r(options);
  ASSERT_TRUE(r.Apply(core::Context::Background(), StatusOf(r), Associations(true)));
  const std::string entry =
      platform::ReadFileLimited(home_.Apps() + "/dovrik-magnet.desktop", 1 << 16).value_or("");
  EXPECT_NE(entry.find("\nExec=" + Bin() + "/dovrik handle -- %u\n"), std::string::npos) << entry;

  struct Row {
    const char* opener;
    std::string target, started;
  } on[] = {
      {"xdg-open", magnet, "dovrik|handle|--|" + magnet},
      {"xdg-open", "dovrik://show", "dovrik|handle|--|dovrik://show"},
      {"xdg-open", torrent, "dovrik|handle|--|" + torrent},
      {"xdg-open", File("notes.txt"), "editor|" + File("notes.txt")},
      {"gio", magnet, "dovrik|handle|--|" + magnet},
      {"gio", "dovrik://add?url=https%3A%2F%2Fexample.com%2Fa",
       "dovrik|handle|--|dovrik://add?url=https%3A%2F%2Fexample.com%2Fa"},
      {"gio", torrent, "dovrik|handle|--|" + torrent},
      {"gio", File("x.meta4"), "dovrik|handle|--|" + File("x.meta4")},
      {"gio", File("notes.txt"), "editor|" + File("notes.txt")},
  };
  for (const Row& row : on) {
    SCOPED_TRACE(std::string(row.opener) + " " + row.target);
    EXPECT_EQ(Open(row.opener, row.target), row.started + "\n");
  }
  // Offered for text files all the same.
  RunResult offered =
      runner_.Run(core::Context::Background(), "env",
                  {"XDG_DATA_HOME=" + home_.Data(), "XDG_CONFIG_HOME=" + home_.Config(),
                   "XDG_DATA_DIRS=" + home_.SystemData(), "gio", "mime", "text/plain"});
  EXPECT_NE(offered.output.find("dovrik-import-links.desktop"), std::string::npos)
      << offered.output;

  ASSERT_TRUE(r.Apply(core::Context::Background(), StatusOf(r), Associations(false)));
  EXPECT_EQ(Open("gio", torrent), "torrents|" + torrent + "\n");
  EXPECT_EQ(Open("xdg-open", torrent), "torrents|" + torrent + "\n");
  EXPECT_EQ(Open("gio", File("notes.txt")), "editor|" + File("notes.txt") + "\n");
  // The editor's line was ours to take back; the torrent program's stays the user's default.
  EXPECT_EQ(platform::ReadFileLimited(home_.Config() + "/mimeapps.list", 1 << 16).value_or(""),
            "[Default Applications]\napplication/x-bittorrent=torrents.desktop;\n");
}

// A program whose path the format must quote: readers of the format run it with its arguments.
TEST_F(OpenWithTest, AProgramPathWithBlanksAndShellCharactersOpensThroughGio) {
  XdgRegistrations r(home_.Options(&store_));
  ASSERT_TRUE(r.Apply(core::Context::Background(), StatusOf(r), Associations(true)));
  std::filesystem::remove(home_.Record());
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  RunResult run = runner_.Run(core::Context::Background(), "env",
                              {"-i", "PATH=/usr/bin:/bin", "HOME=" + home_.Path("home"),
                               "XDG_DATA_HOME=" + home_.Data(), "XDG_CONFIG_HOME=" + home_.Config(),
                               "XDG_DATA_DIRS=" + home_.SystemData(), "gio", "open", magnet});
  ASSERT_FALSE(run.error) << run.error.Message() << run.output;
  const std::string want = "handle\n--\n" + magnet + "\n";
  std::string got;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    got = platform::ReadFileLimited(home_.Record(), 1 << 16).value_or("");
    return got == want;
  })) << got;
}

}  // namespace
}  // namespace dovrik::desktop
