/*
 * Looks up host names in libpsl's public-suffix list, which the three functions share through
 * PublicSuffixes. Each copies its string_view into a std::string first, because libpsl reads up to
 * a terminating null.
 */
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
  // reg points into h, so the result has to be a copy.
  return reg != nullptr ? std::string(reg) : std::string();
}

std::string PublicSuffix(std::string_view host) {
  if (host.empty()) return {};
  std::string h(host);
  const char* suffix = psl_unregistrable_domain(PublicSuffixes(), h.c_str());
  return suffix != nullptr ? std::string(suffix) : std::string();
}

bool IsICANNSuffix(std::string_view suffix) {
  if (suffix.empty()) return false;
  std::string s(suffix);
  // Without PSL_TYPE_NO_STAR_RULE every unlisted label would count as an ICANN suffix.
  return psl_is_public_suffix2(PublicSuffixes(), s.c_str(),
                               PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) != 0;
}

}  // namespace dovrik::platform
