// The serving loop of the benchmark servers that bench/api_bench.sh drives: start the API server
// (a free port when the configured one is taken), print "<url> <token>" on one line, serve until
// standard input closes, then close the server.
#pragma once

#include <cstdio>
#include <iostream>
#include <string>

#include "api/server.h"

namespace dovrik::bench {

// The process's exit status: 0 after a clean close, 1 when the server could not start or close.
inline int ServeUntilStdinCloses(api::Server& server, const std::string& token) {
  if (auto started = server.Start(core::Context::Background()); !started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  std::printf("%s %s\n", server.URL().c_str(), token.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return server.Close() ? 0 : 1;
}

}  // namespace dovrik::bench
