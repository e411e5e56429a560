// A request as a worker reads it: the head the parser holds and the body streamed through it.
#pragma once

#include "api/decode.h"
#include "api/internal/beast_io.h"
#include "api/internal/http_listener.h"
#include "api/internal/lent_tls.h"
#include "core/text.h"

namespace dovrik::api::beastio {

// Declared ahead because the two types need each other: BeastBody keeps a reference to its
// request, while BeastRequest holds a BeastBody by value and so needs that class complete.
template <class Stream>
class BeastRequest;

// Streams the body through the parser, counting it against the route's limit.
template <class Stream>
class BeastBody : public apiutil::BodyReader {
 public:
  explicit BeastBody(BeastRequest<Stream>& request) : request_(request) {}
  core::Result<size_t> Read(std::span<char> buffer) override;

 private:
  BeastRequest<Stream>& request_;
};

// Method, target and query are copied when the request is made, while headers, the declared length
// and the body still come from the parser. The stream, buffer and parser are held by reference and
// must outlive this object. The progress of the body (bytes read, limit, deadline, first error) is
// kept here, and BeastBody works on it as a friend.
template <class Stream>
class BeastRequest : public ServerRequest {
 public:
  BeastRequest(asio::io_context& ioc, Stream& stream, beast::flat_buffer& buffer,
               http::request_parser<http::buffer_body>& parser, core::Context ctx, int local_port,
               std::string local, std::string peer, std::optional<core::Context> streams)
      : ioc_(ioc),
        stream_(stream),
        buffer_(buffer),
        parser_(parser),
        ctx_(std::move(ctx)),
        local_port_(local_port),
        local_(std::move(local)),
        peer_(std::move(peer)),
        streams_(std::move(streams)),
        body_(*this) {
    const auto& h = parser_.get();
    method_ = std::string(h.method_string());
    target_ = std::string(h.target());
    // "/a?x=1&x=2" gives path_ "/a" and query_ "x=1&x=2". Without a '?', q is npos, so path_ takes
    // the whole target and query_ stays empty. Neither part is unescaped here.
    size_t q = target_.find('?');
    path_ = target_.substr(0, q);
    if (q != std::string::npos) query_ = target_.substr(q + 1);
    // Noted once, up front: the parser is also done after the body has been read, and Body() must
    // not turn null at that point.
    has_body_ = !parser_.is_done();
  }

  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  std::vector<std::string> QueryValues(std::string_view name) const override {
    std::vector<std::string> out;
    std::string_view rest = query_;
    // Each pass cuts one pair off the front and compares its name after unescaping. For
    // "a=1&&b&a=2", the name "a" gives "1" and "2" in that order, the empty pair is skipped, and
    // "b" gives one empty string because it has no '='.
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      if (QueryUnescape(pair.substr(0, eq)) != name) continue;
      out.push_back(eq == std::string_view::npos ? std::string()
                                                 : QueryUnescape(pair.substr(eq + 1)));
    }
    return out;
  }
  std::string PathValue(std::string_view name) const override {
    // A missing name and an empty value look the same to the caller. The map's std::less<> allows
    // the lookup by string_view without building a string.
    auto it = path_values_.find(name);
    return it == path_values_.end() ? std::string() : it->second;
  }
  apiutil::BodyReader* Body() override { return has_body_ ? &body_ : nullptr; }
  core::Context Context() const override { return ctx_; }
  const apiutil::Access& Caller() const override { return access_; }

  std::string_view Header(std::string_view name) const override {
    const auto& fields = parser_.get();
    // Field names match without regard to case, and the first of several equal ones is taken. The
    // returned view points into the parser's fields, so it lasts no longer than they do.
    auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
  }
  std::vector<std::string> HeaderValues(std::string_view name) const override {
    std::vector<std::string> out;
    auto range = parser_.get().equal_range(beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
    return out;
  }
  std::string_view Target() const override { return target_; }
  std::optional<uint64_t> ContentLength() const override {
    auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }
  int LocalPort() const override { return local_port_; }
  std::string PeerAddress() const override { return peer_; }
  std::string LocalAddress() const override { return local_; }
  uint64_t BodyLimit() const override { return limit_; }
  std::optional<core::Context> ListenerStreams() const override { return streams_; }
  void SetBodyLimit(uint64_t limit) override { limit_ = limit; }
  void SetAccess(apiutil::Access access) override { access_ = std::move(access); }
  void SetPathValues(std::map<std::string, std::string, std::less<>> values) override {
    path_values_ = std::move(values);
  }

  // A plain connection gives up its descriptor, while a TLS one is lent through lent_. taken_ is
  // set only on success, so a failed release leaves the request not taken. Once it is set, a
  // second call and SetBodyDeadline both fail.
  core::Result<TakenConnection> TakeConnection() override {
    if (taken_) return core::Fail(core::Error::New("api: the connection was already taken"));
    auto& tcp_layer = beast::get_lowest_layer(stream_);
    TakenConnection out;
    error_code ec;
    OnIOThread(ioc_, [&] {
      // Clears a time-out left by an earlier operation. The lambda fills the locals out and ec, so
      // it must have finished before ec is looked at below.
      tcp_layer.expires_never();
      if constexpr (!std::is_same_v<Stream, TLSStream>) out.fd = tcp_layer.socket().release(ec);
    });
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      // The session cannot leave its stream: the stream is lent until the handler returns, and its
      // operations run on the listener's I/O thread.
      lent_.emplace(LentTLS{.ioc = ioc_, .stream = stream_, .shared = true});
      // The pointer leads into this object's own lent_, so it is valid only while the request
      // exists.
      out.tls = &*lent_;
    } else if (ec) {
      return core::Fail(core::Errorf("api: take the connection: {}", ec.message()));
    }
    taken_ = true;
    // A read for the head may also have taken in the first bytes of the new protocol. They are
    // copied before consume gives up their place in the buffer; otherwise the new owner of the
    // connection would miss them.
    out.buffered = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return out;
  }

  core::Result<void> SetBodyDeadline(std::chrono::steady_clock::time_point at) override {
    if (taken_) return core::Fail(core::Error::New("the connection was taken over"));
    // Only stored here; Read applies it when it starts its next operation. As a point in time, not
    // a duration, it bounds all the remaining reads together.
    deadline_ = at;
    return {};
  }

  // Whether the body was read to its end (or there was none).
  bool BodyDone() const { return parser_.is_done(); }
  bool Taken() const { return taken_; }
  bool OverLimit() const { return over_limit_; }

 private:
  friend class BeastBody<Stream>;

  asio::io_context& ioc_;
  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  core::Context ctx_;
  int local_port_;
  std::string local_, peer_;
  std::optional<core::Context> streams_;
  // Built while the members below it are not yet initialised, which works because its constructor
  // only stores the reference.
  BeastBody<Stream> body_;
  std::string method_, target_, path_, query_;
  bool has_body_ = false;
  std::map<std::string, std::string, std::less<>> path_values_;
  apiutil::Access access_;
  uint64_t limit_ = UINT64_MAX;
  uint64_t read_ = 0;
  bool over_limit_ = false;
  bool continued_ = false;
  bool taken_ = false;
  std::optional<LentTLS> lent_;
  // The first read failure, kept so that later reads give the same error without touching the
  // connection again.
  core::Error read_error_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Blocks the worker until some bytes have arrived, the body has ended or the read has failed. A
// result of 0 means the end of the body, or that the caller passed an empty buffer.
template <class Stream>
core::Result<size_t> BeastBody<Stream>::Read(std::span<char> buffer) {
  BeastRequest<Stream>& r = request_;
  if (r.over_limit_) return core::Fail(ErrBodyTooLarge);
  if (r.read_error_) return core::Fail(r.read_error_);
  if (r.parser_.is_done() || buffer.empty()) return 0;
  // Done at the first real read, not when the request arrives: a handler that refuses without
  // reading never invites the body. The flag is set before the write, so the invitation is tried
  // once at most.
  if (!r.continued_) {
    r.continued_ = true;
    // A client that asked to be invited sends the body only now.
    if (beast::iequals(r.parser_.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = Block(r.ioc_, [&](Waker handler) {
        asio::async_write(r.stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          std::move(handler));
      });
      (void)n;
      if (ec) {
        r.read_error_ = core::Errorf("read the request body: {}", ec.message());
        return core::Fail(r.read_error_);
      }
    }
  }
  // One byte past the limit is enough to know the body is too large.
  uint64_t allowed = r.limit_ - std::min(r.limit_, r.read_) + 1;
  size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), allowed));
  while (true) {
    // The parser writes straight into the caller's buffer and moves data and size on as it fills,
    // so both are set anew for each pass.
    auto& body = r.parser_.get().body();
    body.data = buffer.data();
    body.size = want;
    auto [ec, ignored] = Block(r.ioc_, [&](Waker handler) {
      auto& tcp_layer = beast::get_lowest_layer(r.stream_);
      // The expiry is set just before the read it bounds. Without a deadline it is cleared, since
      // one left from an earlier operation could otherwise cut the body short.
      if (r.deadline_) {
        tcp_layer.expires_at(*r.deadline_);
      } else {
        tcp_layer.expires_never();
      }
      http::async_read_some(r.stream_, r.buffer_, r.parser_, std::move(handler));
    });
    (void)ignored;
    // The parser reports need_buffer when the space it was given is full, which is an ordinary
    // result here and not a failure.
    if (ec == http::error::need_buffer) ec = {};
    // The parser leaves the unused space in size: with want 4096 and 1000 left over, got is 3096.
    size_t got = want - r.parser_.get().body().size;
    if (ec) {
      r.read_error_ = core::Errorf("read the request body: {}", ec.message());
      return core::Fail(r.read_error_);
    }
    r.read_ += got;
    // The bytes of this read are not reported to the caller, and over_limit_ makes each later read
    // fail at the top.
    if (r.read_ > r.limit_) {
      r.over_limit_ = true;
      return core::Fail(ErrBodyTooLarge);
    }
    // A pass may take in only framing, such as a chunk's size line, and yield no body bytes.
    // Returning 0 then would look like the end of the body, so the loop reads on.
    if (got > 0 || r.parser_.is_done()) return got;
  }
}

}  // namespace dovrik::api::beastio
