#include "assistant/internal/diagnose.h"

#include <chrono>

#include <gtest/gtest.h>

#include "assistant/internal/diagnose_testing.h"

namespace dovrik::assistant {
namespace {

using core::ErrorKind;
using core::Kind;
using core::Status;
using std::chrono::minutes;
using testing::FailedTask;
using testing::kCreated;
using testing::Line;
using testing::MakeError;

TEST(NewDctx, ConnectionAndTimeoutProposals) {
  struct Row {
    const char* name;
    int64_t task_connections, default_connections, per_task, read_timeout;
    int64_t fewer, more;
    bool single;
    int64_t timeout;
  };
  const Row kRows[] = {
      {"8 of 16, timeout 30", 8, 8, 16, 30, 2, 16, true, 120},
      {"one connection", 1, 8, 16, 30, 0, 8, false, 120},
      {"two connections", 2, 8, 16, 60, 1, 8, true, 120},
      {"at the per-task ceiling", 16, 8, 16, 60, 2, 0, true, 120},
      {"timeout already 600", 8, 8, 16, 600, 2, 16, true, 0},
      {"timeout 400 capped at 600", 8, 8, 16, 400, 2, 16, true, 600},
      {"unset everywhere", 0, 0, 0, 0, 2, 16, true, 120},
      {"setting used without task value", 0, 4, 16, 60, 2, 8, true, 120},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    core::Task task;
    task.options.connections = row.task_connections;
    core::Settings settings;
    settings.downloads.default_connections = row.default_connections;
    settings.downloads.max_connections_per_task = row.per_task;
    settings.network.read_timeout_sec = row.read_timeout;
    const Dctx d = NewDctx(&task, settings, "en");
    EXPECT_EQ(d.fewer, row.fewer);
    EXPECT_EQ(d.more, row.more);
    EXPECT_EQ(d.single, row.single);
    EXPECT_EQ(d.timeout, row.timeout);
  }
  core::Settings settings;
  settings.downloads.stall_timeout_sec = 0;
  settings.downloads.min_free_disk_mb = 0;
  settings.downloads.max_active = 0;
  const Dctx d = NewDctx(nullptr, settings, "fr");
  EXPECT_EQ(d.Repl("{stall} {minfree} {maxactive} {sec} {n} {x}"), "30 0 4 120 {n} {x}");
}

TEST(Dctx, SuggestionsAndTheirActions) {
  core::Task task;
  task.options.connections = 8;
  const Dctx d = NewDctx(&task, core::Settings{}, "fr");
  struct Row {
    const char* name;
    SugDef def;
    std::string text;
    std::optional<Action> action;
  };
  const Row kRows[] = {
      {"text", {{"a", "b"}, ActKind::kText, ""}, "b", std::nullopt},
      {"out of range is text", {{"a", "b"}, static_cast<ActKind>(42), ""}, "b", std::nullopt},
      {"retry", {{"a", "r"}, ActKind::kRetry, ""}, "r", Action{"retry", {}}},
      {"refresh", {{"a", "r"}, ActKind::kRefreshURL, ""}, "r", Action{"refreshUrl", {}}},
      {"fewer",
       {{"", "moins ({n})"}, ActKind::kFewerConnections, ""},
       "moins (2)",
       Action{"setConnections", {{"connections", int64_t{2}}, {"n", int64_t{2}}}}},
      {"more",
       {{"", "plus ({n})"}, ActKind::kMoreConnections, ""},
       "plus (16)",
       Action{"setConnections", {{"connections", int64_t{16}}, {"n", int64_t{16}}}}},
      {"single",
       {{"", "une ({n})"}, ActKind::kSingleConnection, ""},
       "une (1)",
       Action{"setConnections", {{"connections", int64_t{1}}, {"n", int64_t{1}}}}},
      {"proxy",
       {{"", "p"}, ActKind::kSetProxy, ""},
       "p",
       Action{"setProxy", {{"section", std::string("network")}}}},
      {"settings",
       {{"", "s"}, ActKind::kOpenSettings, "torrent"},
       "s",
       Action{"openSettings", {{"section", std::string("torrent")}}}},
      {"timeout",
       {{"", "{sec} s"}, ActKind::kIncreaseTimeout, ""},
       "120 s",
       Action{"increaseTimeout", {{"readTimeoutSec", int64_t{120}}}}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    auto s = d.Suggest(row.def);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->text, row.text);
    EXPECT_EQ(s->action, row.action);
  }

  task.options.connections = 1;
  core::Settings settings;
  settings.network.read_timeout_sec = 600;
  const Dctx one = NewDctx(&task, settings, "en");
  for (ActKind act :
       {ActKind::kFewerConnections, ActKind::kSingleConnection, ActKind::kIncreaseTimeout}) {
    SCOPED_TRACE(static_cast<int>(act));
    EXPECT_FALSE(one.Suggest({{"x {n}", "x {n}"}, act, ""}).has_value());
  }
}

TEST(IsCDNHost, PartsAndPrefixes) {
  EXPECT_TRUE(IsCDNHost("dl.example.com"));
  EXPECT_TRUE(IsCDNHost("Downloads.Example.org"));
  EXPECT_TRUE(IsCDNHost("media.cdn77.org"));
  EXPECT_TRUE(IsCDNHost("d1.cloudfront.net"));
  EXPECT_FALSE(IsCDNHost(""));
  EXPECT_FALSE(IsCDNHost("www.example.com"));
  EXPECT_FALSE(IsCDNHost("x.dl.example.com"));
}

TEST(TaskTopic, ErrorTopics) {
  struct Row {
    const char* name;
    core::Task task;
    std::vector<core::LogEntry> log;
    std::string want;
  };
  auto signed_url = "https://files.example.com/a.zip?X-Amz-Signature=abc&x=1";
  auto aged = [](core::Task t, core::Duration age) {
    auto e = std::make_shared<core::TaskError>(*t.error);
    e->at = t.created_at + age;
    t.error = e;
    return t;
  };
  std::vector<core::LogEntry> stalled_recent(60, Line("info", "tick"));
  stalled_recent.back() = Line("warn", "Transfer STALLED, reconnecting");
  std::vector<core::LogEntry> stalled_old = stalled_recent;
  std::rotate(stalled_old.rbegin(), stalled_old.rbegin() + 1, stalled_old.rend());
  core::Task no_peers =
      FailedTask(Kind::kTorrent, "magnet:?xt=x", MakeError(ErrorKind::kTorrent, 0, "gave up"));
  no_peers.torrent = std::make_shared<core::TorrentStatus>();

  const Row kRows[] = {
      {"tls expired",
       FailedTask(Kind::kHTTP, "https://a.example/",
                  MakeError(ErrorKind::kTLS, 0, "x509: certificate has EXPIRED")),
       {},
       "tls_expired"},
      {"tls unknown authority",
       FailedTask(Kind::kHTTP, "https://a.example/",
                  MakeError(ErrorKind::kTLS, 0, "certificate signed by unknown authority")),
       {},
       "tls_unknown_authority"},
      {"tls hostname",
       FailedTask(Kind::kHTTP, "https://a.example/",
                  MakeError(ErrorKind::kTLS, 0, "certificate is valid for b.example")),
       {},
       "tls_hostname"},
      {"tls other",
       FailedTask(Kind::kHTTP, "https://a.example/",
                  MakeError(ErrorKind::kTLS, 0, "handshake failure")),
       {},
       "tls"},
      {"403 signed",
       FailedTask(Kind::kHTTP, signed_url, MakeError(ErrorKind::kForbidden, 403, "")),
       {},
       "expired_link"},
      {"404 signed",
       FailedTask(Kind::kHTTP, signed_url, MakeError(ErrorKind::kNotFound, 404, "")),
       {},
       "http_404"},
      {"403 dl host 45 minutes old",
       aged(FailedTask(Kind::kHTTP, "https://dl.example.com/a.zip",
                       MakeError(ErrorKind::kForbidden, 403, "")),
            minutes(45)),
       {},
       "expired_link"},
      {"403 dl host 10 minutes old",
       aged(FailedTask(Kind::kHTTP, "https://dl.example.com/a.zip",
                       MakeError(ErrorKind::kForbidden, 403, "")),
            minutes(10)),
       {},
       "http_403"},
      {"final url signed",
       [&] {
         auto t = FailedTask(Kind::kHTTP, "https://example.com/get",
                             MakeError(ErrorKind::kHTTP, 410, ""));
         t.meta["finalUrl"] = "https://x.example/f?Expires=1";
         return t;
       }(),
       {},
       "expired_link"},
      {"ftp code is no http status",
       FailedTask(Kind::kFTP, "ftp://a.example/f", MakeError(ErrorKind::kNetwork, 403, "")),
       {},
       "network"},
      {"501 without entry",
       FailedTask(Kind::kHTTP, "https://a.example/", MakeError(ErrorKind::kServerError, 501, "")),
       {},
       "server_error"},
      {"stall in message",
       FailedTask(Kind::kHTTP, "https://a.example/",
                  MakeError(ErrorKind::kTimeout, 0, "read stalled")),
       {},
       "stall"},
      {"stalled in recent log",
       FailedTask(Kind::kHTTP, "https://a.example/", MakeError(ErrorKind::kTimeout, 0, "deadline")),
       stalled_recent, "stall"},
      {"stalled only in old log",
       FailedTask(Kind::kHTTP, "https://a.example/", MakeError(ErrorKind::kTimeout, 0, "deadline")),
       stalled_old, "timeout"},
      {"torrent without peers", no_peers, {}, "torrent_no_peers"},
      {"tool ffmpeg",
       FailedTask(Kind::kMedia, "https://v.example/",
                  MakeError(ErrorKind::kToolMissing, 0, "FFprobe not found")),
       {},
       "tool_ffmpeg"},
      {"tool of a media task",
       FailedTask(Kind::kMedia, "https://v.example/",
                  MakeError(ErrorKind::kToolMissing, 0, "missing")),
       {},
       "tool_ytdlp"},
      {"media code first",
       [] {
         auto t = FailedTask(Kind::kMedia, "https://v.example/",
                             MakeError(ErrorKind::kAuthRequired, 401, "x"));
         t.meta["mediaError"] = "login_required";
         return t;
       }(),
       {},
       "media_login_required"},
      {"network kind",
       FailedTask(Kind::kHTTP, "https://a.example/", MakeError(ErrorKind::kNetwork, 0, "reset")),
       {},
       "network"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TaskTopic(row.task, row.log, core::Settings{}), row.want);
  }
}

TEST(TaskTopic, StateTopics) {
  auto with = [](Status status, auto edit) {
    core::Task t;
    t.status = status;
    edit(t);
    return t;
  };
  auto none = [](core::Task&) {};
  auto torrent = [](int64_t active) {
    return [active](core::Task& t) {
      t.kind = Kind::kTorrent;
      t.torrent = std::make_shared<core::TorrentStatus>();
      t.active_seconds = active;
      t.size = 100;
      t.downloaded = 10;
    };
  };
  auto slow = [](int64_t active) {
    return [active](core::Task& t) {
      t.speed = 10'000;
      t.active_seconds = active;
    };
  };
  struct Row {
    const char* name;
    core::Task task;
    std::string want;
  };
  const Row kRows[] = {
      {"seeding", with(Status::kSeeding, none), "status_seeding"},
      {"threat",
       with(Status::kCompleted,
            [](core::Task& t) {
              t.warnings = {"name_fixed", "av_infected"};
            }),
       "status_threat"},
      {"completed warnings",
       with(Status::kCompleted, [](core::Task& t) { t.warnings = {"slow_server"}; }),
       "status_completed_warnings"},
      {"completed", with(Status::kCompleted, none), "status_completed"},
      {"paused", with(Status::kPaused, none), "status_paused"},
      {"queued", with(Status::kQueued, none), "status_queued"},
      {"torrent 119 s", with(Status::kActive, torrent(119)), "status_active"},
      {"torrent 120 s", with(Status::kActive, torrent(120)), "torrent_no_peers"},
      {"torrent complete",
       with(Status::kActive,
            [&](core::Task& t) {
              torrent(500)(t);
              t.downloaded = 100;
            }),
       "status_active"},
      {"slow 29 s", with(Status::kActive, slow(29)), "status_active"},
      {"slow 30 s", with(Status::kActive, slow(30)), "status_slow"},
      {"slow warning", with(Status::kActive, [](core::Task& t) { t.warnings = {"slow_server"}; }),
       "status_slow"},
      {"failed without error", with(Status::kFailed, none), "internal"},
      {"waiting network with old error",
       with(Status::kWaiting,
            [](core::Task& t) {
              t.wait_reason = core::WaitReason::kNetwork;
              t.error = MakeError(ErrorKind::kTLS, 0, "expired");
            }),
       "waiting_network"},
      {"waiting retry with error",
       with(Status::kWaiting,
            [](core::Task& t) {
              t.wait_reason = core::WaitReason::kRetry;
              t.error = MakeError(ErrorKind::kTLS, 0, "expired");
            }),
       "tls_expired"},
      {"waiting retry",
       with(Status::kWaiting, [](core::Task& t) { t.wait_reason = core::WaitReason::kRetry; }),
       "waiting_retry"},
      {"waiting disk",
       with(Status::kWaiting, [](core::Task& t) { t.wait_reason = core::WaitReason::kDisk; }),
       "waiting_disk"},
      {"scheduled", with(Status::kScheduled, none), "status_scheduled"},
      {"processing", with(Status::kProcessing, none), "status_processing"},
  };
  core::Settings settings;
  settings.network.slow_server_bps = 50'000;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TaskTopic(row.task, {}, settings), row.want);
  }
}

TEST(LastLogLine, NewestWarningNotInTheError) {
  const std::string error = "connection reset by peer";
  std::vector<core::LogEntry> log(1000, Line("info", "progress"));
  log[0] = Line("error", "too old to quote");
  log[990] = Line("warn",
                  "GET https://u:hunter2@a.example/f?token=s3cr3t failed " + std::string(250, 'x'));
  log[995] = Line("info", "an info line");
  log[996] = Line("error", "  connection reset by peer  ");
  log[997] = Line("warn", "reset by peer");
  log[998] = Line("error", "   ");
  log[999] = Line("debug", "debug");
  const std::string line = LastLogLine(log, error);
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("GET ")) << line;
  EXPECT_TRUE(line.ends_with("\u2026"));
  EXPECT_LE(line.size(), 200u + 3u);

  EXPECT_EQ(LastLogLine({}, error), "");
  std::vector<core::LogEntry> only_old(60, Line("info", "fine"));
  only_old[0] = Line("error", "too old to quote");
  EXPECT_EQ(LastLogLine(only_old, error), "");
}

TEST(ErrorContext, SentencesInOrder) {
  auto error = MakeError(ErrorKind::kServerError, 503, [] {
    std::string m = "upstream said password=hunter2secret";
    for (int i = 0; i < 200; ++i) m += " é";
    return m;
  }());
  error->host = "a.example";
  error->retry_after_ms = 90'000;
  core::Task task = FailedTask(Kind::kHTTP, "https://a.example/", error);
  task.status = Status::kWaiting;
  task.wait_reason = core::WaitReason::kRetry;
  task.attempts = 3;
  const auto en = ErrorContext(task, "en");
  ASSERT_EQ(en.size(), 6u);
  EXPECT_EQ(en[0], "Server: a.example.");
  EXPECT_EQ(en[1], "HTTP status: 503 Service Unavailable.");
  EXPECT_EQ(en[2], "Dovrik tried 3 times.");
  EXPECT_EQ(en[3], "The server asked to wait 2 min before retrying.");
  EXPECT_EQ(en[4], "Dovrik will retry automatically.");
  EXPECT_TRUE(en[5].starts_with("Technical details: upstream said")) << en[5];
  EXPECT_EQ(en[5].find("hunter2secret"), std::string::npos);
  EXPECT_TRUE(en[5].ends_with(" é\u2026") || en[5].ends_with(" \u2026")) << en[5];
  EXPECT_LE(en[5].size(), std::string("Technical details: ").size() + 300 + 3);
  EXPECT_TRUE(en[5].ends_with("\u2026")) << en[5];

  const auto fr = ErrorContext(task, "fr");
  EXPECT_EQ(fr[1], "Statut HTTP : 503 Service Unavailable.");
  EXPECT_EQ(fr[2], "Dovrik a essayé 3 fois.");
  EXPECT_EQ(fr[4], "Dovrik réessaiera automatiquement.");

  core::Task ftp = FailedTask(Kind::kFTP, "ftp://a.example/", MakeError(ErrorKind::kIO, 550, ""));
  EXPECT_EQ(ErrorContext(ftp, "fr"), std::vector<std::string>{"Code : 550."});
  core::Task odd = FailedTask(Kind::kHTTP, "https://a.example/",
                              MakeError(ErrorKind::kHTTP, 799, "\xff\xfe bad utf-8"));
  const auto odd_context = ErrorContext(odd, "en");
  ASSERT_EQ(odd_context.size(), 2u);
  EXPECT_EQ(odd_context[0], "HTTP status: 799 .");
}

TEST(Diagnose, NoTask) {
  const Diagnosis en = Diagnose(nullptr, {}, "en", core::Settings{});
  EXPECT_EQ(en.title, "Unknown download");
  EXPECT_EQ(en.explanation, "There is no download to diagnose.");
  EXPECT_EQ(en.topic, "unknown");
  EXPECT_EQ(en.severity, "info");
  EXPECT_TRUE(en.causes.empty());
  EXPECT_TRUE(en.suggestions.empty());
  EXPECT_EQ(RenderDiagnosis("en", en), "Unknown download\nThere is no download to diagnose.");
  const Diagnosis fr = Diagnose(nullptr, {}, "fr", core::Settings{});
  EXPECT_EQ(fr.title, "Téléchargement inconnu");
  EXPECT_EQ(fr.explanation, "Il n'y a aucun téléchargement à diagnostiquer.");
}

TEST(Diagnose, NetworkErrorWithWarnings) {
  auto error = MakeError(ErrorKind::kNetwork, 0, "connection reset", /*retryable=*/true);
  core::Task task = FailedTask(Kind::kHTTP, "https://a.example/f", error);
  task.status = Status::kPaused;
  task.options.connections = 8;
  task.warnings = {"not_resumable", "odd_code", "odd_code", ""};
  const std::vector<core::LogEntry> log = {Line("warn", "retrying after reset")};
  const Diagnosis d = Diagnose(&task, log, "en", core::Settings{});
  EXPECT_EQ(d.topic, "network");
  EXPECT_EQ(d.kind, "network");
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.severity, "warning");
  EXPECT_EQ(d.title, "The connection was interrupted");
  EXPECT_EQ(d.explanation,
            "The transfer stopped because the network connection to the server was lost or "
            "reset. This is usually temporary. Technical details: connection reset "
            "Last log entry: retrying after reset");
  const std::vector<std::string> causes = {
      "Unstable Wi-Fi or mobile connection", "The server or a firewall closed the connection",
      "A VPN or a proxy dropped the connection",
      "The server does not support resuming: an interruption restarts the download from zero.",
      "Warning: odd_code."};
  EXPECT_EQ(d.causes, causes);
  ASSERT_EQ(d.suggestions.size(), 4u);
  EXPECT_EQ(d.suggestions[1].text,
            "Use fewer connections (2) if the server drops parallel connections.");
  EXPECT_EQ(d.suggestions[3].text, "Use a single connection (1) and avoid pausing.");
  ASSERT_TRUE(d.suggestions[3].action.has_value());
  EXPECT_EQ(d.suggestions[3].action->params[0].second, (std::variant<int64_t, std::string>(1)));

  const Diagnosis fr = Diagnose(&task, log, "fr", core::Settings{});
  EXPECT_EQ(fr.title, "La connexion a été interrompue");
  EXPECT_EQ(fr.causes.back(), "Avertissement : odd_code.");
  EXPECT_TRUE(
      fr.explanation.ends_with("Détails techniques : connection reset "
                               "Dernière entrée du journal : retrying after reset"));
  EXPECT_TRUE(RenderDiagnosis("fr", fr).starts_with(
      "La connexion a été interrompue\nLe transfert s'est arrêté parce que la"));
  EXPECT_NE(RenderDiagnosis("fr", fr).find("\n\nCauses possibles :\n- Wi-Fi ou connexion mobile "
                                           "instable\n"),
            std::string::npos);

  task.status = Status::kFailed;
  EXPECT_EQ(Diagnose(&task, log, "en", core::Settings{}).severity, "warning");
}

TEST(Diagnose, RetryableErrorOfATaskNotFailedIsAWarning) {
  core::Task task =
      FailedTask(Kind::kHTTP, "https://a.example/", MakeError(ErrorKind::kIO, 0, "eio", true));
  EXPECT_EQ(Diagnose(&task, {}, "en", core::Settings{}).severity, "error");
  task.status = Status::kPaused;
  EXPECT_EQ(Diagnose(&task, {}, "en", core::Settings{}).severity, "warning");
  task.error = MakeError(ErrorKind::kIO, 0, "eio", false);
  EXPECT_EQ(Diagnose(&task, {}, "en", core::Settings{}).severity, "error");
}

TEST(Diagnose, TopicWithoutEntryFallsBackToInternal) {
  // An error code of -1 and a kind left empty: still a diagnosis.
  core::Task task = FailedTask(Kind::kHTTP, "https://a.example/",
                               MakeError(ErrorKind::kNone, -1, std::string(10 * 1024, 'x')));
  const Diagnosis d = Diagnose(&task, {}, "fr", core::Settings{});
  EXPECT_EQ(d.topic, "internal");
  EXPECT_EQ(d.title, "Une erreur inattendue s'est produite");
  EXPECT_EQ(d.severity, "error");
  EXPECT_EQ(d.code, -1);
  EXPECT_LT(d.explanation.size(), 400u);
  EXPECT_EQ(d.suggestions.size(), 3u);
}

TEST(Diagnose, StatePathsAndDuplicates) {
  core::Task disk;
  disk.status = Status::kWaiting;
  disk.wait_reason = core::WaitReason::kDisk;
  disk.error = MakeError(ErrorKind::kTimeout, 0, "old");
  core::Settings margin;
  margin.downloads.min_free_disk_mb = 512;
  const Diagnosis w = Diagnose(&disk, {}, "en", margin);
  EXPECT_EQ(w.topic, "waiting_disk");
  EXPECT_EQ(w.kind, "");
  EXPECT_EQ(w.code, 0);
  EXPECT_EQ(w.explanation,
            "The free space on the destination disk is below the safety margin (512 MB).");

  core::Task slow;
  slow.status = Status::kActive;
  slow.options.connections = 4;
  slow.speed = 2048;
  slow.warnings = {"slow_server"};
  const Diagnosis sd = Diagnose(&slow, {}, "en", core::Settings{});
  EXPECT_EQ(sd.topic, "status_slow");
  EXPECT_EQ(sd.causes.back(), "The server is slow.");
  ASSERT_EQ(sd.suggestions.size(), 3u);  // the warning's more connections (8) is a duplicate
  EXPECT_EQ(sd.suggestions[0].action,
            (Action{"setConnections", {{"connections", int64_t{8}}, {"n", int64_t{8}}}}));
  EXPECT_TRUE(sd.explanation.ends_with(" Current speed: 2 KB/s.")) << sd.explanation;

  // With two connections the lower count is 1: the warning's single connection is a duplicate.
  core::Task two =
      FailedTask(Kind::kHTTP, "https://a.example/", MakeError(ErrorKind::kNetwork, 0, "reset"));
  two.options.connections = 2;
  two.warnings = {"not_resumable"};
  const Diagnosis n = Diagnose(&two, {}, "en", core::Settings{});
  ASSERT_EQ(n.suggestions.size(), 3u);
  EXPECT_EQ(n.suggestions[1].text,
            "Use fewer connections (1) if the server drops parallel connections.");

  core::Task queued;
  queued.status = Status::kQueued;
  core::Settings settings;
  settings.downloads.max_active = 3;
  const Diagnosis q = Diagnose(&queued, {}, "fr", settings);
  EXPECT_EQ(q.topic, "status_queued");
  EXPECT_EQ(q.severity, "info");
  EXPECT_EQ(q.explanation,
            "Le téléchargement attend une place libre : sa file exécute déjà son nombre maximal "
            "de téléchargements (3 à la fois par défaut).");
  ASSERT_EQ(q.suggestions.size(), 2u);
  EXPECT_EQ(q.suggestions[0].action,
            (Action{"openSettings", {{"section", std::string("downloads")}}}));
  EXPECT_FALSE(q.suggestions[1].action.has_value());
  EXPECT_EQ(RenderDiagnosis("fr", q),
            "En attente dans la file\n" + q.explanation +
                "\n\nCe que vous pouvez faire :\n- Augmentez le nombre de téléchargements "
                "simultanés dans Paramètres › Téléchargements.\n- Démarrez-le maintenant "
                "(Démarrer) pour passer devant la file.");

  core::Task stalled =
      FailedTask(Kind::kHTTP, "https://a.example/", MakeError(ErrorKind::kTimeout, 0, "stalled"));
  settings.network.read_timeout_sec = 600;
  settings.downloads.stall_timeout_sec = 45;
  const Diagnosis s = Diagnose(&stalled, {}, "en", settings);
  EXPECT_EQ(s.topic, "stall");
  EXPECT_EQ(s.causes[2], "The stall timeout (45 s) is too short for this server");
  ASSERT_EQ(s.suggestions.size(), 2u);  // no longer read timeout to propose
  EXPECT_EQ(s.suggestions[1].action,
            (Action{"openSettings", {{"section", std::string("downloads")}}}));
}

}  // namespace
}  // namespace dovrik::assistant
