#include "netx/curl_transport.h"

#include "core/errors.h"

namespace dovrik::netx {
namespace {

class CurlTransport final : public core::HTTPTransport {
 public:
  explicit CurlTransport(TransportConfig cfg) : cfg_(std::move(cfg)) {}
  core::Result<core::HTTPResponse> RoundTrip(const core::HTTPRequest&) override {
    return core::Fail(core::Error::New("curl transport: not built yet"));
  }
  void CloseIdleConnections() override {}

 private:
  TransportConfig cfg_;
};

}  // namespace

std::shared_ptr<core::HTTPTransport> NewCurlTransport(TransportConfig cfg) {
  return std::make_shared<CurlTransport>(std::move(cfg));
}

}  // namespace dovrik::netx
