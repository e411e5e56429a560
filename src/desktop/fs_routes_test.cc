// The local file routes of the real API server with the desktop opener wired in as the daemon
// wires it, and stand-in opener programs alone on PATH.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/server_testing.h"
#include "core/json.h"
#include "desktop/feature.h"
#include "desktop/internal/desktop_testing.h"

namespace dovrik::desktop {
namespace {

// Sends a table of requests through the API server, then checks which programs they started. Each
// row installs xdg-open anew with the exit status it needs, posts a path and compares the HTTP
// status, the error code and the start of the message. All rows share one FakePrograms, whose call
// log grows from row to row, so adding or reordering rows can change the list expected at the end.
TEST(FSRoutes, OpenAndRevealAnswerWithTheDesktopsErrors) {
  FakePrograms programs;
  ScopedEnv path("PATH", programs.Bin());
  // No session bus either: reveal has only the opener of the parent folder.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + programs.Path("no-bus"));
  feature::Deps deps;
  ProvideActions(deps);
  api::ServerHome h({.open_path = deps.open_path, .reveal_path = deps.reveal_path});
  ASSERT_TRUE(h.server);
  const std::string file = programs.Path("doc.txt");
  std::ofstream(file) << "x";
  const std::string missing = programs.Path("gone.txt");
  struct Row {
    const char* name;
    std::string route;
    std::string path;
    int xdg_open_status;  // -1: no xdg-open
    int status;
    std::string error;
    std::string message_start;
  } rows[] = {
      {"opened", "open", file, 0, 204, "", ""},
      {"parent opened", "reveal", file, 0, 204, "", ""},
      {"missing file", "open", missing, 0, 404, "not_found",
       "not found: " + missing + " does not exist"},
      {"nothing can open it", "open", file, -1, 501, "not_available",
       "feature not available: no program could open the file (xdg-open: "},
      {"opener fails", "reveal", file, 3, 501, "not_available",
       "feature not available: no program could open the file (FileManager1: "},
      {"relative", "open", "doc.txt", 0, 400, "invalid_input", "must be an absolute path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The program of the row before has to go first, or a row with -1 would still find it.
    // Removing a file that is not there is no error, which covers the first row.
    std::filesystem::remove(programs.Bin() + "/xdg-open");
    if (row.xdg_open_status >= 0) programs.Add("xdg-open", row.xdg_open_status);
    auto r = h.Call("POST", "/api/v1/fs/" + row.route, core::Json{{"path", row.path}}.dump());
    EXPECT_EQ(r.status, row.status) << r.body;
    // The rows with an empty error expect 204, an answer without a body to parse.
    if (row.error.empty()) continue;
    auto body = core::ParseJson(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ((*body)["error"], row.error);
    EXPECT_TRUE((*body)["message"].get<std::string>().starts_with(row.message_start)) << r.body;
  }
  const std::string dir = std::filesystem::path(file).parent_path().string();
  // Six rows leave three calls: "opened" logs the file, while "parent opened" and "opener fails"
  // log its folder, since a program that exits with 3 has still been run. The missing file and the
  // relative path are refused before any opener starts.
  EXPECT_EQ(programs.Calls(),
            (std::vector<std::string>{"xdg-open " + file, "xdg-open " + dir, "xdg-open " + dir}));
}

}  // namespace
}  // namespace dovrik::desktop
