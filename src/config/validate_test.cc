/*
 * Damages valid default settings in one small way after another and compares the complete list of
 * findings from ValidateAll with the expected one. Each table row runs the same path: fresh
 * defaults, the row's mutation, validation, then an exact comparison of field paths and messages.
 * Count, order and wording are therefore all fixed, and changing a message or moving a check means
 * updating rows here. The remaining tests call the host pattern, cron, choice list and Unicode
 * text helpers directly. Tests share no settings object, so they can run in any order.
 */
#include "config/validate.h"

#include <functional>

#include <gtest/gtest.h>

#include "config/cron.h"
#include "config/unicode_text.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::config {
namespace {

using core::Settings;

// Reduces each finding to a pair of strings, which gtest can compare and print as a whole vector.
// The order of ValidateAll is kept, because the rows rely on it.
std::vector<std::pair<std::string, std::string>> Errors(const Settings& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : ValidateAll(s)) out.emplace_back(e.field, e.message);
  return out;
}

// The starting point of the table rows. A row may blame its findings on its own mutation only
// because DefaultsAreValid shows that these settings produce none.
Settings Valid() { return core::DefaultSettings("/home/u/Downloads"); }

TEST(ValidateAll, DefaultsAreValid) {
  EXPECT_TRUE(ValidateAll(Valid()).empty());
  auto empty_dir = Errors(core::DefaultSettings(""));
  // ASSERT rather than EXPECT: with no findings, the next line would read past the end of the
  // vector.
  ASSERT_EQ(empty_dir.size(), 1u);
  EXPECT_EQ(empty_dir[0],
            (std::pair<std::string, std::string>{"downloads.defaultDir", "must not be empty"}));
}

// The want list holds the complete findings in order, not a selection. An empty list therefore
// claims that the mutated settings pass, which is how the rows for accepted values work.
struct Row {
  const char* name;
  std::function<void(Settings&)> mutate;
  std::vector<std::pair<std::string, std::string>> want;
};

// Lets a row build a rule inside an expression and set just the fields it is about. The id is the
// same on each call, so a list of two such rules needs ids set in f, or the second is reported as
// a duplicate.
core::Rule RuleWith(std::function<void(core::Rule&)> f) {
  core::Rule r;
  r.id = "r";
  f(r);
  return r;
}

// Leaves the time, days, cron and target fields at their defaults, so a schedule made here is
// often incomplete, and several rows count on that. As with RuleWith, the id is fixed; a row with
// several schedules must give them ids of their own.
core::Schedule Sched(std::string type, std::string action) {
  core::Schedule s;
  s.id = "s";
  s.type = std::move(type);
  s.action = std::move(action);
  return s;
}

TEST(ValidateAll, EachRuleGivesItsPathAndMessage) {
  // Shared by two kinds of field: rule domains report this text as it stands, while the per-host
  // bandwidth keys put "key " in front of it.
  const std::string kHost = "must be a host pattern such as example.com or *.example.com";
  std::vector<Row> rows = {
      {"language",
       [](Settings& s) { s.general.language = "de"; },
       {{"general.language", "must be one of: auto, fr, en"}}},
      {"theme",
       [](Settings& s) { s.general.theme = "Dark"; },
       {{"general.theme", "must be one of: system, light, dark"}}},
      {"relative default dir",
       [](Settings& s) { s.downloads.default_dir = "Downloads"; },
       {{"downloads.defaultDir", "must be an absolute path"}}},
      {"NUL in temp dir",
       [](Settings& s) { s.downloads.temp_dir = std::string("/a\0b", 4); },
       {{"downloads.tempDir", "must not contain NUL characters"}}},
      {"connections over task maximum",
       [](Settings& s) { s.downloads.default_connections = 20; },
       {{"downloads.defaultConnections", "must not exceed downloads.maxConnectionsPerTask (16)"}}},
      {"task maximum zero skips the cross check",
       [](Settings& s) { s.downloads.max_connections_per_task = 0; },
       {{"downloads.maxConnectionsPerTask", "must be between 1 and 64"}}},
      {"segment size",
       [](Settings& s) { s.downloads.min_segment_size = 65535; },
       {{"downloads.minSegmentSize", "must be at least 65536 bytes (64 KiB)"}}},
      {"collision",
       [](Settings& s) { s.downloads.collision = "keep"; },
       {{"downloads.collision", "must be one of: rename, overwrite, skip"}}},
      {"max delay",
       [](Settings& s) { s.downloads.retry.max_delay_ms = 10; },
       {{"downloads.retry.maxDelayMs",
         "must be greater than or equal to downloads.retry.baseDelayMs"}}},
      {"retry statuses",
       [](Settings& s) {
         // 99 and 600 lie just outside 100 to 599. The valid 503 between them shows that the
         // reported index is the place in the list, not a running number of errors: the second
         // finding is at 2, not 1.
         s.downloads.retry.retry_on_http = {99, 503, 600};
       },
       {{"downloads.retry.retryOnHttp[0]", "must be an HTTP status code (100-599)"},
        {"downloads.retry.retryOnHttp[2]", "must be an HTTP status code (100-599)"}}},
      {"user agent",
       [](Settings& s) { s.downloads.user_agent = "a\nb"; },
       {{"downloads.userAgent", "must not contain line breaks"}}},
      {"write buffer",
       [](Settings& s) { s.downloads.write_buffer_kb = 3; },
       {{"downloads.writeBufferKb", "must be between 4 and 65536"}}},
      {"per-host keys sorted",
       [](Settings& s) {
         // The keys are written unsorted, and the wanted findings come in key order, a:1 before
         // b:1. Both fail as patterns because of the port, while mirror and * pass. b:1 gives two
         // findings, first for its key and then for its negative value.
         s.bandwidth.per_host = {{"mirror", 1}, {"b:1", -1}, {"a:1", 5}, {"*", 2}};
       },
       {{"bandwidth.perHost[\"a:1\"]", "key " + kHost},
        {"bandwidth.perHost[\"b:1\"]", "key " + kHost},
        {"bandwidth.perHost[\"b:1\"]", "must not be negative"}}},
      {"per-source blank key",
       [](Settings& s) {
         // A key of one space counts as empty. Its value is valid, so just the key is reported.
         s.bandwidth.per_source = {{" ", 1}};
       },
       {{"bandwidth.perSource[\" \"]", "key must not be empty"}}},
      {"speed slots",
       [](Settings& s) {
         // The ids are compared over the whole list before the slots are checked, so the finding
         // for item 1 precedes those for item 0. In the days, the second 1 is a duplicate and 7 is
         // past Saturday. 24:00 is one minute beyond the last valid time, and the line break after
         // 09:30 must not slip through the format check.
         s.bandwidth.schedule = {
             core::SpeedRule{
                 .id = "a", .days = {1, 1, 7}, .start = "24:00", .end = "09:30\n", .limit = -1},
             core::SpeedRule{.id = "a", .start = "00:00", .end = "23:59"}};
       },
       {{"bandwidth.schedule[1].id", "duplicate id \"a\" (also used by item 0)"},
        {"bandwidth.schedule[0].days[1]", "duplicate day 1"},
        {"bandwidth.schedule[0].days[2]", "must be a day between 0 (Sunday) and 6 (Saturday)"},
        {"bandwidth.schedule[0].start", "must be a time formatted as HH:MM (00:00-23:59)"},
        {"bandwidth.schedule[0].end", "must be a time formatted as HH:MM (00:00-23:59)"},
        {"bandwidth.schedule[0].limit", "must not be negative"}}},
      {"manual proxy without address",
       [](Settings& s) { s.network.proxy.mode = "manual"; },
       {{"network.proxy.url", "is required when network.proxy.mode is manual"}}},
      {"proxy address checked in any mode",
       [](Settings& s) {
         // The mode decides only whether the address may be missing. One that is written is judged
         // even when the mode is none, so the ftp scheme is reported.
         s.network.proxy.mode = "none";
         s.network.proxy.url = "ftp://proxy";
       },
       {{"network.proxy.url", "scheme must be one of: http, https, socks5, socks5h"}}},
      {"proxy credentials",
       [](Settings& s) { s.network.proxy.url = "http://u:p@proxy:8080"; },
       {{"network.proxy.url", "must not contain credentials (use a stored credential instead)"}}},
      {"proxy port zero",
       [](Settings& s) { s.network.proxy.url = "http://proxy:0"; },
       {{"network.proxy.url", "invalid port"}}},
      {"proxy leading space",
       [](Settings& s) { s.network.proxy.url = " http://proxy"; },
       {{"network.proxy.url", "must be a URL without surrounding spaces"}}},
      {"proxy empty host",
       [](Settings& s) { s.network.proxy.url = "http:///x"; },
       {{"network.proxy.url", "must include a host"}}},
      {"bypass blank",
       [](Settings& s) {
         // The valid first entry makes the finding land on index 1, which shows that entries are
         // checked one by one.
         s.network.proxy.bypass = {"lan", " "};
       },
       {{"network.proxy.bypass[1]", "must not be empty"}}},
      {"custom DNS without servers",
       [](Settings& s) { s.network.dns.mode = "custom"; },
       {{"network.dns.servers",
         "at least one server is required when network.dns.mode is custom"}}},
      {"DNS servers",
       [](Settings& s) {
         // Items 0 to 3 are the accepted forms: IPv4, IPv4 with port, IPv6 in brackets with port,
         // and bare IPv6. The other three share one message for different reasons: item 4 is a
         // host name, item 5 has port 0, and item 6 carries a zone after the percent sign.
         s.network.dns.servers = {"192.0.2.1",   "192.0.2.1:53", "[2001:db8::1]:53", "::1",
                                  "dns.example", "192.0.2.1:0",  "fe80::1%eth0"};
       },
       {{"network.dns.servers[4]",
         "must be an IP address, optionally with a port (192.0.2.53, "
         "192.0.2.53:53, [2001:db8::53]:53)"},
        {"network.dns.servers[5]",
         "must be an IP address, optionally with a port (192.0.2.53, "
         "192.0.2.53:53, [2001:db8::53]:53)"},
        {"network.dns.servers[6]",
         "must be an IP address, optionally with a port (192.0.2.53, "
         "192.0.2.53:53, [2001:db8::53]:53)"}}},
      {"DoH over http",
       [](Settings& s) { s.network.dns.doh_url = "http://dns.example/q"; },
       {{"network.dns.dohUrl", "scheme must be one of: https"}}},
      {"negative request rate",
       [](Settings& s) { s.network.per_host_requests_per_sec = -0.5; },
       {{"network.perHostRequestsPerSec", "must not be negative"}}},
      {"by date",
       [](Settings& s) { s.organize.by_date = "yyyy-dd"; },
       {{"organize.byDate", "must be one of: , yyyy, yyyy-mm, yyyy-mm-dd"}}},
      {"duplicate category",
       [](Settings& s) { s.organize.categories[1].id = "video"; },
       {{"organize.categories[1].id", "duplicate id \"video\" (also used by item 0)"}}},
      {"category entries",
       [](Settings& s) {
         s.organize.categories[0].name = "";
         // Each entry gets one message. The dot in .zip is reported as a forbidden character, ZIP
         // only for its case, and mp4 at index 3 not at all.
         s.organize.categories[0].extensions = {"", ".zip", "ZIP", "mp4"};
         // This would resolve to plain b, but the check refuses the '..' component itself and not
         // the place where the path ends up.
         s.organize.categories[0].dir = "a/../b";
         // On Windows a drive letter without a slash is relative to the current folder of that
         // drive, so this is neither absolute nor a plain relative path.
         s.organize.categories[1].dir = "C:Music";
       },
       {{"organize.categories[0].name", "must not be empty"},
        {"organize.categories[0].extensions[0]", "must not be empty"},
        {"organize.categories[0].extensions[1]",
         "must be an extension without dot, slash or space"},
        {"organize.categories[0].extensions[2]", "must be lowercase"},
        {"organize.categories[0].dir", "relative directories must not contain '..'"},
        {"organize.categories[1].dir", "must be an absolute path or a plain relative path"}}},
      {"rule match and actions",
       [](Settings& s) {
         // One rule with many faults shows that a finding does not stop the later checks. The
         // wanted list follows the order of the checks in RuleChecks, so moving a check there
         // breaks this row.
         s.organize.rules = {RuleWith([](core::Rule& r) {
           r.match.domains = {"*.lan", "a*b"};
           r.match.kinds = {"http", "gopher"};
           // The text wanted after "invalid regular expression:" is RE2's own, so this row also
           // depends on the wording of that library.
           r.match.url_regex = "(";
           r.match.min_size = 1000;
           // The maximum is above 0 and below the minimum, so the pair is reported once, at
           // maxSize.
           r.match.max_size = 500;
           // The priority here and the connections in the next line are each one above the upper
           // bound, 3 and 64.
           r.actions.priority = 4;
           r.actions.connections = 65;
           r.actions.rename_template = "a/b";
         })};
       },
       {{"organize.rules[0].match.domains[1]", kHost},
        {"organize.rules[0].match.kinds[1]",
         "must be one of: http, ftp, sftp, webdav, s3, torrent, media, metalink, plugin"},
        {"organize.rules[0].match.urlRegex", "invalid regular expression: missing ): ("},
        {"organize.rules[0].match.maxSize", "must be greater than or equal to minSize"},
        {"organize.rules[0].actions.priority", "must be between 0 and 3"},
        {"organize.rules[0].actions.connections", "must be between 0 and 64"},
        {"organize.rules[0].actions.renameTemplate", "must not contain path separators"}}},
      {"long regex not compiled",
       [](Settings& s) {
         // The pattern is one byte over the limit and also has unclosed parentheses. Were it
         // compiled, the message would be the one for an invalid expression, so the length message
         // alone proves the order of the two checks.
         s.organize.rules = {
             RuleWith([](core::Rule& r) { r.match.url_regex = std::string(2049, '('); })};
       },
       {{"organize.rules[0].match.urlRegex", "must be at most 2048 characters"}}},
      {"max size zero means none",
       [](Settings& s) {
         // The maximum is left unset. Without the test for a maximum above 0 in RuleChecks, 0
         // would be less than 1000 and this rule would be refused.
         s.organize.rules = {RuleWith([](core::Rule& r) { r.match.min_size = 1000; })};
       },
       {}},
      {"post actions",
       [](Settings& s) {
         s.organize.rules = {RuleWith([](core::Rule& r) {
           // The index in each wanted path is the position in this list. notify at index 5 is
           // valid and needs no params, so the findings jump from 4 to 6. The extract entry gives
           // two, one for its folder and one for its flag, and the missing params of move and
           // convert are reported as faults of the single param.
           r.actions.post_actions = {
               {"move", {}},
               {"rename", {{"template", "x\\y"}}},
               {"command", {{"commandId", "c"}}},
               {"convert", {}},
               {"extract", {{"dir", "../x"}, {"deleteArchive", "yes"}}},
               {"notify", {}},
               {"launch", {}},
           };
         })};
       },
       {{"organize.rules[0].actions.postActions[0].params.dir", "is required for a move action"},
        {"organize.rules[0].actions.postActions[1].params.template",
         "must not contain path separators"},
        {"organize.rules[0].actions.postActions[2].params.commandId",
         "must reference an entry of automation.allowedCommands"},
        {"organize.rules[0].actions.postActions[3].params.format",
         "must be one of: mp3, aac, flac, wav, opus, m4a, mp4, mkv"},
        {"organize.rules[0].actions.postActions[4].params.dir",
         "relative directories must not contain '..'"},
        {"organize.rules[0].actions.postActions[4].params.deleteArchive", "must be true or false"},
        {"organize.rules[0].actions.postActions[6].type",
         "must be one of: move, rename, extract, command, notify, open, scan, convert"}}},
      {"weekly schedule without time and days",
       [](Settings& s) { s.automation.schedules = {Sched("weekly", "pauseAll")}; },
       {{"automation.schedules[0].time", "must be a time formatted as HH:MM (00:00-23:59)"},
        {"automation.schedules[0].days", "at least one day is required for a weekly schedule"}}},
      {"once schedule at the zero instant",
       [](Settings& s) {
         // The optional holds a value here, so this reaches the second half of the check, which
         // compares with the zero instant. The message is the one for an instant that is missing.
         auto sc = Sched("once", "resumeAll");
         sc.at = core::Time{};
         s.automation.schedules = {sc};
       },
       {{"automation.schedules[0].at", "is required for a schedule of type once"}}},
      {"unknown type still checks the rest",
       [](Settings& s) {
         // Neither the type nor the action is known, yet the days and the duration are still
         // checked. The wanted order is that of ScheduleChecks: type, days, action, duration.
         auto sc = Sched("monthly", "reboot");
         sc.days = {9};
         // One above the upper bound of 10080.
         sc.duration_min = 10081;
         s.automation.schedules = {sc};
       },
       {{"automation.schedules[0].type", "must be one of: once, daily, weekly, cron"},
        {"automation.schedules[0].days[0]", "must be a day between 0 (Sunday) and 6 (Saturday)"},
        {"automation.schedules[0].action",
         "must be one of: startQueue, stopQueue, pauseAll, resumeAll, addUrls, setSpeedLimit, "
         "startTasks"},
        {"automation.schedules[0].durationMin", "must be between 0 and 10080"}}},
      {"schedule actions",
       [](Settings& s) {
         // Lacks both the cron expression and the queue, so it gives one finding for its type and
         // one for its action. A blank expression is reported as missing and does not reach the
         // parser.
         auto cron = Sched("cron", "startQueue");
         // The three schedules need different ids, since Sched gives the same one to each and the
         // duplicates would add findings.
         cron.id = "a";
         auto urls = Sched("daily", "addUrls");
         urls.id = "b";
         // A daily schedule needs a time; without this line the row would get one more finding.
         urls.time = "08:00";
         urls.urls = {"https://x.example/f", "no-scheme/path"};
         auto tasks = Sched("cron", "startTasks");
         tasks.id = "c";
         // The valid expression leaves the empty task list as the only fault of this schedule.
         tasks.cron = "0 3 * * 1-5";
         s.automation.schedules = {cron, urls, tasks};
       },
       {{"automation.schedules[0].cron", "is required for a schedule of type cron"},
        {"automation.schedules[0].queueId", "is required for action startQueue"},
        {"automation.schedules[1].urls[1]", "must be an absolute URL"},
        {"automation.schedules[2].taskIds",
         "at least one task is required for action startTasks"}}},
      {"off-peak disabled still checks written times",
       [](Settings& s) {
         s.automation.off_peak.start = "25:00";
         s.automation.off_peak.end = "";
       },
       {{"automation.offPeak.start", "must be a time formatted as HH:MM (00:00-23:59)"}}},
      {"quota limit negative",
       [](Settings& s) {
         // The limit action requires a value other than 0, and -1 meets that, so only the negative
         // value is reported. The next row covers 0 itself.
         s.automation.quotas.action = "limit";
         s.automation.quotas.limit_speed = -1;
       },
       {{"automation.quotas.limitSpeed", "must not be negative"}}},
      {"quota limit zero",
       [](Settings& s) { s.automation.quotas.action = "limit"; },
       {{"automation.quotas.limitSpeed",
         "must be greater than 0 when automation.quotas.action is limit"}}},
      {"folders and commands",
       [](Settings& s) {
         // Both folders must be absolute here, unlike the dir of a category or rule, which may be
         // relative.
         s.automation.folder_watch = {core::WatchFolder{.id = "w", .path = "in", .dir = "out"}};
         s.automation.allowed_commands = {
             core::CommandSpec{.id = "c", .path = "", .timeout_sec = -1}};
         s.automation.power.after_all_complete = "reboot";
       },
       {{"automation.folderWatch[0].path", "must be an absolute path"},
        {"automation.folderWatch[0].dir", "must be an absolute path"},
        {"automation.allowedCommands[0].path", "must not be empty"},
        {"automation.allowedCommands[0].timeoutSec", "must be between 0 and 86400"},
        {"automation.power.afterAllComplete",
         "must be one of: none, shutdown, sleep, hibernate, quit"}}},
      {"placeholders inside larger arguments",
       [](Settings& s) {
         // Items 2 and 3 are the allowed forms, a whole argument and the whole value of a flag.
         // Item 1 has {name} inside program text and item 4 has a suffix after {file}, so both are
         // refused. Item 1 gets one finding only: the check for a placeholder used as a program
         // adds nothing here.
         s.automation.allowed_commands = {core::CommandSpec{
             .id = "c",
             .path = "/usr/bin/perl",
             .args = {"-e", "print \"got {name}\\n\"", "{name}", "--out={path}", "{file}.bak"}}};
       },
       {{"automation.allowedCommands[0].args[1]",
         "{name} must be a whole argument or the whole value of a --flag=: inside a larger one, "
         "the program would read a value that a server chose as part of its own text; read it "
         "from the DOVRIK_* environment variables instead (DOVRIK_FILE, DOVRIK_DIR, DOVRIK_NAME, "
         "DOVRIK_TASK_ID, DOVRIK_CATEGORY)"},
        {"automation.allowedCommands[0].args[4]",
         "{file} must be a whole argument or the whole value of a --flag=: inside a larger one, "
         "the program would read a value that a server chose as part of its own text; read it "
         "from the DOVRIK_* environment variables instead (DOVRIK_FILE, DOVRIK_DIR, DOVRIK_NAME, "
         "DOVRIK_TASK_ID, DOVRIK_CATEGORY)"}}},
      {"a placeholder as an interpreter's program text",
       [](Settings& s) {
         // Each placeholder has an allowed form, so only its position can be wrong. Commands a and
         // b are refused because it is the program text, after the combined flag -lc and, behind
         // env, after -c=. Command c passes: its program text is fixed, sh fills $0, and the file
         // arrives as $1, which the shell treats as data.
         s.automation.allowed_commands = {
             core::CommandSpec{.id = "a", .path = "/bin/bash", .args = {"-lc", "{name}"}},
             core::CommandSpec{.id = "b", .path = "/usr/bin/env", .args = {"python3", "-c={url}"}},
             core::CommandSpec{
                 .id = "c", .path = "/bin/sh", .args = {"-c", "cat \"$1\"", "sh", "{file}"}}};
       },
       {{"automation.allowedCommands[0].args[1]",
         "{name} cannot be the program text after -lc: the interpreter would run a value that a "
         "server chose as code; read it from the DOVRIK_* environment variables instead "
         "(DOVRIK_FILE, DOVRIK_DIR, DOVRIK_NAME, DOVRIK_TASK_ID, DOVRIK_CATEGORY)"},
        {"automation.allowedCommands[1].args[1]",
         "{url} cannot be the program text after -c: the interpreter would run a value that a "
         "server chose as code; read it from the DOVRIK_* environment variables instead "
         "(DOVRIK_FILE, DOVRIK_DIR, DOVRIK_NAME, DOVRIK_TASK_ID, DOVRIK_CATEGORY)"}}},
      {"schemes",
       [](Settings& s) {
         // Each refused entry takes a different branch: HTTP fails the shape, javascript is well
         // formed but barred, and the last https repeats item 0. The first https is not reported,
         // since an entry is compared only with those before it.
         s.security.allowed_schemes = {"https", "HTTP", "javascript", "https"};
       },
       {{"security.allowedSchemes[1]", "must be a lowercase URL scheme such as https"},
        {"security.allowedSchemes[2]", "scheme \"javascript\" can never be downloaded"},
        {"security.allowedSchemes[3]", "duplicate scheme \"https\""}}},
      {"no schemes",
       [](Settings& s) { s.security.allowed_schemes = {}; },
       {{"security.allowedSchemes", "at least one scheme is required"}}},
      {"custom scanner without command",
       [](Settings& s) { s.security.av_scan.mode = "custom"; },
       {{"security.avScan.command", "must not be empty"}}},
      {"log level",
       [](Settings& s) { s.privacy.log_level = "trace"; },
       {{"privacy.logLevel", "must be one of: debug, info, warn, error"}}},
      {"media",
       [](Settings& s) {
         s.media.concurrent_fragments = 0;
         // A line break is refused here, while the tab in a later row passes, so not each control
         // character is forbidden.
         s.media.filename_template = "a\nb";
         s.media.cookies_from_browser = "netscape";
       },
       {{"media.concurrentFragments", "must be between 1 and 32"},
        {"media.filenameTemplate", "must not contain control characters"},
        {"media.cookiesFromBrowser",
         "must be empty or one of chrome, chromium, edge, brave, opera, vivaldi, firefox, safari, "
         "optionally followed by :profile"}}},
      {"tab in template passes", [](Settings& s) { s.media.filename_template = "a\tb"; }, {}},
      {"folders in the template pass",
       [](Settings& s) { s.media.filename_template = "%(uploader)s/%(title)s.%(ext)s"; },
       {}},
      {"a backslash in the template passes",
       [](Settings& s) { s.media.filename_template = "a\\%(title)s"; },
       {}},
      {"a template climbing a folder",
       [](Settings& s) { s.media.filename_template = "%(uploader)s/ .. /%(title)s"; },
       {{"media.filenameTemplate",
         "must stay in the task's folder: no absolute path and no '..' component"}}},
      {"an absolute template",
       [](Settings& s) { s.media.filename_template = " ~/%(title)s"; },
       {{"media.filenameTemplate",
         "must stay in the task's folder: no absolute path and no '..' component"}}},
      {"seed ratio",
       [](Settings& s) { s.torrent.seed_ratio = -0.1; },
       {{"torrent.seedRatio", "must not be negative"}}},
      {"file types",
       [](Settings& s) {
         // The same two messages as for category extensions: a dot is a forbidden character,
         // capitals alone are a matter of case.
         s.browser.file_types = {".zip", "ZIP"};
       },
       {{"browser.fileTypes[0]", "must be an extension without dot, slash or space"},
        {"browser.fileTypes[1]", "must be lowercase"}}},
      {"remote port equals local even when disabled",
       [](Settings& s) { s.api.remote.port = s.api.port; },
       {{"api.remote.port", "must differ from api.port"}}},
      {"bind address host name",
       [](Settings& s) { s.api.remote.bind_address = "localhost"; },
       {{"api.remote.bindAddress", "must be an IP address (0.0.0.0 for all interfaces)"}}},
      {"bind address ::", [](Settings& s) { s.api.remote.bind_address = "::"; }, {}},
      {"assistant endpoint in capitals",
       [](Settings& s) { s.assistant.endpoint = "HTTPS://llm.example/v1"; },
       {}},
      {"feed required by auto check",
       [](Settings& s) {
         s.updates.feed_url = "";
         // Set explicitly, so the row does not depend on the default of autoCheck; the feed
         // address is required only when this is on.
         s.updates.auto_check = true;
       },
       {{"updates.feedUrl", "is required when updates.autoCheck is enabled"}}},
      {"feed over http",
       [](Settings& s) { s.updates.feed_url = "http://x.example/f"; },
       {{"updates.feedUrl", "scheme must be one of: https"}}},
      {"plugins dir",
       [](Settings& s) { s.plugins.dir = "plugins"; },
       {{"plugins.dir", "must be an absolute path"}}},
      {"sections in order",
       [](Settings& s) {
         // The later section is damaged first, yet general.theme is wanted before api.port.
         // Findings follow the order of the sections, not the order of the changes.
         s.api.port = 0;
         s.general.theme = "x";
       },
       {{"general.theme", "must be one of: system, light, dark"},
        {"api.port", "must be between 1 and 65535"}}},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure. All rows share the comparison below, so without it a
    // failure would not say which row it belongs to.
    SCOPED_TRACE(row.name);
    // A new object for each row, so no mutation carries over into the next. EXPECT_EQ then lets
    // the remaining rows run after a failure.
    Settings s = Valid();
    row.mutate(s);
    EXPECT_EQ(Errors(s), row.want);
  }
}

TEST(ValidHostPattern, AcceptsDomainsAndWildcards) {
  // Accepted are a lone star, a star followed by a dot and a name, a single label, and a dotted
  // name.
  for (const char* ok : {"*", "*.lan", "mirror", "a.b.example"})
    EXPECT_TRUE(ValidHostPattern(ok)) << ok;
  // The star must stand alone or be followed by a dot and a name, so "*.", *x and a*b fail. A
  // port, a space and a user part are not parts of a host name.
  for (const char* bad : {"*.", "*x", "a*b", "mirror:80", "", "a b", "u@h"}) {
    EXPECT_FALSE(ValidHostPattern(bad)) << bad;
  }
  // 254 letters exceed both the 253 characters DNS allows for a name and the 63 for one label, so
  // either bound is enough to refuse it.
  EXPECT_FALSE(ValidHostPattern(std::string(254, 'a')));
}

TEST(ParseCron, AcceptsTheDocumentedForms) {
  // Covers steps on a star and on a range, month and day names in mixed case, the question mark,
  // the @ forms, and a time zone prefix in both spellings, also in front of an @ form.
  for (const char* ok :
       {"0 3 * * 1-5", "*/15 * * * *", "0 0 1 JAN,jul ?", "5-10/2 1 * * sun-sat", "@daily",
        "@every 1h30m", "TZ=Europe/Paris 0 3 * * *", "CRON_TZ=UTC @hourly"}) {
    auto r = ParseCron(ok);
    // error() is read only when there is no value, because calling it on a successful result is
    // not valid.
    EXPECT_TRUE(r.has_value()) << ok << ": " << (r ? "" : r.error().Message());
  }
  auto parsed = ParseCron("0 3 * * 1-5");
  // Stops the test before the dereferences below if the parse failed.
  ASSERT_TRUE(parsed);
  // The fields become bit sets indexed by the value itself: minute 0 sets bit 0 and hour 3 sets
  // bit 3. The range 1-5 sets five bits, Monday to Friday.
  EXPECT_TRUE(parsed->minutes.test(0));
  EXPECT_TRUE(parsed->hours.test(3));
  EXPECT_EQ(parsed->days_of_week.count(), 5u);
  // The star in the third field is also kept as a flag beside the bits.
  EXPECT_TRUE(parsed->any_day_of_month);
  // 60 plus 30 minutes. The result is dereferenced unchecked, but the loop above has already
  // tested the same text.
  EXPECT_EQ(ParseCron("@every 1h30m")->every, std::chrono::minutes(90));
  // Refused are, among others, four fields instead of five, a minute above 59, an unknown zone, a
  // range that runs backwards, a step of 0 and a negative interval. Day 7 fails too: Sunday is 0
  // here, with no second number for it.
  for (const char* bad : {"0 3 * *", "61 * * * *", "@fortnightly", "TZ=Mars/Olympus 0 3 * * *",
                          "* * * * 7", "5-1 * * * *", "*/0 * * * *", "@every soon", "@every -1h"}) {
    EXPECT_FALSE(ParseCron(bad).has_value()) << bad;
  }
}

// Checks that the parser's reason reaches the user through ScheduleChecks, which puts it after its
// own prefix.
TEST(ValidateAll, CronRefusalCarriesTheExplanation) {
  Settings s = Valid();
  auto sc = Sched("cron", "pauseAll");
  sc.cron = "61 * * * *";
  s.automation.schedules = {sc};
  auto errs = Errors(s);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "automation.schedules[0].cron");
  // Compares only the beginning, up to the name of the faulty field, so the rest of the parser's
  // wording can change without breaking this test.
  EXPECT_TRUE(errs[0].second.starts_with("invalid cron expression: minute")) << errs[0].second;
}

}  // namespace
}  // namespace dovrik::config

namespace dovrik::config {
namespace {

TEST(SettingChoices, AreTheValuesTheChecksAllow) {
  const auto choices = SettingChoices(Valid());
  // at() throws for a missing key, so this stops the test first with a clearer failure.
  ASSERT_TRUE(choices.contains("general.theme"));
  EXPECT_EQ(choices.at("general.theme"), (std::vector<std::string>{"system", "light", "dark"}));
  EXPECT_EQ(choices.at("organize.byDate"),
            (std::vector<std::string>{"", "yyyy", "yyyy-mm", "yyyy-mm-dd"}));
  EXPECT_EQ(choices.at("updates.channel"), (std::vector<std::string>{"stable", "beta"}));
  // A bracket would mean a path to one list item, such as organize.rules[0]. The choices cover
  // only settings whose path does not depend on the contents of a list.
  for (const auto& [path, values] : choices) EXPECT_EQ(path.find('['), std::string::npos) << path;
  // A fixed total, so adding or removing a setting with a closed set of values means changing this
  // number.
  EXPECT_EQ(choices.size(), 20u);
  // The refusal names the same values.
  Settings s = Valid();
  // The message lists the values in the same order as the choices above, so the two cannot drift
  // apart for this setting without a failure.
  s.general.theme = "x";
  auto errs = ValidateAll(s);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message, "must be one of: system, light, dark");
}

TEST(UnicodeText, TrimsAndLowersBeyondAscii) {
  using core::Settings;
  // The bytes are UTF-8: an ideographic space in front, a no-break space and a tab behind.
  // Trimming must remove whole characters, as their single bytes are not spaces.
  EXPECT_EQ(core::TrimUnicodeSpace("\xE3\x80\x80 mp4\xC2\xA0\t"), "mp4");
  EXPECT_EQ(core::TrimUnicodeSpace("\xE3\x80\x80"), "");
  // The literal is split because a hex escape takes in all hex digits that follow it. C is one, so
  // without the split \x89C would be read as a single escape. The bytes are a capital and a small
  // e with acute accent.
  EXPECT_EQ(ToLowerUnicode("\xC3\x89"
                           "COLE"),
            "\xC3\xA9"
            "cole");
  // \xFF cannot occur in valid UTF-8. It must come through unchanged, and the letters on both
  // sides are still lowered. The split is needed again, as B is a hex digit.
  EXPECT_EQ(ToLowerUnicode("A\xFF"
                           "B"),
            "a\xFF"
            "b");
  Settings s = core::DefaultSettings("/d");
  // No split is needed here, since X is not a hex digit and ends the escape.
  s.browser.file_types = {"\xC3\x89XE"};
  auto errs = ValidateAll(s);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message, "must be lowercase");
}

}  // namespace
}  // namespace dovrik::config
