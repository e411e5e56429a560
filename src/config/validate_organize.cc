// Checks of the sections organize, automation, security and privacy.
#include <re2/re2.h>

#include "config/command_args.h"
#include "config/cron.h"
#include "config/internal/validate_sections.h"
#include "core/text.h"
#include "core/url.h"

namespace dovrik::config::internal {

namespace {

constexpr size_t kMaxRegex = 2048;

// A missing key and an empty value come back alike as an empty string, so the callers need one
// test for both.
std::string Param(const core::StringMap& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// p is the full path of the action, such as organize.rules[0].actions.postActions[1], and goes in
// front of each reported field. Params that the action's type does not use are ignored, not
// reported.
void PostAction(Validator& v, const std::string& p, const core::RulePostAction& a,
                const core::List<core::CommandSpec>& commands) {
  const std::string& t = a.type;
  if (t == "move") {
    std::string dir = Param(a.params, "dir");
    if (dir.empty()) {
      v.Add(p + ".params.dir", "is required for a move action");
    } else {
      v.RelOrAbsDir(p + ".params.dir", dir);
    }
  } else if (t == "rename") {
    std::string tmpl = Param(a.params, "template");
    if (tmpl.empty()) {
      v.Add(p + ".params.template", "is required for a rename action");
    } else if (ContainsAny(tmpl, "/\\")) {
      v.Add(p + ".params.template", "must not contain path separators");
    }
  } else if (t == "command") {
    std::string id = Param(a.params, "commandId");
    bool found = false;
    // A missing commandId arrives here as an empty id, so it gets the same message unless some
    // command has an empty id itself.
    for (const core::CommandSpec& c : commands) found = found || c.id == id;
    if (!found) {
      v.Add(p + ".params.commandId", "must reference an entry of automation.allowedCommands");
    }
  } else if (t == "convert") {
    // A missing format is not in the list, so this check also makes the param required.
    v.Enum(p + ".params.format", Param(a.params, "format"),
           {"mp3", "aac", "flac", "wav", "opus", "m4a", "mp4", "mkv"});
  } else if (t == "extract") {
    std::string dir = Param(a.params, "dir");
    if (!dir.empty()) v.RelOrAbsDir(p + ".params.dir", dir);
    std::string del = Param(a.params, "deleteArchive");
    // Params are strings, so the flag must be spelled exactly: True or 1 is refused, while leaving
    // it out is fine.
    if (!del.empty() && del != "true" && del != "false") {
      v.Add(p + ".params.deleteArchive", "must be true or false");
    }
  } else if (t != "notify" && t != "open" && t != "scan") {
    v.Add(p + ".type",
          "must be one of: move, rename, extract, command, notify, open, scan, convert");
  }
}

// Appends findings in the order of the checks and goes on after each one, so a rule with several
// faults gets them all in one run. The rule's id is not looked at here; ValidateOrganize does that
// for the whole list first.
void RuleChecks(Validator& v, const std::string& p, const core::Rule& r,
                const core::List<core::CommandSpec>& commands) {
  const core::RuleMatch& m = r.match;
  v.HostPatterns(p + ".match.domains", m.domains);
  v.ExtList(p + ".match.extensions", m.extensions);
  for (size_t j = 0; j < m.kinds.size(); ++j) {
    v.Enum(Index(p + ".match.kinds", j), m.kinds[j],
           {"http", "ftp", "sftp", "webdav", "s3", "torrent", "media", "metalink", "plugin"});
  }
  if (!m.url_regex.empty()) {
    // The length is tested before compiling, so an overlong pattern costs no RE2 work and gets one
    // error even if its syntax is wrong as well.
    if (m.url_regex.size() > kMaxRegex) {
      v.Addf(p + ".match.urlRegex", "must be at most {} characters", kMaxRegex);
    } else {
      RE2::Options options;
      // RE2 logs a pattern it cannot parse by default. The failure is reported through v instead,
      // with RE2's own text, such as "missing ): (" for a lone opening parenthesis.
      options.set_log_errors(false);
      RE2 re(m.url_regex, options);
      if (!re.ok()) v.Addf(p + ".match.urlRegex", "invalid regular expression: {}", re.error());
    }
  }
  v.NonNeg(p + ".match.minSize", m.min_size);
  v.NonNeg(p + ".match.maxSize", m.max_size);
  // A maximum of 0 means no upper bound: min 1000 with max 0 passes, with max 500 it is reported.
  // A negative maximum fails the first test and so keeps just its NonNeg error.
  if (m.max_size > 0 && m.max_size < m.min_size) {
    v.Add(p + ".match.maxSize", "must be greater than or equal to minSize");
  }
  const core::RuleActions& a = r.actions;
  v.RelOrAbsDir(p + ".actions.dir", a.dir);
  if (a.priority) {
    v.IntRange(p + ".actions.priority", *a.priority, core::kMinPriority, core::kMaxPriority);
  }
  v.IntRange(p + ".actions.connections", a.connections, 0, 64);
  v.NonNeg(p + ".actions.speedLimit", a.speed_limit);
  if (ContainsAny(a.rename_template, "/\\")) {
    v.Add(p + ".actions.renameTemplate", "must not contain path separators");
  }
  v.Enum(p + ".actions.renameDialect", a.rename_dialect,
         {"", core::kRenameDialectOrganize, core::kRenameDialectClassic});
  for (size_t k = 0; k < a.post_actions.size(); ++k) {
    PostAction(v, Index(p + ".actions.postActions", k), a.post_actions[k], commands);
  }
}

// The type decides which time fields are needed, the action which targets are needed. An unknown
// type or action does not end the checks, so one run reports faults of both.
void ScheduleChecks(Validator& v, const std::string& p, const core::Schedule& s) {
  if (s.type == "cron") {
    if (Blank(s.cron)) {
      v.Add(p + ".cron", "is required for a schedule of type cron");
    } else if (auto parsed = ParseCron(s.cron); !parsed) {
      v.Addf(p + ".cron", "invalid cron expression: {}", parsed.error().Message());
    }
  } else if (s.type == "once") {
    // A default core::Time counts as not set, so an instant that is present but zero is refused
    // like a missing one.
    if (!s.at || *s.at == core::Time{}) v.Add(p + ".at", "is required for a schedule of type once");
  } else if (s.type == "daily") {
    v.HHMM(p + ".time", s.time);
  } else if (s.type == "weekly") {
    v.HHMM(p + ".time", s.time);
    if (s.days.empty()) v.Add(p + ".days", "at least one day is required for a weekly schedule");
  } else {
    v.Add(p + ".type", "must be one of: once, daily, weekly, cron");
  }
  // Runs for each type, even where days are not needed, so day 9 in a cron schedule is still
  // reported. An empty list passes here; only the weekly branch demands a day.
  v.Days(p + ".days", s.days);
  const std::string& a = s.action;
  if (a == "addUrls") {
    if (s.urls.empty()) v.Add(p + ".urls", "at least one URL is required for action addUrls");
    for (size_t j = 0; j < s.urls.size(); ++j) {
      auto u = core::ParseURL(s.urls[j]);
      if (!u || !u->IsAbs()) v.Add(Index(p + ".urls", j), "must be an absolute URL");
    }
  } else if (a == "startQueue" || a == "stopQueue") {
    if (s.queue_id.empty()) v.Addf(p + ".queueId", "is required for action {}", a);
  } else if (a == "startTasks") {
    if (s.task_ids.empty()) {
      v.Add(p + ".taskIds", "at least one task is required for action startTasks");
    }
  } else if (a == "setSpeedLimit") {
    v.NonNeg(p + ".speedLimit", s.speed_limit);
  } else if (a != "pauseAll" && a != "resumeAll") {
    v.Add(p + ".action",
          "must be one of: startQueue, stopQueue, pauseAll, resumeAll, addUrls, setSpeedLimit, "
          "startTasks");
  }
  v.IntRange(p + ".durationMin", s.duration_min, 0, 10080);
}

}  // namespace

// The commands belong to the automation section, so the caller passes them in for resolving
// commandId; they must come from the same settings as o. For categories and rules, IDs runs over
// the whole list before the entries, so a duplicate id is reported ahead of the faults of item 0.
void ValidateOrganize(Validator& v, const core::OrganizeSettings& o,
                      const core::List<core::CommandSpec>& allowed_commands) {
  v.IDs("organize.categories", o.categories);
  for (size_t i = 0; i < o.categories.size(); ++i) {
    const core::Category& c = o.categories[i];
    std::string p = Index("organize.categories", i);
    if (Blank(c.name)) v.Add(p + ".name", "must not be empty");
    v.ExtList(p + ".extensions", c.extensions);
    v.RelOrAbsDir(p + ".dir", c.dir);
  }
  v.Enum("organize.byDate", o.by_date, {"", "yyyy", "yyyy-mm", "yyyy-mm-dd"});
  if (ContainsAny(o.rename_template, "/\\")) {
    v.Add("organize.renameTemplate", "must not contain path separators");
  }
  v.IDs("organize.rules", o.rules);
  for (size_t i = 0; i < o.rules.size(); ++i) {
    RuleChecks(v, Index("organize.rules", i), o.rules[i], allowed_commands);
  }
  v.IntRange("organize.trash.retentionDays", o.trash.retention_days, 0, 36500);
  v.IntRange("organize.trash.secureDeletePasses", o.trash.secure_delete_passes, 0, 35);
  v.IntRange("organize.cleanupTempAfterDays", o.cleanup_temp_after_days, 0, 36500);
}

void ValidateAutomation(Validator& v, const core::AutomationSettings& a) {
  v.IDs("automation.schedules", a.schedules);
  for (size_t i = 0; i < a.schedules.size(); ++i) {
    ScheduleChecks(v, Index("automation.schedules", i), a.schedules[i]);
  }
  const core::OffPeakSettings& op = a.off_peak;
  // A time is checked when the feature is on or when something is written. A disabled window may
  // stay blank, but a written 25:00 is refused before the window is turned on.
  if (op.enabled || !op.start.empty()) v.HHMM("automation.offPeak.start", op.start);
  if (op.enabled || !op.end.empty()) v.HHMM("automation.offPeak.end", op.end);
  v.Days("automation.offPeak.days", op.days);
  const core::QuotaSettings& q = a.quotas;
  v.NonNeg("automation.quotas.dailyLimitBytes", q.daily_limit_bytes);
  v.NonNeg("automation.quotas.monthlyLimitBytes", q.monthly_limit_bytes);
  v.Enum("automation.quotas.action", q.action, {"pause", "limit"});
  v.NonNeg("automation.quotas.limitSpeed", q.limit_speed);
  // Testing for exactly 0 keeps a limit of -1 to one error, since NonNeg has already reported it.
  if (q.action == "limit" && q.limit_speed == 0) {
    v.Add("automation.quotas.limitSpeed",
          "must be greater than 0 when automation.quotas.action is limit");
  }
  v.IDs("automation.folderWatch", a.folder_watch);
  for (size_t i = 0; i < a.folder_watch.size(); ++i) {
    std::string p = Index("automation.folderWatch", i);
    v.AbsPath(p + ".path", a.folder_watch[i].path);
    if (!a.folder_watch[i].dir.empty()) v.AbsPath(p + ".dir", a.folder_watch[i].dir);
  }
  v.IDs("automation.allowedCommands", a.allowed_commands);
  for (size_t i = 0; i < a.allowed_commands.size(); ++i) {
    std::string p = Index("automation.allowedCommands", i);
    v.AbsPath(p + ".path", a.allowed_commands[i].path);
    const core::List<std::string>& args = a.allowed_commands[i].args;
    for (size_t j = 0; j < args.size(); ++j) {
      // An empty view means the argument is fine: {name} alone and --out={path} pass, while
      // {file}.bak yields {file}.
      if (std::string_view misplaced = MisplacedPlaceholder(args[j]); !misplaced.empty()) {
        v.Add(Index(p + ".args", j), MisplacedPlaceholderReason(misplaced));
      }
    }
    // Looks at the program and its arguments together, because {name} is a correct whole argument
    // yet would be run as code in /bin/bash -lc {name}; there the reported index is 1. It gives at
    // most one finding per command.
    if (auto program = PlaceholderAsProgram(a.allowed_commands[i].path, args.vec())) {
      v.Add(Index(p + ".args", program->index), PlaceholderAsProgramReason(*program));
    }
    v.IntRange(p + ".timeoutSec", a.allowed_commands[i].timeout_sec, 0, 86400);
  }
  v.Enum("automation.power.afterAllComplete", a.power.after_all_complete,
         {"none", "shutdown", "sleep", "hibernate", "quit"});
  v.IntRange("automation.power.countdownSec", a.power.countdown_sec, 0, 3600);
}

void ValidateSecurity(Validator& v, const core::SecuritySettings& s) {
  v.Enum("security.avScan.mode", s.av_scan.mode, {"auto", "off", "custom"});
  if (s.av_scan.mode == "custom" || !s.av_scan.command.empty()) {
    v.AbsPath("security.avScan.command", s.av_scan.command);
  }
  if (s.allowed_schemes.empty())
    v.Add("security.allowedSchemes", "at least one scheme is required");
  for (size_t i = 0; i < s.allowed_schemes.size(); ++i) {
    const std::string& scheme = s.allowed_schemes[i];
    std::string p = Index("security.allowedSchemes", i);
    // The empty test must come first, as it guards scheme[0]. Explicit ASCII ranges keep the
    // result independent of the locale; HTTP fails at its first letter.
    bool shape = !scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z';
    for (char c : scheme) {
      shape = shape && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
                        c == '-');
    }
    if (!shape) {
      v.Add(p, "must be a lowercase URL scheme such as https");
    } else if (scheme == "javascript" || scheme == "vbscript") {
      v.Addf(p, "scheme {} can never be downloaded", core::Quote(scheme));
    } else {
      // Looks only at earlier items, so the later copy is the one reported: for https, ftp, https
      // that is index 2. The break limits each copy to one error, however many equal entries
      // precede it.
      for (size_t k = 0; k < i; ++k) {
        if (s.allowed_schemes[k] == scheme) {
          v.Addf(p, "duplicate scheme {}", core::Quote(scheme));
          break;
        }
      }
    }
  }
  v.IntRange("security.maxFilenameLength", s.max_filename_length, 16, 255);
}

void ValidatePrivacy(Validator& v, const core::PrivacySettings& p) {
  v.IntRange("privacy.historyRetentionDays", p.history_retention_days, 0, 36500);
  v.Enum("privacy.logLevel", p.log_level, {"debug", "info", "warn", "error"});
}

}  // namespace dovrik::config::internal
