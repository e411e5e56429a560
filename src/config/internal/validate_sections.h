// The per-section checks of ValidateAll (config/validate.h), in the order it runs them.
#pragma once

#include "config/internal/validator.h"
#include "core/settings.h"

namespace dovrik::config::internal {

// These checks return nothing: what they find goes into the shared Validator, so a bad section
// does not keep the caller from running the next one. This one also takes the allowed commands as
// a separate list, because it is handed just its own section and not the whole settings.
void ValidateOrganize(Validator& v, const core::OrganizeSettings& o,
                      const core::List<core::CommandSpec>& allowed_commands);
void ValidateAutomation(Validator& v, const core::AutomationSettings& a);
void ValidateSecurity(Validator& v, const core::SecuritySettings& s);
void ValidatePrivacy(Validator& v, const core::PrivacySettings& p);
void ValidateMedia(Validator& v, const core::MediaSettings& m);
void ValidateTorrent(Validator& v, const core::TorrentSettings& t);
void ValidateBrowser(Validator& v, const core::BrowserSettings& b);
void ValidateAPI(Validator& v, const core::APISettings& a);
void ValidateAssistant(Validator& v, const core::AssistantSettings& a);
void ValidateUpdates(Validator& v, const core::UpdateSettings& u);
void ValidatePlugins(Validator& v, const core::PluginSettings& p);

}  // namespace dovrik::config::internal
