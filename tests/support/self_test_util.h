// Helpers of the test support's own tests (included by *_test.cc only): a started server or a
// test failure, and libcurl requests with one easy handle per Fetcher, so consecutive requests
// reuse the connection as a real client would.
#pragma once

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace dovrik::testsupport::testing {

// The started server, or null after reporting why it did not start.
inline std::unique_ptr<HTTPTestServer> MustStart(HTTPTestServerOptions options = {}) {
  auto server = HTTPTestServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

struct FetchOptions {
  std::string range;                 // CURLOPT_RANGE, e.g. "0-99"
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_file;
  std::string user, password;  // with digest or basic
  bool digest = false;
  bool follow = false;
  bool head = false;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string head;  // the last response's head, as received
};

class Fetcher {
 public:
  Fetcher() : curl_(curl_easy_init()) {}
  ~Fetcher() { curl_easy_cleanup(curl_); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  Fetched Get(const std::string& url, const FetchOptions& o = {}) {
    Fetched f;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &AppendHead);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &f.head);
    if (!o.range.empty()) curl_easy_setopt(curl_, CURLOPT_RANGE, o.range.c_str());
    if (!o.ca_file.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, o.ca_file.c_str());
    if (!o.user.empty()) {
      curl_easy_setopt(curl_, CURLOPT_USERNAME, o.user.c_str());
      curl_easy_setopt(curl_, CURLOPT_PASSWORD, o.password.c_str());
      curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, o.digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    }
    if (o.follow) curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    if (o.head) curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    curl_slist* list = nullptr;
    for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    f.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &f.status);
    curl_slist_free_all(list);
    return f;
  }

 private:
  static size_t Append(char* d, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, size * n);
    return size * n;
  }
  static size_t AppendHead(char* d, size_t size, size_t n, void* out) {
    auto* head = static_cast<std::string*>(out);
    std::string_view line(d, size * n);
    if (line.starts_with("HTTP/")) head->clear();  // keep only the last response's head
    head->append(line);
    return size * n;
  }

  CURL* curl_;
};

// The value of the first header line "name: value" in a response head (name in lower case).
inline std::string HeadValue(const std::string& head, std::string_view name) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos && colon == name.size()) {
      std::string key = line.substr(0, colon);
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
    }
    pos = end + 2;
  }
  return "";
}

}  // namespace dovrik::testsupport::testing
