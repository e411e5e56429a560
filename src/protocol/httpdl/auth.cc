#include "protocol/httpdl/auth.h"

#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {

// Placeholders until source authentication lands: no credential is ever sent.

void AuthState::Give(std::optional<core::Credential>, bool, const core::URL&) {}

core::Result<LeaveFunc> AuthState::Enter(const core::Context& ctx) {
  if (core::Error err = ctx.Err()) return core::Fail(err);
  return LeaveFunc([] {});
}

void AuthState::Answered(const core::HTTPResponse&) {}

std::string AuthState::Refusal() const {
  std::lock_guard lock(mu_);
  return {};
}

void AuthStamp::Authorized(uint64_t generation) {
  copied = true;
  sent = true;
  gen = generation;
}

std::shared_ptr<AuthStamp> StampOf(const core::HTTPRequest& req) {
  return std::static_pointer_cast<AuthStamp>(req.tag);
}

std::pair<std::optional<core::Credential>, bool> Requester::GivenCredential(const core::Context&,
                                                                            const core::URL&) {
  return {std::nullopt, false};
}

std::optional<core::Credential> Requester::SelectedCredential(const core::Context&,
                                                              const core::URL&) {
  return std::nullopt;
}

std::optional<core::Credential> Requester::StoredCredential(const core::Context&,
                                                            const core::URL&, bool, bool) {
  return std::nullopt;
}

std::pair<std::string, uint64_t> Requester::Authorization(Source&, std::string_view,
                                                          const core::URL&) {
  return {"", 0};
}

void Requester::AuthorizeHop(AuthStamp& stamp, core::HTTPRequest& hop, bool) {
  if (stamp.copied) hop.header.Del("Authorization");
  stamp.sent = false;
  stamp.gen = 0;
}

std::string Requester::Withheld(const Source&, const core::URL&) const { return {}; }

bool Requester::Unchallenged(Source&, const core::HTTPResponse&) { return false; }

bool Requester::Challenge(const core::Context&, Source&, const core::HTTPResponse&) {
  return false;
}

}  // namespace dovrik::httpdl
