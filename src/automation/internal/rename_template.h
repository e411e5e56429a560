// Rename templates of automation: the name splitter the post actions share and the renderer of a
// rule's or a rename action's template ({name}, {ext}, {domain}, {date}, {time}, {category}, {id},
// {counter}), which every rule and the rename action speak; and, for the rules saved marked for it,
// organize's naming templates instead. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/feature_services.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/timefmt.h"

namespace dovrik::automation {

// The stem and the extension of a file name. The extension is core::Ext's (compound tar endings
// whole) in its case as written, without the dot; a name that is all extension (".profile") is all
// stem.
std::pair<std::string, std::string> SplitName(std::string_view name);

// The host of url in lower case without port, final dot and a first label "www"; empty when the
// URL does not parse.
std::string TemplateDomain(std::string_view url);

// The template rendered for task with current_name at when (its own wall clock), counter as
// {counter}, then made a safe file name of at most max_len bytes. ".<ext>" is appended unless the
// template holds {ext} or the result already ends with it. Empty when nothing usable is left.
std::string ExpandTemplate(std::string_view tmpl, const core::Task& task,
                           std::string_view current_name, const core::OffsetTime& when, int counter,
                           int max_len);

// The task note that marks a name given by a rule in organize's dialect; without it a rule's
// template noted on the task is classic.
inline constexpr std::string_view kRenameDialectNote = "automation.renameDialect";

// The name a rule's template tmpl in dialect (core::kRenameDialect*) gives current_name of task at
// when, with the counter 1 and settings' longest name: organize's naming template through
// organize_name for a rule marked core::kRenameDialectOrganize (empty when that is absent), else
// ExpandTemplate. Empty for none.
std::string RuleTemplateName(std::string_view dialect, std::string_view tmpl,
                             const core::Task& task, const std::string& current_name,
                             const core::OffsetTime& when, const core::Settings& settings,
                             const core::TemplateNameFunc& organize_name);

// Whether stem ends with a numbered-copy suffix " (N)"; strips it into base when so.
bool StripCopySuffix(std::string_view stem, std::string& base);

}  // namespace dovrik::automation
