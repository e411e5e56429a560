/*
 * Parses the table inside a static's initialiser, so the first caller does the work and concurrent
 * callers wait for it.
 */
#include "platform/media_types.h"

#include <fstream>
#include <sstream>

#include "core/text.h"

namespace dovrik::platform {

const std::map<std::string, std::string>& SystemMediaTypes() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    // "type ext ext ..." lines.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // "image/jpeg jpeg JPG" files jpeg and jpg; a type without extensions adds nothing.
      words >> type;
      while (words >> ext) out.emplace(core::AsciiLower(ext), type);
    }
    return out;
  }();
  return table;
}

}  // namespace dovrik::platform
