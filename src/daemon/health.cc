/*
 * Sends one blocking HTTP request to the loopback interface and judges from the answer whether a
 * daemon is up. CheckHealth gathers the body through CollectBody, then turns it into a
 * HealthAnswer or an error. FindRunningDaemon takes the port from DiscoverDaemon and reports a
 * failed check only by leaving answers false.
 */
#include "daemon/health.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace dovrik::daemon {

namespace {

constexpr size_t kMaxHealthBody = 64 << 10;

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // A return value short of size * n makes curl abort the transfer, so a body over 65536 bytes
  // ends as a failed request and is never parsed half read.
  if (body->size() + size * n > kMaxHealthBody) return 0;
  body->append(data, size * n);
  return size * n;
}

}  // namespace

core::Result<HealthAnswer> CheckHealth(int64_t port, core::Duration timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::Fail(core::Error::New("health: cannot make a request"));
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/health", port);
  std::string body;
  long ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, ms);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "dovrik-client/1");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    return core::Fail(core::Errorf("health: {}", curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return core::Fail(core::Errorf("health: HTTP {}", status));
  // With exceptions off, malformed text gives a discarded value, which is_object() then turns
  // down.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("status") || !doc["status"].is_string()) {
    return core::Fail(core::Error::New("health: invalid answer"));
  }
  HealthAnswer answer{.status = doc["status"].get<std::string>()};
  // The version is optional: when it is missing or not a string, the field stays empty and the
  // answer still counts.
  if (auto v = doc.find("version"); v != doc.end() && v->is_string()) {
    answer.version = v->get<std::string>();
  }
  return answer;
}

RunningDaemon FindRunningDaemon(const config::Paths& paths) {
  RunningDaemon out;
  auto info = config::DiscoverDaemon(paths);
  if (!info) return out;
  out.info = *info;
  // A failure is dropped here, but info stays filled in, so the caller can tell a silent daemon
  // from none at all.
  if (auto health = CheckHealth(info->port)) {
    out.answers = true;
    out.health = *health;
  }
  return out;
}

}  // namespace dovrik::daemon
