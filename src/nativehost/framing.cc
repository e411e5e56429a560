/*
 * Carries messages over byte streams, each as a 4-byte length, low byte first, followed by that
 * many bytes of body. ReadMessage builds on ReadFull and Discard, so a Reader may return short
 * reads, and WriteMessage hands a whole frame to a Writer. An oversized incoming message is
 * consumed to its end, with PeekID picking out its id, which leaves the stream at the next length.
 * FrameWriter puts a lock and a remembered failure around WriteMessage.
 */
#include "nativehost/framing.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/classify.h"
#include "platform/sys_error.h"

namespace dovrik::nativehost {

const core::Error ErrMessageTooLarge = core::Error::New("native message too large");

std::string TooLargeError::Message() const {
  return fmt::format("native message of {} bytes exceeds the {} bytes limit", size, kMaxIncoming);
}

namespace {

// Waits in poll() on the descriptor and an eventfd, so that Interrupt can end a blocked read.
class FdReader final : public Reader {
 public:
  // If eventfd fails, wake_ is negative: Read then polls the input alone and Interrupt does
  // nothing.
  explicit FdReader(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // Only the eventfd is closed; the input descriptor stays the caller's to close.
  ~FdReader() override {
    if (wake_ >= 0) ::close(wake_);
  }
  core::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                       {.fd = wake_, .events = POLLIN, .revents = 0}};
      const int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return core::Fail(platform::Errno("poll", "standard input"));
      }
      // Checked before the input, so an interrupt wins over waiting data. The counter is never
      // read back to zero, so every later Read also ends with ErrEOF.
      if (wake_ >= 0 && (fds[1].revents & POLLIN) != 0) return core::Fail(core::ErrEOF);
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return core::Fail(core::ErrEOF);
      // EINTR and EAGAIN go back to poll; other errors end the read.
      if (errno != EINTR && errno != EAGAIN) {
        return core::Fail(platform::Errno("read", "standard input"));
      }
    }
  }
  void Interrupt() override {
    if (wake_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }

 private:
  int fd_;
  int wake_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  core::Result<void> Write(std::string_view bytes) override {
    // write may take only part of the bytes, so the loop sends the rest until nothing is left.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(platform::Errno("write", "standard output"));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// Fills buf; ErrUnexpectedEOF when the stream ends after some but not all bytes, the plain ErrEOF
// when it ends before the first one and eof_at_start is set.
core::Result<void> ReadFull(Reader& in, std::span<char> buf, bool eof_at_start) {
  // An empty buf succeeds without touching the stream, which is how a message of length 0 gets its
  // empty body.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = in.Read(buf.subspan(got));
    if (!n) {
      if (core::Is(n.error(), core::ErrEOF)) {
        return core::Fail(got == 0 && eof_at_start ? core::ErrEOF : core::ErrUnexpectedEOF);
      }
      return core::Fail(n.error());
    }
    got += *n;
  }
  return {};
}

// Reads in pieces of at most 16 KiB, so skipping a huge message needs no buffer of its size.
core::Result<void> Discard(Reader& in, uint64_t count) {
  char sink[16384];
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, sizeof sink));
    auto n = in.Read(std::span<char>(sink, want));
    if (!n) return core::Fail(n.error());
    count -= *n;
  }
  return {};
}

// Walks the top level of an object and stops at its first "id" member. Any parse error (cut-off
// input included) just ends the walk with what was found.
class IDPeeker final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Stays empty when the id is missing, not a string, empty or longer than kMaxIDBytes.
  std::string id;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t& val) override {
    if (depth_ == 1 && is_id_) {
      if (!val.empty() && val.size() <= kMaxIDBytes) id = val;
      // Returning false stops the parser, even when the id was refused, so a later duplicate is
      // not considered.
      return false;
    }
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    if (!started_) {
      started_ = true;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && is_id_) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& val) override {
    // Only keys at depth 1 count: in {"a":{"id":"x"},"id":"r1"} the inner id sits at depth 2 and
    // the result is r1.
    if (depth_ == 1) is_id_ = val == "id";
    return true;
  }
  bool end_object() override { return --depth_ > 0; }
  bool start_array(std::size_t) override {
    // An array as the whole document, or as the id's value, ends the walk.
    if (!started_ || (depth_ == 1 && is_id_)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override { return --depth_ > 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar: the end of the walk when it is the id's value (not a string), or when the document
  // is no object at all.
  bool Value() { return started_ && !(depth_ == 1 && is_id_); }

  bool started_ = false;
  bool is_id_ = false;
  int depth_ = 0;
};

}  // namespace

std::unique_ptr<Reader> NewFdReader(int fd) { return std::make_unique<FdReader>(fd); }
std::unique_ptr<Writer> NewFdWriter(int fd) { return std::make_unique<FdWriter>(fd); }

// Works on a message cut off in the middle, as long as the id lies wholly within the given bytes.
std::string PeekID(std::string_view bytes) {
  IDPeeker peeker;
  try {
    nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &peeker,
                              nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    // The walk only reports; a library refusal leaves what was found.
  }
  return peeker.id;
}

core::Result<std::string> ReadMessage(Reader& in, int64_t limit) {
  if (limit <= 0) limit = kMaxIncoming;
  unsigned char prefix[4];
  if (auto r = ReadFull(in, std::span<char>(reinterpret_cast<char*>(prefix), 4), true); !r) {
    return core::Fail(r.error());
  }
  // The bytes 2C 01 00 00 give 0x2C + 0x01 * 256 = 300. Widening to uint32_t before the shifts
  // keeps the top byte out of the sign bit of an int.
  const uint32_t n = uint32_t{prefix[0]} | uint32_t{prefix[1]} << 8 | uint32_t{prefix[2]} << 16 |
                     uint32_t{prefix[3]} << 24;
  // Tested before the body is allocated, so a large length alone cannot claim that much memory.
  if (static_cast<int64_t>(n) > limit) {
    std::string head(std::min<size_t>(n, kPeekBytes), '\0');
    const auto got = ReadFull(in, head, false);
    auto err = std::make_shared<TooLargeError>();
    err->size = n;
    err->id = PeekID(got ? std::string_view(head) : std::string_view());
    // head holds at most n bytes, so the subtraction cannot wrap. TooLargeError is returned only
    // once the whole body is consumed; the caller can then go on to the next message.
    if (!got || !Discard(in, n - head.size())) return core::Fail(core::ErrUnexpectedEOF);
    return core::Fail(core::Error(err));
  }
  std::string body(n, '\0');
  if (auto r = ReadFull(in, body, false); !r) return core::Fail(r.error());
  return body;
}

core::Result<void> WriteMessage(Writer& out, std::string_view body) {
  // The limit covers the body without its 4-byte prefix, and a refusal here happens before
  // anything is written.
  if (static_cast<int64_t>(body.size()) > kMaxOutgoing) {
    return core::Fail(core::Annotate(
        ErrMessageTooLarge, fmt::format("{} bytes (limit {})", body.size(), kMaxOutgoing)));
  }
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8)
    frame.push_back(static_cast<char>((n >> shift) & 0xff));
  frame.append(body);
  return out.Write(frame);
}

core::Result<void> FrameWriter::Write(std::string_view body) {
  std::lock_guard lock(mu_);
  // After a failed write part of a frame may already be out, and further bytes would be taken for
  // its remainder, so every later call returns the first error.
  if (broken_) return core::Fail(broken_);
  auto r = WriteMessage(out_, body);
  // A body that is too large wrote nothing, so the stream is still in step and later messages may
  // follow.
  if (!r && !core::Is(r.error(), ErrMessageTooLarge)) broken_ = r.error();
  return r;
}

}  // namespace dovrik::nativehost
