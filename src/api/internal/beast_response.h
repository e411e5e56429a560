// An answer as a worker writes it: buffered, or streamed chunk by chunk, and compressed for a
// client that takes gzip.
#pragma once

#include "api/decode.h"
#include "api/internal/beast_io.h"
#include "api/internal/http_listener.h"
#include "core/text.h"

namespace dovrik::api::beastio {

// Writes bytes to the connection within the idle time-out; the connection's error, if any.
using RawWriter = std::function<error_code(const std::array<asio::const_buffer, 3>&)>;

// An answer takes one of two ways. Buffered, the headers, status and body gather in res_ until
// Finish settles them for the caller to send. Streamed, Stream writes the head and chunks itself
// through raw_. sent_ means that the status is fixed, not that bytes have left; streamed_ means
// that the sending of a head was begun.
class BeastResponse : public ServerResponse {
 public:
  // keep_alive: whether the connection may serve another request after a streamed answer.
  BeastResponse(bool head, unsigned version, RawWriter raw, std::function<bool()> keep_alive)
      : head_(head), version_(version), raw_(std::move(raw)), keep_alive_(std::move(keep_alive)) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    // Once the status is fixed, header changes are dropped silently. Before that, a second value
    // for a name replaces the first.
    if (sent_) return;
    res_.set(beast::string_view(name.data(), name.size()),
             beast::string_view(value.data(), value.size()));
  }
  void WriteHeader(int status) override {
    // The first status wins; later ones are ignored.
    if (sent_) return;
    sent_ = true;
    status_ = status;
  }
  core::Result<void> Write(std::string_view data) override {
    if (!sent_) WriteHeader(200);
    // Counted even when the bytes are not kept, because Finish uses the count as the length of a
    // HEAD answer.
    written_ += data.size();
    if (!head_ && status_ != 204 && status_ != 304) res_.body().append(data);
    return {};
  }
  core::Result<void> Stream(int status, const apiutil::Producer& producer) override {
    if (sent_) return core::Fail(core::Error::New("api: the answer was already sent"));
    // A chunked message must not carry a Content-Length as well, so one set earlier is removed.
    res_.erase(http::field::content_length);
    res_.set(http::field::transfer_encoding, "chunked");
    // For HEAD the producer is not run and nothing is sent here; Finish later builds the message
    // from the recorded status.
    if (head_) {
      WriteHeader(status);
      return {};
    }
    class Chunks final : public apiutil::ChunkWriter {
     public:
      Chunks(BeastResponse& r, int status) : r_(r), status_(status) {}
      core::Result<void> Write(std::string_view data) override {
        // An empty chunk would be written as "0" and two line ends, which is the end mark of the
        // whole body.
        if (data.empty()) return {};
        // The head goes out with the first non-empty chunk, so a producer that fails before it
        // leaves the answer still open.
        if (auto r = r_.SendHead(status_); !r) return core::Fail(r.error());
        // The size line is in hexadecimal: 26 bytes give "1a".
        std::string size = fmt::format("{:x}\r\n", data.size());
        static constexpr std::string_view kEnd = "\r\n";
        auto sent = r_.Send({asio::buffer(size), asio::buffer(data.data(), data.size()),
                             asio::buffer(kEnd.data(), kEnd.size())});
        if (sent) r_.written_ += data.size();
        return sent;
      }

     private:
      BeastResponse& r_;
      int status_;
    } chunks(*this, status);
    core::Result<void> done;
    // An exception derived from std::exception becomes an error, so it goes through the same
    // cleanup as a failure the producer returns.
    try {
      done = producer(chunks);
    } catch (const std::exception& e) {
      done = core::Fail(core::Errorf("api: the answer's producer failed: {}", e.what()));
    }
    if (!done) {
      // Past the first chunk the answer can only be cut; before it, the handler answers instead.
      if (streamed_) {
        broken_ = true;
        close_ = true;
      } else {
        // sent_ is still false here, so headers, status and body can be written anew, and with the
        // header gone Finish sets a Content-Length again.
        res_.erase(http::field::transfer_encoding);
      }
      return done;
    }
    // Needed for a producer that wrote nothing; after a first chunk this does nothing.
    if (auto r = SendHead(status); !r) return core::Fail(r.error());
    static constexpr std::string_view kLast = "0\r\n\r\n";
    return Send(
        {asio::buffer(kLast.data(), kLast.size()), asio::const_buffer(), asio::const_buffer()});
  }
  std::string HeaderValue(std::string_view name) const override {
    auto it = res_.find(beast::string_view(name.data(), name.size()));
    return it == res_.end() ? std::string() : std::string(it->value());
  }
  bool Sent() const override { return sent_; }
  int Status() const override {
    // An interim status such as 103 is reported as 200, while 101 is given as it is.
    return sent_ && (status_ >= 200 || status_ == 101) ? status_ : 200;
  }
  uint64_t BytesWritten() const override { return written_; }
  void CloseAfter() override { close_ = true; }
  void AfterSent(std::function<void()> fn) override { after_sent_ = std::move(fn); }
  void OfferGzip(bool accepted) override {
    gzip_offered_ = true;
    gzip_accepted_ = accepted;
  }

  bool close() const { return close_; }
  // Whether Stream sent the answer (whole or broken) itself.
  bool streamed() const { return streamed_; }
  bool broken() const { return broken_; }
  bool streamed_keep_alive() const { return streamed_keep_alive_; }
  void RunAfterSent() {
    // The callback is taken out before it runs, so a second call finds nothing to run.
    if (after_sent_) std::exchange(after_sent_, nullptr)();
  }
  // The message to send, status and lengths settled.
  http::response<http::string_body>& Finish(unsigned version, bool keep_alive) {
    // A handler that wrote nothing gets an empty 200 answer.
    if (!sent_) WriteHeader(200);
    res_.result(static_cast<unsigned>(status_));
    res_.version(version);
    bool bodiless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (bodiless) {
      res_.erase(http::field::content_length);
      res_.body().clear();
    } else if (res_.find(http::field::transfer_encoding) != res_.end()) {
      // A HEAD answer to a streamed route: its GET would have no length either.
    } else if (!head_) {
      // Must come before the length is set, since it may replace the body with a shorter one.
      Compress();
      res_.set(http::field::content_length, std::to_string(res_.body().size()));
    } else if (res_.find(http::field::content_length) == res_.end()) {
      // A length set by the handler is kept. Otherwise the counted bytes serve: a HEAD handler
      // that wrote 500 bytes announces 500 and sends none.
      res_.set(http::field::content_length, std::to_string(written_));
    }
    res_.keep_alive(keep_alive && !close_);
    return res_;
  }

 private:
  // The status line and headers of a streamed answer, once.
  core::Result<void> SendHead(int status) {
    if (streamed_) return {};
    WriteHeader(status);
    // Set before the write, so that even a failed head counts as begun and Stream treats the
    // answer as broken.
    streamed_ = true;
    res_.result(static_cast<unsigned>(status_));
    res_.version(version_);
    // The head has to announce whether the connection stays open, so this is decided now and kept
    // for the caller.
    streamed_keep_alive_ = keep_alive_() && !close_;
    res_.keep_alive(streamed_keep_alive_);
    std::ostringstream head;
    head << res_.base();
    head_text_ = head.str();
    return Send({asio::buffer(head_text_), asio::const_buffer(), asio::const_buffer()});
  }
  core::Result<void> Send(const std::array<asio::const_buffer, 3>& pieces) {
    // After one failed write nothing more is sent; later pieces would follow a gap in the stream.
    // Each further call gives the first error.
    if (failed_) return core::Fail(failed_);
    error_code ec = raw_(pieces);
    if (ec) {
      failed_ = core::Errorf("api: send the answer: {}", ec.message());
      broken_ = true;
      close_ = true;
      return core::Fail(failed_);
    }
    return {};
  }

  // The held body gzip compressed, when offered, JSON, not already encoded and large enough.
  void Compress() {
    // A body of 1023 bytes goes out as it is; from 1024 on it is considered.
    if (!gzip_offered_ || res_.body().size() < kMinGzipBody) return;
    if (res_.find(http::field::content_encoding) != res_.end()) return;
    auto type = res_.find(http::field::content_type);
    // Comparing only the start lets parameters through, as in "application/json; charset=utf-8".
    if (type == res_.end() || !std::string_view(type->value()).starts_with("application/json"))
      return;
    auto vary = res_.find(http::field::vary);
    std::string varies = vary == res_.end() ? std::string() : std::string(vary->value());
    // set replaces the whole field, so the old value is carried along: "Origin" becomes "Origin,
    // Accept-Encoding". This comes before the check of gzip_accepted_ because caches must keep the
    // plain and the packed form apart.
    res_.set(http::field::vary, varies.empty() ? "Accept-Encoding" : varies + ", Accept-Encoding");
    if (!gzip_accepted_) return;
    auto packed = GzipText(res_.body());
    // When packing fails or saves nothing, the plain body stays and no Content-Encoding is set.
    if (!packed || packed->size() >= res_.body().size()) return;
    res_.body() = std::move(*packed);
    res_.set(http::field::content_encoding, "gzip");
  }

  bool head_;
  unsigned version_;
  RawWriter raw_;
  std::function<bool()> keep_alive_;
  bool streamed_ = false;
  bool broken_ = false;
  bool streamed_keep_alive_ = false;
  core::Error failed_;
  // A member because the buffer passed to raw_ only points at the text.
  std::string head_text_;
  http::response<http::string_body> res_;
  bool sent_ = false;
  int status_ = 200;
  uint64_t written_ = 0;
  bool close_ = false;
  bool gzip_offered_ = false;
  bool gzip_accepted_ = false;
  std::function<void()> after_sent_;
};

}  // namespace dovrik::api::beastio
