#include "assistant/internal/prompt.h"

#include <string>

#include <gtest/gtest.h>

#include "assistant/internal/format.h"

namespace dovrik::assistant {
namespace {

constexpr const char* kPlantedKey = "my-provider-key-42";

core::Task PlantedTask() {
  core::Task t;
  t.id = "t1";
  t.kind = core::Kind::kHTTP;
  t.url = "https://files.example.com/dl/Quarterly_Report-2024.pdf?token=abc123secret";
  t.mirrors = {"https://mirror.example.org/r.pdf"};
  t.page_url = "https://www.example.net/page";
  t.name = "Quarterly_Report-2024.pdf";
  t.dir = "/home/u/Downloads/Work";
  t.path = "/home/u/Downloads/Work/Quarterly_Report-2024.pdf";
  t.size = -1;
  t.downloaded = 1536;
  t.status = core::Status::kFailed;
  auto e = std::make_shared<core::TaskError>();
  e->kind = core::ErrorKind::kForbidden;
  e->code = 403;
  e->op = "download";
  e->host = "files.example.com:443";
  e->retry_after_ms = 90'000;
  e->message = "403 from files.example.com for /home/u/Downloads/Work/part.tmp";
  t.error = e;
  t.warnings = {"slow_server"};
  t.meta["server"] = "nginx/1.25 on 10.1.2.3";
  return t;
}

TEST(Prompt, ScrubberHidesWhatMustNotLeave) {
  core::Task t = PlantedTask();
  Scrubber off{
      .hosts = TaskHosts(t), .paths = TaskPaths(t), .names = TaskNames(t), .key = kPlantedKey};
  Scrubber on = off;
  on.send_urls = true;
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> gone;     // with sendUrls off
    std::vector<std::string> kept;     // with sendUrls off
    std::vector<std::string> gone_on;  // with sendUrls on
    std::vector<std::string> kept_on;  // with sendUrls on
  } rows[] = {
      {"query token",
       "see https://user:pw@cdn.example.com/a/b?token=abc123secret#x",
       {"abc123secret", "cdn.example.com", "pw"},
       {"[url]"},
       {"abc123secret", "pw", "#x", "user"},
       {"https://cdn.example.com/a/b"}},
      {"magnet", "magnet:?xt=urn:btih:0123456789abcdef", {"btih"}, {"[url]"}, {}, {}},
      {"bearer in a log line",
       "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.x",
       {"eyJhbGci"},
       {},
       {"eyJhbGci"},
       {}},
      {"the key",
       std::string("my key is ") + kPlantedKey,
       {kPlantedKey},
       {"REDACTED"},
       {kPlantedKey},
       {"REDACTED"}},
      {"a key of the API form",
       "sk-proj-abcdefgh1234",
       {"abcdefgh1234"},
       {"REDACTED"},
       {"abcdefgh1234"},
       {}},
      {"home path",
       "wrote (/home/u/x) and =/tmp/y/z",
       {"/home/u/x", "/tmp/y"},
       {"([path]", "=[path]"},
       {"/home/u/x"},
       {}},
      {"task dir", "in /home/u/Downloads/Work now", {"Downloads"}, {"[path]"}, {"Downloads"}, {}},
      {"windows paths", R"(C:\x\y.txt and \\srv\share)", {R"(C:\x)", "srv"}, {"[path]"}, {}, {}},
      {"relative paths", "a/b/c but a/b", {"a/b/c"}, {"[path]", "a/b"}, {}, {}},
      {"the file name in other case",
       "saved QUARTERLY_REPORT-2024.PDF ok",
       {"QUARTERLY", "REPORT"},
       {"[file].pdf"},
       {},
       {"QUARTERLY_REPORT-2024.PDF"}},
      {"the distinctive stem alone",
       "stem Quarterly_Report-2024 here",
       {"Quarterly"},
       {"[file]"},
       {},
       {}},
      {"task hosts", "mirror.EXAMPLE.org was slow", {"mirror"}, {"[host]"}, {}, {"mirror"}},
      {"other hosts",
       "from download.other.co.uk",
       {"other.co.uk"},
       {"[host]"},
       {},
       {"download.other.co.uk"}},
      {"versions, files and clocks stay",
       "v1.2.3 movie.mp4 at 10:20:30",
       {},
       {"1.2.3", "movie.mp4", "10:20:30"},
       {},
       {}},
      {"ip addresses",
       "peer 192.0.2.7:8080 and ::1 and [2001:db8::1]",
       {"192.0.2.7", "::1", "2001:db8"},
       {"[ip]"},
       {},
       {"192.0.2.7"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = off.Text(row.text);
    for (const auto& s : row.gone) EXPECT_EQ(got.find(s), std::string::npos) << s << ": " << got;
    for (const auto& s : row.kept) EXPECT_NE(got.find(s), std::string::npos) << s << ": " << got;
    std::string got_on = on.Text(row.text);
    for (const auto& s : row.gone_on) {
      EXPECT_EQ(got_on.find(s), std::string::npos) << s << ": " << got_on;
    }
    for (const auto& s : row.kept_on) {
      EXPECT_NE(got_on.find(s), std::string::npos) << s << ": " << got_on;
    }
  }
}

TEST(Prompt, NamesStemsAndTaskLists) {
  EXPECT_TRUE(Distinctive("Quarterly_Re"));
  EXPECT_TRUE(Distinctive("abcdefghijkl"));
  EXPECT_TRUE(Distinctive("ab-c"));
  EXPECT_FALSE(Distinctive("report"));
  EXPECT_FALSE(Distinctive("a-b"));
  EXPECT_EQ(ReplaceName("the Report.PDF and report", "report.pdf"), "the [file].pdf and report");
  EXPECT_EQ(ReplaceName("x.tar.gz or x2024", "x2024.tar.gz"), "x.tar.gz or [file]");
  EXPECT_EQ(ReplaceName("notes here", "notes"), "[file] here");
  EXPECT_EQ(ReplaceFold("A.B a.b", "a.b", R"(\1$1)"), R"(\1$1 \1$1)");
  core::Task t = PlantedTask();
  t.files = {"/home/u/Downloads/Work/a.txt", "sub\\b.txt", "/home/u/Downloads/Work"};
  EXPECT_EQ(TaskPaths(t),
            (std::vector<std::string>{"/home/u/Downloads/Work/Quarterly_Report-2024.pdf",
                                      "/home/u/Downloads/Work/a.txt", "/home/u/Downloads/Work",
                                      "sub\\b.txt"}));
  EXPECT_EQ(TaskNames(t),
            (std::vector<std::string>{"Quarterly_Report-2024.pdf", "a.txt", "b.txt", "Work"}));
  EXPECT_EQ(TaskHosts(t), (std::vector<std::string>{"files.example.com", "mirror.example.org",
                                                    "www.example.net", "files.example.com"}));
}

TEST(Prompt, TheContextAndTheSystemPrompt) {
  core::Settings s = core::DefaultSettings("/dl");
  s.bandwidth.global_limit = 1572864;
  core::Task t = PlantedTask();
  std::vector<core::LogEntry> log;
  for (int i = 0; i < 25; ++i) {
    log.push_back({.level = "warn", .message = fmt::format("line {} /home/u/x/y", i)});
  }
  log.push_back({.level = "info", .message = "  "});
  Prompt p = BuildPrompt(s, "fr", std::string("why? ") + kPlantedKey, kPlantedKey, &t, log);
  EXPECT_TRUE(
      p.user.starts_with("Dovrik context (redacted):\n- Download: file name hidden, "
                         "extension .pdf, kind http, status failed, size unknown, "
                         "downloaded 1.5 KB, resumable false, connections 0, attempts 0\n"))
      << p.user;
  EXPECT_NE(
      p.user.find("\n- Error: kind forbidden, code 403, during download, retryable false, "
                  "server asked to wait 1m30s, message: 403 from [host] for [path]/part.tmp\n"),
      std::string::npos)
      << p.user;
  EXPECT_NE(p.user.find("\n- Warnings: slow_server\n"), std::string::npos);
  EXPECT_NE(p.user.find("\n- Server software: nginx/1.25 on [ip]\n"), std::string::npos) << p.user;
  EXPECT_NE(p.user.find("\n- Recent log lines:\n  [warn] line 6 [path]\n"), std::string::npos)
      << p.user;
  EXPECT_EQ(p.user.find("line 5 "), std::string::npos);
  EXPECT_NE(p.user.find("\n- Local diagnosis: "), std::string::npos);
  EXPECT_NE(p.user.find("\n- Settings: 8 connections per download (max 16, 16 per server), "
                        "adaptive connections true, 4 downloads at once, read timeout 60 s, "
                        "stall timeout 30 s, proxy mode system, global speed limit 1.5 MB/s\n"
                        "\nQuestion:\nwhy? REDACTED"),
            std::string::npos)
      << p.user;
  for (const char* secret : {kPlantedKey, "abc123secret", "Quarterly", "example.com", "/home/u"}) {
    EXPECT_EQ(p.user.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(p.system.starts_with("You are the assistant built into Dovrik, a download manager"));
  EXPECT_NE(p.system.find("Answer in French, concisely and practically. Refer to Dovrik settings "
                          "by their sections: General, Downloads, Bandwidth, Network, Organize, "
                          "Automation, Media, BitTorrent, Browser, Remote, Assistant, "
                          "Credentials, Privacy, Updates, Plugins. Never suggest"),
            std::string::npos);
  EXPECT_TRUE(p.system.ends_with("may hide addresses ([url], [host]) and paths ([path])."));

  // sendUrls: the name and the address, without the query.
  s.assistant.send_urls = true;
  p = BuildPrompt(s, "en", "q", kPlantedKey, &t, {});
  EXPECT_NE(p.user.find("- Download: name \"Quarterly_Report-2024.pdf\", kind http"),
            std::string::npos)
      << p.user;
  EXPECT_NE(p.user.find("\n- Address: https://files.example.com/dl/Quarterly_Report-2024.pdf\n"),
            std::string::npos)
      << p.user;
  EXPECT_NE(p.system.find("Answer in English"), std::string::npos);

  // Without a task: the first line and the settings.
  p = BuildPrompt(s, "en", "hello", "", nullptr, {});
  EXPECT_TRUE(p.user.starts_with("Dovrik context (redacted):\n- Settings: "));
  EXPECT_TRUE(p.user.ends_with("\n\nQuestion:\nhello"));
  EXPECT_EQ(std::count(p.user.begin(), p.user.end(), '\n'), 4);

  // Names without a usable extension, and a context cut at 12,000 bytes.
  t.name = "archive.verylongext";
  s.assistant.send_urls = false;
  t.meta["contentType"] = std::string(100, 'c');
  p = BuildPrompt(s, "en", "q", "", &t, {});
  EXPECT_NE(p.user.find("file name hidden, extension none"), std::string::npos);
  EXPECT_NE(p.user.find("- Content type: " + std::string(80, 'c') + "…\n"), std::string::npos);
  t.warnings.assign(3000, "w1234");
  p = BuildPrompt(s, "en", "q", "", &t, {});
  EXPECT_NE(p.user.find("…\nQuestion:\nq"), std::string::npos);
  EXPECT_EQ(p.user.size(), 12000 + std::string("…\nQuestion:\nq").size());
}

TEST(Prompt, LimitTexts) {
  EXPECT_EQ(LimitText("en", 0), "unlimited");
  EXPECT_EQ(LimitText("fr", -5), "illimitée");
  EXPECT_EQ(LimitText("en", 1048576), "1 MB/s");
  EXPECT_EQ(LimitText("fr", 1572864), "1,5 Mo/s");
}

}  // namespace
}  // namespace dovrik::assistant
