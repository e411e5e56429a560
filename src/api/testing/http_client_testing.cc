/*
 * Runs one HTTP request to its end on a fresh curl handle and gathers the answer through
 * callbacks, and separately keeps a loopback port occupied. Fetch sets the options, then curl
 * calls back into ReadUpload for the body to send and into WriteHeader and WriteBody to fill the
 * result. The callbacks work on raw pointers to locals of Fetch, which is sound because the
 * transfer blocks until it is over.
 */
#include "api/testing/http_client_testing.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace dovrik::api {
namespace {

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

// Copies the next piece, at most size * count bytes. Once pos reaches the end it returns 0, which
// curl takes as the end of the body.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t n = std::min(size * count, up->data->size() - up->pos);
  std::memcpy(buffer, up->data->data() + up->pos, n);
  up->pos += n;
  return n;
}

// May run many times for one body, so it appends. Returning anything but the full byte count would
// make curl abort the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<FetchResult*>(user);
  std::string line(data, size * count);
  // A new status line (after 100 Continue, say) starts a new header set.
  if (line.starts_with("HTTP/")) result->headers.clear();
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For a blank value the search gives npos, and npos + 1 wraps to 0, so everything is erased
    // and the header is stored as an empty string.
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    result->headers[name] = value;
  }
  return size * count;
}

}  // namespace

FetchResult Fetch(const FetchRequest& request) {
  FetchResult result;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  Upload upload{request.body ? &*request.body : nullptr};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // The pattern matches every host, so proxy settings in the environment cannot divert a request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (request.path_as_is) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (request.insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!request.pinned_pubkey.empty()) {
    curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, request.pinned_pubkey.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  // NOBODY tells curl to expect no body; with HEAD set merely as a custom method it would wait for
  // the bytes that Content-Length announces.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // UPLOAD on its own would send PUT; the custom method set above replaces that word.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    if (request.chunked) {
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    }
  }
  // Set only after the chunked branch, since appending to an empty list gives it a new head.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Stays 0 if no status line arrived; after a cut upload both status and error can be set.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.status = static_cast<int>(status);
  // A server that answers early and closes may cut the upload; the answer still counts.
  if (code != CURLE_OK) result.error = curl_easy_strerror(code);
  // curl does not copy the list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

HeldPort::HeldPort(bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (ipv6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&addr);
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_loopback;
    len = sizeof(*six);
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&addr);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*four);
  }
  // addr is zeroed, so bind asks for port 0 and the system picks a free one; getsockname then
  // overwrites addr with the real port. If a step fails, port_ stays 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dovrik::api
