// Whole diagnoses as the diagnosis route and the chat give them, kept in testdata/diagnosis: a change
// to a text, an order or a member shows here as a diff. DOVRIK_UPDATE_GOLDEN=1 rewrites the files;
// read the diff before committing it.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "assistant/internal/diagnose.h"
#include "assistant/internal/diagnose_testing.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/tree_paths.h"

namespace dovrik::assistant {
namespace {
// Named apart: the package's tests compile in batches.
namespace golden {

using testing::kCreated;
using testing::Line;
using testing::MakeError;

using core::ErrorKind;
using core::Kind;
using core::Status;

struct Case {
  std::string name;
  core::Task task;
  std::vector<core::LogEntry> log;
  core::Settings settings;
};

std::vector<Case> Cases() {
  std::vector<Case> out;
  {
    // A signed storage link that has run out, with a token in the log that must not be quoted.
    Case c{.name = "expired_link"};
    c.task.kind = Kind::kHTTP;
    c.task.url = "https://bucket.example.com/report.pdf?X-Amz-Signature=abc&X-Amz-Expires=60";
    c.task.status = Status::kFailed;
    c.task.error = MakeError(ErrorKind::kForbidden, 403, "server refused the request", false);
    c.task.attempts = 3;
    c.task.downloaded = 4096;
    c.task.created_at = kCreated;
    c.log = {Line("info", "started"),
             Line("warn", "retrying after 403 with Authorization: Bearer sk-live-1234567890abcdef")};
    out.push_back(std::move(c));
  }
  {
    // A transfer that stopped moving: fewer connections, a longer timeout and the stall setting.
    Case c{.name = "stall"};
    c.task.kind = Kind::kHTTP;
    c.task.url = "https://files.example.org/big.iso";
    c.task.status = Status::kFailed;
    c.task.error = MakeError(ErrorKind::kTimeout, 0, "transfer stalled for 30s", true);
    c.task.options.connections = 8;
    c.task.attempts = 2;
    c.task.size = 1 << 30;
    c.task.downloaded = 1 << 28;
    c.task.created_at = kCreated;
    c.task.warnings = {"slow_server"};
    out.push_back(std::move(c));
  }
  {
    // A download waiting for disk space, with the margin it waits for.
    Case c{.name = "waiting_disk"};
    c.task.kind = Kind::kHTTP;
    c.task.url = "https://example.net/video.mkv";
    c.task.status = Status::kWaiting;
    c.task.wait_reason = core::WaitReason::kDisk;
    c.task.created_at = kCreated;
    c.settings.downloads.min_free_disk_mb = 512;
    out.push_back(std::move(c));
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Check(const std::string& relative, const std::string& got) {
  const std::string path = testsupport::SourcePath("src/assistant/testdata/diagnosis/" + relative);
  if (const char* update = std::getenv("DOVRIK_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(ReadFile(path), got) << "golden file " << relative;
}

TEST(DiagnoseGolden, JsonAndRenderedInBothLanguages) {
  for (const auto& c : Cases()) {
    for (const char* lang : {"en", "fr"}) {
      SCOPED_TRACE(c.name + "." + lang);
      const Diagnosis d = Diagnose(&c.task, c.log, lang, c.settings);
      const core::Json json = core::ToJson(d);
      Check(c.name + "." + lang + ".json", core::DumpJson(json, 2) + "\n");
      Check(c.name + "." + lang + ".txt", RenderDiagnosis(lang, d) + "\n");
      // The answer decodes back to itself, so the web interface reads what was written.
      auto back = core::FromJson<Diagnosis>(json);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(core::ToJson(*back), json);
    }
  }
}

TEST(DiagnoseJson, EmptyMembersAndParamTypes) {
  const Diagnosis none = Diagnose(nullptr, {}, "en", core::Settings{});
  const core::Json j = core::ToJson(none);
  EXPECT_TRUE(j.at("causes").is_array());
  EXPECT_TRUE(j.at("suggestions").is_array());
  EXPECT_FALSE(j.contains("kind"));
  EXPECT_FALSE(j.contains("code"));

  Diagnosis d;
  d.suggestions.push_back({.text = "a"});
  d.suggestions.push_back(
      {.text = "b", .action = Action{"setConnections", {{"connections", 2}, {"n", 2}}}});
  d.suggestions.push_back(
      {.text = "c", .action = Action{"openSettings", {{"section", std::string("network")}}}});
  d.suggestions.push_back({.text = "d", .action = Action{"retry", {}}});
  const core::Json s = core::ToJson(d).at("suggestions");
  EXPECT_FALSE(s[0].contains("action"));
  EXPECT_EQ(core::DumpJson(s[1].at("action")),
            R"({"type":"setConnections","params":{"connections":2,"n":2}})");
  EXPECT_EQ(core::DumpJson(s[2].at("action")),
            R"({"type":"openSettings","params":{"section":"network"}})");
  EXPECT_EQ(core::DumpJson(s[3].at("action")), R"({"type":"retry"})");

  auto bad = core::ParseJson(R"({"suggestions":[{"text":"x","action":{"type":"t","params":{"n":[1]}}}]})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(core::FromJson<Diagnosis>(*bad).has_value());
}

}  // namespace golden
}  // namespace
}  // namespace dovrik::assistant
