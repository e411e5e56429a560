// The pull interface through which archive data flows from the file, through the decoders, to the
// extraction writer; the reader that makes every read cancellable; and a buffered reader that can
// look ahead without consuming. One thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::archive::internal {

// Damaged input as a decoder or the tar reader saw it; the stream reader reports it as
// ErrCorrupted. Errors carry it with their own text (WithMessage), so only identity matters.
extern const core::Error ErrBadData;
// Input that ended inside a structure ("unexpected end of data"); also reported as ErrCorrupted.
extern const core::Error ErrUnexpectedEnd;

// An error with the given text that is ErrBadData by identity.
core::Error BadDataError(std::string message);

// Exactly n bytes of fd at offset into out; false when they cannot all be read.
bool ReadFullAt(int fd, int64_t offset, size_t n, std::string& out);
// ReadFullAt over fd, as the zip reader's random access takes it; fd must outlive the function.
ReadAtFunc FdReadAt(int fd);

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf: their count, which is 0 only at the end of the data.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Refuses to read once the context has ended, so a cancelled extraction stops at the next read.
class CtxReader final : public Reader {
 public:
  CtxReader(core::Context ctx, Reader& inner) : ctx_(std::move(ctx)), inner_(inner) {}
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  core::Context ctx_;
  Reader& inner_;
};

// Reads a file descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string path_;
};

// A buffer of a fixed size over another reader; Peek looks ahead without consuming.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& inner, size_t size) : inner_(inner), buf_(size) {}
  core::Result<size_t> Read(char* buf, size_t n) override;
  // Up to n bytes (at most the buffer's size) from the current position, fewer only at the end.
  core::Result<std::string_view> Peek(size_t n);

 private:
  core::Result<size_t> Fill();

  Reader& inner_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace dovrik::archive::internal
