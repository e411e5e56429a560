/*
 * Gives callers an index of a zip held behind a read callback: OpenZipIndex loads the central
 * directory once, and ReadPrefix later decompresses the start of a chosen entry. Internal damage
 * errors are turned into ErrCorrupted on both paths.
 */
#include "archive/archive.h"

#include <fmt/format.h>

#include "archive/internal/reader.h"
#include "archive/internal/zip_reader.h"

namespace dovrik::archive {

struct ZipIndex::Impl {
  // A reference, so the caller's function must outlive the index, also after the index is moved.
  const ReadAtFunc& read_at;
  int64_t size;
  std::vector<internal::ZipEntry> entries;
  // Parallel to entries: a position in Names() is the index that ReadPrefix takes.
  std::vector<std::string> names;
};

ZipIndex::ZipIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from index has a null impl_, so it may be assigned to or destroyed but not queried.
ZipIndex::ZipIndex(ZipIndex&&) noexcept = default;
ZipIndex& ZipIndex::operator=(ZipIndex&&) noexcept = default;
ZipIndex::~ZipIndex() = default;

const std::vector<std::string>& ZipIndex::Names() const { return impl_->names; }

namespace {

// The package's damage sentinels are internal; callers see ErrCorrupted.
core::Error ClassifiedError(core::Error err) {
  if (core::Is(err, internal::ErrBadData) || core::Is(err, internal::ErrUnexpectedEnd)) {
    return core::Annotate(ErrCorrupted, err.Message());
  }
  return err;
}

}  // namespace

core::Result<std::string> ZipIndex::ReadPrefix(size_t index, size_t limit) const {
  if (index >= impl_->entries.size()) {
    return core::Fail(core::Annotate(ErrCorrupted, fmt::format("no member {}", index)));
  }
  auto got = internal::ReadZipPrefix(impl_->read_at, impl_->size, impl_->entries[index], limit);
  if (!got) return core::Fail(ClassifiedError(got.error()));
  return got;
}

core::Result<ZipIndex> OpenZipIndex(const ReadAtFunc& read_at, int64_t size, int64_t max_entries) {
  auto entries = internal::ReadZipDirectory(read_at, size, max_entries);
  if (!entries) return core::Fail(ClassifiedError(entries.error()));
  auto impl = std::unique_ptr<ZipIndex::Impl>(
      new ZipIndex::Impl{.read_at = read_at, .size = size, .entries = std::move(*entries)});
  impl->names.reserve(impl->entries.size());
  // Reads from impl->entries because the local result has been moved from by now.
  for (const internal::ZipEntry& e : impl->entries) impl->names.push_back(e.name);
  return ZipIndex(std::move(impl));
}

}  // namespace dovrik::archive
