// The component routes on the real API server: bodies, statuses, the job's progress, and the
// remote listener's refusal of the local-only routes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/server_testing.h"
#include "core/json.h"
#include "media/internal/media_testing.h"
#include "support/http_test_server.h"

namespace dovrik::media {
namespace {

using testing::MediaHome;
using testing::kBound;
using testsupport::WaitUntil;

// Gives each test a media service of its own behind a real API server. Call sends a request as the
// local machine would; tests of remote access create a RemoteLogin on the same server.
class ComponentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    Mount();
  }
  // The service is started first because the server is handed a plain pointer to it as a module.
  void Mount() {
    media_.Start();
    api_ = std::make_unique<api::ServerHome>(api::Options{.modules = {media_.svc.get()}});
    ASSERT_TRUE(api_->server);
  }
  api::FetchResult Call(const std::string& method, const std::string& path,
                        std::optional<std::string> body = std::nullopt) {
    return api_->Call(method, path, std::move(body));
  }
  // The status is only expected, not asserted, because an ASSERT cannot be used in a function that
  // returns a value. The body is shown when the status is wrong.
  core::Json Status() {
    api::FetchResult r = Call("GET", "/api/v1/components/install");
    EXPECT_EQ(r.status, 200) << r.body;
    return core::Json::parse(r.body);
  }

  MediaHome media_;
  // Declared after media_ and so destroyed before it: the server must be gone before the service
  // its module pointer refers to.
  std::unique_ptr<api::ServerHome> api_;
};

TEST_F(ComponentRoutes, ListsTheThreeToolsAndRefusesBadInput) {
  api::FetchResult list = Call("GET", "/api/v1/components");
  ASSERT_EQ(list.status, 200) << list.body;
  core::Json tools = core::Json::parse(list.body);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "yt-dlp");
  EXPECT_EQ(tools[1]["name"], "deno");
  EXPECT_EQ(tools[2]["name"], "ffmpeg");
  EXPECT_EQ(tools[0]["installed"], false);

  // An empty message is not compared, which leaves the wording of body decoding errors free. An
  // empty field means that the answer has no field member or an empty one.
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string error, message, field;
  };
  // Names are matched by exact case, so "FFmpeg" and "Deno" are unknown, and a member the request
  // type does not have, such as force, is refused rather than ignored. Bad names in a body give
  // 400 with the field, bad names in a path give 404.
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/v1/components/install", R"({"names":["yt-dlp","FFmpeg"]})", 400,
            "invalid_input", "unknown tool \"FFmpeg\" (yt-dlp, ffmpeg, deno)", "names"},
           {"POST", "/api/v1/components/install", R"({"names":[],"force":true})", 400,
            "invalid_input", "", "body"},
           {"POST", "/api/v1/components/install", "{", 400, "invalid_input", "", "body"},
           {"POST", "/api/v1/components/YT-DLP/check", std::nullopt, 404, "not_found",
            "not found: unknown component \"YT-DLP\"", ""},
           {"POST", "/api/v1/components/Deno/update", std::nullopt, 404, "not_found",
            "not found: unknown component \"Deno\"", ""}}) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or(""));
    api::FetchResult r = Call(c.method, c.path, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    core::Json body = core::Json::parse(r.body);
    EXPECT_EQ(body["error"], c.error);
    if (!c.message.empty()) {
      EXPECT_EQ(body["message"], c.message);
    }
    EXPECT_EQ(body.value("field", ""), c.field);
  }
  EXPECT_EQ(Status()["installing"], false) << "a refused request starts nothing";
  // Cancelling when nothing runs answers the current status.
  api::FetchResult cancel = Call("DELETE", "/api/v1/components/install");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(core::Json::parse(cancel.body)["installing"], false);
}

TEST_F(ComponentRoutes, AnInstallShowsItsProgressAndACancelIsRecorded) {
  // The stalled downloads hold the job in the middle of a tool, so that its progress can be seen
  // and the cancel finds it still running.
  media_.PublishAll({{"stall_after", 64}});
  api::FetchResult started = Call("POST", "/api/v1/components/install");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(core::Json::parse(started.body), core::Json::parse(R"({"started":true})"));
  // A second request during the job is accepted as well, with the same answer, rather than refused
  // as a conflict.
  api::FetchResult joined =
      Call("POST", "/api/v1/components/install", R"({"names":["deno"]})");
  ASSERT_EQ(joined.status, 202) << joined.body;
  EXPECT_EQ(core::Json::parse(joined.body)["started"], true);

  core::Json during;
  // The snapshot that met the condition stays in during, so the checks after the wait look at that
  // same answer and not at a later one. The contains test comes first because there is no progress
  // member until a download reports.
  ASSERT_TRUE(WaitUntil(
      [&] {
        during = Status();
        return during.contains("progress") && during["progress"]["name"] == "ffmpeg" &&
               during["progress"]["received"].get<int64_t>() > 0;
      },
      kBound))
      << during.dump();
  EXPECT_EQ(during["installing"], true);
  EXPECT_GT(during["progress"]["total"].get<int64_t>(), 64);
  EXPECT_EQ(during["tools"][0]["managed"], true) << "yt-dlp came first";

  api::FetchResult cancel = Call("DELETE", "/api/v1/components/install");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  core::Json after;
  // The job may still be winding down when the cancel is answered, so the test polls until
  // installing turns false instead of trusting the first answer.
  ASSERT_TRUE(WaitUntil(
      [&] {
        after = Status();
        return after["installing"] == false;
      },
      kBound));
  // Index 2 is ffmpeg, the tool whose download was interrupted. The cancel is recorded on that
  // tool, and yt-dlp, installed before it, stays usable for the requests below.
  EXPECT_EQ(after["tools"][2]["error"], "the installation was canceled");
  EXPECT_FALSE(after.contains("progress"));
  EXPECT_EQ(after["ready"], false);

  // The installed yt-dlp is current.
  api::FetchResult update = Call("POST", "/api/v1/components/yt-dlp/update");
  ASSERT_EQ(update.status, 200) << update.body;
  core::Json u = core::Json::parse(update.body);
  EXPECT_EQ(u["updated"], false);
  EXPECT_EQ(u["message"], "already up to date");
  api::FetchResult check = Call("POST", "/api/v1/components/yt-dlp/check");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(core::Json::parse(check.body)["updateAvailable"], false);
}

TEST_F(ComponentRoutes, TheRemoteListenerRefusesTheLocalOnlyRoutes) {
  api::RemoteLogin remote(*api_);
  ASSERT_FALSE(remote.token.empty());

  EXPECT_EQ(remote.Call("GET", "/api/v1/components").status, 200);
  EXPECT_EQ(remote.Call("GET", "/api/v1/components/install").status, 200);
  // The check route is absent from this list because it is registered with Handle, not
  // HandleLocal.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/components/install"},
           {"DELETE", "/api/v1/components/install"},
           {"POST", "/api/v1/components/yt-dlp/update"}}) {
    SCOPED_TRACE(method + " " + path);
    api::FetchResult r = remote.Call(method, path);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(core::Json::parse(r.body)["message"],
              "forbidden: this endpoint is only available from the local machine");
  }
  // Asked over the local connection: the refused POST must not have started a job before its 403.
  EXPECT_EQ(Status()["installing"], false);
}

// A remote session may not have pages of this machine or its link-local network looked into;
// nothing reaches them.
TEST_F(ComponentRoutes, TheRemoteListenerRefusesMediaInformationAboutThisMachine) {
  // A real page server on this machine, so that a fetch which slipped through would succeed and
  // leave an entry in its log.
  auto page = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_TRUE((*page)->SetRoute({{"path", "/v.m3u8"}, {"body", "#EXTM3U\n"}}));
  const std::string here = (*page)->Url("/v.m3u8");
  api::RemoteLogin remote(*api_);
  ASSERT_FALSE(remote.token.empty());
  // The bodies name the forbidden target in four ways: the server's own URL, a link-local address
  // (169.254.x.x), the name localhost, and a candidate behind a main URL that is itself on another
  // host. Checking only the main URL's text for an address would miss the last two.
  for (const std::string& body : {
           fmt::format(R"({{"url":"{}"}})", here),
           std::string(R"({"url":"http://169.254.169.254/latest/meta-data/"})"),
           fmt::format(R"({{"url":"http://localhost:{}/v.m3u8"}})", (*page)->Port()),
           fmt::format(R"({{"url":"https://videos.test/watch","candidates":["{}"]}})", here),
       }) {
    SCOPED_TRACE(body);
    api::FetchResult r = remote.Call("POST", "/api/v1/media/info", body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(core::Json::parse(r.body)["message"],
              "forbidden: only the local machine can have a link to this machine or its "
              "link-local network fetched");
  }
  // The 403 alone would not show that the refusal came before the fetch; the empty log does.
  EXPECT_TRUE((*page)->Log("/v.m3u8").empty());
}

}  // namespace
}  // namespace dovrik::media
