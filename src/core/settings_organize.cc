// The JSON codecs of the records in settings_organize.h, compiled once for every user.
#include "core/settings_organize.h"

#include "core/json.h"

// The parts of a rule each have their own line, since each is declared with its own
// DOVRIK_JSON_CODEC in the header.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RulePostAction);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RuleMatch);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::RuleActions);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Rule);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::TrashSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::OrganizeSettings);
// The records of settings_automation.h start here, one line for each codec declared at the end of
// that header.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::Schedule);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::OffPeakSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::QuotaSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::WatchFolder);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::CommandSpec);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::PowerSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::AutomationSettings);
// The security and privacy sections of the tree are instantiated here too.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::AVSettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::SecuritySettings);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::core::PrivacySettings);
