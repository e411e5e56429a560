/*
 * Wraps four decompression libraries as Readers that pull compressed bytes from another Reader.
 * Each decoder owns an Input, which buffers the source, and repeats the same step: refill, lend
 * the pending bytes to the library, then consume what it took. A New function builds the decoder,
 * runs its Init and hands it out only on success. The source is kept by reference and must outlive
 * the decoder, and it may be read beyond the end of the compressed data because Input fetches
 * whole buffers. Damage, a cut stream and a shortage of resources come back as different errors.
 */
#include "archive/internal/decoders.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace dovrik::archive::internal {

namespace {

// The compressed input side shared by the decoders.
class Input {
 public:
  explicit Input(Reader& in) : in_(in), buf_(kStreamBuffer) {}

  // Makes sure some input is pending unless the source has ended.
  core::Result<void> Refill() {
    // Pending bytes are never overwritten, and an ended source is not read again. Pointers from
    // Data are good until the next Refill that reads.
    if (pos_ < len_ || eof_) return {};
    auto got = in_.Read(buf_.data(), buf_.size());
    if (!got) return core::Fail(got.error());
    pos_ = 0;
    len_ = *got;
    // A read of 0 bytes is the source's end, not a pause.
    if (len_ == 0) eof_ = true;
    return {};
  }
  const char* Data() const { return buf_.data() + pos_; }
  size_t Pending() const { return len_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  bool Eof() const { return eof_ && pos_ == len_; }

 private:
  Reader& in_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// zlib's words for what ISA-L's inflate refused.
const char* InflateErrorText(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK:
      return "invalid block type";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER:
      return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD:
      return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "incorrect data check";
    case ISAL_NEED_DICT:
      return "needs a preset dictionary";
    default:
      return "invalid data";
  }
}

// ISA-L's inflate, about twice zlib's speed: gzip (every member in turn, the first header read at
// once, each member's CRC-32 and length checked) or raw DEFLATE (one stream).
class InflateReader final : public Reader {
 public:
  InflateReader(Reader& in, bool gzip)
      : input_(in),
        gzip_(gzip),
        prefix_(gzip ? "gzip" : "flate"),
        s_(std::make_unique<inflate_state>()) {
    // Needed for both kinds; for gzip, Init must also read the first header before Read is called.
    isal_inflate_init(s_.get());
  }

  core::Result<void> Init(std::string* stored_name) {
    if (!gzip_) return {};
    // The name buffer ends in NUL, so the copy below stops at the end of the name, and gives an
    // empty string when the header has none.
    if (auto r = ReadHeader(stored_name); !r) return core::Fail(r.error());
    // Tested although gzip readers always pass it: the optimiser cannot see that, and warns.
    if (stored_name != nullptr) *stored_name = name_.data();
    return {};
  }

  // Fills buf as far as the input goes: fewer, larger pieces for the writer.
  core::Result<size_t> Read(char* buf, size_t n) override {
    size_t total = 0;
    while (total < n) {
      // A gzip member has ended: either the source ends here too, or another member must begin.
      // Bytes that are not a gzip header fail instead of being ignored.
      if (stream_done_) {
        // Raw DEFLATE is a single stream, so what follows it is left alone.
        if (!gzip_) break;
        if (auto r = input_.Refill(); !r) return core::Fail(r.error());
        if (input_.Eof()) break;
        // Clears the finished state of the last member; the header reader then starts on a fresh
        // one.
        isal_inflate_reset(s_.get());
        if (auto r = ReadHeader(nullptr); !r) return core::Fail(r.error());
        stream_done_ = false;
      }
      if (auto r = input_.Refill(); !r) return core::Fail(r.error());
      // The decoder may still hold output when the input has ended.
      bool ended = input_.Eof();
      s_->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input_.Data()));
      s_->avail_in = static_cast<uint32_t>(input_.Pending());
      s_->next_out = reinterpret_cast<uint8_t*>(buf + total);
      // The library counts in 32 bits; a larger buffer is filled over several rounds.
      s_->avail_out = static_cast<uint32_t>(std::min<size_t>(n - total, UINT32_MAX));
      int rc = isal_inflate(s_.get());
      // avail_in now holds what the library left, so the difference is what it took.
      input_.Consume(input_.Pending() - s_->avail_in);
      size_t produced = static_cast<size_t>(s_->next_out - reinterpret_cast<uint8_t*>(buf + total));
      total += produced;
      if (rc != ISAL_DECOMP_OK) return core::Fail(DataError(rc));
      // Reached only after the member's trailer has been checked, since a mismatch returns an
      // error above.
      if (s_->block_state == ISAL_BLOCK_FINISH) stream_done_ = true;
      // Cut only if the source was already empty before the call, nothing more came out and the
      // stream is not complete. Testing the end alone would lose output the decoder still held.
      if (produced == 0 && ended && !stream_done_) return core::Fail(ErrUnexpectedEnd);
    }
    return total;
  }

 private:
  // The header of the member that starts here; only the first one's name is kept.
  core::Result<void> ReadHeader(std::string* stored_name) {
    isal_gzip_header header;
    isal_gzip_header_init(&header);
    if (stored_name != nullptr) {
      // One byte more than the longest name, for the closing NUL. A name of 5000 bytes is kept as
      // its first 4095.
      name_.assign(kMaxName + 1, '\0');
      header.name = name_.data();
      header.name_buf_len = static_cast<uint32_t>(name_.size());
    }
    while (true) {
      if (auto r = input_.Refill(); !r) return core::Fail(r.error());
      if (input_.Eof()) return core::Fail(ErrUnexpectedEnd);
      s_->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input_.Data()));
      s_->avail_in = static_cast<uint32_t>(input_.Pending());
      // A header may be spread over several buffers; ISAL_END_INPUT asks for another round with
      // more input, and the state in s_ carries on.
      int rc = isal_read_gzip_header(s_.get(), &header);
      input_.Consume(input_.Pending() - s_->avail_in);
      if (rc == ISAL_DECOMP_OK) break;
      if (rc == ISAL_NAME_OVERFLOW) {
        // A name past the cap is cut there, and the rest of it skipped.
        name_.back() = '\0';
        header.name = nullptr;
        header.name_buf_len = 0;
        continue;
      }
      if (rc != ISAL_END_INPUT) return core::Fail(DataError(rc));
    }
    // The header has been consumed here, so inflate must expect DEFLATE data at once but still
    // verify the CRC-32 and length behind it.
    s_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    return {};
  }

  core::Error DataError(int rc) const {
    return BadDataError(fmt::format("{}: {}", prefix_, InflateErrorText(rc)));
  }

  static constexpr size_t kMaxName = 4095;

  Input input_;
  const bool gzip_;
  const char* prefix_;
  // Some 50 KiB of tables: on the heap, not on the caller's stack.
  std::unique_ptr<inflate_state> s_;
  std::string name_;
  bool stream_done_ = false;
};

class Bzip2Reader final : public Reader {
 public:
  explicit Bzip2Reader(Reader& in) : input_(in) {}
  ~Bzip2Reader() override {
    // ready_ is false after a failed start, including a restart between streams, when there is
    // nothing to release.
    if (ready_) BZ2_bzDecompressEnd(&s_);
  }
  core::Result<void> Init() {
    // Also called by Read for each further stream, on a cleared s_; its null allocator fields
    // select malloc and free.
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK)
      return core::Fail(core::Error::New("bzip2: cannot start"));
    ready_ = true;
    return {};
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      if (stream_done_) {
        if (auto r = input_.Refill(); !r) return core::Fail(r.error());
        if (input_.Eof()) return 0;
        // Another stream follows (pbzip2 and concatenated files).
        BZ2_bzDecompressEnd(&s_);
        ready_ = false;
        s_ = bz_stream{};
        if (auto r = Init(); !r) return core::Fail(r.error());
        stream_done_ = false;
      }
      if (auto r = input_.Refill(); !r) return core::Fail(r.error());
      // No last call without input is needed, unlike in the other decoders: bzip2 puts an end
      // marker and checksum after the last block, so a complete stream still has input pending
      // while output remains.
      if (input_.Eof()) return core::Fail(ErrUnexpectedEnd);
      s_.next_in = const_cast<char*>(input_.Data());
      s_.avail_in = static_cast<unsigned>(input_.Pending());
      s_.next_out = buf;
      s_.avail_out = static_cast<unsigned>(std::min<size_t>(n, UINT32_MAX));
      int rc = BZ2_bzDecompress(&s_);
      input_.Consume(input_.Pending() - s_.avail_in);
      size_t produced = static_cast<size_t>(s_.next_out - buf);
      // The end may arrive together with the last output, which is returned first; the next call
      // looks for another stream.
      if (rc == BZ_STREAM_END) stream_done_ = true;
      // The magic error also covers other data following a complete stream.
      if (rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC) {
        return core::Fail(BadDataError("bzip2: data error"));
      }
      if (rc == BZ_MEM_ERROR) return core::Fail(core::Error::New("bzip2: out of memory"));
      if (rc != BZ_OK && rc != BZ_STREAM_END) {
        return core::Fail(core::Errorf("bzip2: decoder error {}", rc));
      }
      // Returns what one round gave, without filling buf. A round without output must loop,
      // because 0 would mean the end.
      if (produced > 0) return produced;
    }
  }

 private:
  Input input_;
  bz_stream s_{};
  bool ready_ = false;
  bool stream_done_ = false;
};

class XZReader final : public Reader {
 public:
  explicit XZReader(Reader& in) : input_(in) {}
  // Valid even when Init failed, because s_ starts as LZMA_STREAM_INIT.
  ~XZReader() override { lzma_end(&s_); }
  core::Result<void> Init(XZThreads threading) {
    // The dictionaries were checked against their cap before decoding; no memory limit here.
    lzma_ret rc;
    if (threading.threads <= 1) {
      rc = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED);
    } else {
      lzma_mt mt{};
      mt.flags = LZMA_CONCATENATED;
      mt.threads = threading.threads;
      // No timeout: a read waits for output as the single-threaded decoder does.
      mt.timeout = 0;
      // A soft limit: above it liblzma uses fewer threads, or none, instead of failing. Only
      // memlimit_stop makes it fail, and that is set out of reach.
      mt.memlimit_threading = std::max<uint64_t>(threading.memlimit_threading, 1);
      mt.memlimit_stop = UINT64_MAX;
      rc = lzma_stream_decoder_mt(&s_, &mt);
    }
    if (rc != LZMA_OK)
      return core::Fail(core::Errorf("xz: cannot start the decoder ({})", static_cast<int>(rc)));
    return {};
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return 0;
    while (true) {
      if (auto r = input_.Refill(); !r) return core::Fail(r.error());
      // With LZMA_CONCATENATED the decoder cannot know that the last stream was the last one until
      // LZMA_FINISH tells it, and only then returns LZMA_STREAM_END.
      lzma_action action = input_.Eof() ? LZMA_FINISH : LZMA_RUN;
      s_.next_in = reinterpret_cast<const uint8_t*>(input_.Data());
      s_.avail_in = input_.Pending();
      s_.next_out = reinterpret_cast<uint8_t*>(buf);
      s_.avail_out = n;
      lzma_ret rc = lzma_code(&s_, action);
      input_.Consume(input_.Pending() - s_.avail_in);
      size_t produced = n - s_.avail_out;
      switch (rc) {
        case LZMA_OK:
          break;
        case LZMA_STREAM_END:
          // The final output may come with this code, so it is returned now and the end reported
          // by the next call.
          done_ = true;
          return produced;
        // liblzma gives this when repeated calls make no progress. Refill has supplied input
        // whenever there was some, so the source has ended too early.
        case LZMA_BUF_ERROR:
          return core::Fail(ErrUnexpectedEnd);
        case LZMA_MEM_ERROR:
          return core::Fail(core::Error::New("xz: out of memory"));
        case LZMA_FORMAT_ERROR:
          return core::Fail(BadDataError("xz: file format not recognized"));
        case LZMA_OPTIONS_ERROR:
          return core::Fail(BadDataError("xz: unsupported options"));
        case LZMA_DATA_ERROR:
          return core::Fail(BadDataError("xz: compressed data is corrupt"));
        default:
          return core::Fail(
              BadDataError(fmt::format("xz: decoder error {}", static_cast<int>(rc))));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  Input input_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool done_ = false;
};

class ZstdReader final : public Reader {
 public:
  explicit ZstdReader(Reader& in) : input_(in) {}
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }
  core::Result<void> Init() {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return core::Fail(core::Error::New("zstd: cannot create the decoder"));
    // The window size comes from the frame itself; the cap bounds the memory that an archive can
    // make the decoder allocate.
    size_t rc = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
    if (ZSTD_isError(rc)) return core::Fail(core::Errorf("zstd: {}", ZSTD_getErrorName(rc)));
    return {};
  }

  // Fills buf as far as the input goes, like the inflate reader.
  core::Result<size_t> Read(char* buf, size_t n) override {
    ZSTD_outBuffer out{buf, n, 0};
    while (out.pos < out.size) {
      if (auto r = input_.Refill(); !r) return core::Fail(r.error());
      // The decoder may still hold output of a frame whose input has all been taken.
      bool ended = input_.Eof();
      // Between frames the end of input is a regular end. An empty source therefore reads as empty
      // data, not as an error.
      if (ended && !in_frame_) break;
      ZSTD_inBuffer in{input_.Data(), input_.Pending(), 0};
      size_t before = out.pos;
      size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
      input_.Consume(in.pos);
      if (ZSTD_isError(rc)) {
        ZSTD_ErrorCode code = ZSTD_getErrorCode(rc);
        std::string text = fmt::format("zstd: {}", ZSTD_getErrorName(rc));
        // The window cap and memory are limits of ours, not damage.
        if (code == ZSTD_error_frameParameter_windowTooLarge ||
            code == ZSTD_error_memory_allocation) {
          return core::Fail(core::Error::New(text));
        }
        return core::Fail(BadDataError(text));
      }
      // zstd returns 0 once a frame is fully decoded and flushed; the next call then starts the
      // following frame. Any other value means the frame goes on.
      in_frame_ = rc != 0;
      // Inside a frame with no input left, a call that adds no output can never finish it.
      if (ended && in_frame_ && out.pos == before) return core::Fail(ErrUnexpectedEnd);
    }
    return out.pos;
  }

 private:
  Input input_;
  ZSTD_DCtx* dctx_ = nullptr;
  bool in_frame_ = false;
};

}  // namespace

// Reads the first header already, so a source that is not gzip fails here and not at the first
// Read. WalkTarGz relies on that to report a bad header separately.
core::Result<std::unique_ptr<Reader>> NewGzipReader(Reader& in, std::string& stored_name) {
  auto reader = std::make_unique<InflateReader>(in, /*gzip=*/true);
  if (auto r = reader->Init(&stored_name); !r) return core::Fail(r.error());
  return std::unique_ptr<Reader>(std::move(reader));
}

core::Result<std::unique_ptr<Reader>> NewBzip2Reader(Reader& in) {
  auto reader = std::make_unique<Bzip2Reader>(in);
  if (auto r = reader->Init(); !r) return core::Fail(r.error());
  return std::unique_ptr<Reader>(std::move(reader));
}

core::Result<std::unique_ptr<Reader>> NewDeflateReader(Reader& in) {
  auto reader = std::make_unique<InflateReader>(in, /*gzip=*/false);
  // Raw DEFLATE has no header to examine, so bad data shows only when it is read.
  if (auto r = reader->Init(nullptr); !r) return core::Fail(r.error());
  return std::unique_ptr<Reader>(std::move(reader));
}

XZThreads XZThreadsByCores() {
  XZThreads t;
  // hardware_concurrency may return 0 when the count is unknown.
  t.threads = std::max(std::thread::hardware_concurrency(), 1u);
  uint64_t memory = lzma_physmem();
  // A quarter of the physical memory, but no more than kXZThreadingMemory: with 8 GiB, the smaller
  // of 2 GiB and that constant. lzma_physmem returns 0 when it cannot tell, and a limit of 0 would
  // rule threading out.
  t.memlimit_threading =
      memory == 0 ? kXZThreadingMemory : std::min(memory / 4, kXZThreadingMemory);
  return t;
}

core::Result<std::unique_ptr<Reader>> NewXZReader(Reader& in, XZThreads threading) {
  auto reader = std::make_unique<XZReader>(in);
  if (auto r = reader->Init(threading); !r) return core::Fail(r.error());
  return std::unique_ptr<Reader>(std::move(reader));
}

core::Result<std::unique_ptr<Reader>> NewZstdReader(Reader& in) {
  auto reader = std::make_unique<ZstdReader>(in);
  if (auto r = reader->Init(); !r) return core::Fail(r.error());
  return std::unique_ptr<Reader>(std::move(reader));
}

}  // namespace dovrik::archive::internal
