#include "plugin/internal/command_line.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/text.h"
#include "platform/process.h"

extern char** environ;

namespace dovrik::plugin {

core::Result<Interpreter> ResolveInterpreter(std::string_view name, std::string_view path_list) {
  if (name.empty()) return Interpreter{};
  // No "py" launcher here: on Linux that name belongs to another program.
  std::vector<Interpreter> candidates;
  if (name == "python3") {
    candidates = {{"python3", {"-u"}}, {"python", {"-u"}}};
  } else if (name == "node") {
    candidates = {{"node", {}}};
  } else {
    return core::Fail(core::Error::New("unsupported interpreter"));
  }
  for (Interpreter& c : candidates) {
    auto found = platform::LookPath(c.program, path_list);
    if (!found) continue;
    c.program = std::move(*found);
    return std::move(c);
  }
  return core::Fail(core::Error::New("interpreter not found in PATH"));
}

std::string EnvPrefix(std::string_view id) {
  std::string out = "DOVRIK_PLUGIN_";
  for (char c : id) {
    if (c == '.' || c == '-') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out + "_";
}

std::vector<std::string> PluginEnv(std::string_view id, std::string_view data_dir,
                                   const std::vector<std::string>& environ_list,
                                   const std::vector<std::string>& scanned_ids) {
  static constexpr std::array<std::string_view, 8> kAllowed = {
      "PATH", "HOME", "USERPROFILE", "TEMP", "TMP", "TMPDIR", "LANG", "LC_ALL"};
  const std::string own = EnvPrefix(id);
  bool collision = false;
  std::vector<std::string> longer;
  for (const std::string& other : scanned_ids) {
    if (other == id) continue;
    std::string prefix = EnvPrefix(other);
    if (prefix == own) {
      collision = true;
    } else if (prefix.starts_with(own)) {
      longer.push_back(std::move(prefix));
    }
  }
  std::map<std::string, std::string> vars;
  for (const std::string& entry : environ_list) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    bool pass = std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
    if (!pass && !collision && name.size() > own.size()) {
      // The prefix test runs on the upper-cased name on every system.
      std::string upper;
      for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      pass = upper.starts_with(own) &&
             std::none_of(longer.begin(), longer.end(), [&](const std::string& p) {
               return p.size() < upper.size() && upper.starts_with(p);
             });
    }
    if (pass) vars[name] = entry.substr(eq + 1);
  }
  vars["DOVRIK_PLUGIN_ID"] = std::string(id);
  vars["DOVRIK_PLUGIN_DATA_DIR"] = std::string(data_dir);
  vars["PYTHONUNBUFFERED"] = "1";
  vars["PYTHONDONTWRITEBYTECODE"] = "1";
  vars["PYTHONIOENCODING"] = "utf-8";
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace dovrik::plugin
