// Where the organize preparer puts a new download: its category, and its folder below the default
// download folder by category, site and date. Pure functions of a task and a settings snapshot
// (the one log line of a skipped level aside), safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/timefmt.h"

namespace dovrik::organize {

// Whether two paths name one folder: equal after lexical cleaning. Letter case counts on this
// system, where "Videos" and "videos" are two folders.
bool SamePath(std::string_view a, std::string_view b);

// Whether dir is still the engine's choice: empty, or default_dir (when that is set).
bool DirUntouched(std::string_view dir, std::string_view default_dir);

// The category of task by name and MIME type; a media task that lands in "general" goes to
// "music" (audio only) or "video" when the list has a category with exactly that id.
std::string Classify(const core::Task& task, std::string_view mime_type,
                     const core::List<core::Category>& categories);

// The display name of the category id: its name when not blank, else id itself.
std::string CategoryName(const core::List<core::Category>& categories, std::string_view id);

// The folder of task decided by organize.byCategory, organize.byDomain and organize.byDate below
// downloads.defaultDir (levels nest in that order; now in its own zone gives the date), or empty
// when no level is on or the default folder is not an absolute path. A level that cannot be joined
// is skipped with the warning "organize: folder level skipped" (level, error).
std::string Destination(const core::Task& task, const core::Settings& settings,
                        const core::OffsetTime& now, const core::Logger& log);

// The folder of category id's files below base: the category's absolute folder, its relative folder
// or its sanitized name below base, base itself for "general" and unknown ids. A level SafeJoin
// refuses is skipped with the warning "organize: folder level skipped".
std::string CategoryDir(const core::List<core::Category>& categories, std::string_view id,
                        const std::string& base, const core::Logger& log);

// The registrable domain of url for a folder name and the {domain} token: the public suffix and
// one label ("example.co.uk" of www.example.co.uk), shown in Unicode; an IP address in its standard
// form with ":" as "-" (2001-db8--1); a host the list cannot place is kept. Empty for a URL
// without a host.
std::string RegistrableDomain(std::string_view url);

}  // namespace dovrik::organize
