// A client factory for tests that counts the per-host slots it hands out and has not got back,
// and reports every dial, around a real factory.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/services.h"

namespace dovrik::testsupport {

// Wraps inner and counts on the way: held rises with each slot granted and falls when its release
// runs, so it is 0 once every slot is back. The release functions capture this, so the factory
// must outlive them, and each must be called just once to keep the count right.
class CountingFactory final : public core::HTTPClientFactory {
 public:
  explicit CountingFactory(std::shared_ptr<core::HTTPClientFactory> inner)
      : inner_(std::move(inner)) {}
  core::Result<core::ReleaseFunc> Acquire(const core::Context& ctx, std::string_view host) override {
    auto r = inner_->Acquire(ctx, host);
    if (!r) return r;
    held.fetch_add(1);
    auto release = std::make_shared<core::ReleaseFunc>(std::move(*r));
    return core::ReleaseFunc([this, release] {
      // Lowered before the slot is really freed. The other way round, another thread could take
      // the freed slot first, and with a limit of 2 held could briefly read 3.
      held.fetch_sub(1);
      (*release)();
    });
  }
  core::Result<std::optional<core::ReleaseFunc>> AcquireSpare(
      const core::Context& ctx, std::string_view host, std::function<void()> yield) override {
    auto r = inner_->AcquireSpare(ctx, host, std::move(yield));
    // Neither an error nor a success without a spare slot is counted.
    if (!r || !*r) return r;
    held.fetch_add(1);
    auto release = std::make_shared<core::ReleaseFunc>(std::move(**r));
    return std::optional<core::ReleaseFunc>([this, release] {
      held.fetch_sub(1);
      (*release)();
    });
  }
  core::Result<std::shared_ptr<core::HTTPClient>> Client(const core::ClientOptions& o) override {
    return inner_->Client(o);
  }
  core::Result<std::unique_ptr<core::Conn>> DialContext(const core::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) override {
    auto conn = inner_->DialContext(ctx, network, address);
    // Failed dials count too, and on_dial runs after the attempt has finished.
    dials.fetch_add(1);
    if (on_dial) on_dial();
    return conn;
  }
  std::atomic<int> held{0};
  std::atomic<int> dials{0};
  std::function<void()> on_dial;  // set before use; runs on the dialling thread

 private:
  std::shared_ptr<core::HTTPClientFactory> inner_;
};

}  // namespace dovrik::testsupport
