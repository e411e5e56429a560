#include "platform/public_suffix.h"

#include <libpsl.h>

#include "core/host.h"

namespace dovrik::platform {
namespace {

const psl_ctx_t* PublicSuffixes() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return ctx;
}

}  // namespace

std::string RegistrableDomain(std::string_view host) {
  if (host.empty() || core::IsIPLiteral(host)) return {};
  std::string h(host);
  const char* reg = psl_registrable_domain(PublicSuffixes(), h.c_str());
  return reg != nullptr ? std::string(reg) : std::string();
}

}  // namespace dovrik::platform
