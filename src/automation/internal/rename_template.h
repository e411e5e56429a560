// Rename templates of automation: the name splitter the post actions share and the renderer of a
// rule's or a rename action's template ({name}, {ext}, {domain}, {date}, {time}, {category}, {id},
// {counter}). This dialect is automation's own; organize's naming templates are another. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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

// Whether stem ends with a numbered-copy suffix " (N)"; strips it into base when so.
bool StripCopySuffix(std::string_view stem, std::string& base);

}  // namespace dovrik::automation
