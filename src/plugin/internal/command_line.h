// The program, arguments and environment of a plugin process. A plugin never inherits the daemon's
// environment as a whole: it gets a short allow-list of system variables, the variables set aside
// for it by a name prefix made from its id, and a few of its own. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::plugin {

struct Interpreter {
  std::string program;  // empty: the entry file is the program
  std::vector<std::string> args;
};

// "" gives no program; "python3" the first of python3 -u and python -u found on path_list,
// "node" node. Errors: "unsupported interpreter", "interpreter not found in PATH".
core::Result<Interpreter> ResolveInterpreter(std::string_view name, std::string_view path_list);

// "DOVRIK_PLUGIN_" + the id upper-cased with "." and "-" as "_" + "_".
std::string EnvPrefix(std::string_view id);

// The plugin's whole environment as NAME=VALUE texts in byte order: the allowed system variables,
// the daemon's variables under the plugin's own prefix (none when two scanned ids share it; never
// those under a longer prefix of another scanned plugin), then DOVRIK_PLUGIN_ID,
// DOVRIK_PLUGIN_DATA_DIR and the Python settings, which replace passed variables of those names.
std::vector<std::string> PluginEnv(std::string_view id, std::string_view data_dir,
                                   const std::vector<std::string>& environ,
                                   const std::vector<std::string>& scanned_ids);

// This process's environment as NAME=VALUE texts.
std::vector<std::string> ProcessEnviron();

}  // namespace dovrik::plugin
