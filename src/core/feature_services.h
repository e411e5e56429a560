// The operations that daemon features offer each other through the feature container, as function
// types, so that a consumer names what it needs without depending on the package that provides it
// (automation uses media's conversion, the importer's link parser and the desktop's power
// actions and organize's naming templates; organize's namer automation's rule names).
// Implementations are called from the consumer's own threads and must be safe for that.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/requests.h"
#include "core/task.h"
#include "core/timefmt.h"

namespace dovrik::core {

struct Settings;

// Converts the file at path into its own folder with the parameters "format" and "quality"
// (absent ones empty): an empty list when the file was left as it was, else the new file's path.
using MediaConvertFunc = std::function<Result<std::vector<std::string>>(
    const Context& ctx, const std::string& path, const std::map<std::string, std::string>& params)>;

// The add requests of a link file's contents (name tells its format); fails with the first item's
// error when no line is usable.
using ParseLinksFunc = std::function<Result<std::vector<AddRequest>>(
    const Context& ctx, const std::string& name, const Bytes& bytes)>;

// The name a rule's template gives a payload the downloader named name, for a task an automation
// rule named whose downloader's name lost the rule's; empty when the task's name stands. Records
// the rule's own notes on task; a template that renders nothing is warned on report (may be null).
using RuleNameFunc =
    std::function<std::string(Task& task, const std::string& name, Reporter* report)>;

// The file name organize's naming template tmpl gives a payload named name of task, rendered at
// when with the counter 1 under settings' categories and name length; empty for none.
using TemplateNameFunc =
    std::function<std::string(const Task& task, std::string_view tmpl, const std::string& name,
                              const OffsetTime& when, const Settings& settings)>;

// Opens a local file or folder with the program the desktop associates with it.
using OpenFunc = std::function<Result<void>(const std::string& path)>;

// Puts the computer to sleep, hibernates it or shuts it down; action is "sleep", "hibernate" or
// "shutdown" (exact). Blocks while the system's calls run; an error means nothing happened.
using PowerFunc = std::function<Result<void>(const std::string& action)>;

}  // namespace dovrik::core
