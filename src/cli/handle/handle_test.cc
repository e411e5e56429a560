// The hand-off's dispatch with recording add and open functions: what is added, when the window
// takes over, how a link list reports its failures.
#include "cli/handle/handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::handle {
namespace {

struct Recorder {
  std::vector<core::AddRequest> added;
  std::vector<std::string> opened;  // "view target"
  bool open_fails = false;

  AddFunc Add() {
    return [this](const core::Context&, const core::AddRequest& r) -> core::Result<core::Task> {
      added.push_back(r);
      core::Task task{.id = "t" + std::to_string(added.size()), .tags = r.tags};
      if (r.start == std::optional<bool>(false)) task.status = core::Status::kPaused;
      return task;
    };
  }
  OpenFunc Open() {
    return [this](const core::Context&, std::string_view view, std::string_view target,
                  std::string_view name) -> core::Result<void> {
      opened.push_back(name.empty() ? fmt::format("{} {}", view, target)
                                    : fmt::format("{} {} name={}", view, target, name));
      if (open_fails) return core::Fail(core::Error::New("xdg-open failed (exit status 1)"));
      return {};
    };
  }
};

core::Settings Dialog(bool on) {
  core::Settings s = core::DefaultSettings("/home/u/Downloads");
  s.general.show_add_dialog = on;
  return s;
}

TEST(Handle, ShowNeedsTheOpener) {
  Recorder rec;
  ASSERT_TRUE(
      Handle(core::Context::Background(), "dovrik://show", nullptr, rec.Open(), Dialog(true)));
  EXPECT_EQ(rec.opened, std::vector<std::string>{"show "});

  auto err = Handle(core::Context::Background(), "dovrik://show", rec.Add(), nullptr, Dialog(true));
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::Is(err.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(err.error().Message(), "feature not available: the Dovrik window cannot be opened");
  EXPECT_TRUE(rec.added.empty());

  auto no_add = Handle(core::Context::Background(), "https://example.com/a", nullptr, rec.Open(),
                       Dialog(false));
  ASSERT_FALSE(no_add);
  EXPECT_EQ(no_add.error().Message(), "osint: Handle needs an add function");
}

TEST(Handle, LinkGoesToTheAddDialogFirst) {
  const std::string link = "dovrik://add?url=https%3A%2F%2Fexample.com%2Fa.iso&name=b.iso";
  {
    SCOPED_TRACE("the dialog opens: nothing is added");
    Recorder rec;
    auto shown = Handle(core::Context::Background(), link, rec.Add(), rec.Open(), Dialog(true));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, std::nullopt);
    // The dialog proposes the name the link asks for.
    EXPECT_EQ(rec.opened, std::vector<std::string>{"add https://example.com/a.iso name=b.iso"});
    EXPECT_TRUE(rec.added.empty());
  }
  {
    SCOPED_TRACE("the dialog fails: added paused, and the result says so");
    Recorder rec{.open_fails = true};
    auto unseen = Handle(core::Context::Background(), link, rec.Add(), rec.Open(), Dialog(true));
    ASSERT_TRUE(unseen);
    ASSERT_TRUE(unseen->has_value());
    EXPECT_EQ((*unseen)->task.id, "t1");
    EXPECT_EQ((*unseen)->why.Message(), "xdg-open failed (exit status 1)");
    ASSERT_EQ(rec.added.size(), 1u);
    EXPECT_EQ(rec.added[0].url, "https://example.com/a.iso");
    EXPECT_EQ(rec.added[0].name, "b.iso");
    EXPECT_EQ(rec.added[0].source, "shell");
    EXPECT_EQ(rec.added[0].start, std::optional<bool>(false));
  }
  {
    SCOPED_TRACE("no opener: added paused");
    Recorder rec;
    ASSERT_TRUE(Handle(core::Context::Background(), link, rec.Add(), nullptr, Dialog(true)));
    ASSERT_EQ(rec.added.size(), 1u);
    EXPECT_EQ(rec.added[0].start, std::optional<bool>(false));
  }
  {
    SCOPED_TRACE("no dialog: autoStart decides, the window stays shut");
    Recorder rec;
    ASSERT_TRUE(Handle(core::Context::Background(),
                       " magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567 ", rec.Add(),
                       rec.Open(), Dialog(false)));
    EXPECT_TRUE(rec.opened.empty());
    ASSERT_EQ(rec.added.size(), 1u);
    EXPECT_EQ(rec.added[0].start, std::nullopt);
    EXPECT_EQ(rec.added[0].name, "");
  }
  {
    SCOPED_TRACE("the daemon refuses: its error is the result");
    auto refuse = [](const core::Context&, const core::AddRequest&) -> core::Result<core::Task> {
      return core::Fail(core::Annotate(core::ErrDuplicate, "already in the list"));
    };
    auto err = Handle(core::Context::Background(), "https://example.com/a", refuse, nullptr,
                      Dialog(false));
    ASSERT_FALSE(err);
    EXPECT_TRUE(core::Is(err.error(), core::ErrDuplicate));
  }
}

class HandleFiles : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(tmp_.Path(name), std::ios::binary) << content;
    return tmp_.Path(name);
  }
  platform::ScopedTempDir tmp_{"dovrik-handle"};
};

TEST_F(HandleFiles, TorrentAndMetalinkBytesGoIntoTheRequest) {
  const std::string torrent = std::string("d4:info") + '\0' + "\xff" + "e";
  const std::string meta = "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"/>";
  Write("a.torrent", torrent);
  Write("b.META4", meta);
  Write("c.metalink", meta);

  Recorder rec{.open_fails = true};
  auto unseen = Handle(core::Context::Background(), "file://" + tmp_.Path("a.torrent"), rec.Add(),
                       rec.Open(), Dialog(true));
  ASSERT_TRUE(unseen);
  ASSERT_TRUE(unseen->has_value()) << "the confirmation did not open";
  EXPECT_EQ((*unseen)->task.id, "t1");
  auto shown = Handle(core::Context::Background(), tmp_.Path("b.META4"), rec.Add(), rec.Open(),
                      Dialog(true));
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, std::nullopt) << "a Metalink document shows the window, and nothing waits";
  ASSERT_TRUE(Handle(core::Context::Background(), tmp_.Path("c.metalink"), rec.Add(), nullptr,
                     Dialog(false)));
  ASSERT_EQ(rec.added.size(), 3u);
  EXPECT_EQ(std::string(rec.added[0].torrent_file.begin(), rec.added[0].torrent_file.end()),
            torrent);
  EXPECT_TRUE(rec.added[0].metalink_file.empty());
  EXPECT_EQ(rec.added[0].url, "");
  EXPECT_EQ(rec.added[0].source, "shell");
  EXPECT_EQ(rec.added[0].start, std::optional<bool>(false));
  EXPECT_EQ(rec.added[0].tags, std::vector<std::string>{"confirm"});
  EXPECT_TRUE(rec.added[1].tags.empty());
  EXPECT_EQ(std::string(rec.added[1].metalink_file.begin(), rec.added[1].metalink_file.end()),
            meta);
  EXPECT_TRUE(rec.added[1].torrent_file.empty());
  EXPECT_EQ(rec.added[2].start, std::nullopt);
  // With the dialog on, a torrent's confirmation opens, and the window after a Metalink document
  // (whose failure is dropped).
  EXPECT_EQ(rec.opened, (std::vector<std::string>{"confirm t1", "show "}));
}

TEST_F(HandleFiles, FilesThatCannotBeUsedAddNothing) {
  const std::string big = tmp_.Path("big.torrent");
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kMaxHandleFile + 1), 0);
  ::close(fd);
  Write("limit.torrent", std::string(kMaxHandleFile, 'x'));
  std::filesystem::create_directories(tmp_.Path("dir.meta4"));
  std::filesystem::create_directories(tmp_.Path("dir.txt"));

  Recorder rec;
  auto too_big = Handle(core::Context::Background(), big, rec.Add(), rec.Open(), Dialog(true));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(),
            "file: big.torrent cannot be read: " + big + " is larger than 16777216 bytes");
  auto folder =
      Handle(core::Context::Background(), tmp_.Path("dir.meta4"), rec.Add(), nullptr, Dialog(true));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(),
            "file: dir.meta4 cannot be read: " + tmp_.Path("dir.meta4") + " is not a regular file");
  auto list_folder =
      Handle(core::Context::Background(), tmp_.Path("dir.txt"), rec.Add(), nullptr, Dialog(true));
  ASSERT_FALSE(list_folder);
  EXPECT_EQ(list_folder.error().Message(), "file: dir.txt cannot be read: not a regular file");
  for (const char* name : {"gone.torrent", "gone.txt"}) {
    auto missing =
        Handle(core::Context::Background(), tmp_.Path(name), rec.Add(), nullptr, Dialog(true));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(core::Is(missing.error(), core::ErrNotFound));
    EXPECT_EQ(missing.error().Message(), "not found: " + tmp_.Path(name) + " does not exist");
  }
  EXPECT_TRUE(rec.added.empty());
  EXPECT_TRUE(rec.opened.empty());

  ASSERT_TRUE(Handle(core::Context::Background(), tmp_.Path("limit.torrent"), rec.Add(), nullptr,
                     Dialog(true)));
  ASSERT_EQ(rec.added.size(), 1u);
  EXPECT_EQ(rec.added[0].torrent_file.size(), static_cast<size_t>(kMaxHandleFile));
}

TEST_F(HandleFiles, LinkListAddsEachLinkCountsFailuresAndSkipsDuplicates) {
  std::string text = "# exported links\n";
  for (int i = 0; i < 12; ++i) {
    text += fmt::format("https://h{}.example/f{}?token=secret{}\n", i, i, i);
    if (i == 1) text += "  dir=isos\n";
  }
  const std::string list = Write("links.txt", text);
  // 0, 2, 4, 6, 8, 10 and 11 fail; 9 is a duplicate.
  std::vector<core::AddRequest> tried;
  auto add = [&](const core::Context&, const core::AddRequest& r) -> core::Result<core::Task> {
    const size_t i = tried.size();
    tried.push_back(r);
    if (i == 9) return core::Fail(core::Annotate(core::ErrDuplicate, "already there"));
    if (i % 2 == 0 || i == 11) return core::Fail(core::Errorf("refused {}", i));
    return core::Task{};
  };
  Recorder rec;
  auto err = Handle(core::Context::Background(), list, add, rec.Open(), Dialog(true));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "7 of 12 links could not be added: "
            "https://h0.example/f0?token=REDACTED: refused 0\n"
            "https://h2.example/f2?token=REDACTED: refused 2\n"
            "https://h4.example/f4?token=REDACTED: refused 4\n"
            "https://h6.example/f6?token=REDACTED: refused 6\n"
            "https://h8.example/f8?token=REDACTED: refused 8");
  EXPECT_EQ(core::As<core::ValidationError>(err.error()), nullptr);
  ASSERT_EQ(tried.size(), 12u);
  for (size_t i = 0; i < tried.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tried[i].url, fmt::format("https://h{}.example/f{}?token=secret{}", i, i, i));
    EXPECT_EQ(tried[i].source, "import");
    EXPECT_EQ(tried[i].start, std::optional<bool>(false));
  }
  EXPECT_EQ(tried[1].dir, "/home/u/Downloads/isos");
  EXPECT_EQ(tried[0].dir, "");
  // A failed list shows no window.
  EXPECT_TRUE(rec.opened.empty());

  auto duplicate = [](const core::Context&, const core::AddRequest&) -> core::Result<core::Task> {
    return core::Fail(core::Annotate(core::ErrDuplicate, "already there"));
  };
  ASSERT_TRUE(Handle(core::Context::Background(), list, duplicate, rec.Open(), Dialog(true)));
  EXPECT_EQ(rec.opened, std::vector<std::string>{"show "});

  Write("nothing.txt", "# no links here\njust words\n");
  auto empty = Handle(core::Context::Background(), tmp_.Path("nothing.txt"), duplicate, nullptr,
                      Dialog(false));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "file: no link found in nothing.txt");
}

TEST(AddLinks, StopsBetweenItemsWhenTheContextEnds) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::vector<core::AddRequest> requests(5, core::AddRequest{.url = "https://example.com/a"});
  int added = 0;
  auto add = [&, cancel = cancel](const core::Context&,
                                  const core::AddRequest&) -> core::Result<core::Task> {
    if (++added == 2) cancel();
    return core::Task{};
  };
  auto err = AddLinks(ctx, requests, add);
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::Is(err.error(), core::ErrCanceled));
  EXPECT_EQ(added, 2);
}

}  // namespace
}  // namespace dovrik::handle
