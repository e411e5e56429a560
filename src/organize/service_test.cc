#include "organize/internal/organize_testing.h"
#include "organize/service.h"

#include <gtest/gtest.h>

#include "apiutil/testing/http_testing.h"
#include "core/errors.h"
#include "organize/internal/messages.h"
#include "organize/internal/service_testing.h"
#include "platform/scoped_temp_dir.h"
#include "security/scanner.h"
#include "support/wait.h"

namespace dovrik::organize {
namespace {

using testing::Bg;
using testing::ReadFile;
using testing::WriteFile;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

using Home = testing::ServiceHome;

TEST(Service, NewChecksSettingsThenStoreThenTheDataFolder) {
  Home h;
  struct Row {
    std::string name;
    std::function<void(Options&)> edit;
    std::string want;
  } rows[] = {
      {"no settings", [](Options& o) { o.settings = nullptr; },
       "organize: Options.Settings is required"},
      {"no store, bad folder",
       [](Options& o) {
         o.store = nullptr;
         o.paths.data = "data";
       },
       "organize: Options.Store is required"},
      {"relative folder", [](Options& o) { o.paths.data = "data"; },
       "organize: Options.Paths.Data must be an absolute directory"},
      {"no folder", [](Options& o) { o.paths.data = ""; },
       "organize: Options.Paths.Data must be an absolute directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options o = h.Base();
    row.edit(o);
    auto made = Service::New(std::move(o));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), row.want);
  }
  Options o = h.Base();
  o.paths.data = h.dir.Path() + "/./x/..";
  auto made = Service::New(std::move(o));
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->DataDir(), h.dir.Path());
}

TEST(Service, MaintenanceRunsFiveMinutesAfterStartThenADayAfterEachPass) {
  Home h;
  auto svc = Service::New(h.Base()).value();
  ASSERT_TRUE(svc->Start(Bg()));
  ASSERT_TRUE(svc->Start(Bg()));  // running: nothing more
  auto parked = [&] { return testsupport::WaitUntil([&] { return h.clock.Sleepers() >= 1; }); };
  ASSERT_TRUE(parked());
  h.clock.Advance(minutes(5) - nanoseconds(1));
  ASSERT_TRUE(parked());
  EXPECT_EQ(ServiceTesting::Passes(*svc), 0);
  h.clock.Advance(nanoseconds(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ServiceTesting::Passes(*svc) == 1; }));
  ASSERT_TRUE(parked());
  h.clock.Advance(hours(24) - nanoseconds(1));
  ASSERT_TRUE(parked());
  EXPECT_EQ(ServiceTesting::Passes(*svc), 1);
  h.clock.Advance(nanoseconds(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ServiceTesting::Passes(*svc) == 2; }));

  // Close ends the loop in the middle of its wait, and the service cannot start again.
  ASSERT_TRUE(parked());
  ASSERT_TRUE(svc->Close());
  EXPECT_EQ(h.clock.Sleepers(), 0);
  ASSERT_TRUE(svc->Close());
  auto again = svc->Start(Bg());
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), core::ErrClosed));
  EXPECT_EQ(ServiceTesting::Passes(*svc), 2);
}

TEST(Service, CancellingTheStartContextEndsTheLoop) {
  Home h;
  auto svc = Service::New(h.Base()).value();
  auto [ctx, cancel] = core::WithCancel(Bg());
  ASSERT_TRUE(svc->Start(ctx));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return h.clock.Sleepers() >= 1; }));
  cancel();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return h.clock.Sleepers() == 0; }));
  h.clock.Advance(hours(25));
  ASSERT_TRUE(svc->Close());
  EXPECT_EQ(ServiceTesting::Passes(*svc), 0);
}

TEST(Service, OneScannerPerDistinctAntivirusSettings) {
  Home h;
  int built = 0;
  Options o = h.Base();
  o.scanner_factory = [&](const core::AVSettings& av) {
    ++built;
    return std::shared_ptr<security::Scanner>(security::NewScanner(av));
  };
  auto svc = Service::New(std::move(o)).value();
  core::AVSettings av{.mode = "custom", .command = "/bin/scan", .args = {"{file}"}};
  auto first = svc->Checks().AVScanner(av);
  EXPECT_EQ(svc->Checks().AVScanner(av), first);
  EXPECT_EQ(built, 1);
  av.args.push_back("--quiet");
  auto second = svc->Checks().AVScanner(av);
  EXPECT_NE(second, first);
  EXPECT_EQ(built, 2);
  // The cache holds its own copy: the caller's list changing back is a new value again.
  av.args.pop_back();
  EXPECT_NE(svc->Checks().AVScanner(av), second);
  EXPECT_EQ(built, 3);

  // Without a factory: the fixed scanner, possibly none.
  Options fixed = h.Base();
  fixed.scanner = std::shared_ptr<security::Scanner>(security::NewScanner(av));
  auto svc2 = Service::New(std::move(fixed)).value();
  EXPECT_NE(svc2->Checks().AVScanner(av), nullptr);
  EXPECT_EQ(Service::New(h.Base()).value()->Checks().AVScanner(av), nullptr);
}

TEST(Messages, NormLangAcceptsOnlyEnglishAndFrench) {
  struct Row {
    std::string in, want;
  } rows[] = {{"fr", "fr"},    {" FR-ca ", "fr"}, {"fr_BE", "fr"}, {"en", "en"},
              {"en-GB", "en"}, {"fra", ""},       {"*", ""},       {"de", ""},
              {"", ""},        {"auto", ""},      {"fr-", "fr"},   {"e", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(NormLang(row.in), row.want);
  }
}

TEST(Messages, RequestLangTakesTheParameterThenTheSettingThenTheHeader) {
  struct Row {
    std::string name, lang_param, setting, accept, want;
  } rows[] = {
      {"parameter", "fr-CA", "en", "", "fr"},
      {"bad parameter, setting", "de", "en-GB", "fr", "en"},
      {"header entries in order", "", "", "de-DE, fr;q=0.5", "fr"},
      {"auto setting", "", "auto", "fr-FR,en;q=0.9", "fr"},
      {"star", "", "", "*", "en"},
      {"nothing", "", "", "", "en"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    apiutil::MemoryRequest r;
    if (!row.lang_param.empty()) r.query.emplace_back("lang", row.lang_param);
    if (!row.accept.empty()) r.headers.emplace_back("Accept-Language", row.accept);
    core::Settings s;
    s.general.language = row.setting;
    EXPECT_EQ(RequestLang(r, s), row.want);
  }
}

TEST(Messages, LocalizeChangesTheTextNeverTheIdentity) {
  core::Error body = core::InvalidError("body", "unexpected end of input");
  auto fr_body = core::As<core::ValidationError>(LocalizedError("fr", body));
  ASSERT_NE(fr_body, nullptr);
  EXPECT_EQ(fr_body->field, "body");
  EXPECT_EQ(fr_body->message,
            "le corps de la requête n'est pas un JSON valide pour cette opération (unexpected end "
            "of input)");
  core::Error other = core::InvalidError("dir", "must be absolute");
  EXPECT_EQ(LocalizedError("fr", other), other);

  core::Error missing = core::Wrap(core::ErrTaskNotFound, "get task x");
  core::Error fr_missing = LocalizedError("fr", missing);
  EXPECT_TRUE(core::Is(fr_missing, core::ErrTaskNotFound));
  EXPECT_EQ(fr_missing.Message(), "tâche introuvable");
  EXPECT_EQ(LocalizedError("en", core::ErrNotFound).Message(), "trash item not found");
  EXPECT_EQ(LocalizedError("en", core::ErrConflict).Message(), "the trashed file no longer exists");
  EXPECT_TRUE(core::Is(LocalizedError("en", core::ErrInvalidState), core::ErrInvalidState));
  EXPECT_EQ(LocalizedError("en", core::ErrFeatureNotAvailable), core::ErrFeatureNotAvailable);
  core::Error plain = core::Error::New("plain");
  EXPECT_EQ(LocalizedError("fr", plain), plain);

  auto unsafe = core::NewError(core::ErrorKind::kUnsafePath, "path", "escapes the root");
  auto te = core::As<core::TaskError>(LocalizedError("en", core::Error(unsafe)));
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsafePath);
  EXPECT_EQ(te->message, "the destination is not a safe location");
  auto full = core::NewError(core::ErrorKind::kIO, "move", "disk full");
  te = core::As<core::TaskError>(LocalizedError("en", core::Wrap(core::Error(full), "move files")));
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, core::ErrorKind::kIO);
  EXPECT_EQ(te->op, "move");
  EXPECT_EQ(te->message, "the file operation failed (disk full)");
  EXPECT_FALSE(LocalizedError("en", core::Error()));
}

}  // namespace
}  // namespace dovrik::organize
