// Where exports and session documents are written: a byte sink, a buffered writer over one, and a
// sink that keeps everything in memory. The routes stream a document into the answer through a
// buffered writer, so only one piece of it is held at a time.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::importer {

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of data or fails; after a failure nothing more is written.
  virtual core::Result<void> Write(std::string_view data) = 0;
};

// Collects what is written; never fails.
class StringWriter : public Writer {
 public:
  core::Result<void> Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Gathers writes into pieces of size bytes before handing them on. The first failure of the
// underlying writer sticks: later writes and Flush give it again.
class BufferedWriter final : public Writer {
 public:
  BufferedWriter(Writer& out, size_t size) : out_(out), size_(size) { buf_.reserve(size); }
  core::Result<void> Write(std::string_view data) override;
  core::Result<void> Flush();

 private:
  Writer& out_;
  size_t size_;
  std::string buf_;
  core::Error err_;
};

}  // namespace dovrik::importer
