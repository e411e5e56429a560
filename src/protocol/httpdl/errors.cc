/*
 * Defines the sentinel errors of the HTTP transfer and the test that tells whether a failure was a
 * connection reset or refused.
 */
#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/classify.h"
#include "core/text.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {

const core::Error ErrHeaderTimeout = core::Error::New("timed out waiting for response headers");
const core::Error ErrRemoteChanged = core::Error::New("remote file changed");
const core::Error ErrNoRanges = core::Error::New("server does not honour byte ranges");
const core::Error ErrRetryNow = core::Error::New("retry now");
const core::Error ErrPreempted = core::Error::New("preempted by a faster source");
const core::Error ErrYielded = core::Error::New("connection given to another caller of the host");
const core::Error ErrWebPage =
    core::Error::New("the server answered with a web page instead of the file");

bool IsResetOrRefused(const core::Error& err) {
  return core::Walk(err, [](const core::Error& e) {
    // The errno decides, not the text: an error made from the words "connection reset by peer"
    // carries no SysError, so the cast gives null and the walk goes on.
    auto sys = std::dynamic_pointer_cast<const core::SysError>(e.Detail());
    return sys && (sys->code == ECONNRESET || sys->code == ECONNREFUSED);
  });
}

}  // namespace dovrik::httpdl
