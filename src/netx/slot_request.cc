/*
 * Ties a host's connection slot to the life of one HTTP exchange. SendOnSlot acquires the slot,
 * builds and sends the request, and on success moves the release function into the response body,
 * so closing that body frees the slot. ReadWhole then consumes such a response and closes its body
 * on every path, using DrainBody for refusals. Both turn transport failures into the caller's
 * error through TransportError.
 */
#include "netx/slot_request.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/classify.h"
#include "core/errors.h"
#include "core/release_body.h"
#include "security/redact.h"

namespace dovrik::netx {

namespace {

constexpr size_t kDrainLimit = 64 * 1024;

core::Error TransportError(const core::Context& ctx, const core::Error& err, const SlotRequest& how,
                           std::string_view op) {
  // Checked first, because a cancelled request often surfaces as some unrelated network error.
  if (how.context_error && ctx.Err()) return ctx.Err();
  auto te = core::ClassifyNetError(err, op, how.host);
  return core::Error(
      te->With([](core::TaskError& e) { e.message = security::RedactString(e.message); }));
}

}  // namespace

core::Result<core::HTTPResponse> SendOnSlot(const core::Context& ctx,
                                            core::HTTPClientFactory& factory,
                                            const core::HTTPClient& client, const SlotRequest& how,
                                            const RequestBuilder& build) {
  auto release = factory.Acquire(ctx, how.host);
  if (!release) {
    if (how.context_error && ctx.Err()) return core::Fail(ctx.Err());
    return core::Fail(core::Error(core::ClassifyNetError(release.error(), how.op, how.host)));
  }
  // Gives the slot back on the early returns below, and if build or Do throws.
  struct Releaser {
    core::ReleaseFunc fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{std::move(*release)};
  auto req = build();
  if (!req) return core::Fail(req.error());
  auto resp = client.Do(std::move(*req));
  if (!resp) return core::Fail(TransportError(ctx, resp.error(), how, how.op));
  resp->body = std::make_unique<core::ReleaseBody>(std::move(resp->body), std::move(releaser.fn));
  // Cleared explicitly so that the destructor cannot release a slot the body now owns, whatever
  // the move left behind.
  releaser.fn = nullptr;
  return std::move(*resp);
}

void DrainBody(core::HTTPBody& body) {
  std::array<char, 16 * 1024> buf;
  size_t drained = 0;
  while (drained < kDrainLimit) {
    auto n = body.Read(std::span<char>(buf.data(), std::min(buf.size(), kDrainLimit - drained)));
    if (!n || *n == 0) break;
    drained += *n;
  }
  body.Close();
}

core::Result<std::string> ReadWhole(const core::Context& ctx, core::HTTPResponse& resp,
                                    const SlotRequest& how, const WholeAnswer& limit) {
  // After DrainBody this closes the body a second time, so Close must bear being repeated.
  struct Closer {
    core::HTTPBody* body;
    ~Closer() { body->Close(); }
  } closer{resp.body.get()};
  if (resp.status != 200) {
    DrainBody(*resp.body);
    return core::Fail(core::Error(
        core::HTTPStatusError(resp.status, resp.header.Get("Retry-After"), how.host, how.op)));
  }
  // A length that is absent or zero skips this check, and the loop below enforces the limit.
  if (resp.content_length > 0 && static_cast<uint64_t>(resp.content_length) > limit.max_bytes) {
    return core::Fail(limit.too_large());
  }
  std::string out;
  if (resp.content_length > 0) out.reserve(static_cast<size_t>(resp.content_length));
  // At least one byte, since a read into an empty buffer could return 0 and pass for the end of
  // the body.
  std::vector<char> buf(std::max<size_t>(limit.piece, 1));
  for (;;) {
    // One byte beyond the limit is asked for, to tell a full answer from one too long. With
    // max_bytes 64 and 60 bytes kept, room is 5: reading 4 more and then the end succeeds, reading
    // 5 gives 65 and fails.
    size_t room = limit.max_bytes + 1 - out.size();
    auto n = resp.body->Read(std::span<char>(buf.data(), std::min(buf.size(), room)));
    if (!n) return core::Fail(TransportError(ctx, n.error(), how, limit.read_op));
    if (*n == 0) return out;
    if (limit.took) {
      if (auto r = limit.took(*n); !r) return core::Fail(r.error());
    }
    out.append(buf.data(), *n);
    if (out.size() > limit.max_bytes) return core::Fail(limit.too_large());
  }
}

}  // namespace dovrik::netx
