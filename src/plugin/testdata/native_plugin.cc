// The native plugin of the tests and benchmarks: answers each request with {"ok":true}; with
// DOVRIK_PLUGIN_<ID>_LINES=n it first writes n progress notifications, then a "flooded" one. With
// DOVRIK_PLUGIN_<ID>_FLOOD=k it writes progress notifications without pause while it answers,
// every k-th of them a resume state, until its input ends.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main() {
  const char* id = std::getenv("DOVRIK_PLUGIN_ID");
  std::string prefix = "DOVRIK_PLUGIN_";
  for (const char* c = id ? id : ""; *c; ++c) {
    prefix += (*c == '.' || *c == '-') ? '_' : static_cast<char>(std::toupper(*c));
  }
  const char* lines = std::getenv((prefix + "_LINES").c_str());
  long n = lines ? std::strtol(lines, nullptr, 10) : 0;
  const char* flood = std::getenv((prefix + "_FLOOD").c_str());
  long every = flood ? std::strtol(flood, nullptr, 10) : 0;
  static char out[1 << 16];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  for (long i = 0; i < n; ++i) {
    std::printf(
        "{\"jsonrpc\":\"2.0\",\"method\":\"progress\",\"params\":{\"taskId\":\"t1\","
        "\"downloaded\":%ld,\"total\":%ld}}\n",
        i, n);
  }
  if (n > 0) std::printf("{\"jsonrpc\":\"2.0\",\"method\":\"flooded\"}\n");
  std::fflush(stdout);
  // stdio locks the stream per call, so whole lines of both threads interleave.
  std::atomic<bool> stop{false};
  std::thread flooder;
  if (every > 0) {
    flooder = std::thread([&] {
      for (long i = 0; !stop; ++i) {
        if (i % every == 0) {
          std::printf(
              "{\"jsonrpc\":\"2.0\",\"method\":\"state\",\"params\":{\"taskId\":\"t1\","
              "\"state\":{\"offset\":%ld,\"etag\":\"v1\"}}}\n",
              i);
          continue;
        }
        std::printf(
            "{\"jsonrpc\":\"2.0\",\"method\":\"progress\",\"params\":{\"taskId\":\"t1\","
            "\"downloaded\":%ld,\"total\":-1}}\n",
            i);
      }
    });
  }
  char buf[1 << 16];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    const char* idp = std::strstr(buf, "\"id\":");
    if (std::strstr(buf, "\"method\":\"shutdown\"") != nullptr && idp == nullptr) break;
    if (idp == nullptr) continue;
    long req = std::strtol(idp + 5, nullptr, 10);
    std::printf("{\"jsonrpc\":\"2.0\",\"id\":%ld,\"result\":{\"ok\":true}}\n", req);
    std::fflush(stdout);
  }
  stop = true;
  if (flooder.joinable()) flooder.join();
  return 0;
}
