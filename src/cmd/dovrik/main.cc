// Entry of the dovrik executable: the command line (and, later, the daemon).
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/version.h"

int main(int argc, char** argv) {
  CLI::App app{"Dovrik download manager", "dovrik"};
  app.require_subcommand(1);
  bool json = false;
  app.add_flag("--json", json, "Print machine-readable JSON");

  auto* version = app.add_subcommand("version", "Print the version");
  version->callback([&] {
    if (json) {
      fmt::print("{{\"version\":\"{}\"}}\n", dovrik::core::Version());
    } else {
      fmt::print("dovrik {}\n", dovrik::core::Version());
    }
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    // Usage errors exit 2; --help exits 0.
    return code == 0 ? 0 : 2;
  }
  return 0;
}
