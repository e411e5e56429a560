/*
 * Keeps what the workers of a run share about one URL behind a single lock, and builds that state
 * from a given URL. The accessors return copies taken under mu, so a later write does not change
 * what a caller holds. NewSource fills the guarded members without the lock because no other
 * thread has the object until it is returned.
 */
#include "core/text.h"
#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {

// Both values are read under one lock, so the URL belongs to the returned gen.
std::pair<std::string, int> Source::DataURL() const {
  std::lock_guard lock(mu);
  return {final_url, gen};
}

std::string Source::DataHost() const {
  std::lock_guard lock(mu);
  return final_host;
}

std::pair<std::string, std::string> Source::Validators() const {
  std::lock_guard lock(mu);
  return {etag, last_mod};
}

std::shared_ptr<const core::TaskError> Source::Err() const {
  std::lock_guard lock(mu);
  return last_err;
}

double Source::PerConnSpeed() const {
  std::lock_guard lock(mu);
  return speed;
}

void Source::SetInfo(const std::string& final, const std::string& etag_value,
                     const std::string& last_modified) {
  std::lock_guard lock(mu);
  SetFinalLocked(final);
  etag = etag_value;
  last_mod = last_modified;
}

void Source::SetFinalLocked(const std::string& url) {
  final_url = url;
  // A URL without a readable host still replaces final_url but leaves the earlier final_host.
  if (auto u = core::ParseURL(url); u && !u->Hostname().empty()) final_host = u->Hostname();
}

void Source::RecordErr(std::shared_ptr<const core::TaskError> err) {
  std::lock_guard lock(mu);
  last_err = std::move(err);
}

void Source::ObserveSpeed(double sample) {
  std::lock_guard lock(mu);
  // 0 stands for no sample yet; after 100, a sample of 200 gives 70 + 60 = 130.
  speed = speed == 0 ? sample : 0.7 * speed + 0.3 * sample;
}

core::Result<std::shared_ptr<Source>> Requester::NewSource(const core::Context& ctx, int index,
                                                           SourceSpec given) {
  auto parsed = core::ParseURL(core::TrimSpace(given.url));
  core::Error cause;
  if (!parsed) {
    cause = parsed.error();
  } else if (parsed->Hostname().empty()) {
    cause = core::Error::New("missing host");
  }
  if (cause) {
    return core::Fail(core::NewError(core::ErrorKind::kInvalidInput, "connect",
                                     "invalid source URL", cause));
  }
  core::URL url = std::move(*parsed);
  auto [cred, hint] = auth_.GivenCredential(ctx, url);
  // Dropped after the credential lookup, which gets the full URL, and before final_url and orig
  // are filled from url.
  url.user.reset();

  auto src = std::make_shared<Source>();
  src->idx = index;
  src->given = std::move(given);
  src->label = url.host;
  src->acquire_host = url.Hostname();
  src->final_host = src->acquire_host;
  src->final_url = url.String();
  src->rearmed = true;
  src->state.store(kStateUsable);
  src->orig = std::move(url);
  src->auth.Give(std::move(cred), hint, src->orig);
  return src;
}

}  // namespace dovrik::httpdl
