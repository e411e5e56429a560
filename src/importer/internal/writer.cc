/*
 * Gathers small writes in buf_ and passes them to out_; the caller must end with Flush, since
 * destruction does not write the remainder.
 */
#include "importer/internal/writer.h"

namespace dovrik::importer {

core::Result<void> BufferedWriter::Write(std::string_view data) {
  if (err_) return core::Fail(err_);
  if (buf_.size() + data.size() <= size_) {
    buf_.append(data);
    return {};
  }
  // Earlier bytes must leave first, or large data written directly would overtake them.
  if (auto flushed = Flush(); !flushed) return flushed;
  if (data.size() >= size_) {
    if (auto written = out_.Write(data); !written) {
      err_ = written.error();
      return written;
    }
    return {};
  }
  buf_.append(data);
  return {};
}

core::Result<void> BufferedWriter::Flush() {
  if (err_) return core::Fail(err_);
  if (buf_.empty()) return {};
  auto written = out_.Write(buf_);
  buf_.clear();
  if (!written) err_ = written.error();
  return written;
}

}  // namespace dovrik::importer
